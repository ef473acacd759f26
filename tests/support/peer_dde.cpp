// The second process of the DDE tests. Prints "ready" on standard output once
// it is there for the test to talk to.
//
//   peer_dde serve SERVICE
//       A DDEML server of SERVICE that accepts the topic "Agent" (any case).
//       Requests: greeting "Hello", one "A", empty "", echo (the last data
//       poked to echo), owned (an application-owned handle, every time),
//       slow ("late", after 600 ms), big (kMaxPayload bytes), huge (one byte
//       too many to send), block (prints "blocked", answers CBR_BLOCK),
//       hangup (the server ends the conversation instead of answering); any
//       other item is refused.
//       Pokes: echo (kept), sink (taken, not kept), busy (DDE_FBUSY), block
//       (prints "blocked", CBR_BLOCK); any other item is refused.
//       Prints "disconnected" when a conversation ends. Quits on SIGTERM.
//       Exits 3 after "register failed" if the service cannot be registered.
//   peer_dde raw-connect SOCKET SERVICE [UID]
//       A client without DDEML, as UID if given: connects to the socket file,
//       asks for SERVICE and topic Agent, and prints "accepted", "refused" or
//       "closed" (the server ended the connection without an answer).
//   peer_dde raw-serve SOCKET [UID]
//       A server without DDEML, as UID if given: listens on the socket file,
//       accepts every conversation and answers every request with "fake".
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/dde_frame.h"
#include "platform/win32.h"

namespace {

namespace wire = zen::posix::dde;

DWORD instance = 0;
HSZ topicAgent = nullptr;
std::vector<BYTE> echoData;
HDDEDATA ownedData = nullptr;

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

std::string itemName(HSZ item) {
  char name[256] = {};
  DdeQueryStringA(instance, item, name, sizeof name, CP_WINANSI);
  return name;
}

HDDEDATA text(HSZ item, const char* s) {
  return DdeCreateDataHandle(instance, reinterpret_cast<LPBYTE>(const_cast<char*>(s)),
                             static_cast<DWORD>(std::strlen(s) + 1), 0, item, CF_TEXT, 0);
}

HDDEDATA bytes(HSZ item, std::size_t size) {
  std::vector<BYTE> data(size, 'x');
  data.back() = 0;
  return DdeCreateDataHandle(instance, data.data(), static_cast<DWORD>(size), 0, item, CF_TEXT, 0);
}

HDDEDATA request(HCONV conversation, HSZ item) {
  const std::string name = itemName(item);
  if (name == "hangup") {
    DdeDisconnect(conversation);
    return nullptr;
  }
  if (name == "greeting") return text(item, "Hello");
  if (name == "one") return text(item, "A");
  if (name == "empty") return text(item, "");
  if (name == "echo")
    return DdeCreateDataHandle(instance, echoData.data(), static_cast<DWORD>(echoData.size()), 0,
                               item, CF_TEXT, 0);
  if (name == "owned") return ownedData;
  if (name == "slow") {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return text(item, "late");
  }
  if (name == "big") return bytes(item, wire::kMaxPayload);
  if (name == "huge") return bytes(item, wire::kMaxPayload + 1);
  if (name == "block") {
    say("blocked");
    return CBR_BLOCK;
  }
  return nullptr;
}

HDDEDATA poke(HSZ item, HDDEDATA data) {
  const std::string name = itemName(item);
  if (name == "block") {
    say("blocked");
    return CBR_BLOCK;
  }
  if (name == "busy") return reinterpret_cast<HDDEDATA>(DDE_FBUSY);
  if (name != "echo" && name != "sink") return reinterpret_cast<HDDEDATA>(DDE_FNOTPROCESSED);
  DWORD size = 0;
  const BYTE* p = DdeAccessData(data, &size);
  // Both ways of reading the data must agree, or the poke is refused.
  if (p == nullptr || DdeGetData(data, nullptr, 0, 0) != size)
    return reinterpret_cast<HDDEDATA>(DDE_FNOTPROCESSED);
  if (name == "echo") echoData.assign(p, p + size);
  DdeUnaccessData(data);
  return reinterpret_cast<HDDEDATA>(DDE_FACK);
}

HDDEDATA CALLBACK callback(UINT type, UINT, HCONV conversation, HSZ hsz1, HSZ hsz2, HDDEDATA data,
                           ULONG_PTR, ULONG_PTR) {
  switch (type) {
    case XTYP_CONNECT:
      return DdeCmpStringHandles(hsz1, topicAgent) == 0 ? reinterpret_cast<HDDEDATA>(TRUE)
                                                        : nullptr;
    case XTYP_REQUEST: return request(conversation, hsz2);
    case XTYP_POKE: return poke(hsz2, data);
    case XTYP_DISCONNECT: say("disconnected"); return nullptr;
    default: return nullptr;
  }
}

void onTerm(int) { PostQuitMessage(0); }

int serve(const char* service) {
  if (DdeInitializeA(&instance, callback, APPCLASS_STANDARD, 0) != DMLERR_NO_ERROR) return 2;
  struct sigaction action {};
  action.sa_handler = onTerm;
  sigaction(SIGTERM, &action, nullptr);
  topicAgent = DdeCreateStringHandleA(instance, "Agent", CP_WINANSI);
  HSZ name = DdeCreateStringHandleA(instance, service, CP_WINANSI);
  ownedData = DdeCreateDataHandle(instance, reinterpret_cast<LPBYTE>(const_cast<char*>("Owned")), 6,
                                  0, nullptr, CF_TEXT, 0x0001 /* HDATA_APPOWNED */);
  if (DdeNameService(instance, name, nullptr, DNS_REGISTER) == nullptr) {
    say("register failed");
    return 3;
  }
  say("ready");
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  DdeUninitialize(instance);
  return 0;
}

bool socketAddress(const char* path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) return false;
  std::strcpy(addr.sun_path, path);
  return true;
}

