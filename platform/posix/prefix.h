// The prefix: the directory in which the Linux stand-in keeps what Windows
// keeps in drives, the registry and the Windows directory.
#pragma once

#include <string>

namespace zen::posix {

// ZENTRAK_PREFIX, or $HOME/.zentrak when it is not set.
std::string prefixDir();

// The host path of a Windows path. "X:\a\b" goes through dosdevices/x: (c:
// defaults to drive_c, z: to /); a relative path keeps its place and has its
// backslashes turned into slashes.
std::string hostPath(const std::string& windowsPath);

// The Windows path of an absolute host path: below a drive's folder it is that
// drive's path (the longest match wins), elsewhere Z:\ followed by the path.
std::string windowsPath(const std::string& hostPath);

}  // namespace zen::posix
