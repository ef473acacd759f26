// zenprobe: one source, built for Windows (run under Wine) and for Linux over
// our stand-in, so that the two answer the same questions through the same
// calls and their answers can be compared line by line.
//
//   zenprobe --zen-profile CASES    GetProfileStringA
//   zenprobe --zen-registry CASES   RegOpenKeyExA and RegQueryValueExA
//   zenprobe --zen-spawn CASES      CreateProcessA of zenprobe itself: the argv
//                                   the child's C runtime made of a command line
//
// Each reads its cases from the file CASES (a path in the platform's own
// syntax), one a line, fields separated by
// '|' and bytes escaped as in escape.h; "<null>" passes a null pointer. It
// writes one answer line per case to standard output.
//
//   profile:  SECTION|KEY|DEFAULT|SIZE
//             -> ret=N buf=BYTES  (the bytes the call defines: up to the NUL
//                after the text, or the list's closing NUL)
//   registry: ROOT\SUBKEY|VALUE|SIZE    (ROOT: HKLM, HKCU; SIZE <null>: ask
//             for the size only)
//             -> open=RC [query=RC type=T size=N [data=BYTES]]
//   spawn:    COMMAND LINE
//             -> argc=N|ARG|ARG...  or  create=failed error=E
//
// Without a mode and with ZEN_PROBE_ARGV_OUT set, it is the spawned child: it
// writes its arguments, each ended by a NUL, to that file (aside first, then
// renamed) and ends.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "tests/wine/escape.h"

namespace {

using zen::winetest::escapeBytes;
using zen::winetest::unescapeBytes;

const char kNull[] = "<null>";

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t bar = line.find('|', start);
    out.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return out;
    start = bar + 1;
  }
}

// A field as the call's argument: null, or its unescaped bytes.
struct Arg {
  explicit Arg(const std::string& field) : isNull(field == kNull), text(unescapeBytes(field)) {}
  const char* get() const { return isNull ? nullptr : text.c_str(); }
  bool isNull;
  std::string text;
};

std::ifstream cases;

