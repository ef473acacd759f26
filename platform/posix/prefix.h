// The prefix: the directory in which the Linux stand-in keeps what Windows
// keeps in drives, the registry and the Windows directory.
#pragma once

#include <string>

namespace zen::posix {

// ZENTRAK_PREFIX, or $HOME/.zentrak when it is not set.
std::string prefixDir();

// The full Windows path of a name, completed as Windows completes it: "/" is
// a separator like "\", a relative name goes from the current directory,
// "\x" and "X:x" from the current drive's root (or, on the current drive,
// "X:x" from the current directory), and "." and ".." are resolved by name,
// ".." never going above a drive's root or a share's "\\". The current
// directory is the host's, by its Windows path. A trailing separator stays.
// When no drive holds the current directory, a name that needs it stays
// relative (resolved all the same, and never going above its start).
std::string fullWindowsPath(const std::string& name);

// The host path of a Windows path, always through fullWindowsPath, so that
// every file operation names the same file for a name and no name reaches
// past its drive: "X:\a\b" goes through dosdevices/x: (c: defaults to
// drive_c, z: to /). A share ("\\server\share") goes below dosdevices/unc,
// and a relative name with no current drive below dosdevices/nodrive, which
// the stand-in does not make: operations on them fail as on a missing
// drive. The empty name stays empty.
std::string hostPath(const std::string& windowsPath);

// The host path of a wide Windows path: its UTF-8 form through hostPath.
// False for a name that no host name can hold (a lone surrogate).
bool hostPathOfWide(const char16_t* windowsPath, std::string& host);

// The Windows path of an absolute host path: below a drive's folder it is that
// drive's path (the longest match wins), elsewhere Z:\ followed by the path.
std::string windowsPath(const std::string& hostPath);

}  // namespace zen::posix
