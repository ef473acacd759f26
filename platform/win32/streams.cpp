// C streams on Windows: the paths, ANSI or wide, are already the platform's own.
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <string>

#include "platform/os.h"

namespace zen {

FILE* Os::OpenStream(const char* path, const char* mode) { return std::fopen(path, mode); }

FILE* Os::ReopenStream(const char* path, const char* mode, FILE* stream) {
  return std::freopen(path, mode, stream);
}

namespace {

// Whether an opened handle is a disk file, which is kept and described in
// `info`; anything else (a pipe, a console, a device, a folder) is closed
// again, with ERROR_BAD_FILE_TYPE.
bool keepDiskFile(HANDLE file, BY_HANDLE_FILE_INFORMATION& info) {
  if (::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return true;
  ::CloseHandle(file);
  ::SetLastError(ERROR_BAD_FILE_TYPE);
  return false;
}

}  // namespace

// The file is opened as a handle first and judged by that handle, so that
// what is read is what was judged: a disk file only, never a pipe, a console
// or another device. The handle then becomes the stream's.
FILE* Os::OpenRegularStream(const char* path, const char* mode, LPBY_HANDLE_FILE_INFORMATION info) {
  if (mode[0] != 'r' || std::strchr(mode, '+') != nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HANDLE file =
      ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION own{};
  if (!keepDiskFile(file, own)) return nullptr;
  const bool binary = std::strchr(mode, 'b') != nullptr;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file),
                                   _O_RDONLY | (binary ? _O_BINARY : _O_TEXT));
  if (fd == -1) {
    ::CloseHandle(file);
    return nullptr;
  }
  FILE* stream = ::_fdopen(fd, binary ? "rb" : "r");
  if (stream == nullptr) {
    ::_close(fd);  // closes the handle too
    return nullptr;
  }
  if (info != nullptr) *info = own;
  return stream;
}

// Opened as a handle first, created where there is none, and judged by that
// handle: a disk file only. A pipe, a console or another device is closed
// again without a byte written; only a disk file is emptied.
FILE* Os::CreateRegularStream(const char* path, const char* mode) {
  if (mode[0] != 'w' || std::strchr(mode, '+') != nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HANDLE file = ::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION own{};
  if (!keepDiskFile(file, own)) return nullptr;
  if (!::SetEndOfFile(file)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    ::SetLastError(error);
    return nullptr;
  }
  const bool binary = std::strchr(mode, 'b') != nullptr;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file),
                                   _O_WRONLY | (binary ? _O_BINARY : _O_TEXT));
  if (fd == -1) {
    ::CloseHandle(file);
    return nullptr;
  }
  FILE* stream = ::_fdopen(fd, binary ? "wb" : "w");
  if (stream == nullptr) ::_close(fd);  // closes the handle too
  return stream;
}

namespace {

BOOL describeOpened(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
  if (file == INVALID_HANDLE_VALUE) return FALSE;
  const BOOL known = ::GetFileInformationByHandle(file, info);
  ::CloseHandle(file);
  return known;
}

// The C runtime's wide calls take the mode as a wide string too; ours is
// ASCII.
std::wstring wideMode(const char* mode) {
  std::wstring wide;
  for (const char* m = mode; *m != '\0'; ++m) wide += static_cast<wchar_t>(*m);
  return wide;
}

}  // namespace

// Asks for no access at all, so nothing is read, written or waited on; a
// folder is opened too (backup semantics), and answers as a folder.
BOOL Os::GetPathFileInformation(const char* path, LPBY_HANDLE_FILE_INFORMATION info) {
  return describeOpened(
      ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr),
      info);
}

FILE* Os::OpenStreamW(LPCWSTR path, const char* mode) {
  return ::_wfopen(path, wideMode(mode).c_str());
}

FILE* Os::ReopenStreamW(LPCWSTR path, const char* mode, FILE* stream) {
  return ::_wfreopen(path, wideMode(mode).c_str(), stream);
}

BOOL Os::ShareStream(FILE* from, FILE* to) {
  std::fflush(to);
  return ::_dup2(::_fileno(from), ::_fileno(to)) == 0;
}

BOOL Os::GetPathFileInformationW(LPCWSTR path, LPBY_HANDLE_FILE_INFORMATION info) {
  return describeOpened(
      ::CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr),
      info);
}

}  // namespace zen
