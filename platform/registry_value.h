// The text of a registry value read into a fixed buffer, ended with a NUL inside that buffer.
#pragma once

#include "platform/win32.h"

namespace zen {

// Makes the `got` bytes that a registry read left in `buffer` (`bufferSize`
// bytes; got <= bufferSize) a NUL-terminated text: it ends at the first NUL
// among them, and a value stored without its NUL is ended right behind its
// bytes. False when they fill the whole buffer without a NUL, as the text with
// its NUL would need more room than there is. What a read asks for, and which
// types and sizes it accepts, each caller decides for itself.
bool endRegistryText(char* buffer, DWORD bufferSize, DWORD got);

// What one read of a value met: the platform's result, the value's type and
// the byte count the platform reported (the room needed, when it had too little).
struct RegistryRead {
  LONG result = ERROR_SUCCESS;
  DWORD type = REG_NONE;
  DWORD size = 0;
};

// Reads the value `name` of the open `key` into `buffer` (`bufferSize` bytes),
// in one call, and ends it there as endRegistryText does. True when the read
// succeeded and the text ended inside the buffer. `read`, when given, receives
// what the read met either way: the types a caller takes, and what it says of
// a value it refuses, are its own.
bool readRegistryText(HKEY key, LPCSTR name, char* buffer, DWORD bufferSize,
                      RegistryRead* read = nullptr);

}  // namespace zen
