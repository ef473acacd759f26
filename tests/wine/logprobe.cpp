// logprobe.exe: the launcher's log written by two threads at once, as the
// splash's thread and the main thread write it. Run in a folder whose
// Zentraker.cfg has a logfilename line, it reads that file as the launcher
// does (which moves its output into the log), then writes LINES trace lines
// from a second thread while the main thread writes LINES error lines, and
// ends with status 0 once both are done:
//
//   logprobe LINES
//
// "other thread line N of LINES" and "main thread line N of LINES" (N from 1),
// one a line; the Wine suite checks that every one of them is in the log,
// whole, and each once.
#include <cstdio>
#include <cstdlib>

#include "launcher/launch_config.h"
#include "launcher/output.h"
#include "platform/os.h"

namespace {

int lines = 0;

DWORD WINAPI otherThread(LPVOID) {
  for (int i = 1; i <= lines; ++i) zen::trace("other thread line %d of %d\n", i, lines);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (lines = std::atoi(argv[1])) <= 0) {
    std::fprintf(stderr, "usage: logprobe LINES\n");
    return 2;
  }
  zen::createArgumentTable();
  if (zen::readConfig(".\\") == 0) return 3;
  const HANDLE thread = zen::os().CreateThread(nullptr, 0, otherThread, nullptr, 0, nullptr);
  if (thread == nullptr) return 4;
  for (int i = 1; i <= lines; ++i) zen::errorLine("main thread line %d of %d\n", i, lines);
  zen::os().WaitForSingleObject(thread, INFINITE);
  zen::os().CloseHandle(thread);
  return 0;
}
