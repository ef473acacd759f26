// The Windows runtime's conventions: its own class-path syntax, and the ANSI
// code page's charset as the runtime reports it.
#include "launcher/java_conventions.h"

namespace zen {

const char kJavaPathListSeparator = ';';
const char* const kAnsiCodePageCharset = "";

}  // namespace zen
