// dde_probe: a DDEML client that talks to a running lumenpost-sim of the
// Windows build and checks every answer against a table of steps. Each case
// goes with a scenario (tests/wine/test_sim_dde.sh starts the sim with it).
//
//   dde_probe CASE [ROUNDS]   runs the case; exit status 0 when every step
//                             got what it expects, 1 otherwise
//   dde_probe --stop          sets the event that stops every lumenpost-sim
//   dde_probe --close         sends WM_CLOSE to the window of a lumenpost-sim
//
// Every step is printed the first time through, every failure always.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace {

const std::string kPage1 =
    "AREA  PCC  SIGN   STATE\rAGT04 ABC1 MK     IDLE\rAGT03 ABC1 RT     IDLE\r"
    "AGT02 ABC1 PL     IDLE\r)\x87\r";
const std::string kPage2 = "AGT02 ABC1 PL     IDLE\rAGT01 ABC1 JS     ACTIVE\rEND OF DISPLAY\r";
const std::string kIdentifier = "The Terminal Identifier is 7F3D21\r";
const std::string kInvalid = "INVALID FORMAT\r";

// How long an answer may take before the probe gives up on it: a guard, long
// enough never to be met by an answer that comes.
constexpr DWORD kAnswerMs = 10000;
// For the steps that expect no answer at all.
constexpr DWORD kSilenceMs = 500;

enum class Op { Request, Poke, Advise, Execute };
enum class Expect { Text, Accepted, Refused, NoAnswer };

struct Step {
  Op op;
  const char* item;
  std::string data;  // what is poked or executed; the expected text of a request
  Expect expect;
  UINT format = CF_TEXT;
};

Step request(const char* item, std::string text) {
  return {Op::Request, item, std::move(text), Expect::Text};
}
Step refusedRequest(const char* item, UINT format = CF_TEXT) {
  return {Op::Request, item, "", Expect::Refused, format};
}
Step unansweredRequest(const char* item) { return {Op::Request, item, "", Expect::NoAnswer}; }
Step poke(const char* item, std::string data) {
  return {Op::Poke, item, std::move(data), Expect::Accepted};
}
Step refusedPoke(const char* item, std::string data, UINT format = CF_TEXT) {
  return {Op::Poke, item, std::move(data), Expect::Refused, format};
}
Step unansweredPoke(const char* item, std::string data) {
  return {Op::Poke, item, std::move(data), Expect::NoAnswer};
}

// With the default scenario: the screens of every command and paging, with
// refusals between them (a stray answer to any step would show in the next).
const std::vector<Step> kScreens = {
    poke("ClearWindow", "1"),
    request("LastReceive", ""),
    poke("Transmit", "OP/W*"),
    request("KeyboardLocked", "0"),
    request("LastReceive", kPage1),
    refusedRequest("Nonesuch"),
    poke("Transmit", "MD"),
    request("LastReceive", kPage2),
    refusedPoke("ClearWindow", "0"),
    poke("Transmit", "MD"),
    request("LastReceive", kPage2),
    refusedRequest("Transmit"),
    poke("Transmit", "\x8AJ"),
    request("KeyboardLocked", "0"),
    request("LastReceive", kIdentifier),
    poke("Transmit", "XX"),
    request("lastreceive", kInvalid),
};

// With the default scenario: everything the terminal refuses, each followed
// by a step that must still get its own answer.
const std::vector<Step> kRefusals = {
    poke("ClearWindow", "1"),
    refusedRequest("Nonesuch"),
    request("KeyboardLocked", "0"),
    refusedRequest("ClearWindow"),
    refusedRequest("Transmit"),
    refusedRequest("LastReceive", CF_UNICODETEXT),
    request("LastReceive", ""),
    refusedPoke("Nonesuch", "1"),
    refusedPoke("KeyboardLocked", "1"),
    refusedPoke("LastReceive", "1"),
    refusedPoke("ClearWindow", "0"),
    refusedPoke("ClearWindow", "10"),
    refusedPoke("Transmit", "OP/W*", CF_UNICODETEXT),
    request("LastReceive", ""),
    {Op::Advise, "LastReceive", "", Expect::Refused},
    {Op::Execute, "", "[Transmit(OP/W*)]", Expect::Refused},
    poke("TRANSMIT", "OP/W*"),
    request("LASTRECEIVE", kPage1),
};

// With locked-polls 2 and the identifier command only.
const std::vector<Step> kLocked = {
    poke("Transmit", "\x8AJ"),        refusedPoke("Transmit", "XX"),
    request("KeyboardLocked", "1"),   request("LastReceive", kIdentifier),
    refusedPoke("Transmit", "XX"),    request("KeyboardLocked", "1"),
    request("KeyboardLocked", "0"),   poke("Transmit", "XX"),
    request("LastReceive", kInvalid), request("KeyboardLocked", "1"),
    request("KeyboardLocked", "1"),   request("KeyboardLocked", "0"),
    request("KeyboardLocked", "0"),
};

