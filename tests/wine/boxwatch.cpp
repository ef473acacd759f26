// boxwatch: runs a program, answers its message boxes and reports them.
//
//   boxwatch.exe REPORT DIR PROGRAM [ARG...]
//
// Starts PROGRAM with ARGs (quoted as the C runtime splits them) in the
// folder DIR ("-": boxwatch's own) and watches it and every program it
// starts, until all of them have ended. Each message box that one of them
// shows (a visible top-level dialog, class #32770) is read and closed with
// its OK button. A message box blocks unseen where there is no screen, so
// this is how the suite sees one.
//
// The report goes to the file REPORT (made anew), so that it never mixes with
// what the programs write to the standard streams, which they share with
// boxwatch. One record a line, fields separated by '|', bytes escaped
// as in escape.h:
//   box|CAPTION|TEXT|ICON    ICON: error, question, warning, information,
//                            other or none
//   exit|CODE                the started program's exit status
//   child|IMAGE|CODE         a program it started (found while it ran)
//   timeout                  not all ended within two minutes: ended by force
//   failed|WHAT|ERROR        boxwatch itself could not go on
// Exit status 0, or 2 when it failed and 3 on the timeout.
//
//   boxwatch.exe --desktop [REGISTRY]
//
// Brings up the desktop of the prefix's server and holds it until it is
// ended. Wine starts its desktop process for the first program that needs a
// window, gives it a few seconds to come up, and ends it again a second
// after the desktop's last program ended: without a holder every watched run
// starts it anew (seconds each under emulation), and a first window may find
// it not yet up. Prints "desktop ready" once a top-level window can be made
// (tried again until then, for up to two minutes), then waits; "no desktop"
// and exit status 2 when none could. Given the folder REGISTRY, it serves
// the registry requests that come into it while it waits
// (registry_server.h).
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "tests/wine/escape.h"
#include "tests/wine/registry_server.h"

namespace {

using zen::winetest::escapeBytes;

constexpr DWORD kLimitMs = 120000;
constexpr DWORD kPollMs = 20;

FILE* report = nullptr;

void record(const std::string& line) {
  std::fputs(line.c_str(), report);
  std::fputc('\n', report);
  std::fflush(report);
}

int failed(const char* what) {
  record(std::string("failed|") + what + "|" + std::to_string(GetLastError()));
  return 2;
}

// One argument as the C runtime reads it back.
std::string quoted(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

struct Watched {
  DWORD pid;
  HANDLE handle;
  std::string image;
  bool ended = false;
  // Wine's desktop process: started by whichever program first needs the
  // desktop, and running on after it; neither waited for nor reported.
  bool desktop = false;
};

std::vector<Watched> watched;

bool isWatchedPid(DWORD pid) {
  for (const Watched& w : watched)
    if (w.pid == pid) return true;
  return false;
}

Watched* findWatched(DWORD pid) {
  for (Watched& w : watched)
    if (w.pid == pid) return &w;
  return nullptr;
}

std::string imageName(const PROCESSENTRY32& entry) {
  const char* name = std::strrchr(entry.szExeFile, '\\');
  return name != nullptr ? name + 1 : entry.szExeFile;
}

// Adds the programs that a watched one started and that still run. A program
// just started may be listed before its image name is known: the name is
// taken from a later look.
void findChildren() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32 entry;
  std::memset(&entry, 0, sizeof entry);
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    if (Watched* known = findWatched(entry.th32ProcessID)) {
      if (known->image.empty()) known->image = imageName(entry);
      continue;
    }
    if (!isWatchedPid(entry.th32ParentProcessID)) continue;
    HANDLE handle = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE,
                                FALSE, entry.th32ProcessID);
    if (handle == nullptr) continue;
    watched.push_back({entry.th32ProcessID, handle, imageName(entry)});
  }
  CloseHandle(snapshot);
}

// The image of a program whose name no look found, from its handle.
void nameFromHandle(Watched& w) {
  if (!w.image.empty()) return;
  char path[MAX_PATH];
  DWORD size = sizeof path;
  if (!QueryFullProcessImageNameA(w.handle, 0, path, &size)) return;
  const char* name = std::strrchr(path, '\\');
  w.image = name != nullptr ? name + 1 : path;
}

struct Box {
  HWND icon = nullptr;
  std::string text;
};

BOOL CALLBACK readControl(HWND control, LPARAM context) {
  Box& box = *reinterpret_cast<Box*>(context);
  char className[64] = "";
  GetClassNameA(control, className, sizeof className);
  if (lstrcmpiA(className, "Static") != 0) return TRUE;
  if ((GetWindowLongA(control, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
    box.icon = control;
    return TRUE;
  }
  // A box's text read whole, however long (a report of many lines).
  const int length = GetWindowTextLengthA(control);
  if (length > 0) {
    std::string text(static_cast<size_t>(length) + 1, '\0');
    text.resize(static_cast<size_t>(GetWindowTextA(control, &text[0], length + 1)));
    if (!box.text.empty()) box.text += '\n';
    box.text += text;
  }
  return TRUE;
}

const char* iconName(INT_PTR kind) {
  switch (kind) {
    case 1: return "error";
    case 2: return "question";
    case 3: return "warning";
    case 4: return "information";
    case 101: return "none";
    default: return "other";
  }
}

std::set<HWND> answered;

BOOL CALLBACK answerBox(HWND window, LPARAM) {
  char className[16] = "";
  GetClassNameA(window, className, sizeof className);
  if (std::strcmp(className, "#32770") != 0 || !IsWindowVisible(window) ||
      answered.count(window) != 0)
    return TRUE;
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (!isWatchedPid(owner)) return TRUE;
  answered.insert(window);

  char caption[512] = "";
  GetWindowTextA(window, caption, sizeof caption);
  Box box;
  EnumChildWindows(window, readControl, reinterpret_cast<LPARAM>(&box));
  // The hook in the box's own process answers with a window property.
  static const UINT query = RegisterWindowMessageA("ZenBoxIconQuery");
  RemovePropA(window, "ZenBoxIcon");
  DWORD_PTR ignored = 0;
  SendMessageTimeoutA(window, query, reinterpret_cast<WPARAM>(box.icon), 0, SMTO_NORMAL, 10000,
                      &ignored);
  const INT_PTR kind = reinterpret_cast<INT_PTR>(GetPropA(window, "ZenBoxIcon"));
  record("box|" + escapeBytes(caption, std::strlen(caption)) + "|" + escapeBytes(box.text) + "|" +
         (kind == 0 ? "unknown" : iconName(kind)));
  PostMessageA(window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(window, IDOK)));
  return TRUE;
}

// The hook library beside this program.
HMODULE loadHookLibrary() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  if (length == 0 || length >= sizeof path) return nullptr;
  std::string dll(path, length);
  dll.resize(dll.rfind('\\') + 1);
  return LoadLibraryA((dll + "boxhook.dll").c_str());
}

}  // namespace

