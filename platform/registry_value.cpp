// The NUL handling that every registry text read of the system shares.
#include "platform/registry_value.h"

#include <cstring>

#include "platform/os.h"

namespace zen {

bool endRegistryText(char* buffer, DWORD bufferSize, DWORD got) {
  if (std::memchr(buffer, '\0', got) != nullptr) return true;
  if (got >= bufferSize) return false;
  buffer[got] = '\0';
  return true;
}

bool readRegistryText(HKEY key, LPCSTR name, char* buffer, DWORD bufferSize, RegistryRead* read) {
  RegistryRead own;
  RegistryRead& met = read != nullptr ? *read : own;
  met = RegistryRead();
  met.size = bufferSize;
  met.result = os().RegQueryValueExA(key, name, nullptr, &met.type,
                                     reinterpret_cast<LPBYTE>(buffer), &met.size);
  // A count beyond the buffer is never looked into.
  return met.result == ERROR_SUCCESS && met.size <= bufferSize &&
         endRegistryText(buffer, bufferSize, met.size);
}

}  // namespace zen
