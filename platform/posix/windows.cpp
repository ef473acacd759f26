// Windows of the Linux stand-in: window classes, CreateWindowExA and DestroyWindow, showing and
// painting, timers, posted messages, EnumWindows, and the one screen.
//
// There is no screen to draw on: a window is its procedure, its styles, its
// visibility and the thread that made it. Messages posted to it and its
// timers come through that thread's GetMessageA (messages.cpp); what Windows
// sends (WM_CREATE, WM_PAINT, WM_DESTROY) calls the procedure directly, as
// Windows does within the thread.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/posix/messages.h"
#include "platform/win32.h"

namespace {

using Clock = std::chrono::steady_clock;

// The screen: one monitor, a task bar along its bottom.
constexpr RECT kMonitor = {0, 0, 1024, 768};
constexpr RECT kWorkArea = {0, 0, 1024, 728};
const HMONITOR kPrimaryMonitor = reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(0x10001));

// Windows' least timer interval (USER_TIMER_MINIMUM).
constexpr UINT kTimerMinimum = 10;

// A thread's part of the windows: its posted messages and the pipe that
// wakes it when one comes from another thread.
struct ThreadWindows {
  DWORD threadId = static_cast<DWORD>(syscall(SYS_gettid));
  int wakeRead = -1;
  int wakeWrite = -1;
  std::deque<MSG> posted;
  ThreadWindows() {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      wakeRead = fds[0];
      wakeWrite = fds[1];
    }
  }
  ~ThreadWindows() {
    if (wakeRead >= 0) close(wakeRead);
    if (wakeWrite >= 0) close(wakeWrite);
  }
};

struct Timer {
  UINT_PTR id;
  UINT elapse;
  TIMERPROC proc;
  Clock::time_point due;
};

struct Window {
  WNDPROC proc = nullptr;
  DWORD style = 0;
  DWORD exStyle = 0;
  bool visible = false;
  bool needsPaint = false;
  LONG_PTR userData = 0;  // GWLP_USERDATA
  std::shared_ptr<ThreadWindows> owner;
  std::vector<Timer> timers;
};

std::mutex windowsLock;
std::map<HWND, Window> windows;
std::map<std::string, WNDPROC> classes;  // by the class name in lower case
uintptr_t lastWindow = 0x10000;

// The calling thread's part; made with its first window, and its windows gone
// with the thread, as Windows destroys them when their thread ends.
struct ThreadPart {
  std::shared_ptr<ThreadWindows> part;
  ~ThreadPart() {
    if (!part) return;
    std::lock_guard<std::mutex> guard(windowsLock);
    for (auto it = windows.begin(); it != windows.end();)
      it = it->second.owner == part ? windows.erase(it) : std::next(it);
  }
};
thread_local ThreadPart tThread;

std::string lowered(const char* name) {
  std::string text = name != nullptr ? name : "";
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The window of the calling thread (the lock held), or null with the last
// error set.
Window* ownWindow(HWND hwnd) {
  const auto it = windows.find(hwnd);
  if (it == windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (it->second.owner != tThread.part) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return &it->second;
}

WNDPROC procedureOf(HWND hwnd) {
  std::lock_guard<std::mutex> guard(windowsLock);
  const auto it = windows.find(hwnd);
  return it == windows.end() ? nullptr : it->second.proc;
}

bool inFilter(UINT message, UINT first, UINT last) {
  return (first == 0 && last == 0) || (message >= first && message <= last);
}

DWORD tickNow() {
  return static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
          .count());
}

}  // namespace

bool zen::posix::takeWindowMessage(MSG* msg, bool remove, UINT first, UINT last) {
  std::lock_guard<std::mutex> guard(windowsLock);
  const std::shared_ptr<ThreadWindows>& part = tThread.part;
  if (!part) return false;
  for (auto it = part->posted.begin(); it != part->posted.end(); ++it) {
    if (!inFilter(it->message, first, last)) continue;
    *msg = *it;
    if (remove) part->posted.erase(it);
    return true;
  }
  if (!inFilter(WM_TIMER, first, last)) return false;
  const Clock::time_point now = Clock::now();
  for (auto& [hwnd, window] : windows) {
    if (window.owner != part) continue;
    for (Timer& timer : window.timers) {
      if (timer.due > now) continue;
      std::memset(msg, 0, sizeof *msg);
      msg->hwnd = hwnd;
      msg->message = WM_TIMER;
      msg->wParam = timer.id;
      msg->lParam = reinterpret_cast<LPARAM>(timer.proc);
      msg->time = tickNow();
      // One WM_TIMER at a time, however late the thread is.
      if (remove) timer.due = now + std::chrono::milliseconds(timer.elapse);
      return true;
    }
  }
  return false;
}

int zen::posix::windowWakeFd() {
  std::lock_guard<std::mutex> guard(windowsLock);
  return tThread.part ? tThread.part->wakeRead : -1;
}

void zen::posix::drainWindowWake() {
  const int fd = windowWakeFd();
  char bytes[64];
  while (fd >= 0 && read(fd, bytes, sizeof bytes) > 0) {
  }
}

