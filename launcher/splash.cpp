#include "launcher/splash.h"

#include <atomic>
#include <memory>
#include <string>

#include "launcher/output.h"
#include "platform/os.h"

namespace zen {

// What the splash's thread and window work with; the window's procedure
// finds it in the window's user data. The owner and the thread each hold it
// until they are done with it: a thread still decoding when the owner lets go
// ends with it all the same.
struct Splash::State {
  std::string path;
  unsigned timeoutSeconds = kSplashDefaultSeconds;
  DWORD startTick = 0;
  // The splash thread's alone, from the image's decoding on.
  DWORD shownTick = 0;
  HBITMAP bitmap = nullptr;
  int width = 0;
  int height = 0;
  // Shared by the two threads.
  std::atomic<HWND> window{nullptr};
  std::atomic<SplashEnd> requested{SplashEnd::None};
  std::atomic<SplashEnd> end{SplashEnd::None};

  ~State() {
    if (bitmap != nullptr) os().DeleteObject(bitmap);
  }
};

namespace {

using State = Splash::State;

const char kWindowClass[] = "ZenjrunSplash";
// How often the splash thread looks for the application's window and its
// time-out: often enough that the two never stand side by side for long.
constexpr UINT_PTR kPollTimer = 1;
constexpr UINT kPollMilliseconds = 50;
// The main thread's request to close, posted to the splash window.
constexpr UINT kCloseMessage = WM_APP + 1;
// How long the owner waits for the splash's thread: for a window that is up
// to go, and, once the launcher is over, for a thread still decoding its
// image to end. Either takes milliseconds; a thread stuck past this is left
// to the process's end.
constexpr DWORD kThreadEndMilliseconds = 5000;

unsigned long sinceStart(DWORD startTick) {
  return static_cast<unsigned long>(os().GetTickCount() - startTick);
}

struct WindowSearch {
  HWND splash;
  DWORD process;
  bool found;
};

BOOL CALLBACK findApplicationWindow(HWND window, LPARAM search) {
  WindowSearch& s = *reinterpret_cast<WindowSearch*>(search);
  if (window == s.splash || !os().IsWindowVisible(window)) return TRUE;
  DWORD process = 0;
  os().GetWindowThreadProcessId(window, &process);
  if (process != s.process) return TRUE;
  s.found = true;
  return FALSE;
}

SplashEnd dueEnd(const State& s, HWND window) {
  const SplashEnd requested = s.requested.load();
  if (requested != SplashEnd::None) return requested;
  WindowSearch search{window, os().GetCurrentProcessId(), false};
  os().EnumWindows(findApplicationWindow, reinterpret_cast<LPARAM>(&search));
  if (search.found) return SplashEnd::ApplicationWindow;
  if (os().GetTickCount() - s.shownTick >= s.timeoutSeconds * 1000u) return SplashEnd::TimeOut;
  return SplashEnd::None;
}

void finish(State& s, HWND window, SplashEnd reason) {
  if (s.end.load() != SplashEnd::None || reason == SplashEnd::None) return;
  os().KillTimer(window, kPollTimer);
  const unsigned long after = sinceStart(s.startTick);
  switch (reason) {
    case SplashEnd::ApplicationWindow:
      trace("Splash closed after %lu ms: the application's window appeared.\n", after);
      break;
    case SplashEnd::ApplicationEnded:
      trace("Splash closed after %lu ms: the application ended.\n", after);
      break;
    case SplashEnd::LaunchFailed:
      trace("Splash closed after %lu ms: the launch failed.\n", after);
      break;
    case SplashEnd::TimeOut:
      trace("Splash closed after %lu ms: time-out of %u s.\n", after, s.timeoutSeconds);
      break;
    case SplashEnd::None: break;
  }
  s.end = reason;
  s.window = nullptr;
  os().DestroyWindow(window);
}

void paint(const State& s, HWND window) {
  PAINTSTRUCT paint;
  const HDC dc = os().BeginPaint(window, &paint);
  if (dc == nullptr) return;
  const HDC memory = os().CreateCompatibleDC(dc);
  if (memory != nullptr) {
    const HGDIOBJ previous = os().SelectObject(memory, s.bitmap);
    os().BitBlt(dc, 0, 0, s.width, s.height, memory, 0, 0, SRCCOPY);
    os().SelectObject(memory, previous);
    os().DeleteDC(memory);
  }
  os().EndPaint(window, &paint);
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
    os().SetWindowLongPtrA(window, GWLP_USERDATA,
                           reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return 0;
  }
  State* s = reinterpret_cast<State*>(os().GetWindowLongPtrA(window, GWLP_USERDATA));
  if (s != nullptr) {
    switch (message) {
      case WM_TIMER:
        if (wParam == kPollTimer) finish(*s, window, dueEnd(*s, window));
        return 0;
      case kCloseMessage: finish(*s, window, s->requested.load()); return 0;
      case WM_PAINT: paint(*s, window); return 0;
      // Only the rules above close it.
      case WM_CLOSE: return 0;
      case WM_DESTROY:
        os().SetWindowLongPtrA(window, GWLP_USERDATA, 0);
        os().PostQuitMessage(0);
        return 0;
      default: break;
    }
  }
  return os().DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

bool splashWorkArea(RECT& area) {
  POINT cursor{0, 0};
  os().GetCursorPos(&cursor);
  const HMONITOR monitor = os().MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (monitor == nullptr || !os().GetMonitorInfoA(monitor, &info)) return false;
  area = info.rcWork;
  return area.right > area.left && area.bottom > area.top;
}

namespace {

HWND makeWindow(State& s, const RECT& area) {
  const HINSTANCE instance = os().GetModuleHandleA(nullptr);
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = windowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kWindowClass;
  // A splash shown before has registered the class already.
  os().RegisterClassA(&windowClass);
  const POINT at = centredIn(area, s.width, s.height);
  return os().CreateWindowExA(WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, kWindowClass, "", WS_POPUP, at.x,
                              at.y, s.width, s.height, nullptr, nullptr, instance, &s);
}

void run(State& s) {
  const char* path = s.path.c_str();
  // The image must fit in the work area, which is known before it is read:
  // a header that claims a larger one is refused before anything is decoded.
  RECT area{};
  if (!splashWorkArea(area)) {
    trace("Splash %s not shown: the screen's work area is unknown.\n", path);
    return;
  }
  const PixelSize most{area.right - area.left, area.bottom - area.top};
  const SplashImage image = loadSplashImage(s.path, most);
  if (image.status != SplashImageStatus::Decoded) {
    trace("Splash %s not shown: %s.\n", path, splashImageProblem(image, most).c_str());
    return;
  }
  s.bitmap = image.bitmap;
  s.width = image.width;
  s.height = image.height;

  // A close that came while the image was being decoded (a launch that
  // failed at once) did not wait for it: nothing is made.
  if (s.requested.load() != SplashEnd::None) {
    trace("Splash %s not shown: the launch ended first.\n", path);
    return;
  }
  const HWND window = makeWindow(s, area);
  if (window == nullptr) {
    trace("Splash %s not shown: no window could be made.\n", path);
    return;
  }
  // Known to the main thread from here on, so that its close is posted; a
  // close that came while the window was being made found no window and is
  // seen here instead: the splash is not put up for an instant.
  s.window = window;
  if (s.requested.load() != SplashEnd::None) {
    trace("Splash %s not shown: the launch ended first.\n", path);
    s.window = nullptr;
    os().DestroyWindow(window);
    return;
  }
  // The timer is its time-out and its watch for the application's window:
  // a splash without it would stay until the application ends.
  if (os().SetTimer(window, kPollTimer, kPollMilliseconds, nullptr) == 0) {
    trace("Splash %s not shown: no timer could be set.\n", path);
    s.window = nullptr;
    os().DestroyWindow(window);
    return;
  }
  // Shown without taking the focus from whatever has it, and never on top of
  // the windows that come later (an error box above all).
  os().ShowWindow(window, SW_SHOWNOACTIVATE);
  os().UpdateWindow(window);
  s.shownTick = os().GetTickCount();
  trace("Splash %s shown after %lu ms.\n", path,
        static_cast<unsigned long>(s.shownTick - s.startTick));

  MSG msg;
  while (os().GetMessageA(&msg, nullptr, 0, 0) > 0) {
    os().TranslateMessage(&msg);
    os().DispatchMessageA(&msg);
  }
  // A message loop that failed leaves no window behind.
  const HWND left = s.window.exchange(nullptr);
  if (left != nullptr) os().DestroyWindow(left);
}

DWORD WINAPI splashThread(LPVOID parameter) {
  const std::unique_ptr<std::shared_ptr<State>> held(
      static_cast<std::shared_ptr<State>*>(parameter));
  run(**held);
  return 0;
}

}  // namespace

unsigned splashTimeoutFrom(const std::string& value) {
  unsigned long seconds = 0;
  bool whole = !value.empty();
  for (const char c : value) {
    if (c < '0' || c > '9') {
      whole = false;
      break;
    }
    // Past the most, the digits that follow change nothing but the line.
    if (seconds <= kSplashMostSeconds) seconds = seconds * 10 + static_cast<unsigned>(c - '0');
  }
  if (!whole || seconds == 0) {
    trace("Splash time-out \"%s\" is not a number of seconds from 1 to %u: %u s.\n", value.c_str(),
          kSplashMostSeconds, kSplashDefaultSeconds);
    return kSplashDefaultSeconds;
  }
  if (seconds > kSplashMostSeconds) {
    trace("Splash time-out %s s is more than %u: %u s.\n", value.c_str(), kSplashMostSeconds,
          kSplashMostSeconds);
    return kSplashMostSeconds;
  }
  return static_cast<unsigned>(seconds);
}

POINT centredIn(const RECT& area, int width, int height) {
  POINT at;
  at.x = area.left + (area.right - area.left - width) / 2;
  at.y = area.top + (area.bottom - area.top - height) / 2;
  return at;
}

Splash::~Splash() {
  close(SplashEnd::LaunchFailed);
  release(kThreadEndMilliseconds);
}

bool Splash::show(const std::string& path, unsigned timeoutSeconds, DWORD startTick) {
  close(SplashEnd::LaunchFailed);  // a splash shown before is gone first
  release(kThreadEndMilliseconds);
  end_ = SplashEnd::None;
  state_ = std::make_shared<State>();
  state_->path = path;
  state_->timeoutSeconds = timeoutSeconds;
  state_->startTick = startTick;

  // The main thread goes straight on to the runtime search: reading and
  // decoding the image, and making and painting the window, would hold the
  // application back by as long (tens of milliseconds under Wine), and the
  // splash thread does all of it meanwhile.
  auto* held = new std::shared_ptr<State>(state_);
  thread_ = os().CreateThread(nullptr, 0, splashThread, held, 0, nullptr);
  if (thread_ == nullptr) {
    delete held;
    state_.reset();
    trace("Splash %s not shown: no thread could be started.\n", path.c_str());
    return false;
  }
  return true;
}

void Splash::close(SplashEnd reason) {
  if (state_ == nullptr) return;
  SplashEnd none = SplashEnd::None;
  state_->requested.compare_exchange_strong(none, reason);
  // Should the window be going just now, the post fails and the thread ends
  // by itself; should the post be lost, the next timer sees the request.
  // Without a window yet the thread is still reading or decoding the image:
  // it sees the request before it shows anything, and is not waited for.
  const HWND window = state_->window.load();
  if (window == nullptr) return;
  os().PostMessageA(window, kCloseMessage, 0, 0);
  release(kThreadEndMilliseconds);
}

void Splash::waitUntilClosed() { release(INFINITE); }

void Splash::release(DWORD milliseconds) {
  if (thread_ == nullptr) return;
  if (os().WaitForSingleObject(thread_, milliseconds) == WAIT_OBJECT_0) end_ = state_->end.load();
  os().CloseHandle(thread_);
  thread_ = nullptr;
  state_.reset();
}

}  // namespace zen
