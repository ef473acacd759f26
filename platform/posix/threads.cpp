// Threads and events of the Linux stand-in: CreateThread, CreateEventA, SetEvent and
// WaitForSingleObject.
//
// A process handle of CreateProcessA is signalled when the program has ended.
// A thread is a host thread; its handle is signalled when its procedure has
// returned. Closing the handle of a thread still running lets it run on, as
// on Windows.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/posix/handles.h"
#include "platform/win32.h"

namespace {

using zen::posix::KernelObject;

// The signalled state that a wait watches, shared with a running thread that
// may outlive its handle.
struct Signal {
  std::mutex lock;
  std::condition_variable changed;
  bool signalled = false;
  bool manualReset = true;
};

// The end of a started program, which is not this process's child (so not
// for waitpid): its process descriptor turns readable when it ends. Where
// the kernel has none, its entry is looked at every few milliseconds
// instead; an entry that is gone or a zombie is a program that has ended.
bool processEnded(int pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return true;
  char text[512];
  const size_t got = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[got] = '\0';
  const char* close = std::strrchr(text, ')');  // the name may hold anything
  return close != nullptr && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X');
}

DWORD waitForProcessEnd(int pid, DWORD milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  auto left = [&]() -> int {
    if (milliseconds == INFINITE) return -1;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
    return ms > 0 ? static_cast<int>(ms) : 0;
  };
  const int descriptor = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (descriptor < 0 && errno == ESRCH) return WAIT_OBJECT_0;
  if (descriptor >= 0) {
    pollfd watch{descriptor, POLLIN, 0};
    int ready;
    do {
      ready = poll(&watch, 1, left());
    } while (ready < 0 && errno == EINTR);
    close(descriptor);
    if (ready < 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    return ready > 0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }
  for (;;) {
    if (processEnded(pid)) return WAIT_OBJECT_0;
    const int ms = left();
    if (ms == 0) return WAIT_TIMEOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms < 0 || ms > 5 ? 5 : ms));
  }
}

class Waitable : public KernelObject {
 public:
  std::shared_ptr<Signal> signal = std::make_shared<Signal>();
};

class ThreadObject : public Waitable {
 public:
  ~ThreadObject() override {
    if (!thread.joinable()) return;
    bool ended;
    {
      std::lock_guard<std::mutex> guard(signal->lock);
      ended = signal->signalled;
    }
    if (ended)
      thread.join();
    else
      thread.detach();
  }
  std::thread thread;
};

class EventObject : public Waitable {};

}  // namespace

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start,
                           LPVOID parameter, DWORD flags, LPDWORD threadId) {
  // Neither a suspended start nor a stack size to reserve is needed here.
  if (start == nullptr || flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = std::make_unique<ThreadObject>();
  std::shared_ptr<Signal> signal = object->signal;
  std::promise<DWORD> started;
  std::future<DWORD> id = started.get_future();
  try {
    object->thread = std::thread([start, parameter, signal, &started] {
      started.set_value(static_cast<DWORD>(syscall(SYS_gettid)));
      start(parameter);
      {
        std::lock_guard<std::mutex> guard(signal->lock);
        signal->signalled = true;
      }
      signal->changed.notify_all();
    });
  } catch (const std::system_error&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const DWORD tid = id.get();
  if (threadId != nullptr) *threadId = tid;
  return zen::posix::registerHandle(std::move(object));
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState,
                           LPCSTR name) {
  // Named events are shared between processes; the stand-in has none.
  if (name != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = std::make_unique<EventObject>();
  object->signal->manualReset = manualReset != FALSE;
  object->signal->signalled = initialState != FALSE;
  return zen::posix::registerHandle(std::move(object));
}

BOOL WINAPI SetEvent(HANDLE event) {
  auto* object = dynamic_cast<EventObject*>(zen::posix::lookupHandle(event));
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Signal& signal = *object->signal;
  {
    std::lock_guard<std::mutex> guard(signal.lock);
    signal.signalled = true;
  }
  signal.changed.notify_all();
  return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  zen::posix::KernelObject* found = zen::posix::lookupHandle(handle);
  if (auto* started = dynamic_cast<zen::posix::StartedProcess*>(found))
    return waitForProcessEnd(started->pid, milliseconds);
  auto* object = dynamic_cast<Waitable*>(found);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  const std::shared_ptr<Signal> signal = object->signal;
  std::unique_lock<std::mutex> guard(signal->lock);
  const auto isSignalled = [&] { return signal->signalled; };
  if (milliseconds == INFINITE) {
    signal->changed.wait(guard, isSignalled);
  } else if (!signal->changed.wait_for(guard, std::chrono::milliseconds(milliseconds),
                                       isSignalled)) {
    return WAIT_TIMEOUT;
  }
  // An auto-reset event lets one waiter through; a thread stays signalled.
  if (!signal->manualReset) signal->signalled = false;
  return WAIT_OBJECT_0;
}
