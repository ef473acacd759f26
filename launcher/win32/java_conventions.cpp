// The Windows runtime's conventions: its own class-path syntax, and the ANSI
// code page's charset as the runtime reports it.
#include "launcher/java_conventions.h"

namespace zen {

const char kJavaPathListSeparator = ';';
const char* const kAnsiCodePageCharset = "";

std::string runtimeFileName(const std::string& windowsPath) { return windowsPath; }
std::string windowsPathOfRuntimeFile(const std::string& runtimeName) { return runtimeName; }

}  // namespace zen
