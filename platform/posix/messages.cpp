// Thread messages of the Linux stand-in: GetMessageA, PeekMessageA,
// DispatchMessageA, TranslateMessage and PostQuitMessage, and the wait for
// one that MsgWaitForMultipleObjects makes (wait.cpp).
//
// A thread's queue holds a quit, messages posted to its windows and their
// timers (windows.cpp), or tells of DDE input: GetMessageA and PeekMessageA
// wait on the sockets of the thread's DDE instances and return a message
// naming the socket that has input; DispatchMessageA has DDE serve it, or
// calls the window's procedure (see messages.h).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/posix/messages.h"
#include "platform/win32.h"

namespace {

using zen::posix::socketInstance;
using zen::posix::WatchedSocket;
using zen::posix::watchedSockets;
using Clock = std::chrono::steady_clock;

// The message that announces DDE input on a socket: the first of the DDE
// message numbers, as DDEML's own windows receive the DDE messages. wParam is
// the instance, lParam the socket's number; only DispatchMessageA reads it.
constexpr UINT kDdeInputMessage = 0x03E0;

// PostQuitMessage must be safe in a signal handler (a server quits its
// message loop on SIGTERM that way). So it touches nothing but these plain
// thread-local integers, which need no construction, and write(2) on a pipe
// made before: no lock, no allocation. The pipe is the thread's; the loop
// that waits in GetMessageA polls it.
thread_local int tQuitWriteFd = -1;
// A quit posted before the thread had a queue.
thread_local volatile sig_atomic_t tQuitPosted = 0;
thread_local volatile sig_atomic_t tQuitCode = 0;

struct ThreadQueue {
  int readFd = -1;
  int writeFd = -1;
  bool quitPending = false;  // read from the pipe, not yet removed
  int quitCode = 0;
  uintptr_t lastServed = 0;  // for taking ready sockets in turn

  ThreadQueue() {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      readFd = fds[0];
      writeFd = fds[1];
      tQuitWriteFd = writeFd;
    }
  }
  ~ThreadQueue() {
    tQuitWriteFd = -1;
    if (readFd >= 0) close(readFd);
    if (writeFd >= 0) close(writeFd);
  }
};

ThreadQueue& threadQueue() {
  thread_local ThreadQueue queue;
  return queue;
}

// A quit posted to the thread, if any. The pipe is read only when the caller
// has seen it readable (readPipe): an empty pipe needs no read to say so.
bool takeQuit(ThreadQueue& q, bool remove, bool readPipe, int& code) {
  if (!q.quitPending) {
    int32_t posted = 0;
    if (tQuitPosted != 0) {
      q.quitCode = tQuitCode;
      q.quitPending = true;
      tQuitPosted = 0;
    } else if (readPipe && q.readFd >= 0 &&
               read(q.readFd, &posted, sizeof posted) == sizeof posted) {
      q.quitCode = posted;
      q.quitPending = true;
    }
  }
  if (!q.quitPending) return false;
  code = q.quitCode;
  if (remove) q.quitPending = false;
  return true;
}

void fillMessage(MSG* msg, UINT message, WPARAM wParam, LPARAM lParam) {
  std::memset(msg, 0, sizeof *msg);
  msg->message = message;
  msg->wParam = wParam;
  msg->lParam = lParam;
  msg->time = static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
          .count());
}

enum class Taken { Message, Nothing, Quit };