int64_t zen::posix::nextTimerMs() {
  std::lock_guard<std::mutex> guard(windowsLock);
  if (!tThread.part) return -1;
  const Clock::time_point now = Clock::now();
  int64_t soonest = -1;
  for (const auto& [hwnd, window] : windows) {
    if (window.owner != tThread.part) continue;
    for (const Timer& timer : window.timers) {
      const int64_t left = std::max<int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(timer.due - now).count());
      if (soonest < 0 || left < soonest) soonest = left;
    }
  }
  return soonest;
}

LRESULT zen::posix::dispatchWindowMessage(const MSG* msg) {
  if (msg->message == WM_TIMER && msg->lParam != 0) {
    reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, tickNow());
    return 0;
  }
  const WNDPROC proc = procedureOf(msg->hwnd);
  return proc != nullptr ? proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}

ATOM WINAPI RegisterClassA(const WNDCLASSA* windowClass) {
  if (windowClass == nullptr || windowClass->lpfnWndProc == nullptr ||
      windowClass->lpszClassName == nullptr || *windowClass->lpszClassName == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> guard(windowsLock);
  const std::string name = lowered(windowClass->lpszClassName);
  if (classes.count(name) != 0) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  classes[name] = windowClass->lpfnWndProc;
  return static_cast<ATOM>(0xC000 + classes.size());
}

HWND WINAPI CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x,
                            int y, int width, int height, HWND parent, HMENU menu,
                            HINSTANCE instance, LPVOID parameter) {
  HWND hwnd = nullptr;
  WNDPROC proc = nullptr;
  {
    std::lock_guard<std::mutex> guard(windowsLock);
    const auto found = classes.find(lowered(className));
    if (found == classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    proc = found->second;
    if (!tThread.part) tThread.part = std::make_shared<ThreadWindows>();
    lastWindow += 4;
    hwnd = reinterpret_cast<HWND>(lastWindow);
    Window& window = windows[hwnd];
    window.proc = proc;
    window.style = style;
    window.exStyle = exStyle;
    window.owner = tThread.part;
  }
  CREATESTRUCTA create{};
  create.lpCreateParams = parameter;
  create.hInstance = instance;
  create.hMenu = menu;
  create.hwndParent = parent;
  create.cy = height;
  create.cx = width;
  create.y = y;
  create.x = x;
  create.style = static_cast<LONG>(style);
  create.lpszName = windowName;
  create.lpszClass = className;
  create.dwExStyle = exStyle;
  if (proc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
    DestroyWindow(hwnd);
    return nullptr;
  }
  return hwnd;
}

BOOL WINAPI DestroyWindow(HWND hwnd) {
  WNDPROC proc = nullptr;
  {
    std::lock_guard<std::mutex> guard(windowsLock);
    Window* window = ownWindow(hwnd);
    if (window == nullptr) return FALSE;
    window->visible = false;
    window->timers.clear();
    proc = window->proc;
  }
  proc(hwnd, WM_DESTROY, 0, 0);
  std::lock_guard<std::mutex> guard(windowsLock);
  windows.erase(hwnd);
  // What was posted to it is never delivered.
  std::deque<MSG>& posted = tThread.part->posted;
  posted.erase(
      std::remove_if(posted.begin(), posted.end(), [hwnd](const MSG& m) { return m.hwnd == hwnd; }),
      posted.end());
  return TRUE;
}

BOOL WINAPI ShowWindow(HWND hwnd, int command) {
  std::lock_guard<std::mutex> guard(windowsLock);
  Window* window = ownWindow(hwnd);
  if (window == nullptr) return FALSE;
  const bool wasVisible = window->visible;
  window->visible = command != SW_HIDE;
  if (window->visible && !wasVisible) window->needsPaint = true;
  return wasVisible ? TRUE : FALSE;
}

BOOL WINAPI UpdateWindow(HWND hwnd) {
  WNDPROC proc = nullptr;
  {
    std::lock_guard<std::mutex> guard(windowsLock);
    Window* window = ownWindow(hwnd);
    if (window == nullptr) return FALSE;
    if (window->needsPaint) proc = window->proc;
  }
  if (proc != nullptr) proc(hwnd, WM_PAINT, 0, 0);
  return TRUE;
}

LRESULT WINAPI DefWindowProcA(HWND hwnd, UINT message, WPARAM, LPARAM) {
  if (message == WM_CLOSE) {
    DestroyWindow(hwnd);
  } else if (message == WM_PAINT) {
    PAINTSTRUCT paint;
    if (BeginPaint(hwnd, &paint) != nullptr) EndPaint(hwnd, &paint);
  }
  return 0;
}

UINT_PTR WINAPI SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
  // A timer of the thread rather than of a window is not needed here.
  std::lock_guard<std::mutex> guard(windowsLock);
  Window* window = ownWindow(hwnd);
  if (window == nullptr) return 0;
  elapse = std::max(elapse, kTimerMinimum);
  const Timer timer{id, elapse, proc, Clock::now() + std::chrono::milliseconds(elapse)};
  for (Timer& existing : window->timers) {
    if (existing.id == id) {
      existing = timer;
      return id;
    }
  }
  window->timers.push_back(timer);
  return id != 0 ? id : 1;
}

