// The splash image that the launcher shows while the Java runtime starts.
//
// It is shown from a thread of its own, which reads the image, makes the
// window and keeps it responsive while the launcher's main thread creates the
// runtime and runs main. It closes at the first of: a visible window of the process's own
// appears (the application's), main returns or the launch fails (the main
// thread says so, before any error box), or its time-out. Every decision is
// made through the platform boundary: the clock is GetTickCount, the windows
// are what EnumWindows lists.
#pragma once

#include <atomic>
#include <string>

#include "platform/win32.h"

namespace zen {

constexpr unsigned kSplashDefaultSeconds = 60;
constexpr unsigned kSplashMostSeconds = 600;

// The time-out of a splashtimeout value: a whole number of seconds from 1 to
// 600; more than 600 is 600, anything else the default, each with a trace line.
unsigned splashTimeoutFrom(const std::string& value);

// Why a splash closed.
enum class SplashEnd { None, ApplicationWindow, MainReturned, LaunchFailed, TimeOut };

enum class SplashImageStatus { Decoded, Unreadable, Undecodable };

// A splash image read and decoded into a bitmap, which the caller deletes
// (DeleteObject).
struct SplashImage {
  SplashImageStatus status = SplashImageStatus::Unreadable;
  HBITMAP bitmap = nullptr;
  int width = 0;
  int height = 0;
};

// Reads the file first, so that a file that cannot be read is told from one
// that does not decode; then decodes it by its first bytes, not its name: a
// PNG through the system's GDI+ where it has one, anything else as a BMP.
SplashImage loadSplashImage(const std::string& path);

// "the file cannot be read" or "the image cannot be decoded"; empty for an
// image that decoded.
const char* splashImageProblem(SplashImageStatus status);

// Where a window of `width` x `height` goes to be centred in `area`.
POINT centredIn(const RECT& area, int width, int height);

class Splash {
 public:
  Splash() = default;
  ~Splash();
  Splash(const Splash&) = delete;
  Splash& operator=(const Splash&) = delete;

  // Starts the thread that reads the image and shows it, returning at once:
  // true once the thread is on its way, false (after a trace line) when the
  // thread could not be started. An image that cannot be read or decoded,
  // and a window that cannot be made, are told by the thread's own trace
  // line. `startTick` is when the launcher started: the trace lines count
  // from it.
  bool show(const std::string& path, unsigned timeoutSeconds, DWORD startTick);
  // Closes the splash for `reason` unless it has closed already, and waits
  // for its thread to end. Nothing happens when none is shown.
  void close(SplashEnd reason);
  // Waits until the splash has closed by itself (its application's window or
  // its time-out), for a caller that has nothing else to do.
  void waitUntilClosed();
  // Why it closed; None while it is open or when it was never shown.
  SplashEnd end() const { return end_; }

 private:
  static DWORD WINAPI threadMain(LPVOID self);
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  static BOOL CALLBACK findApplicationWindow(HWND window, LPARAM search);
  void run();
  HWND makeWindow();
  SplashEnd dueEnd(HWND window);
  void finish(HWND window, SplashEnd reason);
  void paint(HWND window);
  void release();

  std::string path_;
  unsigned timeoutSeconds_ = kSplashDefaultSeconds;
  DWORD startTick_ = 0;
  DWORD shownTick_ = 0;
  HBITMAP bitmap_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  HANDLE thread_ = nullptr;
  std::atomic<HWND> window_{nullptr};
  std::atomic<SplashEnd> requested_{SplashEnd::None};
  SplashEnd end_ = SplashEnd::None;  // the splash thread's while it runs
};

// The launcher's one splash: shown from the settings' splash and
// splashtimeout (nothing without a splash), closed by the main flow. Closing
// it again, or one that was never shown, does nothing.
void showConfiguredSplash(DWORD startTick);
void closeConfiguredSplash(SplashEnd reason);

}  // namespace zen