int holdDesktop(const char* registryFolder) {
  constexpr DWORD kDesktopLimitMs = 120000;
  const DWORD began = GetTickCount();
  for (;;) {
    HWND window = GetDesktopWindow() == nullptr
                      ? nullptr
                      : CreateWindowExA(0, "STATIC", "boxwatch desktop", WS_OVERLAPPED, 0, 0, 0, 0,
                                        nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    if (window != nullptr) {
      DestroyWindow(window);
      break;
    }
    if (GetTickCount() - began >= kDesktopLimitMs) {
      std::printf("no desktop (error %lu)\n", static_cast<unsigned long>(GetLastError()));
      return 2;
    }
    Sleep(500);
  }
  std::printf("desktop ready\n");
  std::fflush(stdout);
  // Ended with the server (wineserver -k) or, through the caller's death
  // signal, with the caller.
  if (registryFolder != nullptr) zen::winetest::serveRegistry(registryFolder);
  for (;;) Sleep(INFINITE);
}

int main(int argc, char** argv) {
  if ((argc == 2 || argc == 3) && std::strcmp(argv[1], "--desktop") == 0)
    return holdDesktop(argc == 3 ? argv[2] : nullptr);
  if (argc < 4) {
    std::fputs("usage: boxwatch REPORT DIR PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  report = std::fopen(argv[1], "wb");
  if (report == nullptr) {
    std::fprintf(stderr, "boxwatch: cannot write %s\n", argv[1]);
    return 2;
  }
  ++argv;
  --argc;
  HMODULE hookLibrary = loadHookLibrary();
  if (hookLibrary == nullptr) return failed("load boxhook.dll");
  const FARPROC found = GetProcAddress(hookLibrary, "ZenBoxHook");
  if (found == nullptr) return failed("find ZenBoxHook");
  HOOKPROC hookProc;
  std::memcpy(&hookProc, &found, sizeof hookProc);
  HHOOK hook = SetWindowsHookExA(WH_CALLWNDPROC, hookProc, hookLibrary, 0);
  if (hook == nullptr) return failed("set the hook");

  std::string commandLine = quoted(argv[2]);
  for (int i = 3; i < argc; ++i) commandLine += " " + quoted(argv[i]);
  std::vector<char> writable(commandLine.begin(), commandLine.end());
  writable.push_back('\0');
  const char* directory = std::strcmp(argv[1], "-") == 0 ? nullptr : argv[1];
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!CreateProcessA(argv[2], writable.data(), nullptr, nullptr, FALSE, 0, nullptr, directory,
                      &startup, &process))
    return failed("start the program");
  CloseHandle(process.hThread);
  watched.push_back({process.dwProcessId, process.hProcess, ""});

  const DWORD start = GetTickCount();
  bool timedOut = false;
  for (;;) {
    findChildren();
    EnumWindows(answerBox, 0);
    bool allEnded = true;
    for (size_t i = 1; i < watched.size(); ++i) {
      nameFromHandle(watched[i]);
      watched[i].desktop = _stricmp(watched[i].image.c_str(), "explorer.exe") == 0;
    }
    for (Watched& w : watched) {
      if (w.desktop) continue;
      if (!w.ended && WaitForSingleObject(w.handle, 0) == WAIT_OBJECT_0) w.ended = true;
      allEnded = allEnded && w.ended;
    }
    // A program may have started another just before it ended: look once more.
    if (allEnded) {
      const size_t known = watched.size();
      findChildren();
      if (watched.size() == known) break;
      continue;
    }
    if (GetTickCount() - start > kLimitMs) {
      timedOut = true;
      for (Watched& w : watched)
        if (!w.ended && !w.desktop) TerminateProcess(w.handle, 255);
      break;
    }
    Sleep(kPollMs);
  }
  UnhookWindowsHookEx(hook);

  for (size_t i = 0; i < watched.size(); ++i) {
    if (watched[i].desktop) {
      CloseHandle(watched[i].handle);
      continue;
    }
    DWORD code = 0;
    WaitForSingleObject(watched[i].handle, 5000);
    GetExitCodeProcess(watched[i].handle, &code);
    if (i == 0) {
      record("exit|" + std::to_string(static_cast<long>(code)));
    } else {
      nameFromHandle(watched[i]);
      record("child|" + escapeBytes(watched[i].image) + "|" +
             std::to_string(static_cast<long>(code)));
    }
    CloseHandle(watched[i].handle);
  }
  if (timedOut) record("timeout");
  std::fclose(report);
  return timedOut ? 3 : 0;
}
