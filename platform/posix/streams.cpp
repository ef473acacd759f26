// C streams on Windows paths for the Linux stand-in.
//
// A stream opened without "b" is a text stream with Windows' line ends, as
// the C runtime on Windows makes it, so that a file written here has the same
// bytes as one written there and a file made on Windows reads the same here:
// "\n" is written as CR LF; CR LF reads as "\n" (a CR without LF stays); a
// Ctrl-Z ends the reading. The conversion sits in a cookie stream over the
// real file, so that every stdio function works on the result. A file that
// must be a regular one is judged by its open descriptor, and told apart from
// every other by its device and inode. A wide path names the host file of
// its UTF-8 form.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os.h"
#include "platform/posix/prefix.h"

namespace zen {

namespace {

constexpr char kCtrlZ = '\x1A';

// The real file, unbuffered: the cookie stream in front of it buffers.
struct TextFile {
  FILE* file;
  bool ctrlZ = false;  // the reading has ended at a Ctrl-Z (until a seek)
};

// Never gives more bytes than it takes from the file, so a chunk always fits:
// a CR at the end of a chunk looks at the next byte and puts it back unless it
// is the LF that the CR pairs with.
ssize_t readText(void* cookie, char* buffer, size_t size) {
  TextFile& t = *static_cast<TextFile*>(cookie);
  if (t.ctrlZ || size == 0) return 0;
  std::vector<char> raw(size);
  const size_t got = std::fread(raw.data(), 1, size, t.file);
  if (got == 0) return std::ferror(t.file) ? -1 : 0;
  size_t out = 0;
  for (size_t i = 0; i < got; ++i) {
    const char c = raw[i];
    if (c == kCtrlZ) {
      t.ctrlZ = true;
      break;
    }
    if (c != '\r') {
      buffer[out++] = c;
    } else if (i + 1 < got) {
      if (raw[i + 1] == '\n') ++i;
      buffer[out++] = raw[i];
    } else {
      const int next = std::fgetc(t.file);
      if (next == '\n') {
        buffer[out++] = '\n';
      } else {
        buffer[out++] = '\r';
        if (next != EOF) std::ungetc(next, t.file);
      }
    }
  }
  return static_cast<ssize_t>(out);
}

ssize_t writeText(void* cookie, const char* buffer, size_t size) {
  TextFile& t = *static_cast<TextFile*>(cookie);
  std::string converted;
  converted.reserve(size + size / 8);
  for (size_t i = 0; i < size; ++i) {
    if (buffer[i] == '\n') converted += '\r';
    converted += buffer[i];
  }
  if (std::fwrite(converted.data(), 1, converted.size(), t.file) != converted.size()) return -1;
  return static_cast<ssize_t>(size);
}

// Positions are those of the file's bytes, as Windows' text streams report
// them; a position within converted text is only good for going back to it.
int seekText(void* cookie, off64_t* offset, int whence) {
  TextFile& t = *static_cast<TextFile*>(cookie);
  const bool question = whence == SEEK_CUR && *offset == 0;  // ftell: the state stays
  if (!question && fseeko64(t.file, *offset, whence) != 0) return -1;
  const off64_t here = ftello64(t.file);
  if (here < 0) return -1;
  if (!question) t.ctrlZ = false;
  *offset = here;
  return 0;
}

int closeText(void* cookie) {
  TextFile* t = static_cast<TextFile*>(cookie);
  const int result = std::fclose(t->file);
  delete t;
  return result == 0 ? 0 : -1;
}

// A text stream in front of `real`, which it owns from here on (closed too
// when no stream can be made).
FILE* textStreamOver(FILE* real, const std::string& mode) {
  std::setvbuf(real, nullptr, _IONBF, 0);
  auto* text = new TextFile{real};
  const cookie_io_functions_t functions = {readText, writeText, seekText, closeText};
  FILE* stream = fopencookie(text, mode.c_str(), functions);
  if (stream == nullptr) {
    const int error = errno;
    std::fclose(real);
    delete text;
    errno = error;
  }
  return stream;
}

FILE* openText(const std::string& hostPath, const std::string& mode) {
  FILE* real = std::fopen(hostPath.c_str(), mode.c_str());
  return real != nullptr ? textStreamOver(real, mode) : nullptr;
}

// The host's identity of a file in Windows' terms: the device stands for the
// volume and the inode for the file index.
void describe(const struct stat& st, LPBY_HANDLE_FILE_INFORMATION info) {
  *info = BY_HANDLE_FILE_INFORMATION{};
  info->dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  const uint64_t device = st.st_dev;
  info->dwVolumeSerialNumber = static_cast<DWORD>(device ^ (device >> 32));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  info->nFileSizeLow = static_cast<DWORD>(size);
  info->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  const uint64_t index = st.st_ino;
  info->nFileIndexHigh = static_cast<DWORD>(index >> 32);
  info->nFileIndexLow = static_cast<DWORD>(index);
}

FILE* openHost(const std::string& host, const char* mode) {
  if (std::strchr(mode, 'b') != nullptr) return std::fopen(host.c_str(), mode);
  // "t" asks for text mode on Windows explicitly; the host has no such flag.
  std::string hostMode;
  for (const char* m = mode; *m != '\0'; ++m)
    if (*m != 't') hostMode += *m;
  return openText(host, hostMode);
}

BOOL describePath(const std::string& host, LPBY_HANDLE_FILE_INFORMATION info) {
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  describe(st, info);
  return TRUE;
}

// The host name of a wide path; false, with the error set, for one that no
// host name can hold.
bool wideHostPath(LPCWSTR path, std::string& host) {
  if (posix::hostPathOfWide(path, host)) return true;
  SetLastError(ERROR_INVALID_NAME);
  errno = EINVAL;
  return false;
}

}  // namespace

FILE* Os::OpenStream(const char* path, const char* mode) {
  return openHost(posix::hostPath(path), mode);
}

FILE* Os::ReopenStream(const char* path, const char* mode, FILE* stream) {
  return std::freopen(posix::hostPath(path).c_str(), mode, stream);
}

FILE* Os::OpenStreamW(LPCWSTR path, const char* mode) {
  std::string host;
  return wideHostPath(path, host) ? openHost(host, mode) : nullptr;
}

// A name that no host name can hold leaves `stream` as it was, where
// freopen would have closed it.
FILE* Os::ReopenStreamW(LPCWSTR path, const char* mode, FILE* stream) {
  std::string host;
  return wideHostPath(path, host) ? std::freopen(host.c_str(), mode, stream) : nullptr;
}

BOOL Os::ShareStream(FILE* from, FILE* to) {
  std::fflush(to);
  return ::dup2(::fileno(from), ::fileno(to)) != -1;
}

BOOL Os::GetPathFileInformationW(LPCWSTR path, LPBY_HANDLE_FILE_INFORMATION info) {
  std::string host;
  return wideHostPath(path, host) ? describePath(host, info) : FALSE;
}

namespace {

// Whether a descriptor opened without waiting is a regular file, which is
// kept (described in `st`, and blocking again from now on); anything else
// (a FIFO, a device, a folder) is closed again, with ERROR_BAD_FILE_TYPE.
bool keepRegularFile(int fd, struct stat& st) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 &&
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
    return true;
  ::close(fd);
  SetLastError(ERROR_BAD_FILE_TYPE);
  errno = EINVAL;
  return false;
}

}  // namespace

