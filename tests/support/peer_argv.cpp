// A peer for the process-start tests. It writes its working directory, the
// value of ZEN_PEER_MARK and its arguments, each ended by a NUL, into the file
// that ZEN_PEER_ARGV_OUT names (whole or not at all: written aside, then
// renamed). With ZEN_PEER_WAIT_FOR set it first waits until that file exists,
// for a minute at most.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* out = std::getenv("ZEN_PEER_ARGV_OUT");
  if (out == nullptr) return 2;
  if (const char* gate = std::getenv("ZEN_PEER_WAIT_FOR")) {
    for (int i = 0; i < 3000 && access(gate, F_OK) != 0; ++i) usleep(20000);
  }
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return 3;
  const char* mark = std::getenv("ZEN_PEER_MARK");
  std::string record = std::string(cwd) + '\0' + (mark != nullptr ? mark : "") + '\0';
  for (int i = 0; i < argc; ++i) record += std::string(argv[i]) + '\0';

  const std::string part = std::string(out) + ".part";
  FILE* f = std::fopen(part.c_str(), "wb");
  if (f == nullptr) return 4;
  const bool written = std::fwrite(record.data(), 1, record.size(), f) == record.size();
  if (std::fclose(f) != 0 || !written) return 5;
  return std::rename(part.c_str(), out) == 0 ? 0 : 6;
}
