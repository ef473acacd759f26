// A Linux JVM's conventions: its class-path syntax, the charset of the
// stand-in's ANSI code page, which the JVM cannot know, and its host paths.
#include "launcher/java_conventions.h"

#include "platform/posix/prefix.h"

namespace zen {

const char kJavaPathListSeparator = ':';
const char* const kAnsiCodePageCharset = "windows-1252";

// The JVM opens host paths: a Windows path is mapped through the prefix, and
// an absolute host path in the class path is a drive's file or Z:'s.
std::string runtimeFileName(const std::string& windowsPath) { return posix::hostPath(windowsPath); }
std::string windowsPathOfRuntimeFile(const std::string& runtimeName) {
  return !runtimeName.empty() && runtimeName[0] == '/' ? posix::windowsPath(runtimeName)
                                                       : runtimeName;
}

}  // namespace zen
