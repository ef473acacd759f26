// CreateProcessA of the Linux stand-in: a program started by fork and exec.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix/command_line.h"
#include "platform/posix/files.h"
#include "platform/posix/handles.h"
#include "platform/posix/prefix.h"
#include "platform/text.h"
#include "platform/win32.h"

namespace zen::posix {

namespace {

// The host program of an application name. A relative name is taken from the
// caller's directory, not the new process's, as on Windows. Every ELF program
// stands for an .exe of its name, so "x.exe" runs "x" when only that exists.
std::string programPath(const char* application) {
  std::string program = hostPath(application);
  if (program.empty() || program[0] != '/') program = currentHostDirectory() + "/" + program;
  struct stat st;
  if (stat(program.c_str(), &st) != 0 && errno == ENOENT && endsWithExe(program)) {
    const std::string bare = program.substr(0, program.size() - 4);
    if (stat(bare.c_str(), &st) == 0) return bare;
  }
  return program;
}

// What the processes between fork and exec tell the caller through a
// close-on-exec pipe; end of file without a failure means the exec succeeded.
enum Stage : int { kStarted, kNoFork, kNoDirectory, kNoExec };
struct Report {
  int stage;
  int value;  // the program's pid for kStarted, else errno
};

void report(int fd, Stage stage, int value) {
  const Report r{stage, value};
  while (write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

// Handles not to be inherited: every descriptor above the standard streams
// is closed at exec. Runs between fork and exec, so no allocation.
void keepOnlyStandardStreams(int descriptorLimit) {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < descriptorLimit; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

DWORD execError(int error, const std::string& program) {
  switch (error) {
    case ENOENT: return missingNameError(program);
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOEXEC:
    case ELIBBAD: return ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
    case E2BIG: return ERROR_NOT_ENOUGH_MEMORY;
    default:  // EACCES, EPERM, EISDIR, ETXTBSY and the like
      return ERROR_ACCESS_DENIED;
  }
}

}  // namespace

}  // namespace zen::posix

using namespace zen::posix;

// The program is started by a short-lived middle process that forks it and
// ends at once; the caller reaps the middle process before returning, and
// the program, an orphan from then on, is reaped by the system when it ends.
// So the caller never waits for it and no zombie stays behind, whether the
// handles are closed or not. Failures up to the exec come back through a
// close-on-exec pipe, so the call reports them itself.
BOOL WINAPI CreateProcessA(LPCSTR application, LPSTR commandLine, LPSECURITY_ATTRIBUTES,
                           LPSECURITY_ATTRIBUTES, BOOL inheritHandles, DWORD, LPVOID environment,
                           LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                           LPPROCESS_INFORMATION processInfo) {
  // The program must be named, and the caller's environment is the only one
  // stood in.
  if (application == nullptr || *application == '\0' || environment != nullptr ||
      startupInfo == nullptr || processInfo == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string program = programPath(application);
  const std::vector<std::string> args = commandLine != nullptr
                                            ? splitCommandLine(commandLine)
                                            : std::vector<std::string>{application};
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::string directory = currentDirectory != nullptr ? hostPath(currentDirectory) : "";
  const char* workingDirectory = currentDirectory != nullptr ? directory.c_str() : nullptr;
  const long openMax = sysconf(_SC_OPEN_MAX);
  const int descriptorLimit = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;

  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  const pid_t middle = fork();
  if (middle < 0) {
    close(channel[0]);
    close(channel[1]);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  if (middle == 0) {
    close(channel[0]);
    const pid_t child = fork();
    if (child < 0) {
      report(channel[1], kNoFork, errno);
      _exit(1);
    }
    if (child == 0) {
      // A new Windows process starts with no signal blocked.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (!inheritHandles) keepOnlyStandardStreams(descriptorLimit);
      if (workingDirectory != nullptr && chdir(workingDirectory) != 0) {
        report(channel[1], kNoDirectory, errno);
        _exit(127);
      }
      execv(program.c_str(), argv.data());
      report(channel[1], kNoExec, errno);
      _exit(127);
    }
    report(channel[1], kStarted, child);
    _exit(0);
  }
  close(channel[1]);

  std::string received;
  char chunk[64];
  for (;;) {
    const ssize_t n = read(channel[0], chunk, sizeof chunk);
    if (n > 0) {
      received.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(channel[0]);
  while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }

  pid_t started = 0;
  DWORD error = ERROR_SUCCESS;
  for (size_t at = 0; at + sizeof(Report) <= received.size(); at += sizeof(Report)) {
    Report r;
    std::memcpy(&r, received.data() + at, sizeof r);
    switch (r.stage) {
      case kStarted: started = r.value; break;
      case kNoFork: error = ERROR_NOT_ENOUGH_MEMORY; break;
      case kNoDirectory: error = r.value == EACCES ? ERROR_ACCESS_DENIED : ERROR_DIRECTORY; break;
      case kNoExec: error = execError(r.value, program); break;
    }
  }
  if (error == ERROR_SUCCESS && started <= 0) error = ERROR_NOT_ENOUGH_MEMORY;
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  processInfo->hProcess = registerHandle(std::make_unique<StartedProcess>(started));
  processInfo->hThread = registerHandle(std::make_unique<StartedProcess>(started));
  processInfo->dwProcessId = static_cast<DWORD>(started);
  processInfo->dwThreadId = static_cast<DWORD>(started);  // the main thread's id is the pid
  return TRUE;
}
