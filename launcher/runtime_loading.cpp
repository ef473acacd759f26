#include "launcher/runtime_loading.h"

#include <cstdio>
#include <string>
#include <vector>

#include "launcher/output.h"
#include "launcher/pe_machine.h"
#include "platform/os.h"

namespace zen {

namespace {

// The system's text of an error code, without its line end; empty when the
// system has none.
std::string systemMessage(DWORD error) {
  char text[512];
  const DWORD length =
      os().FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                          error, 0, text, sizeof text, nullptr);
  std::string message(text, length < sizeof text ? length : 0);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.'))
    message.pop_back();
  return message;
}

// The first bytes of a file, as many as it has up to `limit`.
std::vector<unsigned char> fileHead(const std::string& path, size_t limit) {
  std::vector<unsigned char> head;
  FILE* file = os().OpenStream(path.c_str(), "rb");
  if (file == nullptr) return head;
  head.resize(limit);
  head.resize(std::fread(head.data(), 1, limit, file));
  std::fclose(file);
  return head;
}

}  // namespace

int imageBits(const std::string& path) {
  const std::vector<unsigned char> head = fileHead(path, kPeHeadBytes);
  return peMachineBits(peMachine(head.data(), head.size()));
}

HMODULE loadRuntime(const RuntimeLocation& runtime) {
  // jvm.dll needs the C runtime libraries in its runtime's bin folder, where
  // the search for a library's dependencies does not look by itself.
  os().SetDllDirectoryA(runtimeBinFolder(runtime.home).c_str());
  HMODULE jvm = os().LoadLibraryA(runtime.library.c_str());
  if (jvm == nullptr) {
    const DWORD error = os().GetLastError();
    errorLine("Error loading: %s\n", runtime.library.c_str());
    reportLoadFailure(runtime.library, error);
  }
  return jvm;
}

void reportLoadFailure(const std::string& library, DWORD error) {
  const int bits = imageBits(library);
  const int ownBits = static_cast<int>(sizeof(void*) * 8);
  if (bits != 0 && bits != ownBits) {
    errorLine("Error: %s is a %d-bit library; this launcher is %d-bit\n", library.c_str(), bits,
              ownBits);
    return;
  }
  const std::string message = systemMessage(error);
  if (message.empty())
    errorLine("Error %lu\n", static_cast<unsigned long>(error));
  else
    errorLine("Error %lu: %s\n", static_cast<unsigned long>(error), message.c_str());
}

}  // namespace zen
