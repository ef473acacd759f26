// Runs a command N times and prints the median of its peak resident set size
// in KiB:  peak_rss N COMMAND [ARG...]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: peak_rss N COMMAND [ARG...]\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  std::vector<long> peaks;
  for (int i = 0; i < runs; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      execv(argv[2], argv + 2);
      _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 127) {
      std::fprintf(stderr, "peak_rss: %s did not run\n", argv[2]);
      return 1;
    }
    peaks.push_back(usage.ru_maxrss);
  }
  std::sort(peaks.begin(), peaks.end());
  std::printf("%ld\n", peaks[peaks.size() / 2]);
  return 0;
}
