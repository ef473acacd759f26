#include "launcher/splash.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/launch_config.h"
#include "launcher/output.h"
#include "platform/os.h"

namespace zen {

namespace {

const char kWindowClass[] = "ZenjrunSplash";
// How often the splash thread looks for the application's window and its
// time-out: often enough that the two never stand side by side for long.
constexpr UINT_PTR kPollTimer = 1;
constexpr UINT kPollMilliseconds = 50;
// The main thread's request to close, posted to the splash window.
constexpr UINT kCloseMessage = WM_APP + 1;

// The splash whose window is up; one at a time in a process.
Splash* current = nullptr;

unsigned long sinceStart(DWORD startTick) {
  return static_cast<unsigned long>(os().GetTickCount() - startTick);
}

// The GDI+ flat API, as far as a file becomes a bitmap, declared from its
// documentation. Status 0 is Ok.
struct GdiplusStartupInput {
  uint32_t GdiplusVersion;
  void* DebugEventCallback;
  BOOL SuppressBackgroundThread;
  BOOL SuppressExternalCodecs;
};
using GdiplusStartupProc = int(WINAPI*)(ULONG_PTR* token, const GdiplusStartupInput* input,
                                        void* output);
using GdipCreateBitmapFromFileProc = int(WINAPI*)(const WCHAR* fileName, void** bitmap);
using GdipCreateHBITMAPFromBitmapProc = int(WINAPI*)(void* bitmap, HBITMAP* result,
                                                     DWORD background);
using GdipDisposeImageProc = int(WINAPI*)(void* image);
using GdiplusShutdownProc = void(WINAPI*)(ULONG_PTR token);

// Where the pixels of a PNG are transparent the splash shows white.
constexpr DWORD kOpaqueWhite = 0xFFFFFFFF;

bool isPng(const unsigned char* head, size_t size) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return size >= sizeof kSignature && std::memcmp(head, kSignature, sizeof kSignature) == 0;
}

// A PNG through the system's GDI+, loaded only now: a system without it
// shows no PNG, and the launcher needs it for nothing else.
HBITMAP decodePng(const std::string& path) {
  const HMODULE library = os().LoadLibraryA("gdiplus.dll");
  if (library == nullptr) return nullptr;
  const FARPROC startupProc = os().GetProcAddress(library, "GdiplusStartup");
  const FARPROC fromFileProc = os().GetProcAddress(library, "GdipCreateBitmapFromFile");
  const FARPROC toBitmapProc = os().GetProcAddress(library, "GdipCreateHBITMAPFromBitmap");
  const FARPROC disposeProc = os().GetProcAddress(library, "GdipDisposeImage");
  const FARPROC shutdownProc = os().GetProcAddress(library, "GdiplusShutdown");
  if (startupProc == nullptr || fromFileProc == nullptr || toBitmapProc == nullptr ||
      disposeProc == nullptr || shutdownProc == nullptr)
    return nullptr;

  const int size = static_cast<int>(path.size()) + 1;
  const int needed = os().MultiByteToWideChar(CP_ACP, 0, path.c_str(), size, nullptr, 0);
  if (needed <= 0) return nullptr;
  std::basic_string<WCHAR> wide(static_cast<size_t>(needed), WCHAR(0));
  if (os().MultiByteToWideChar(CP_ACP, 0, path.c_str(), size, wide.data(), needed) != needed)
    return nullptr;

  GdiplusStartupInput input{1, nullptr, FALSE, FALSE};
  ULONG_PTR token = 0;
  if (procedureAs<GdiplusStartupProc>(startupProc)(&token, &input, nullptr) != 0) return nullptr;
  HBITMAP bitmap = nullptr;
  void* image = nullptr;
  if (procedureAs<GdipCreateBitmapFromFileProc>(fromFileProc)(wide.c_str(), &image) == 0 &&
      image != nullptr) {
    if (procedureAs<GdipCreateHBITMAPFromBitmapProc>(toBitmapProc)(image, &bitmap, kOpaqueWhite) !=
        0)
      bitmap = nullptr;
    procedureAs<GdipDisposeImageProc>(disposeProc)(image);
  }
  procedureAs<GdiplusShutdownProc>(shutdownProc)(token);
  return bitmap;
}

struct WindowSearch {
  HWND splash;
  DWORD process;
  bool found;
};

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

const char* splashImageProblem(SplashImageStatus status) {
  switch (status) {
    case SplashImageStatus::Unreadable: return "the file cannot be read";
    case SplashImageStatus::Undecodable: return "the image cannot be decoded";
    default: return "";
  }
}

SplashImage loadSplashImage(const std::string& path) {
  SplashImage image;
  FILE* file = os().OpenRegularStream(path.c_str(), "rb", nullptr);
  if (file == nullptr) return image;
  unsigned char head[8];
  const size_t got = std::fread(head, 1, sizeof head, file);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return image;

  image.status = SplashImageStatus::Undecodable;
  const HBITMAP bitmap =
      isPng(head, got)
          ? decodePng(path)
          : static_cast<HBITMAP>(os().LoadImageA(nullptr, path.c_str(), IMAGE_BITMAP, 0, 0,
                                                 LR_LOADFROMFILE | LR_CREATEDIBSECTION));
  if (bitmap == nullptr) return image;
  BITMAP info{};
  if (os().GetObjectA(bitmap, sizeof info, &info) == 0 || info.bmWidth <= 0 || info.bmHeight == 0) {
    os().DeleteObject(bitmap);
    return image;
  }
  image.status = SplashImageStatus::Decoded;
  image.bitmap = bitmap;
  image.width = static_cast<int>(info.bmWidth);
  image.height = static_cast<int>(info.bmHeight < 0 ? -info.bmHeight : info.bmHeight);
  return image;
}

POINT centredIn(const RECT& area, int width, int height) {
  POINT at;
  at.x = area.left + (area.right - area.left - width) / 2;
  at.y = area.top + (area.bottom - area.top - height) / 2;
  return at;
}

Splash::~Splash() { close(SplashEnd::LaunchFailed); }

bool Splash::show(const std::string& path, unsigned timeoutSeconds, DWORD startTick) {
  close(SplashEnd::LaunchFailed);  // a splash shown before is gone first
  path_ = path;
  timeoutSeconds_ = timeoutSeconds;
  startTick_ = startTick;
  end_ = SplashEnd::None;
  requested_ = SplashEnd::None;

  // The main thread goes straight on to the runtime search: reading and
  // decoding the image, and making and painting the window, would hold the
  // application back by as long (tens of milliseconds under Wine), and the
  // splash thread does all of it meanwhile.
  current = this;
  thread_ = os().CreateThread(nullptr, 0, threadMain, this, 0, nullptr);
  if (thread_ == nullptr) {
    trace("Splash %s not shown: no thread could be started.\n", path.c_str());
    release();
    return false;
  }
  return true;
}

void Splash::close(SplashEnd reason) {
  if (thread_ == nullptr) return;
  requested_ = reason;
  // Should the window be going just now, the post fails and the thread ends
  // by itself; should the post be lost, the next timer sees the request.
  const HWND window = window_.load();
  if (window != nullptr) os().PostMessageA(window, kCloseMessage, 0, 0);
  os().WaitForSingleObject(thread_, INFINITE);
  release();
}

void Splash::waitUntilClosed() {
  if (thread_ != nullptr) os().WaitForSingleObject(thread_, INFINITE);
}

void Splash::release() {
  if (thread_ != nullptr) os().CloseHandle(thread_);
  if (bitmap_ != nullptr) os().DeleteObject(bitmap_);
  thread_ = nullptr;
  bitmap_ = nullptr;
  if (current == this) current = nullptr;
}

DWORD WINAPI Splash::threadMain(LPVOID self) {
  static_cast<Splash*>(self)->run();
  return 0;
}

void Splash::run() {
  const SplashImage image = loadSplashImage(path_);
  if (image.status != SplashImageStatus::Decoded) {
    trace("Splash %s not shown: %s.\n", path_.c_str(), splashImageProblem(image.status));
    return;
  }
  // The main thread deletes it once this thread has ended (release).
  bitmap_ = image.bitmap;
  width_ = image.width;
  height_ = image.height;

  const HWND window = makeWindow();
  if (window == nullptr) {
    trace("Splash %s not shown: no window could be made.\n", path_.c_str());
    return;
  }
  // Known to the main thread from here on, so that its close is posted; a
  // close that came before (a launch that failed at once) found no window
  // and is seen here instead: the splash is not put up for an instant.
  window_ = window;
  if (requested_.load() != SplashEnd::None) {
    trace("Splash %s not shown: the launch ended first.\n", path_.c_str());
    window_ = nullptr;
    os().DestroyWindow(window);
    return;
  }
  // Shown without taking the focus from whatever has it, and never on top of
  // the windows that come later (an error box above all).
  os().ShowWindow(window, SW_SHOWNOACTIVATE);
  os().UpdateWindow(window);
  shownTick_ = os().GetTickCount();
  trace("Splash %s shown after %lu ms.\n", path_.c_str(),
        static_cast<unsigned long>(shownTick_ - startTick_));
  os().SetTimer(window, kPollTimer, kPollMilliseconds, nullptr);

  MSG msg;
  while (os().GetMessageA(&msg, nullptr, 0, 0) > 0) {
    os().TranslateMessage(&msg);
    os().DispatchMessageA(&msg);
  }
}

HWND Splash::makeWindow() {
  const HINSTANCE instance = os().GetModuleHandleA(nullptr);
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = windowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kWindowClass;
  // A splash shown before has registered the class already.
  os().RegisterClassA(&windowClass);

  // On the screen that the mouse is on, where the user looks.
  POINT cursor{0, 0};
  os().GetCursorPos(&cursor);
  const HMONITOR monitor = os().MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  RECT area{0, 0, width_, height_};
  if (monitor != nullptr && os().GetMonitorInfoA(monitor, &info)) area = info.rcWork;
  const POINT at = centredIn(area, width_, height_);
  return os().CreateWindowExA(WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, kWindowClass, "", WS_POPUP, at.x,
                              at.y, width_, height_, nullptr, nullptr, instance, nullptr);
}

BOOL CALLBACK Splash::findApplicationWindow(HWND window, LPARAM search) {
  WindowSearch& s = *reinterpret_cast<WindowSearch*>(search);
  if (window == s.splash || !os().IsWindowVisible(window)) return TRUE;
  DWORD process = 0;
  os().GetWindowThreadProcessId(window, &process);
  if (process != s.process) return TRUE;
  s.found = true;
  return FALSE;
}

SplashEnd Splash::dueEnd(HWND window) {
  const SplashEnd requested = requested_.load();
  if (requested != SplashEnd::None) return requested;
  WindowSearch search{window, os().GetCurrentProcessId(), false};
  os().EnumWindows(findApplicationWindow, reinterpret_cast<LPARAM>(&search));
  if (search.found) return SplashEnd::ApplicationWindow;
  if (os().GetTickCount() - shownTick_ >= timeoutSeconds_ * 1000u) return SplashEnd::TimeOut;
  return SplashEnd::None;
}

void Splash::finish(HWND window, SplashEnd reason) {
  if (end_ != SplashEnd::None || reason == SplashEnd::None) return;
  end_ = reason;
  os().KillTimer(window, kPollTimer);
  const unsigned long after = sinceStart(startTick_);
  switch (reason) {
    case SplashEnd::ApplicationWindow:
      trace("Splash closed after %lu ms: the application's window appeared.\n", after);
      break;
    case SplashEnd::MainReturned:
      trace("Splash closed after %lu ms: main returned.\n", after);
      break;
    case SplashEnd::LaunchFailed:
      trace("Splash closed after %lu ms: the launch failed.\n", after);
      break;
    case SplashEnd::TimeOut:
      trace("Splash closed after %lu ms: time-out of %u s.\n", after, timeoutSeconds_);
      break;
    case SplashEnd::None: break;
  }
  window_ = nullptr;
  os().DestroyWindow(window);
}

void Splash::paint(HWND window) {
  PAINTSTRUCT paint;
  const HDC dc = os().BeginPaint(window, &paint);
  if (dc == nullptr) return;
  const HDC memory = os().CreateCompatibleDC(dc);
  if (memory != nullptr) {
    const HGDIOBJ previous = os().SelectObject(memory, bitmap_);
    os().BitBlt(dc, 0, 0, width_, height_, memory, 0, 0, SRCCOPY);
    os().SelectObject(memory, previous);
    os().DeleteDC(memory);
  }
  os().EndPaint(window, &paint);
}

LRESULT CALLBACK Splash::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Splash* self = current;
  if (self != nullptr) {
    switch (message) {
      case WM_TIMER:
        if (wParam == kPollTimer) self->finish(window, self->dueEnd(window));
        return 0;
      case kCloseMessage: self->finish(window, self->requested_.load()); return 0;
      case WM_PAINT: self->paint(window); return 0;
      // Only the rules above close it.
      case WM_CLOSE: return 0;
      case WM_DESTROY: os().PostQuitMessage(0); return 0;
      default: break;
    }
  }
  return os().DefWindowProcA(window, message, wParam, lParam);
}

namespace {
Splash* configured = new Splash();  // lives until the process ends, as the settings do
}  // namespace

void showConfiguredSplash(DWORD startTick) {
  const LaunchSettings& s = settings();
  if (s.splashFile.empty()) return;
  configured->show(s.splashFile, s.splashTimeoutSeconds, startTick);
}

void closeConfiguredSplash(SplashEnd reason) { configured->close(reason); }

}  // namespace zen
