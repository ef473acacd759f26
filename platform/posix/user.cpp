// Message boxes of the Linux stand-in: one line "caption: text" on the
// standard error stream that the process was started with, so that a box stays
// visible when the program has moved its own streams into a log file.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/win32.h"

namespace {

// Taken before main, while descriptor 2 is still the one we were started with.
int boxStream = [] {
  const int fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
  return fd >= 0 ? fd : 2;
}();

}  // namespace

int WINAPI MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT) {
  std::string line = caption != nullptr ? caption : "Error";
  line += ": ";
  line += text != nullptr ? text : "";
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = write(boxStream, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return IDOK;
}
