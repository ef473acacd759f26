// The last error, file attributes, the system version and character conversion of the stand-in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/posix/codepage.h"
#include "platform/posix/prefix.h"
#include "platform/win32.h"

namespace {
thread_local DWORD lastError = ERROR_SUCCESS;

// Where debug output goes: a copy of standard error as the program found it
// at its start, or -1 when ZENTRAK_DEBUG is unset or empty. Looked at once:
// at the first debug line, which may come from another file's static
// objects, or before main at the latest. A program that later moves its
// standard error into a log file (the launcher's logfilename) must not put
// its debug lines into that file.
int debugOutput() {
  static const int fd = [] {
    const char* listening = std::getenv("ZENTRAK_DEBUG");
    if (listening == nullptr || *listening == '\0') return -1;
    return fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  }();
  return fd;
}
[[maybe_unused]] const int debugOutputAtStart = debugOutput();
}  // namespace

using namespace zen::posix;

DWORD WINAPI GetLastError(void) { return lastError; }
void WINAPI SetLastError(DWORD code) { lastError = code; }

// One write per string, so that lines of several programs on the same
// terminal do not interleave within a line.
void WINAPI OutputDebugStringA(LPCSTR text) {
  const int fd = debugOutput();
  if (fd < 0 || text == nullptr) return;
  const size_t length = std::strlen(text);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = write(fd, text + done, length - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

DWORD WINAPI GetFileAttributesA(LPCSTR fileName) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  struct stat st;
  if (stat(hostPath(fileName).c_str(), &st) != 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  return (st.st_mode & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
}

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info) {
  // The size field selects the structure; the extended form (156 bytes) starts
  // with the same fields, of which only these are filled here.
  if (info == nullptr ||
      (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA) && info->dwOSVersionInfoSize != 156)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  info->dwMajorVersion = 10;
  info->dwMinorVersion = 0;
  info->dwBuildNumber = 19045;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  return TRUE;
}

// Windows-1252 maps every byte (the five unassigned ones to the C1 controls
// of their value); malformed UTF-8 becomes U+FFFD, one for each byte that
// starts no sequence, or fails the call when MB_ERR_INVALID_CHARS asks so.
int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH multi, int multiCount, LPWSTR wide,
                               int wideCount) {
  if (multi == nullptr || multiCount == 0 || multiCount < -1 || wideCount < 0 ||
      (wideCount > 0 && wide == nullptr) ||
      (flags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)) != 0 ||
      !(isAnsiCodePage(codePage) || codePage == CP_UTF8)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const size_t count = multiCount < 0 ? std::strlen(multi) + 1 : static_cast<size_t>(multiCount);
  const auto* bytes = reinterpret_cast<const unsigned char*>(multi);
  std::u16string out;
  for (size_t i = 0; i < count;) {
    if (isAnsiCodePage(codePage)) {
      out += cp1252ToUtf16(bytes[i++]);
      continue;
    }
    char32_t cp = 0;
    const size_t used = decodeUtf8Sequence(bytes + i, count - i, cp);
    if (used == 0) {
      if ((flags & MB_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      out += u'\xFFFD';
      ++i;
      continue;
    }
    appendUtf16(cp, out);
    i += used;
  }
  if (wideCount == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(wideCount)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(wide, out.data(), out.size() * sizeof(char16_t));
  return static_cast<int>(out.size());
}

// The stand-in has no best-fit mapping: a character outside Windows-1252
// always becomes the default character, so WC_NO_BEST_FIT_CHARS changes
// nothing here.
int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide, int wideCount, LPSTR multi,
                               int multiSize, LPCCH defaultChar, LPBOOL usedDefault) {
  const DWORD allowed = isAnsiCodePage(codePage) ? WC_NO_BEST_FIT_CHARS : 0;
  if (wide == nullptr || wideCount == 0 || multiSize < 0 || (multiSize > 0 && multi == nullptr) ||
      (flags & ~allowed) != 0 || !(isAnsiCodePage(codePage) || codePage == CP_UTF8) ||
      (codePage == CP_UTF8 && (defaultChar != nullptr || usedDefault != nullptr))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const size_t count =
      wideCount < 0 ? std::char_traits<char16_t>::length(wide) + 1 : static_cast<size_t>(wideCount);
  std::string out;
  bool defaulted = false;
  for (size_t i = 0; i < count; ++i) {
    const char16_t u = wide[i];
    if (codePage == CP_UTF8) {
      char32_t cp = u;
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && wide[i + 1] >= 0xDC00 &&
          wide[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (wide[++i] - 0xDC00);
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        cp = 0xFFFD;
      }
      appendUtf8(cp, out);
      continue;
    }
    const unsigned char b = utf16ToCp1252(u);
    if (b == 0 && u != 0) {
      out += defaultChar != nullptr ? *defaultChar : '?';
      defaulted = true;
    } else {
      out += static_cast<char>(b);
    }
  }
  if (usedDefault != nullptr) *usedDefault = defaulted ? TRUE : FALSE;
  if (multiSize == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(multiSize)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(multi, out.data(), out.size());
  return static_cast<int>(out.size());
}
