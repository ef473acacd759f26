// The splash image that the launcher shows while the Java runtime starts.
//
// It is shown from a thread of its own, which reads the image, makes the
// window and keeps it responsive while the launcher's main thread creates the
// runtime and runs the application. It closes at the first of: a visible
// window of the process's own appears (the application's), the application
// ends (its runtime is torn down; or the process ends, and the window with
// it), the launch fails (the main thread says so, before any error box), or
// its time-out. Not when main returns: a window application's main
// commonly schedules its first window on its event thread and returns at
// once. Every decision is made through the platform boundary: the clock is
// GetTickCount, the windows are what EnumWindows lists.
#pragma once

#include <memory>
#include <string>

#include "launcher/splash_image.h"
#include "platform/win32.h"

namespace zen {

constexpr unsigned kSplashDefaultSeconds = 60;
constexpr unsigned kSplashMostSeconds = 600;

// The time-out of a splashtimeout value: a whole number of seconds from 1 to
// 600; more than 600 is 600, anything else the default, each with a trace line.
unsigned splashTimeoutFrom(const std::string& value);

// Why a splash closed.
enum class SplashEnd { None, ApplicationWindow, ApplicationEnded, LaunchFailed, TimeOut };

// The work area of the screen that the mouse is on, where the user looks and
// the splash goes; false when there is none to be had.
bool splashWorkArea(RECT& area);

// Where a window of `width` x `height` goes to be centred in `area`.
POINT centredIn(const RECT& area, int width, int height);

// The launcher's splash: it opens one and closes it, and is its one owner.
// What the splash's thread and window need lives with the window (its
// procedure's user data) and is shared with this owner until both are done
// with it.
class Splash {
 public:
  Splash() = default;
  // Closes it as a failed launch would, and waits a short while for its
  // thread, which ends by itself.
  ~Splash();
  Splash(const Splash&) = delete;
  Splash& operator=(const Splash&) = delete;

  // Starts the thread that reads the image and shows it, returning at once:
  // true once the thread is on its way, false (after a trace line) when the
  // thread could not be started. An image that cannot be read, is too large
  // or does not decode, and a window or timer that cannot be made, are told
  // by the thread's own trace line. `startTick` is when the launcher started:
  // the trace lines count from it.
  bool show(const std::string& path, unsigned timeoutSeconds, DWORD startTick);
  // Closes the splash for `reason` unless it has closed already. A window
  // that is up is gone when this returns; a splash still reading or decoding
  // its image is not waited for: it sees the close before it shows anything,
  // and its thread ends by itself. Nothing happens when none is shown.
  void close(SplashEnd reason);
  // Waits until the splash's thread has ended: closed by itself (the
  // application's window or its time-out), or never shown.
  void waitUntilClosed();
  // Why it closed; None while it is open, when it was never shown, or while
  // its thread has not been seen to end.
  SplashEnd end() const { return end_; }

  struct State;

 private:
  // Waits up to `milliseconds` for the thread, keeps why it closed once it
  // has ended, and lets it go either way.
  void release(DWORD milliseconds);

  std::shared_ptr<State> state_;
  HANDLE thread_ = nullptr;
  SplashEnd end_ = SplashEnd::None;
};

}  // namespace zen
