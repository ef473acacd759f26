// The terminal's DDE server on Windows, spoken with the raw WM_DDE_* messages
// themselves rather than through the DDEML server functions, so that every
// answer is exactly one message: a request gets WM_DDE_DATA (or a negative
// WM_DDE_ACK), a poke one WM_DDE_ACK, and nothing else is ever sent.
//
// A hidden top-level window answers WM_DDE_INITIATE (a broadcast, which
// message-only windows never see) and opens one message-only window per
// conversation; that window serves the client's transactions.
//
// The program ends on Ctrl-C, Ctrl-Break or the closing of its console (under
// Wine, SIGINT to its process is Ctrl-C), on WM_CLOSE to its window, and when
// the named event kStopEventName is set.
#include <cstddef>
#include <cstring>
#include <set>
#include <string>

#include "emulator/dde_front.h"
#include "platform/win32.h"

namespace zen::emulator {

namespace {

constexpr const char kListenerClass[] = "LumenpostSimDde";
constexpr const char kConversationClass[] = "LumenpostSimDdeConversation";
// Set by anyone to stop every lumenpost-sim of the Windows session (under
// Wine, of the prefix).
constexpr const char kStopEventName[] = "lumenpost-sim-stop";
// How long stop() waits for the clients to answer its WM_DDE_TERMINATE.
constexpr DWORD kGoodbyeMs = 1000;

Terminal* gTerminal = nullptr;
HINSTANCE gModule = nullptr;
HWND gListener = nullptr;
bool gClassesRegistered = false;
HANDLE gStopNamed = nullptr;    // kStopEventName
HANDLE gStopConsole = nullptr;  // set by the console's Ctrl-C, Ctrl-Break and close
bool gHandlerInstalled = false;
bool gStopping = false;

// Conversation windows, each with its client's window in GWLP_USERDATA.
std::set<HWND> gConversations;
// Those whose WM_DDE_TERMINATE was sent and not yet answered.
std::set<HWND> gTerminating;

HWND clientOf(HWND conversation) {
  return reinterpret_cast<HWND>(GetWindowLongPtrA(conversation, GWLP_USERDATA));
}

std::string atomName(ATOM atom) {
  char text[256];
  const UINT length = GlobalGetAtomNameA(atom, text, sizeof text);
  return std::string(text, length);
}

// Dies mid-conversation, as a crashed emulator does: no answer, no goodbye.
[[noreturn]] void die() {
  TerminateProcess(GetCurrentProcess(), 3);
  ExitProcess(3);
}

void delay() {
  if (gTerminal->delayMs() > 0) Sleep(static_cast<DWORD>(gTerminal->delayMs()));
}

// Posts a DDE message whose lParam is packed; on failure frees what the
// client would have freed.
void post(HWND client, HWND conversation, UINT message, LPARAM lParam, ATOM item) {
  if (PostMessageA(client, message, reinterpret_cast<WPARAM>(conversation), lParam)) return;
  UINT_PTR low = 0;
  UINT_PTR high = 0;
  UnpackDDElParam(message, lParam, &low, &high);
  FreeDDElParam(message, lParam);
  if (message == WM_DDE_DATA && low != 0) GlobalFree(reinterpret_cast<HGLOBAL>(low));
  if (item != 0) GlobalDeleteAtom(item);
}

void postAck(HWND client, HWND conversation, bool accepted, ATOM item) {
  const UINT_PTR status = accepted ? DDE_FACK : DDE_FNOTPROCESSED;
  post(client, conversation, WM_DDE_ACK, PackDDElParam(WM_DDE_ACK, status, item), item);
}

// The answer to a request: the text with its NUL. The client frees the block
// and the atom (fRelease set, no acknowledgement asked for).
void postData(HWND client, HWND conversation, const std::string& text, ATOM item) {
  const SIZE_T size = offsetof(DDEDATA, Value) + text.size() + 1;
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE | GMEM_ZEROINIT, size);
  DDEDATA* data = block != nullptr ? static_cast<DDEDATA*>(GlobalLock(block)) : nullptr;
  if (data == nullptr) {
    if (block != nullptr) GlobalFree(block);
    postAck(client, conversation, false, item);
    return;
  }
  data->fResponse = 1;
  data->fRelease = 1;
  data->fAckReq = 0;
  data->cfFormat = CF_TEXT;
  std::memcpy(data->Value, text.c_str(), text.size() + 1);
  GlobalUnlock(block);
  post(client, conversation, WM_DDE_DATA,
       PackDDElParam(WM_DDE_DATA, reinterpret_cast<UINT_PTR>(block), item), item);
}

void onRequest(HWND conversation, LPARAM lParam) {
  // WM_DDE_REQUEST's lParam is not packed: the format and the item's atom.
  const UINT format = LOWORD(lParam);
  const ATOM item = HIWORD(lParam);
  const HWND client = clientOf(conversation);
  if (format != CF_TEXT) {
    postAck(client, conversation, false, item);
    return;
  }
  const Reply reply = gTerminal->request(atomName(item));
  if (reply.kind == Reply::Exit) die();
  if (reply.kind == Reply::NoAnswer) {
    GlobalDeleteAtom(item);
    return;
  }
  delay();
  if (reply.kind == Reply::Data) {
    postData(client, conversation, reply.text, item);
  } else {
    postAck(client, conversation, false, item);
  }
}

void onPoke(HWND conversation, LPARAM lParam) {
  UINT_PTR low = 0;
  UINT_PTR high = 0;
  UnpackDDElParam(WM_DDE_POKE, lParam, &low, &high);
  const HGLOBAL block = reinterpret_cast<HGLOBAL>(low);
  const ATOM item = static_cast<ATOM>(high);
  const HWND client = clientOf(conversation);

  bool readable = false;
  bool release = false;
  UINT format = 0;
  std::string bytes;
  if (const DDEPOKE* poke =
          block != nullptr ? static_cast<const DDEPOKE*>(GlobalLock(block)) : nullptr) {
    const SIZE_T size = GlobalSize(block);
    const SIZE_T header = offsetof(DDEPOKE, Value);
    readable = size >= header;
    release = poke->fRelease != 0;
    format = static_cast<unsigned short>(poke->cfFormat);
    if (readable) bytes.assign(reinterpret_cast<const char*>(poke->Value), size - header);
    GlobalUnlock(block);
  }

  Reply reply;
  reply.kind = Reply::NotProcessed;
  if (readable && format == CF_TEXT) {
    reply = gTerminal->poke(atomName(item), bytes);
    if (reply.kind == Reply::Exit) die();
    if (reply.kind == Reply::NoAnswer) {
      // The block stays the client's: only an acceptance hands it over.
      FreeDDElParam(WM_DDE_POKE, lParam);
      GlobalDeleteAtom(item);
      return;
    }
    delay();
  }
  const bool accepted = reply.kind == Reply::Ack;
  if (accepted && release) GlobalFree(block);
  const UINT_PTR status = accepted ? DDE_FACK : DDE_FNOTPROCESSED;
  post(client, conversation, WM_DDE_ACK,
       ReuseDDElParam(lParam, WM_DDE_POKE, WM_DDE_ACK, status, item), item);
}

// Transactions the terminal does not serve: refused, as the DDEML server
// refuses them on Linux.
void onAdvise(HWND conversation, LPARAM lParam) {
  UINT_PTR options = 0;
  UINT_PTR item = 0;
  UnpackDDElParam(WM_DDE_ADVISE, lParam, &options, &item);
  post(clientOf(conversation), conversation, WM_DDE_ACK,
       ReuseDDElParam(lParam, WM_DDE_ADVISE, WM_DDE_ACK, DDE_FNOTPROCESSED, item),
       static_cast<ATOM>(item));
}

void onUnadvise(HWND conversation, LPARAM lParam) {
  postAck(clientOf(conversation), conversation, false, HIWORD(lParam));
}

void onExecute(HWND conversation, LPARAM lParam) {
  // The commands' block goes back with the refusal; the client frees it.
  const HWND client = clientOf(conversation);
  const LPARAM ack = PackDDElParam(WM_DDE_ACK, DDE_FNOTPROCESSED, static_cast<UINT_PTR>(lParam));
  if (!PostMessageA(client, WM_DDE_ACK, reinterpret_cast<WPARAM>(conversation), ack))
    FreeDDElParam(WM_DDE_ACK, ack);
}

void closeConversation(HWND conversation) {
  gConversations.erase(conversation);
  gTerminating.erase(conversation);
  DestroyWindow(conversation);
}

LRESULT CALLBACK conversationProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_DDE_REQUEST: onRequest(window, lParam); return 0;
    case WM_DDE_POKE: onPoke(window, lParam); return 0;
    case WM_DDE_ADVISE: onAdvise(window, lParam); return 0;
    case WM_DDE_UNADVISE: onUnadvise(window, lParam); return 0;
    case WM_DDE_EXECUTE: onExecute(window, lParam); return 0;
    case WM_DDE_TERMINATE:
      // The client's goodbye, or its answer to ours.
      if (gTerminating.count(window) == 0) {
        PostMessageA(clientOf(window), WM_DDE_TERMINATE, reinterpret_cast<WPARAM>(window), 0);
      }
      closeConversation(window);
      return 0;
    case WM_DDE_ACK:
    case WM_DDE_DATA:
      // Nothing the terminal sends asks for these; free what they carry.
      FreeDDElParam(message, lParam);
      return 0;
    default: return DefWindowProcA(window, message, wParam, lParam);
  }
}

