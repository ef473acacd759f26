#include "terminal/terminal_link.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "platform/debug_trace.h"
#include "platform/os.h"

namespace zen {

namespace {

std::optional<HostKind> hostKind;  // none until read

// The pause between two polls of a locked keyboard: at most about 33 polls a
// second, and the free keyboard is noticed within one pause and a round trip.
// Windows' timer may stretch a pause to its next 15.6 ms tick, up to about
// 46 ms, which still notices the keyboard within 60 ms.
constexpr DWORD kKeyboardPollPause = 30;

// The screen as received, one debug line per screen line (ended by CR, LF
// or both).
void traceScreen(const char* command, const char* screen) {
  debugTrace("screen for %s:", command);
  int number = 0;
  while (*screen != '\0') {
    const size_t length = std::strcspn(screen, "\r\n");
    debugTrace("  %2d|%.*s", number++, static_cast<int>(length), screen);
    screen += length;
    if (*screen == '\r') ++screen;
    if (*screen == '\n') ++screen;
  }
}

}  // namespace

bool IsHelionHost() {
  if (!hostKind) {
    char host[15];
    os().GetProfileStringA(kEmulatorSection, "host", "Helion", host, sizeof host);
    hostKind = std::strcmp(host, "Helion") == 0 ? HostKind::Helion : HostKind::Other;
    debugTrace("host kind: %s (WIN.INI [Lumenpost] host=\"%s\")",
               hostKind == HostKind::Helion ? "Helion" : "other host", host);
  }
  return hostKind == HostKind::Helion;
}

void forgetHostKind() { hostKind.reset(); }

unsigned char mapOutgoingByte(unsigned char c, bool helionHost) {
  switch (c) {
    case '+': return helionHost ? 0x8A : '+';
    case '=': return '*';
    case '>':
    case '`':
    case '~': return 0x87;
    case '[':
    case '{': return helionHost ? 0xA4 : '@';
    case '}': return '$';
    default: return c;
  }
}

unsigned char mapIncomingByte(unsigned char c, bool helionHost) {
  switch (c) {
    case 0x87:
    case 0xBB: return '>';
    case 0xB7: return helionHost ? '@' : '^';
    case '}': return '@';
    case 0xA4:
    case 0x8C: return '[';
    case 0x8A: return '+';
    case 0xAC: return ' ';
    default: return c;
  }
}

TerminalLink::TerminalLink(int timeoutSeconds)
    : DdeClient(timeoutSeconds), hostKind_(IsHelionHost() ? HostKind::Helion : HostKind::Other) {}

void TerminalLink::MapIncoming(char* text) {
  if (text == nullptr) return;
  for (; *text != '\0'; ++text)
    *text = static_cast<char>(mapIncomingByte(static_cast<unsigned char>(*text), helionHost()));
}

int TerminalLink::OnResponse(const char* text) {
  for (std::string& line : screenLines_) line.clear();
  int current = 0;
  if (text != nullptr) {
    for (; *text != '\0'; ++text) {
      if (current == kScreenLines) return 1;  // the rest of the screen is dropped
      if (*text == '\n') {
        if (screenLines_[current].size() < kScreenWidth)
          screenLines_[current].resize(kScreenWidth, ' ');
        ++current;
      } else if (*text != '\r') {
        screenLines_[current] += *text;
      }
    }
  }
  for (int i = current; i < kScreenLines; ++i)
    if (screenLines_[i].size() < kScreenWidth) screenLines_[i].resize(kScreenWidth, ' ');
  return 1;
}

bool TerminalLink::WaitKeyboard(HCONV conversation) {
  // The whole wait is bounded by the transaction time-out: a terminal whose
  // keyboard stays locked must not hold a starter without a window for ever.
  const DWORD started = os().GetTickCount();
  for (;;) {
    char* state = nullptr;
    if (Request(conversation, "KeyboardLocked", &state) != RC_OK) {
      freeText(state);
      return false;
    }
    const bool locked = state != nullptr && state[0] == '1';
    freeText(state);
    if (!locked) return true;
    // While the terminal is busy, let at most one waiting message of this
    // thread through per round.
    MSG msg;
    if (os().PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      os().TranslateMessage(&msg);
      os().DispatchMessageA(&msg);
    }
    const DWORD waited = os().GetTickCount() - started;
    if (waited >= timeout()) return false;
    // A message that arrives ends the pause early, to be let through after
    // the next poll.
    os().MsgWaitForMultipleObjects(0, nullptr, FALSE,
                                   std::min(kKeyboardPollPause, timeout() - waited), QS_ALLINPUT);
  }
}

std::string topicName(int topicNumber) { return std::to_string(topicNumber); }

ResultCode TerminalLink::Reach(HCONV* conversation, int topicNumber) {
  return Connect(kTerminalService, topicName(topicNumber).c_str(), conversation);
}

int TerminalLink::Transmit(HCONV* conversation, const char* command, int topicNumber,
                           BOOL clearWindow) {
  const HCONV earlier = *conversation;
  if (const ResultCode connected = Reach(conversation, topicNumber); connected != RC_OK) {
    // Some DDEML implementations (Wine's) refuse a second conversation with
    // the same service and topic while the instance's first is open, without
    // an error, which Windows does not. Then the open one carries this
    // command too: the emulator answers on any of its conversations.
    if (connected != RC_CONNECT_FAILED || ConnectError() != DMLERR_NO_ERROR ||
        !IsOpenConversation(earlier))
      return 0;
    *conversation = earlier;
    debugTrace("connection refused without an error; going on with the open conversation %p",
               static_cast<void*>(earlier));
  }

  const size_t length = std::strlen(command);
  char* mapped = new (std::nothrow) char[length + 1];
  if (mapped == nullptr) return 0;
  for (size_t i = 0; i <= length; ++i)
    mapped[i] =
        static_cast<char>(mapOutgoingByte(static_cast<unsigned char>(command[i]), helionHost()));

  char* screen = nullptr;
  int result = 0;
  if (WaitKeyboard(*conversation) &&
      (!clearWindow || Poke(*conversation, "ClearWindow", "1") == RC_OK) &&
      Poke(*conversation, "Transmit", mapped) == RC_OK &&
      Request(*conversation, "LastReceive", &screen) == RC_OK && screen != nullptr) {
    MapIncoming(screen);
    traceScreen(command, screen);
    result = OnResponse(screen);
  }
  freeText(screen);
  delete[] mapped;
  return result;
}

}  // namespace zen