BOOL WINAPI KillTimer(HWND hwnd, UINT_PTR id) {
  std::lock_guard<std::mutex> guard(windowsLock);
  Window* window = ownWindow(hwnd);
  if (window == nullptr) return FALSE;
  auto& timers = window->timers;
  const auto it =
      std::find_if(timers.begin(), timers.end(), [id](const Timer& t) { return t.id == id; });
  if (it == timers.end()) return FALSE;
  timers.erase(it);
  return TRUE;
}

BOOL WINAPI PostMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  std::lock_guard<std::mutex> guard(windowsLock);
  std::shared_ptr<ThreadWindows> target;
  if (hwnd == nullptr) {
    // To the calling thread itself.
    if (!tThread.part) tThread.part = std::make_shared<ThreadWindows>();
    target = tThread.part;
  } else {
    const auto it = windows.find(hwnd);
    if (it == windows.end()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    target = it->second.owner;
  }
  MSG msg{};
  msg.hwnd = hwnd;
  msg.message = message;
  msg.wParam = wParam;
  msg.lParam = lParam;
  msg.time = tickNow();
  target->posted.push_back(msg);
  // A full pipe has woken the thread already.
  const char wake = 1;
  [[maybe_unused]] const ssize_t written = write(target->wakeWrite, &wake, 1);
  return TRUE;
}

BOOL WINAPI EnumWindows(WNDENUMPROC enumProc, LPARAM lParam) {
  if (enumProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Every window of the stand-in is a top-level one; the callback runs
  // without the lock, so it may ask about the windows.
  std::vector<HWND> listed;
  {
    std::lock_guard<std::mutex> guard(windowsLock);
    for (const auto& entry : windows) listed.push_back(entry.first);
  }
  for (HWND hwnd : listed)
    if (!enumProc(hwnd, lParam)) return FALSE;
  return TRUE;
}

DWORD WINAPI GetWindowThreadProcessId(HWND hwnd, LPDWORD processId) {
  std::lock_guard<std::mutex> guard(windowsLock);
  const auto it = windows.find(hwnd);
  if (it == windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (processId != nullptr) *processId = static_cast<DWORD>(getpid());
  return it->second.owner->threadId;
}

// Only GWLP_USERDATA: the stand-in's windows keep nothing else.
LONG_PTR WINAPI SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value) {
  std::lock_guard<std::mutex> guard(windowsLock);
  const auto it = windows.find(hwnd);
  if (it == windows.end() || index != GWLP_USERDATA) {
    SetLastError(it == windows.end() ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
    return 0;
  }
  SetLastError(0);
  const LONG_PTR previous = it->second.userData;
  it->second.userData = value;
  return previous;
}

LONG_PTR WINAPI GetWindowLongPtrA(HWND hwnd, int index) {
  std::lock_guard<std::mutex> guard(windowsLock);
  const auto it = windows.find(hwnd);
  if (it == windows.end() || index != GWLP_USERDATA) {
    SetLastError(it == windows.end() ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
    return 0;
  }
  return it->second.userData;
}

BOOL WINAPI IsWindowVisible(HWND hwnd) {
  std::lock_guard<std::mutex> guard(windowsLock);
  const auto it = windows.find(hwnd);
  return it != windows.end() && it->second.visible ? TRUE : FALSE;
}

HDC WINAPI BeginPaint(HWND hwnd, LPPAINTSTRUCT paint) {
  {
    std::lock_guard<std::mutex> guard(windowsLock);
    Window* window = ownWindow(hwnd);
    if (window == nullptr || paint == nullptr) return nullptr;
    window->needsPaint = false;
  }
  std::memset(paint, 0, sizeof *paint);
  paint->hdc = CreateCompatibleDC(nullptr);
  return paint->hdc;
}

BOOL WINAPI EndPaint(HWND, const PAINTSTRUCT* paint) {
  if (paint != nullptr && paint->hdc != nullptr) DeleteDC(paint->hdc);
  return TRUE;
}

BOOL WINAPI GetCursorPos(LPPOINT point) {
  if (point == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  point->x = (kMonitor.left + kMonitor.right) / 2;
  point->y = (kMonitor.top + kMonitor.bottom) / 2;
  return TRUE;
}

HMONITOR WINAPI MonitorFromPoint(POINT point, DWORD flags) {
  const bool inside = point.x >= kMonitor.left && point.x < kMonitor.right &&
                      point.y >= kMonitor.top && point.y < kMonitor.bottom;
  return inside || flags != MONITOR_DEFAULTTONULL ? kPrimaryMonitor : nullptr;
}

BOOL WINAPI GetMonitorInfoA(HMONITOR monitor, LPMONITORINFO info) {
  if (monitor != kPrimaryMonitor || info == nullptr || info->cbSize < sizeof(MONITORINFO)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  info->rcMonitor = kMonitor;
  info->rcWork = kWorkArea;
  info->dwFlags = MONITORINFOF_PRIMARY;
  return TRUE;
}
