// GetEnvironmentVariableA and ExpandEnvironmentStringsA of the Linux stand-in: the process's own
// environment, names compared as the host compares them (with case).
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win32.h"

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

// Each %NAME% of a defined variable becomes its value; a reference to an
// undefined one stays as written, percent signs included, and so does a lone
// percent sign. The result is the number of characters that the whole
// expansion needs with its terminating NUL, written only when it fits.
DWORD WINAPI ExpandEnvironmentStringsA(LPCSTR source, LPSTR destination, DWORD size) {
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string expanded;
  for (const char* at = source; *at != '\0';) {
    const char* close = *at == '%' ? std::strchr(at + 1, '%') : nullptr;
    if (close == nullptr || close == at + 1) {
      expanded += *at++;
      continue;
    }
    const std::string name(at + 1, close);
    const char* value = std::getenv(name.c_str());
    expanded += value != nullptr ? std::string(value) : std::string(at, close + 1);
    at = close + 1;
  }
  const DWORD needed = static_cast<DWORD>(expanded.size() + 1);
  if (destination != nullptr && needed <= size)
    std::memcpy(destination, expanded.c_str(), needed);
  return needed;
}
