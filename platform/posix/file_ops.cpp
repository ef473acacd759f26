// Files of the Linux stand-in: a unique temporary name (GetTempFileNameA), a
// rename that never replaces (MoveFileA), removal (DeleteFileA) and a new
// folder (CreateDirectoryA, and CreateDirectoryW by its UTF-8 host name).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/posix/files.h"
#include "platform/posix/prefix.h"
#include "platform/win32.h"

namespace {

using zen::posix::hostPath;
using zen::posix::missingNameError;

DWORD fileError(int error, const std::string& host) {
  switch (error) {
    case ENOENT: return missingNameError(host);
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EEXIST:
    case ENOTEMPTY: return ERROR_ALREADY_EXISTS;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    default:  // EACCES, EPERM, EISDIR, EROFS, EBUSY and the like
      return ERROR_ACCESS_DENIED;
  }
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The number a unique name starts from, as Windows takes it from the clock:
// two callers seldom start on the same one, and a taken one is passed by.
UINT clockNumber() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<UINT>(now.tv_sec * 1000 + now.tv_nsec / 1000000) & 0xFFFF;
}

// A new folder takes its parent's access, as a Windows folder made without a
// security descriptor inherits its parent's: what is made in a profile (the
// owner's alone) stays the owner's alone. The umask may narrow it further.
BOOL makeFolder(const std::string& host) {
  mode_t mode = 0777;
  const size_t slash = host.find_last_of('/');
  struct stat parent {};
  if (slash != std::string::npos &&
      stat(slash == 0 ? "/" : host.substr(0, slash).c_str(), &parent) == 0)
    mode = parent.st_mode & 0777;
  if (mkdir(host.c_str(), mode) != 0) return fail(fileError(errno, host));
  return TRUE;
}

}  // namespace

// <path>\<first three characters of prefix><number in hex>.TMP. With a
// unique number of 0 the function picks one, from the clock, and creates the
// file empty, passing by every name that is taken; otherwise it only forms
// the name of the given number (its low 16 bits).
UINT WINAPI GetTempFileNameA(LPCSTR pathName, LPCSTR prefix, UINT unique, LPSTR tempFileName) {
  if (pathName == nullptr || tempFileName == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (std::strlen(pathName) > MAX_PATH - 14) return fail(ERROR_BUFFER_OVERFLOW);
  std::string stem = pathName;
  if (!stem.empty() && stem.back() != '\\' && stem.back() != '/') stem += '\\';
  if (prefix != nullptr) stem.append(prefix, strnlen(prefix, 3));

  auto nameOf = [&stem](UINT number) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%X.TMP", number);
    return stem + digits;
  };
  auto deliver = [tempFileName](const std::string& name) {
    std::memcpy(tempFileName, name.c_str(), name.size() + 1);  // at most MAX_PATH
  };
  if (unique != 0) {
    deliver(nameOf(unique & 0xFFFF));
    return unique;
  }
  const UINT first = clockNumber();
  for (UINT step = 0; step < 0x10000; ++step) {
    const UINT number = (first + step) & 0xFFFF;
    if (number == 0) continue;
    const std::string name = nameOf(number);
    const std::string host = hostPath(name);
    const int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      close(fd);
      deliver(name);
      return number;
    }
    if (errno != EEXIST) return fail(fileError(errno, host));
  }
  return fail(ERROR_ALREADY_EXISTS);  // every number is taken
}

// Renames a file or folder; a name that is taken is never replaced, even when
// it comes into being while the call runs. A move to another file system is
// not stood in.
BOOL WINAPI MoveFileA(LPCSTR existingFileName, LPCSTR newFileName) {
  if (existingFileName == nullptr || newFileName == nullptr) return fail(ERROR_INVALID_PARAMETER);
  const std::string from = hostPath(existingFileName);
  const std::string to = hostPath(newFileName);
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return TRUE;
  if (errno != EINVAL && errno != ENOSYS) {
    const int error = errno;
    struct stat st;
    // A missing source is reported as such, whatever the target.
    if (error == ENOENT && lstat(from.c_str(), &st) != 0) return fail(fileError(ENOENT, from));
    return fail(fileError(error, to));
  }
  // A file system that cannot rename without replacing: a file takes its new
  // name as a second link, which is refused when the name is taken.
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return fail(fileError(errno, from));
  if (S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
  if (link(from.c_str(), to.c_str()) != 0) return fail(fileError(errno, to));
  unlink(from.c_str());
  return TRUE;
}

// Removes a file; a folder is refused.
BOOL WINAPI DeleteFileA(LPCSTR fileName) {
  if (fileName == nullptr) return fail(ERROR_INVALID_PARAMETER);
  const std::string host = hostPath(fileName);
  struct stat st;
  if (lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
  if (unlink(host.c_str()) != 0) return fail(fileError(errno, host));
  return TRUE;
}

// Makes one folder, whose parent must exist; a name that is taken, by a file
// or a folder, is ERROR_ALREADY_EXISTS. The security attributes are not stood
// in: the folder gets the host's usual permissions.
BOOL WINAPI CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES) {
  if (pathName == nullptr) return fail(ERROR_INVALID_PARAMETER);
  return makeFolder(hostPath(pathName));
}

BOOL WINAPI CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES) {
  if (pathName == nullptr) return fail(ERROR_INVALID_PARAMETER);
  std::string host;
  if (!zen::posix::hostPathOfWide(pathName, host)) return fail(ERROR_INVALID_NAME);
  return makeFolder(host);
}