// The next message of the thread: a quit first (so that a flood of DDE input
// cannot hold off the end), then the sockets with input, in turn. Nothing is
// consumed but a removed quit: a DDE message stays until its input is
// dispatched, so PM_NOREMOVE needs no more. `waitMs` is how long to wait for
// one: 0 not at all, a negative number without end.
Taken nextMessage(MSG* msg, int64_t waitMs, bool remove, UINT first, UINT last) {
  ThreadQueue& q = threadQueue();
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(std::max<int64_t>(waitMs, 0));
  const bool wantDde =
      (first == 0 && last == 0) || (kDdeInputMessage >= first && kDdeInputMessage <= last);
  // Whether poll found the quit pipe readable on the last round.
  bool pipeReadable = false;
  for (;;) {
    int code = 0;
    if (takeQuit(q, remove, pipeReadable, code)) {
      fillMessage(msg, WM_QUIT, static_cast<WPARAM>(code), 0);
      return Taken::Quit;
    }
    pipeReadable = false;
    if (zen::posix::takeWindowMessage(msg, remove, first, last)) return Taken::Message;
    std::vector<WatchedSocket> watches;
    if (wantDde) watches = watchedSockets(false);
    std::vector<pollfd> fds;
    fds.push_back(pollfd{q.readFd, POLLIN, 0});
    for (const WatchedSocket& w : watches) fds.push_back(pollfd{w.fd, w.events, 0});
    const int wakeFd = zen::posix::windowWakeFd();
    if (wakeFd >= 0) fds.push_back(pollfd{wakeFd, POLLIN, 0});
    int timeout = -1;
    if (waitMs >= 0) {
      const int64_t left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
    }
    // A timer that falls due ends the wait like a message.
    const int64_t timerMs = zen::posix::nextTimerMs();
    bool timerBound = false;
    if (timerMs >= 0 && (timeout < 0 || timerMs < timeout)) {
      timeout = static_cast<int>(std::min<int64_t>(timerMs, INT_MAX));
      timerBound = true;
    }
    const int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (timeout == 0) return Taken::Nothing;
      poll(nullptr, 0, 10);  // a passing shortage; do not spin
      continue;
    }
    if (n == 0) {
      if (timerBound) continue;  // the timer's WM_TIMER is taken on the next round
      if (timeout == 0 || Clock::now() >= deadline) return Taken::Nothing;
      continue;  // a wait longer than poll takes at once
    }
    if (fds[0].revents != 0) {
      pipeReadable = true;
      continue;
    }
    if (wakeFd >= 0 && fds.back().revents != 0) {
      zen::posix::drainWindowWake();
      continue;
    }
    const WatchedSocket* pick = nullptr;
    for (std::size_t i = 1; i <= watches.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const WatchedSocket& w = watches[i - 1];
      if (pick == nullptr || (pick->id <= q.lastServed && w.id > q.lastServed)) pick = &w;
    }
    if (pick == nullptr) continue;
    const DWORD instance = socketInstance(pick->id);
    q.lastServed = pick->id;
    fillMessage(msg, kDdeInputMessage, instance, static_cast<LPARAM>(pick->id));
    return Taken::Message;
  }
}

}  // namespace

void zen::posix::prepareMessageQueue() { threadQueue(); }

bool zen::posix::messageWithin(DWORD milliseconds) {
  MSG msg;
  const int64_t waitMs = milliseconds == INFINITE ? -1 : static_cast<int64_t>(milliseconds);
  return nextMessage(&msg, waitMs, false, 0, 0) != Taken::Nothing;
}

BOOL WINAPI PeekMessageA(LPMSG msg, HWND, UINT first, UINT last, UINT removeFlags) {
  if (msg == nullptr) return FALSE;
  return nextMessage(msg, 0, (removeFlags & PM_REMOVE) != 0, first, last) != Taken::Nothing;
}

BOOL WINAPI GetMessageA(LPMSG msg, HWND, UINT first, UINT last) {
  if (msg == nullptr) return -1;
  return nextMessage(msg, -1, true, first, last) == Taken::Message ? TRUE : FALSE;
}

// There are no keyboard messages to translate.
BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }

LRESULT WINAPI DispatchMessageA(const MSG* msg) {
  if (msg == nullptr) return 0;
  if (msg->hwnd != nullptr) return zen::posix::dispatchWindowMessage(msg);
  if (msg->message == kDdeInputMessage)
    zen::posix::serveSocket(static_cast<uintptr_t>(msg->lParam));
  return 0;
}

// Safe to call from a signal handler: see tQuitWriteFd above.
void WINAPI PostQuitMessage(int code) {
  const int savedErrno = errno;
  const int fd = tQuitWriteFd;
  if (fd >= 0) {
    const int32_t value = code;
    // A full pipe already holds a quit.
    [[maybe_unused]] const ssize_t written = write(fd, &value, sizeof value);
  } else {
    tQuitCode = code;
    tQuitPosted = 1;
  }
  errno = savedErrno;
}
