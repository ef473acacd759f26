// The terminal's DDE server through the DDEML server functions (the Linux build, over our
// stand-in): the DDEML callback carries names and data to the Terminal and its replies back.
#include "emulator/dde_front.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/win32.h"

namespace zen::emulator {

namespace {

Terminal* gTerminal = nullptr;
DWORD gInstance = 0;
HSZ gService = nullptr;
bool gRegistered = false;

std::string nameOf(HSZ hsz) {
  char text[256];
  const DWORD length = DdeQueryStringA(gInstance, hsz, text, sizeof text, CP_WINANSI);
  return std::string(text, length < sizeof text ? length : sizeof text - 1);
}

HDDEDATA textData(const std::string& text, HSZ item) {
  std::vector<BYTE> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return DdeCreateDataHandle(gInstance, bytes.data(), static_cast<DWORD>(bytes.size()), 0, item,
                             CF_TEXT, 0);
}

std::string bytesOf(HDDEDATA data) {
  DWORD size = 0;
  const LPBYTE bytes = DdeAccessData(data, &size);
  if (bytes == nullptr) return {};
  std::string text(reinterpret_cast<const char*>(bytes), size);
  DdeUnaccessData(data);
  return text;
}

void delay() {
  if (gTerminal->delayMs() > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(gTerminal->delayMs()));
}

// The faults' part of a reply; true when the reply is given by them.
bool faultReply(const Reply& reply, HDDEDATA& result) {
  if (reply.kind == Reply::Exit) std::_Exit(3);  // dies mid-conversation: no goodbye
  if (reply.kind != Reply::NoAnswer) return false;
  result = CBR_BLOCK;
  return true;
}

HDDEDATA CALLBACK callback(UINT type, UINT format, HCONV, HSZ hsz1, HSZ hsz2, HDDEDATA data,
                           ULONG_PTR, ULONG_PTR) {
  HDDEDATA result = nullptr;
  switch (type) {
    case XTYP_CONNECT:
      return reinterpret_cast<HDDEDATA>(static_cast<ULONG_PTR>(
          gTerminal->acceptConnection(nameOf(hsz2), nameOf(hsz1)) ? TRUE : FALSE));
    case XTYP_REQUEST: {
      if (format != CF_TEXT) return nullptr;
      const Reply reply = gTerminal->request(nameOf(hsz2));
      if (faultReply(reply, result)) return result;
      delay();
      if (reply.kind != Reply::Data) return nullptr;
      return textData(reply.text, hsz2);
    }
    case XTYP_POKE: {
      if (format != CF_TEXT)
        return reinterpret_cast<HDDEDATA>(static_cast<ULONG_PTR>(DDE_FNOTPROCESSED));
      const Reply reply = gTerminal->poke(nameOf(hsz2), bytesOf(data));
      if (faultReply(reply, result)) return result;
      delay();
      const ULONG_PTR status = reply.kind == Reply::Ack ? DDE_FACK : DDE_FNOTPROCESSED;
      return reinterpret_cast<HDDEDATA>(status);
    }
    default: return nullptr;
  }
}

}  // namespace

DdeFront::DdeFront(Terminal& terminal) { gTerminal = &terminal; }

DdeFront::~DdeFront() {
  stop();
  gTerminal = nullptr;
}

bool DdeFront::start(std::string* error) {
  if (DdeInitializeA(&gInstance, callback, APPCLASS_STANDARD, 0) != DMLERR_NO_ERROR) {
    *error = "cannot start DDE";
    gInstance = 0;
    return false;
  }
  gService = DdeCreateStringHandleA(gInstance, Terminal::kService, CP_WINANSI);
  if (gService == nullptr ||
      DdeNameService(gInstance, gService, nullptr, DNS_REGISTER) == nullptr) {
    *error = std::string("cannot register the DDE service ") + Terminal::kService;
    stop();
    return false;
  }
  gRegistered = true;
  return true;
}

void DdeFront::run() {
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

void DdeFront::stop() {
  if (gInstance == 0) return;
  if (gRegistered) DdeNameService(gInstance, gService, nullptr, DNS_UNREGISTER);
  if (gService != nullptr) DdeFreeStringHandle(gInstance, gService);
  DdeUninitialize(gInstance);
  gInstance = 0;
  gService = nullptr;
  gRegistered = false;
}

}  // namespace zen::emulator
