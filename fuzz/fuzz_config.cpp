// Arbitrary bytes as a configuration file: the line reader and the line parser.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/launch_config.h"
#include "platform/os.h"

namespace {

// The configuration file comes from memory; no log file or folder can be made,
// so the target never moves its own streams and writes nothing.
class MemoryFiles : public zen::Os {
 public:
  const uint8_t* data = nullptr;
  size_t size = 0;
  FILE* OpenRegularStream(const char* path, const char* mode,
                          LPBY_HANDLE_FILE_INFORMATION info) override {
    if (std::strcmp(mode, "r") != 0 || std::strstr(path, "Zentraker.cfg") == nullptr)
      return nullptr;
    if (info != nullptr) *info = BY_HANDLE_FILE_INFORMATION{};
    if (size == 0) return std::fopen("/dev/null", "r");
    return fmemopen(const_cast<uint8_t*>(data), size, "r");
  }
  // The log is opened by its wide name.
  FILE* OpenStreamW(LPCWSTR, const char*) override { return nullptr; }
  BOOL GetPathFileInformationW(LPCWSTR, LPBY_HANDLE_FILE_INFORMATION) override { return FALSE; }
  // A log name with environment references would make its folders.
  BOOL CreateDirectoryW(LPCWSTR, LPSECURITY_ATTRIBUTES) override { return FALSE; }
  FILE* ReopenStreamW(LPCWSTR, const char*, FILE*) override { return nullptr; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFiles files;
  static zen::OsOverride use(files);
  files.data = data;
  files.size = size;
  zen::resetLaunchSettings();
  zen::createArgumentTable();
  const int lines = zen::readConfig(".\\");
  if (lines < 0) __builtin_trap();
  zen::settings().vmOptions.releaseArray();
  return 0;
}
