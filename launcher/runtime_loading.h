// Loading the runtime's jvm.dll, and explaining a library that does not load.
#pragma once

#include <string>

#include "launcher/runtime_search.h"
#include "platform/win32.h"

namespace zen {

// Loads the library of a runtime found, with the runtime's bin folder as the
// DLL directory; null after the error lines that say why it did not load.
HMODULE loadRuntime(const RuntimeLocation& runtime);

// The second error line after a jvm.dll that does not load: the library's
// architecture when it is the other one, else the system's text of `error`.
void reportLoadFailure(const std::string& library, DWORD error);

// 32 or 64 for a Windows image built for a machine of that width, read from
// the file's PE header; 0 when the file has none or does not open.
int imageBits(const std::string& path);

}  // namespace zen
