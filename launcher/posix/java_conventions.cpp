// A Linux JVM's conventions: its class-path syntax, and the charset of the
// stand-in's ANSI code page, which the JVM cannot know.
#include "launcher/java_conventions.h"

namespace zen {

const char kJavaPathListSeparator = ':';
const char* const kAnsiCodePageCharset = "windows-1252";

}  // namespace zen
