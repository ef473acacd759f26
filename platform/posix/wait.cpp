// Waiting for the thread's messages, and the millisecond clock, for the Linux
// stand-in.
//
// The wait is the message queue's own (messages.cpp): it sleeps on the quit
// pipe and the sockets that bring the thread's DDE input, so a message that
// arrives during the wait ends it at once.
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "platform/posix/messages.h"
#include "platform/win32.h"

namespace {

int64_t steadyMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void sleepMicroseconds(int64_t us) {
  timespec left{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

// Milliseconds since the system started; wraps after 49.7 days, as on Windows.
DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(steadyMicroseconds() / 1000); }

// The stand-in has no objects to wait for: only the thread's messages (any
// wake mask but 0 counts every message) and the time-out.
DWORD WINAPI MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL, DWORD milliseconds,
                                       DWORD wakeMask) {
  if (count != 0 || handles != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (wakeMask != 0)
    return zen::posix::messageWithin(milliseconds) ? WAIT_OBJECT_0 + count : WAIT_TIMEOUT;
  // Nothing but the time-out ends the wait.
  do {
    sleepMicroseconds(milliseconds == INFINITE ? 1000000
                                               : static_cast<int64_t>(milliseconds) * 1000);
  } while (milliseconds == INFINITE);
  return WAIT_TIMEOUT;
}
