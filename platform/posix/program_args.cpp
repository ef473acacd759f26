// The program's arguments in Windows form, and where its report goes, on Linux.
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/os.h"
#include "platform/posix/prefix.h"

namespace zen {

const bool kReportOnConsole = true;

char** windowsArgv(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) return argv;
  const std::string name = argv[0];
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return argv;
  // The folder is resolved, the file name kept as it was called.
  char folder[PATH_MAX];
  const std::string dir = slash == 0 ? "/" : name.substr(0, slash);
  if (realpath(dir.c_str(), folder) == nullptr) return argv;
  std::string full = folder;
  if (full != "/") full += '/';
  full += name.substr(slash + 1);
  static std::string converted;
  converted = posix::windowsPath(full);
  argv[0] = converted.data();
  return argv;
}

}  // namespace zen
