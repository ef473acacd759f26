// GetEnvironmentVariableA and ExpandEnvironmentStrings of the Linux stand-in: the process's own
// environment, names compared as the host compares them (with case). The ANSI calls give the
// host's bytes as they are; the wide one reads names and values as the host's file names are
// read (UTF-8 where they decode as such, else Windows-1252), so that a value such as a profile
// folder's name reaches a wide caller whole.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/posix/codepage.h"
#include "platform/win32.h"

namespace {

// Each %NAME% of a defined variable becomes its value (looked up by
// `value`, which gives false for an undefined one); a reference to an
// undefined one stays as written, percent signs included, and so does a lone
// percent sign.
template <typename Char, typename Lookup>
std::basic_string<Char> expand(std::basic_string_view<Char> source, Lookup value) {
  std::basic_string<Char> expanded;
  for (size_t at = 0; at < source.size();) {
    const size_t close = source[at] == Char('%') ? source.find(Char('%'), at + 1)
                                                 : std::basic_string_view<Char>::npos;
    if (close == std::basic_string_view<Char>::npos || close == at + 1) {
      expanded += source[at++];
      continue;
    }
    if (!value(source.substr(at + 1, close - at - 1), expanded))
      expanded += source.substr(at, close - at + 1);
    at = close + 1;
  }
  return expanded;
}

}  // namespace

DWORD WINAPI GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
  const char* value = name != nullptr ? std::getenv(name) : nullptr;
  if (value == nullptr) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const size_t length = std::strlen(value);
  // Too small a buffer: the size it needs, terminating NUL included.
  if (buffer == nullptr || length >= size) return static_cast<DWORD>(length + 1);
  std::memcpy(buffer, value, length + 1);
  return static_cast<DWORD>(length);
}

// The result is the number of characters that the whole expansion needs with
// its terminating NUL, written only when it fits.
DWORD WINAPI ExpandEnvironmentStringsA(LPCSTR source, LPSTR destination, DWORD size) {
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::string expanded = expand<char>(source, [](std::string_view name, std::string& out) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return false;
    out += value;
    return true;
  });
  const DWORD needed = static_cast<DWORD>(expanded.size() + 1);
  if (destination != nullptr && needed <= size) std::memcpy(destination, expanded.c_str(), needed);
  return needed;
}

// As the ANSI call, counted in UTF-16 code units. A name that no host name
// can hold (a lone surrogate) names no variable.
DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::u16string expanded =
      expand<char16_t>(source, [](std::u16string_view name, std::u16string& out) {
        std::string hostName;
        if (!zen::posix::utf16ToUtf8(name, hostName)) return false;
        const char* value = std::getenv(hostName.c_str());
        if (value == nullptr) return false;
        zen::posix::appendFileNameUtf16(value, std::strlen(value), out);
        return true;
      });
  const DWORD needed = static_cast<DWORD>(expanded.size() + 1);
  if (destination != nullptr && needed <= size)
    std::memcpy(destination, expanded.c_str(), needed * sizeof(char16_t));
  return needed;
}
