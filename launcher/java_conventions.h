// What the Java runtime that this build loads expects in its own terms. Each
// build defines them for its runtime: launcher/win32 for the Windows one,
// launcher/posix for a Linux JVM behind the stand-in.
#pragma once

#include <string>

namespace zen {

// The separator of entries in a Java class path, in the syntax of the Java
// runtime that this build loads (';' on Windows, ':' for a Linux JVM).
extern const char kJavaPathListSeparator;

// The Java charset that decodes the ANSI code page's bytes as the runtime that
// this build loads names it; empty where only the runtime itself knows it (it
// reports it as its native encoding). On Linux the stand-in's ANSI code page
// is Windows-1252, whatever the host's locale says.
extern const char* const kAnsiCodePageCharset;

// A file that the launcher names by its Windows path as the runtime that this
// build loads names it in an option (the same path on Windows, the host's
// path of a Linux JVM).
std::string runtimeFileName(const std::string& windowsPath);
// The other way: the Windows path of a class-path entry as the runtime names
// it (a relative entry stays relative).
std::string windowsPathOfRuntimeFile(const std::string& runtimeName);

}  // namespace zen
