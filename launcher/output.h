// The launcher's two kinds of output line: traces on standard output and
// error lines on standard error. A logfilename line of the configuration file
// moves both streams into the log file, so they are always looked up anew.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace zen {

#if defined(__GNUC__)
#define ZEN_PRINTF(a, b) __attribute__((format(printf, a, b)))
#else
#define ZEN_PRINTF(a, b)
#endif

inline void trace(const char* format, ...) ZEN_PRINTF(1, 2);
inline void errorLine(const char* format, ...) ZEN_PRINTF(1, 2);

inline void trace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
}

inline void errorLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

}  // namespace zen
