// The launcher's two kinds of output line: traces on standard output and
// error lines on standard error. A logfilename line of the configuration file
// moves both streams into the log file, so they are always looked up anew.
// Each also goes to the debug output, where support staff can watch it
// without the log file.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/debug_trace.h"

namespace zen {

inline void trace(const char* format, ...) ZEN_PRINTF(1, 2);
inline void errorLine(const char* format, ...) ZEN_PRINTF(1, 2);

// Takes the lines instead of the streams and the debug output while set: a
// program that asks the launcher's questions to show the answers itself
// (the support check) collects them and writes nowhere else.
using LineSink = std::function<void(bool isError, const std::string& text)>;
inline LineSink& lineSink() {
  static LineSink sink;
  return sink;
}

// One line on `stream` and the same line on the debug output.
inline void writeLineV(std::FILE* stream, const char* format, va_list args) ZEN_PRINTF(2, 0);
inline void writeLineV(std::FILE* stream, const char* format, va_list args) {
  if (lineSink()) {
    // Measured first: a line is never cut, however long.
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return;
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.pop_back();
    lineSink()(stream == stderr, text);
    return;
  }
  va_list copy;
  va_copy(copy, args);
  std::vfprintf(stream, format, args);
  debugTraceV(format, copy);
  va_end(copy);
}

inline void trace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeLineV(stdout, format, args);
  va_end(args);
}

inline void errorLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeLineV(stderr, format, args);
  va_end(args);
}

}  // namespace zen