// With "hang LastReceive from 2" and "hang Transmit from 2" (default
// commands): the hung transactions get nothing, the others their answers.
const std::vector<Step> kHang = {
    request("LastReceive", ""), unansweredRequest("LastReceive"), request("KeyboardLocked", "0"),
    poke("Transmit", "\x8AJ"),  unansweredPoke("Transmit", "MD"), request("KeyboardLocked", "0"),
    poke("ClearWindow", "1"),   unansweredRequest("LastReceive"), request("KeyboardLocked", "0"),
};

// With "exit-after 3": three answers, then the process is gone.
const std::vector<Step> kExit = {
    request("KeyboardLocked", "0"),
    poke("ClearWindow", "1"),
    request("LastReceive", ""),
    unansweredRequest("LastReceive"),
};

DWORD gInstance = 0;
bool gDisconnected = false;

HDDEDATA CALLBACK callback(UINT type, UINT, HCONV, HSZ, HSZ, HDDEDATA, ULONG_PTR, ULONG_PTR) {
  if (type == XTYP_DISCONNECT) gDisconnected = true;
  return nullptr;
}

std::string shown(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    char hex[8];
    if (c == '\r') {
      out += "\\r";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

const char* errorName(UINT error) {
  switch (error) {
    case DMLERR_NO_ERROR: return "no error";
    case DMLERR_NOTPROCESSED: return "DMLERR_NOTPROCESSED";
    case DMLERR_DATAACKTIMEOUT: return "DMLERR_DATAACKTIMEOUT";
    case DMLERR_POKEACKTIMEOUT: return "DMLERR_POKEACKTIMEOUT";
    case DMLERR_ADVACKTIMEOUT: return "DMLERR_ADVACKTIMEOUT";
    case DMLERR_EXECACKTIMEOUT: return "DMLERR_EXECACKTIMEOUT";
    case DMLERR_NO_CONV_ESTABLISHED: return "DMLERR_NO_CONV_ESTABLISHED";
    case DMLERR_BUSY: return "DMLERR_BUSY";
    case DMLERR_INVALIDPARAMETER: return "DMLERR_INVALIDPARAMETER";
    default: return "another error";
  }
}

HSZ name(const char* text) { return DdeCreateStringHandleA(gInstance, text, CP_WINANSI); }

HCONV connect(const char* service, const char* topic) {
  HSZ s = service != nullptr ? name(service) : nullptr;
  HSZ t = topic != nullptr ? name(topic) : nullptr;
  HCONV conversation = DdeConnect(gInstance, s, t, nullptr);
  if (s != nullptr) DdeFreeStringHandle(gInstance, s);
  if (t != nullptr) DdeFreeStringHandle(gInstance, t);
  return conversation;
}

// One step; what it got in *got. True when that is what the step expects.
bool run(HCONV conversation, const Step& step, std::string* got) {
  const DWORD timeout = step.expect == Expect::NoAnswer ? kSilenceMs : kAnswerMs;
  HSZ item = name(step.item);
  DWORD result = 0;
  HDDEDATA data = nullptr;
  UINT type = 0;
  switch (step.op) {
    case Op::Request: type = XTYP_REQUEST; break;
    case Op::Poke: type = XTYP_POKE; break;
    case Op::Advise: type = XTYP_ADVSTART; break;
    case Op::Execute: type = XTYP_EXECUTE; break;
  }
  if (step.op == Op::Request || step.op == Op::Advise) {
    data =
        DdeClientTransaction(nullptr, 0, conversation, item, step.format, type, timeout, &result);
  } else {
    std::vector<BYTE> bytes(step.data.begin(), step.data.end());
    bytes.push_back(0);
    data = DdeClientTransaction(bytes.data(), static_cast<DWORD>(bytes.size()), conversation,
                                step.op == Op::Execute ? nullptr : item, step.format, type, timeout,
                                &result);
  }
  const UINT error = data == nullptr ? DdeGetLastError(gInstance) : DMLERR_NO_ERROR;
  DdeFreeStringHandle(gInstance, item);

  char line[160];
  if (step.op == Op::Request && data != nullptr) {
    const DWORD size = DdeGetData(data, nullptr, 0, 0);
    std::string bytes(size, '\0');
    DdeGetData(data, reinterpret_cast<LPBYTE>(&bytes[0]), size, 0);
    DdeFreeDataHandle(data);
    // The text and its NUL, nothing more.
    const bool whole =
        !bytes.empty() && bytes.back() == '\0' && bytes.find('\0') == bytes.size() - 1;
    if (whole) bytes.pop_back();
    *got = "data " + shown(bytes) + (whole ? "" : " (not one NUL-terminated text)");
    return step.expect == Expect::Text && whole && bytes == step.data;
  }
  if (data == nullptr) {
    std::snprintf(line, sizeof line, "no data: %s (0x%04X), result 0x%04lX", errorName(error),
                  error, static_cast<unsigned long>(result));
  } else {
    // Under Wine a refused poke still returns non-null; the result word tells.
    std::snprintf(line, sizeof line, "returned non-null, result 0x%04lX (%s)",
                  static_cast<unsigned long>(result),
                  (result & DDE_FACK) != 0 ? "acknowledged" : "refused");
  }
  *got = line;
  const bool acknowledged = data != nullptr && (result & DDE_FACK) != 0;
  switch (step.expect) {
    case Expect::Text: return false;
    case Expect::Accepted: return acknowledged;
    case Expect::Refused: return !acknowledged && (data != nullptr || error == DMLERR_NOTPROCESSED);
    case Expect::NoAnswer: {
      const UINT timedOut = step.op == Op::Request ? DMLERR_DATAACKTIMEOUT : DMLERR_POKEACKTIMEOUT;
      return data == nullptr && error == timedOut;
    }
  }
  return false;
}

std::string described(const Step& step) {
  static const char* const kOps[] = {"request", "poke", "advise", "execute"};
  static const char* const kExpects[] = {"", "accepted", "refused", "no answer"};
  std::string text = std::string(kOps[static_cast<int>(step.op)]) + " " + step.item;
  if (step.op != Op::Request && step.op != Op::Advise) text += " " + shown(step.data);
  if (step.format != CF_TEXT) text += " (format " + std::to_string(step.format) + ")";
  text += " -> expect ";
  text += step.expect == Expect::Text ? shown(step.data) : kExpects[static_cast<int>(step.expect)];
  return text;
}

// Runs the steps ROUNDS times in one conversation; counts the failures.
int runSteps(const char* caseName, const std::vector<Step>& steps, long rounds) {
  HCONV conversation = connect("Orvexlink", "0");
  if (conversation == nullptr) {
    const UINT error = DdeGetLastError(gInstance);
    std::printf("FAIL %s: no conversation: %s (0x%04X)\n", caseName, errorName(error), error);
    return 1;
  }
  int failures = 0;
  long transactions = 0;
  for (long round = 1; round <= rounds; ++round) {
    for (size_t i = 0; i < steps.size(); ++i) {
      std::string got;
      const bool ok = run(conversation, steps[i], &got);
      ++transactions;
      if (!ok) ++failures;
      if (!ok || round == 1) {
        std::printf("%s %s round %ld step %zu: %s: got %s\n", ok ? "ok  " : "FAIL", caseName, round,
                    i + 1, described(steps[i]).c_str(), got.c_str());
      }
      if (failures > 20) {
        std::printf("FAIL %s: too many failures, stopped\n", caseName);
        return failures;
      }
    }
  }
  DdeDisconnect(conversation);
  std::printf("%s %s: %ld rounds, %ld transactions, %d failed\n", failures == 0 ? "PASS" : "FAIL",
              caseName, rounds, transactions, failures);
  return failures;
}

// Which service and topic names get a conversation.
int runConnect() {
  struct Case {
    const char* service;  // null: any
    const char* topic;
    bool connects;
  };
  const Case cases[] = {
      {"Orvexlink", "0", true}, {"ORVEXLINK", "0", true},     {"orvexlink", "0", true},
      {nullptr, "0", true},     {"Orvexlink", nullptr, true}, {"Orvexlink", "1", false},
      {"Orvex", "0", false},    {"Other", "0", false},
  };
  int failures = 0;
  for (const Case& c : cases) {
    HCONV conversation = connect(c.service, c.topic);
    const UINT error = conversation == nullptr ? DdeGetLastError(gInstance) : DMLERR_NO_ERROR;
    bool ok = (conversation != nullptr) == c.connects;
    std::string got =
        conversation != nullptr ? "a conversation" : std::string("none: ") + errorName(error);
    if (conversation != nullptr) {
      // A conversation that serves.
      std::string answer;
      const bool served = run(conversation, request("KeyboardLocked", "0"), &answer);
      ok = ok && served;
      got += ", KeyboardLocked " + answer;
      DdeDisconnect(conversation);
    } else {
      ok = ok && error == DMLERR_NO_CONV_ESTABLISHED;
    }
    if (!ok) ++failures;
    std::printf("%s connect %s / %s -> expect %s: got %s\n", ok ? "ok  " : "FAIL",
                c.service != nullptr ? c.service : "(any)", c.topic != nullptr ? c.topic : "(any)",
                c.connects ? "a conversation" : "none", got.c_str());
  }
  std::printf("%s connect: %d failed\n", failures == 0 ? "PASS" : "FAIL", failures);
  return failures;
}

// No server answers (none running, or it refuses every conversation).
int runNoConversation() {
  HCONV conversation = connect("Orvexlink", "0");
  const UINT error = conversation == nullptr ? DdeGetLastError(gInstance) : DMLERR_NO_ERROR;
  if (conversation != nullptr) DdeDisconnect(conversation);
  const bool ok = conversation == nullptr && error == DMLERR_NO_CONV_ESTABLISHED;
  std::printf("%s no-conversation: got %s (0x%04X)\n", ok ? "PASS" : "FAIL",
              conversation != nullptr ? "a conversation" : errorName(error), error);
  return ok ? 0 : 1;
}

// Wine's DDEML marks a conversation the server ended without calling back
// XTYP_DISCONNECT; its status tells either way.
bool connected(HCONV conversation) {
  CONVINFO info;
  std::memset(&info, 0, sizeof info);
  info.cb = sizeof info;
  if (DdeQueryConvInfo(conversation, QID_SYNC, &info) == 0) return false;
  return (info.wStatus & ST_CONNECTED) != 0;
}

bool setStopEvent() {
  HANDLE stop = OpenEventA(EVENT_MODIFY_STATE, FALSE, "lumenpost-sim-stop");
  if (stop == nullptr) return false;
  const bool set = SetEvent(stop) != FALSE;
  CloseHandle(stop);
  return set;
}

// WM_CLOSE to the sim's window.
bool closeWindow() {
  const HWND window = FindWindowA("LumenpostSimDde", nullptr);
  return window != nullptr && PostMessageA(window, WM_CLOSE, 0, 0) != FALSE;
}

// A sim told to stop says goodbye to its clients: the conversation ends from
// the server's side.
int runGoodbye() {
  HCONV conversation = connect("Orvexlink", "0");
  if (conversation == nullptr) {
    std::printf("FAIL goodbye: no conversation\n");
    return 1;
  }
  std::string got;
  if (!run(conversation, request("KeyboardLocked", "0"), &got)) {
    std::printf("FAIL goodbye: KeyboardLocked got %s\n", got.c_str());
    return 1;
  }
  if (!setStopEvent()) {
    std::printf("FAIL goodbye: cannot set the stop event\n");
    return 1;
  }
  // Wait for the goodbye; the guard only keeps a broken sim from hanging the test.
  const ULONGLONG deadline = GetTickCount64() + kAnswerMs;
  while (!gDisconnected && connected(conversation) && GetTickCount64() < deadline) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
  const bool ended = gDisconnected || !connected(conversation);
  std::printf("%s goodbye: %s\n", ended ? "PASS" : "FAIL",
              ended ? "the sim ended the conversation" : "no goodbye from the sim");
  DdeDisconnect(conversation);
  return ended ? 0 : 1;
}

int usage() {
  std::fputs(
      "usage: dde_probe CASE [ROUNDS] | dde_probe --stop | dde_probe --close\n"
      "CASE: connect, screens, refusals, locked, hang, exit, no-conversation, goodbye\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return usage();
  const std::string which = argv[1];
  if (which == "--stop" || which == "--close") {
    const bool done = which == "--stop" ? setStopEvent() : closeWindow();
    if (done) return 0;
    std::fputs("dde_probe: no lumenpost-sim is running\n", stderr);
    return 1;
  }
  long rounds = 1;
  if (argc == 3) {
    char* end = nullptr;
    rounds = std::strtol(argv[2], &end, 10);
    if (*end != '\0' || rounds < 1) return usage();
  }
  if (DdeInitializeA(&gInstance, callback, APPCMD_CLIENTONLY, 0) != DMLERR_NO_ERROR) {
    std::puts("FAIL: DdeInitialize");
    return 1;
  }
  int failures = 0;
  if (which == "connect") {
    failures = runConnect();
  } else if (which == "screens") {
    failures = runSteps("screens", kScreens, rounds);
  } else if (which == "refusals") {
    failures = runSteps("refusals", kRefusals, rounds);
  } else if (which == "locked") {
    failures = runSteps("locked", kLocked, rounds);
  } else if (which == "hang") {
    failures = runSteps("hang", kHang, rounds);
  } else if (which == "exit") {
    failures = runSteps("exit", kExit, rounds);
  } else if (which == "no-conversation") {
    failures = runNoConversation();
  } else if (which == "goodbye") {
    failures = runGoodbye();
  } else {
    DdeUninitialize(gInstance);
    return usage();
  }
  std::fflush(stdout);
  DdeUninitialize(gInstance);
  return failures == 0 ? 0 : 1;
}