bool readLine(std::string& line) {
  if (!std::getline(cases, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

void answer(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int profileCases() {
  std::string line;
  while (readLine(line)) {
    const std::vector<std::string> f = fields(line);
    if (f.size() != 4) {
      answer("bad-case");
      continue;
    }
    const Arg section(f[0]), key(f[1]), fallback(f[2]);
    const DWORD size = static_cast<DWORD>(std::strtoul(f[3].c_str(), nullptr, 10));
    std::vector<char> buffer(size + 1, '\x7e');
    const DWORD n =
        GetProfileStringA(section.get(), key.get(), fallback.get(), buffer.data(), size);
    // A text ends with the NUL at n; a list has one more NUL after its last
    // text's, and one cut to fit ends with two NULs at the buffer's end.
    size_t defined = n + 1;
    if (section.isNull || key.isNull) defined = n + 2;
    if (defined > size) defined = size;
    answer("ret=" + std::to_string(n) + " buf=" + escapeBytes(buffer.data(), defined));
  }
  return 0;
}

HKEY rootKey(const std::string& name) {
  if (name == "HKLM") return HKEY_LOCAL_MACHINE;
  if (name == "HKCU") return HKEY_CURRENT_USER;
  return nullptr;
}

int registryCases() {
  std::string line;
  while (readLine(line)) {
    const std::vector<std::string> f = fields(line);
    const size_t backslash = f[0].find('\\');
    if (f.size() != 3 || backslash == std::string::npos ||
        rootKey(f[0].substr(0, backslash)) == nullptr) {
      answer("bad-case");
      continue;
    }
    const std::string subKey = unescapeBytes(f[0].substr(backslash + 1));
    const Arg value(f[1]);
    HKEY key = nullptr;
    const LONG opened =
        RegOpenKeyExA(rootKey(f[0].substr(0, backslash)), subKey.c_str(), 0, KEY_READ, &key);
    std::string out = "open=" + std::to_string(opened);
    if (opened == ERROR_SUCCESS) {
      const bool sizeOnly = f[2] == kNull;
      DWORD size = sizeOnly ? 0 : static_cast<DWORD>(std::strtoul(f[2].c_str(), nullptr, 10));
      std::vector<BYTE> data(size + 1, 0x7e);
      DWORD type = 0xdead;
      const LONG queried = RegQueryValueExA(key, value.get(), nullptr, &type,
                                            sizeOnly ? nullptr : data.data(), &size);
      // The type and size are told on success and when the buffer is too
      // small; after any other failure they mean nothing.
      out += " query=" + std::to_string(queried);
      if (queried == ERROR_SUCCESS || queried == ERROR_MORE_DATA)
        out += " type=" + std::to_string(type) + " size=" + std::to_string(size);
      if (queried == ERROR_SUCCESS && !sizeOnly)
        out += " data=" + escapeBytes(reinterpret_cast<const char*>(data.data()), size);
      RegCloseKey(key);
    }
    answer(out);
  }
  return 0;
}

std::string childRecordPath() {
  const char* path = std::getenv("ZEN_PROBE_ARGV_OUT");
  return path != nullptr ? path : "";
}

bool readWhole(const std::string& path, std::string& content) {
  FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  char chunk[4096];
  size_t n;
  content.clear();
  while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) content.append(chunk, n);
  std::fclose(in);
  return true;
}

int spawnCases() {
  const std::string record = childRecordPath();
  char self[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
  if (record.empty() || length == 0 || length >= sizeof self) {
    answer("no-record-file-or-path");
    return 2;
  }
  std::string line;
  while (readLine(line)) {
    std::remove(record.c_str());
    std::string commandLine = unescapeBytes(line);
    std::vector<char> writable(commandLine.begin(), commandLine.end());
    writable.push_back('\0');
    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    std::memset(&process, 0, sizeof process);
    if (!CreateProcessA(self, writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
      answer("create=failed error=" + std::to_string(GetLastError()));
      continue;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // The child's record appears whole, by a rename; a minute is far more
    // than a start takes.
    std::string content;
    bool found = false;
    for (int i = 0; i < 6000 && !(found = readWhole(record, content)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!found) {
      answer("no-record");
      continue;
    }
    std::string out;
    int count = 0;
    for (size_t start = 0; start < content.size();) {
      const size_t end = content.find('\0', start);
      if (end == std::string::npos) break;
      out += "|" + escapeBytes(content.substr(start, end - start));
      ++count;
      start = end + 1;
    }
    answer("argc=" + std::to_string(count) + out);
  }
  std::remove(record.c_str());
  return 0;
}

int child(int argc, char** argv) {
  const std::string record = childRecordPath();
  std::string content;
  for (int i = 0; i < argc; ++i) content += std::string(argv[i]) + '\0';
  const std::string part = record + ".part";
  FILE* out = std::fopen(part.c_str(), "wb");
  if (out == nullptr) return 4;
  const bool written = std::fwrite(content.data(), 1, content.size(), out) == content.size();
  if (std::fclose(out) != 0 || !written) return 5;
  return std::rename(part.c_str(), record.c_str()) == 0 ? 0 : 6;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode.rfind("--zen-", 0) == 0) {
    cases.open(argv[2], std::ios::binary);
    if (!cases) {
      std::fprintf(stderr, "zenprobe: cannot read %s\n", argv[2]);
      return 2;
    }
  }
  if (mode == "--zen-profile") return profileCases();
  if (mode == "--zen-registry") return registryCases();
  if (mode == "--zen-spawn") return spawnCases();
  if (!childRecordPath().empty()) return child(argc, argv);
  std::fputs("usage: zenprobe --zen-profile|--zen-registry|--zen-spawn CASES\n", stderr);
  return 2;
}
