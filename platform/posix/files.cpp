// OpenFile's existence test in the Linux stand-in, and what it shares with the process start.
#include "platform/posix/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/prefix.h"
#include "platform/win32.h"

namespace zen::posix {

std::string currentHostDirectory() {
  char cwd[PATH_MAX];
  return getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string(".");
}

DWORD missingNameError(const std::string& host) {
  const size_t slash = host.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : host.substr(0, slash);
  struct stat st;
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND
                                                               : ERROR_PATH_NOT_FOUND;
}

}  // namespace zen::posix

using namespace zen::posix;

HFILE WINAPI OpenFile(LPCSTR fileName, LPOFSTRUCT info, UINT style) {
  if (fileName == nullptr || info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return HFILE_ERROR;
  }
  std::memset(info, 0, sizeof *info);
  info->cBytes = sizeof *info;
  const std::string full = fullWindowsPath(fileName);
  const size_t kept = std::min(full.size(), sizeof info->szPathName - 1);
  std::memcpy(info->szPathName, full.data(), kept);
  info->szPathName[kept] = '\0';

  DWORD error = ERROR_SUCCESS;
  if (style != OF_EXIST) {
    error = ERROR_INVALID_PARAMETER;  // only the existence test is stood in
  } else {
    // The completed path is the one reported and the one tested.
    const std::string host = hostPath(full);
    struct stat st;
    if (stat(host.c_str(), &st) != 0)
      error = errno == ENOENT ? missingNameError(host) : ERROR_PATH_NOT_FOUND;
    else if (S_ISDIR(st.st_mode))
      error = ERROR_ACCESS_DENIED;  // a folder does not open as a file
  }
  if (error != ERROR_SUCCESS) {
    info->nErrCode = static_cast<WORD>(error);
    SetLastError(error);
    return HFILE_ERROR;
  }
  // The file is opened and closed at once on Windows: its handle number
  // comes back, but nothing stays open.
  info->fFixedDisk = 1;
  return 1;
}
