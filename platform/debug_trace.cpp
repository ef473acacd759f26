#include "platform/debug_trace.h"

#include <cstdio>
#include <cstring>

#include "platform/os.h"

namespace zen {

namespace {
// Constant-initialised, so a program may set it from its static objects.
const char* programName = nullptr;
constexpr size_t kLineSize = 1024;
}  // namespace

void setDebugTraceProgram(const char* name) { programName = name; }

void debugTraceV(const char* format, va_list args) {
  char line[kLineSize + 2];  // room for "\n" and the NUL behind the text
  int start = 0;
  if (programName != nullptr && *programName != '\0')
    start = std::snprintf(line, kLineSize, "%s: ", programName);
  if (start < 0 || static_cast<size_t>(start) >= kLineSize) start = 0;
  std::vsnprintf(line + start, kLineSize - static_cast<size_t>(start), format, args);
  size_t length = std::strlen(line);
  while (length > static_cast<size_t>(start) &&
         (line[length - 1] == '\n' || line[length - 1] == '\r'))
    --length;
  for (size_t i = static_cast<size_t>(start); i < length; ++i)
    if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
  line[length] = '\n';
  line[length + 1] = '\0';
  os().OutputDebugStringA(line);
}

void debugTrace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  debugTraceV(format, args);
  va_end(args);
}

}  // namespace zen