// The file is opened without waiting (a FIFO without a writer would block the
// open itself) and looked at through the descriptor, so what is judged is
// what is read.
FILE* Os::OpenRegularStream(const char* path, const char* mode, LPBY_HANDLE_FILE_INFORMATION info) {
  if (mode[0] != 'r' || std::strchr(mode, '+') != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    errno = EINVAL;
    return nullptr;
  }
  const std::string host = posix::hostPath(path);
  const int fd = ::open(host.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    return nullptr;
  }
  struct stat st {};
  if (!keepRegularFile(fd, st)) return nullptr;
  FILE* real = ::fdopen(fd, "r");
  if (real == nullptr) {
    ::close(fd);
    return nullptr;
  }
  if (info != nullptr) describe(st, info);
  return std::strchr(mode, 'b') != nullptr ? real : textStreamOver(real, "r");
}

BOOL Os::GetPathFileInformation(const char* path, LPBY_HANDLE_FILE_INFORMATION info) {
  return describePath(posix::hostPath(path), info);
}

// Opened without waiting: a FIFO without a reader fails the open itself
// (ENXIO), one with a reader is refused by its descriptor, and neither is
// written. Only a regular file is emptied.
FILE* Os::CreateRegularStream(const char* path, const char* mode) {
  if (mode[0] != 'w' || std::strchr(mode, '+') != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    errno = EINVAL;
    return nullptr;
  }
  const std::string host = posix::hostPath(path);
  const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    SetLastError(errno == ENXIO || errno == EISDIR     ? ERROR_BAD_FILE_TYPE
                 : errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                       : ERROR_ACCESS_DENIED);
    return nullptr;
  }
  struct stat st {};
  if (!keepRegularFile(fd, st)) return nullptr;
  FILE* real = ::ftruncate(fd, 0) == 0 ? ::fdopen(fd, "w") : nullptr;
  if (real == nullptr) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return std::strchr(mode, 'b') != nullptr ? real : textStreamOver(real, "w");
}

}  // namespace zen
