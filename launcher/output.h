// The launcher's two kinds of output line: traces on standard output and
// error lines on standard error. A logfilename line of the configuration file
// moves both streams into the log file, so they are always looked up anew,
// and from then on both kinds go through the log's one stream (logStream).
// Each also goes to the debug output, where support staff can watch it
// without the log file.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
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

// The log file's stream, once the output has been moved into it; null before.
// Two threads write the log (the splash's beside the main thread), and two
// handles of one file, each appending, would write over each other's lines,
// as Windows' C runtime appends by seeking to the end and then writing: every
// line of either kind goes through this one stream, written whole under its
// one lock.
struct LogStream {
  std::FILE* stream = nullptr;
  std::mutex lock;
};
inline LogStream& logStream() {
  static LogStream log;
  return log;
}
inline void setLogStream(std::FILE* stream) {
  LogStream& log = logStream();
  std::lock_guard<std::mutex> guard(log.lock);
  log.stream = stream;
}

// One line on `stream` (the log's, once there is one) and the same line on
// the debug output.
inline void writeLineV(std::FILE* stream, const char* format, va_list args) ZEN_PRINTF(2, 0);
inline void writeLineV(std::FILE* stream, const char* format, va_list args) {
  // Measured first: a line is never cut, however long.
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return;
  std::string text(static_cast<size_t>(length) + 1, '\0');
  va_list copy;
  va_copy(copy, args);
  std::vsnprintf(text.data(), text.size(), format, copy);
  va_end(copy);
  text.pop_back();
  if (lineSink()) {
    lineSink()(stream == stderr, text);
    return;
  }
  {
    LogStream& log = logStream();
    std::lock_guard<std::mutex> guard(log.lock);
    std::FILE* to = log.stream != nullptr ? log.stream : stream;
    std::fwrite(text.data(), 1, text.size(), to);
  }
  debugTraceV(format, args);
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