// A conversation for the client, unless the terminal refuses it. Null names
// stand for any service or topic.
void onInitiate(WPARAM wParam, LPARAM lParam) {
  if (gStopping) return;
  const HWND client = reinterpret_cast<HWND>(wParam);
  const ATOM service = LOWORD(lParam);
  const ATOM topic = HIWORD(lParam);
  const std::string serviceName = service != 0 ? atomName(service) : Terminal::kService;
  const std::string topicName = topic != 0 ? atomName(topic) : Terminal::kTopic;
  if (!gTerminal->acceptConnection(serviceName, topicName)) return;

  const HWND conversation = CreateWindowExA(0, kConversationClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                            nullptr, gModule, nullptr);
  if (conversation == nullptr) return;
  SetWindowLongPtrA(conversation, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(client));
  gConversations.insert(conversation);
  // New atoms, never the client's: the client deletes these.
  const ATOM ourService = GlobalAddAtomA(Terminal::kService);
  const ATOM ourTopic = GlobalAddAtomA(Terminal::kTopic);
  SendMessageA(client, WM_DDE_ACK, reinterpret_cast<WPARAM>(conversation),
               MAKELPARAM(ourService, ourTopic));
}

LRESULT CALLBACK listenerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_DDE_INITIATE: onInitiate(wParam, lParam); return 0;
    case WM_CLOSE: PostQuitMessage(0); return 0;
    default: return DefWindowProcA(window, message, wParam, lParam);
  }
}

