// Waiting for the thread's messages on the Linux stand-in: a message that is
// waiting, or that arrives during the wait, ends it; otherwise the time-out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include "platform/os.h"

namespace zen {
namespace {

void postQuit(int) { PostQuitMessage(7); }

// Takes the quit off the queue again, so that no test leaves one behind.
bool quitWasWaiting() {
  MSG msg;
  return PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE) && msg.message == WM_QUIT && msg.wParam == 7;
}

TEST(MsgWait, EndsOnAMessageOrAtTheTimeOut) {
  EXPECT_EQ(os().MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT),
            static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(os().MsgWaitForMultipleObjects(0, nullptr, FALSE, 3, QS_ALLINPUT),
            static_cast<DWORD>(WAIT_TIMEOUT));

  PostQuitMessage(7);
  EXPECT_EQ(os().MsgWaitForMultipleObjects(0, nullptr, FALSE, 10000, QS_ALLINPUT),
            static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(quitWasWaiting()) << "the wait took the message";

  // Posted while the thread waits (from a signal handler, as a server's quit
  // is posted on SIGTERM).
  struct sigaction action {};
  action.sa_handler = postQuit;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  itimerval timer{};
  timer.it_value.tv_usec = 20000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
  EXPECT_EQ(os().MsgWaitForMultipleObjects(0, nullptr, FALSE, 10000, QS_ALLINPUT),
            static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(quitWasWaiting());
  sigaction(SIGALRM, &previous, nullptr);
}

TEST(MsgWait, HasNoObjectsToWaitFor) {
  HANDLE handle = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(os().MsgWaitForMultipleObjects(1, &handle, FALSE, 0, QS_ALLINPUT), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(MsgWait, TickCountGoesOnWithTheWait) {
  const DWORD before = os().GetTickCount();
  os().MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  EXPECT_GE(os().GetTickCount() - before, 19u);
}

}  // namespace
}  // namespace zen