void becomeUser(int argc, char** argv, int index) {
  if (argc > index && setuid(static_cast<uid_t>(std::atoi(argv[index]))) != 0) {
    std::perror("setuid");
    std::exit(4);
  }
}

bool sendFrame(int fd, const wire::Frame& frame) {
  const std::vector<uint8_t> data = wire::encodeFrame(frame);
  return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// The next frame, waiting up to 10 s; false at the end of the connection or
// on anything else.
bool readFrame(int fd, std::vector<uint8_t>& buffer, wire::Frame& frame) {
  for (;;) {
    std::size_t used = 0;
    const wire::Decoded d = wire::decodeFrame(buffer.data(), buffer.size(), frame, used);
    if (d == wire::Decoded::Complete) {
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
      return true;
    }
    if (d == wire::Decoded::Malformed) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    uint8_t chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.insert(buffer.end(), chunk, chunk + n);
  }
}

int rawConnect(int argc, char** argv) {
  becomeUser(argc, argv, 4);
  sockaddr_un addr{};
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (!socketAddress(argv[2], addr) ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    return 5;
  }
  wire::Frame request;
  request.kind = wire::FrameKind::Connect;
  request.conversation = 1;
  request.service = argv[3];
  request.topic = "Agent";
  std::vector<uint8_t> buffer;
  wire::Frame answer;
  if (!sendFrame(fd, request) || !readFrame(fd, buffer, answer)) {
    say("closed");
  } else {
    say(answer.kind == wire::FrameKind::ConnectAck && answer.status == 1 ? "accepted" : "refused");
  }
  return 0;
}

void serveRawClient(int fd) {
  std::vector<uint8_t> buffer;
  wire::Frame frame;
  while (readFrame(fd, buffer, frame)) {
    wire::Frame answer;
    answer.conversation = frame.conversation;
    answer.transaction = frame.transaction;
    if (frame.kind == wire::FrameKind::Disconnect) continue;
    if (frame.kind == wire::FrameKind::Connect) {
      answer.kind = wire::FrameKind::ConnectAck;
      answer.status = 1;
    } else {
      answer.kind = wire::FrameKind::Data;
      answer.status = CF_TEXT;
      answer.data = {'f', 'a', 'k', 'e', 0};
    }
    if (!sendFrame(fd, answer)) break;
  }
  close(fd);
}

int rawServe(int argc, char** argv) {
  becomeUser(argc, argv, 3);
  sockaddr_un addr{};
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (!socketAddress(argv[2], addr) ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    std::perror("bind");
    return 5;
  }
  say("ready");
  for (;;) {
    const int client = accept(fd, nullptr, nullptr);
    if (client >= 0) serveRawClient(client);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc > 2) return serve(argv[2]);
  if (mode == "raw-connect" && argc > 3) return rawConnect(argc, argv);
  if (mode == "raw-serve" && argc > 2) return rawServe(argc, argv);
  std::fprintf(stderr,
               "usage: peer_dde serve SERVICE | raw-connect SOCKET SERVICE [UID] | "
               "raw-serve SOCKET [UID]\n");
  return 2;
}
