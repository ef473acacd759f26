// The program's arguments and the Java class-path separator on Windows, where both are native.
#include "platform/os.h"

namespace zen {

const char* const kAnsiCodePageCharset = "";
const char kJavaPathListSeparator = ';';
const bool kReportOnConsole = false;

char** windowsArgv(int, char** argv) { return argv; }

}  // namespace zen
