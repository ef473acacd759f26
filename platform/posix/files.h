// What the stand-in's file calls (OpenFile, CreateProcessA, the file operations) share about the
// host's files.
#pragma once

#include <string>

#include "platform/win32.h"

namespace zen::posix {

// The host's current directory ("." when it cannot be read).
std::string currentHostDirectory();

// A host name that does not exist: its folder tells a missing file from a
// missing path, as Windows reports them.
DWORD missingNameError(const std::string& host);

}  // namespace zen::posix