BOOL WINAPI consoleHandler(DWORD event) {
  SetEvent(gStopConsole);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // Closing the console, logoff or shutdown: the process ends when this
  // returns, so give the main thread the time to say goodbye.
  Sleep(INFINITE);
  return TRUE;
}

// One message, sent ones delivered on the way; false on WM_QUIT.
bool dispatchOne() {
  MSG msg;
  if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) return true;
  if (msg.message == WM_QUIT) return false;
  TranslateMessage(&msg);
  DispatchMessageA(&msg);
  return true;
}

}  // namespace

DdeFront::DdeFront(Terminal& terminal) { gTerminal = &terminal; }

DdeFront::~DdeFront() {
  stop();
  gTerminal = nullptr;
}

bool DdeFront::start(std::string* error) {
  gModule = GetModuleHandleA(nullptr);
  gStopping = false;
  WNDCLASSA listener = {};
  listener.lpfnWndProc = listenerProc;
  listener.hInstance = gModule;
  listener.lpszClassName = kListenerClass;
  WNDCLASSA conversation = {};
  conversation.lpfnWndProc = conversationProc;
  conversation.hInstance = gModule;
  conversation.lpszClassName = kConversationClass;
  if (RegisterClassA(&listener) == 0) {
    *error = "cannot register the DDE window class";
    return false;
  }
  if (RegisterClassA(&conversation) == 0) {
    UnregisterClassA(kListenerClass, gModule);
    *error = "cannot register the DDE window class";
    return false;
  }
  gClassesRegistered = true;

  gStopNamed = CreateEventA(nullptr, TRUE, FALSE, kStopEventName);
  gStopConsole = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (gStopNamed == nullptr || gStopConsole == nullptr) {
    *error = std::string("cannot create the event ") + kStopEventName;
    stop();
    return false;
  }
  gHandlerInstalled = SetConsoleCtrlHandler(consoleHandler, TRUE) != FALSE;

  // Hidden, but top-level: the clients' WM_DDE_INITIATE is broadcast.
  gListener = CreateWindowExA(0, kListenerClass, "lumenpost-sim", WS_OVERLAPPED, 0, 0, 0, 0,
                              nullptr, nullptr, gModule, nullptr);
  if (gListener == nullptr) {
    *error = std::string("cannot serve the DDE service ") + Terminal::kService;
    stop();
    return false;
  }
  return true;
}

void DdeFront::run() {
  if (gListener == nullptr) return;
  const HANDLE stops[] = {gStopNamed, gStopConsole};
  const DWORD count = sizeof stops / sizeof stops[0];
  for (;;) {
    const DWORD woken =
        MsgWaitForMultipleObjectsEx(count, stops, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (woken < WAIT_OBJECT_0 + count || woken == WAIT_FAILED) return;
    if (!dispatchOne()) return;
  }
}

void DdeFront::stop() {
  if (gListener != nullptr) {
    // No new conversations; a goodbye to each client, and a short wait for
    // their answers (a client that has gone gives none).
    gStopping = true;
    for (HWND conversation : gConversations) {
      if (PostMessageA(clientOf(conversation), WM_DDE_TERMINATE,
                       reinterpret_cast<WPARAM>(conversation), 0)) {
        gTerminating.insert(conversation);
      }
    }
    const ULONGLONG deadline = GetTickCount64() + kGoodbyeMs;
    while (!gTerminating.empty()) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) break;
      MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_ALLINPUT,
                                  MWMO_INPUTAVAILABLE);
      MSG msg;
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) continue;  // already stopping
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
      }
    }
    while (!gConversations.empty()) closeConversation(*gConversations.begin());
    DestroyWindow(gListener);
    gListener = nullptr;
  }
  if (gHandlerInstalled) {
    SetConsoleCtrlHandler(consoleHandler, FALSE);
    gHandlerInstalled = false;
  }
  if (gStopNamed != nullptr) CloseHandle(gStopNamed);
  if (gStopConsole != nullptr) CloseHandle(gStopConsole);
  gStopNamed = nullptr;
  gStopConsole = nullptr;
  if (gClassesRegistered) {
    UnregisterClassA(kConversationClass, gModule);
    UnregisterClassA(kListenerClass, gModule);
    gClassesRegistered = false;
  }
}

}  // namespace zen::emulator
