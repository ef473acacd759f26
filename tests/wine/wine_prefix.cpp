#include "tests/wine/wine_prefix.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>

#include "tests/wine/escape.h"

namespace zen::winetest {

namespace fs = std::filesystem;

namespace {

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    const size_t colon = dirs.find(':', start);
    const std::string dir = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) return false;
    start = colon + 1;
  }
}

std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t bar = line.find('|', start);
    out.push_back(unescapeBytes(
        line.substr(start, bar == std::string::npos ? std::string::npos : bar - start)));
    if (bar == std::string::npos) return out;
    start = bar + 1;
  }
}

void check(const test::RunResult& r, const std::string& what) {
  if (r.status != 0)
    throw std::runtime_error(what + " failed (" + std::to_string(r.status) + "): " + r.out + r.err);
}

}  // namespace

std::string zPath(const std::string& host) {
  std::string path = "Z:" + host;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

const std::string& arch() {
  static const std::string name = [] {
    const char* a = std::getenv("ZEN_WINE_ARCH");
    return std::string(a != nullptr && *a != '\0' ? a : "x86");
  }();
  return name;
}

bool arch64() { return arch() == "x64"; }

std::string windowsBinDir(const std::string& architecture) {
  const bool x64 = architecture == "x64";
  const char* dir = std::getenv(x64 ? "ZEN_WINDOWS_X64_BIN_DIR" : "ZEN_WINDOWS_BIN_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return x64 ? ZEN_WINDOWS_X64_BIN_DIR : ZEN_WINDOWS_BIN_DIR;
}

std::string windowsBinDir() { return windowsBinDir(arch()); }

namespace {

struct Loader {
  std::string program;
  std::string no32Bit;  // why this machine runs no 32-bit program; empty if it does
  std::string broken;   // why Wine cannot run here at all
};

// Debian's `wine` starts its 32-bit loader whenever wine32 is installed (which
// starts the 64-bit one for a 64-bit program). A kernel without 32-bit
// support refuses that loader; the 64-bit one, started directly, still runs
// the 64-bit programs.
const Loader& loader() {
  static const Loader found = [] {
    Loader l;
    l.program = "wine";
    test::RunOptions options;
    options.env = {{"WINEDEBUG", "-all"}};
    options.timeoutSeconds = 60;
    const test::RunResult r = test::run("/usr/bin/env", {"wine", "--version"}, options);
    if (r.status == 0) {
      if (!fs::exists("/usr/lib/wine/wine") && !onPath("wine32"))
        l.no32Bit = "no 32-bit Wine (apt-get install wine32:i386)";
      return l;
    }
    std::string why = r.err.substr(0, r.err.find('\n'));
    for (const char* candidate : {"/usr/lib/wine/wine64", "/usr/lib64/wine/wine64"}) {
      if (access(candidate, X_OK) == 0) {
        l.program = candidate;
        l.no32Bit = "this machine runs no 32-bit programs (wine: " + why + ")";
        return l;
      }
    }
    l.broken = "wine does not start: " + why;
    return l;
  }();
  return found;
}

}  // namespace

const std::string& wineLoader() { return loader().program; }

std::string missingPrerequisite() {
  for (const char* program : {"wine", "wineboot", "wineserver"})
    if (!onPath(program)) return std::string("no ") + program + " (apt-get install wine wine64)";
  if (!loader().broken.empty()) return loader().broken;
  if (!arch64() && loader().no32Bit.rfind("no 32-bit Wine", 0) == 0) return loader().no32Bit;
  const std::string preset = arch64() ? "windows-x64" : "windows";
  for (const char* file : {"Zentrak.exe", "zencheck.exe", "zenjrun.exe", "lumenpost-sim.exe",
                           "wine/boxwatch.exe", "wine/boxhook.dll", "wine/zenprobe.exe",
                           "wine/jvm.dll"})
    if (!fs::exists(windowsBinDir() + "/" + file))
      return windowsBinDir() + "/" + file + " missing (cmake --preset " + preset +
             " && cmake --build --preset " + preset + ")";
  return std::string();
}

bool runs32Bit() { return loader().no32Bit.empty(); }

std::string unableHere() { return arch64() ? std::string() : loader().no32Bit; }

View programView() { return arch64() ? View::k64 : View::k32; }

bool wineRequired() {
  const char* required = std::getenv("ZEN_WINE_REQUIRED");
  return required != nullptr && std::string(required) == "1";
}

WinePrefix::WinePrefix() : path_(dir_ / "prefix") {
  // wineboot makes the prefix; the graphics driver is chosen when the server
  // starts, so it is started anew after the setting.
  check(test::run("/usr/bin/env", {wineLoader(), "wineboot", "-i"}, {"", environment(), "", 150}),
        "wineboot");
  importRegistry(
      "[HKEY_CURRENT_USER\\Software\\Wine\\Drivers]\n"
      "\"Graphics\"=\"null\"\n",
      View::k64);
  check(test::run("/usr/bin/env", {"wineserver", "-k"}, {"", environment(), "", 60}),
        "wineserver -k");
  check(test::run("/usr/bin/env", {"wineserver", "-w"}, {"", environment(), "", 60}),
        "wineserver -w");
  // Kept between the cases, and gone by itself half a minute after the last
  // program should this test program end without dropping the prefix.
  check(test::run("/usr/bin/env", {"wineserver", "-p30"}, {"", environment(), "", 60}),
        "wineserver -p30");
}

WinePrefix::~WinePrefix() {
  test::run("/usr/bin/env", {"wineserver", "-k"}, {"", environment(), "", 60});
  test::run("/usr/bin/env", {"wineserver", "-w"}, {"", environment(), "", 60});
}

std::string WinePrefix::host(const std::string& windowsPath) const {
  std::string rest = windowsPath.substr(2);
  for (char& c : rest)
    if (c == '\\') c = '/';
  return path_ + "/drive_c" + rest;
}

Env WinePrefix::environment(const Env& extra) const {
  Env env = {{"WINEPREFIX", path_},
             {"WINEDEBUG", "-all"},
             // No downloads of the browser and .NET stand-ins, and no screen.
             // No desktop menu entries for installed shortcuts either.
             {"WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d"},
             {"DISPLAY", ""},
             {"WAYLAND_DISPLAY", ""},
             // Host text in UTF-8 (a locale every system has), so that non-ASCII
             // arguments arrive whole; the ANSI code page is Windows-1252 then,
             // as in our stand-in.
             {"LANG", "C.UTF-8"},
             {"LC_ALL", ""}};
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

test::RunResult WinePrefix::wine(const std::vector<std::string>& args, const Env& extra,
                                 int timeoutSeconds) const {
  std::vector<std::string> command = {wineLoader()};
  command.insert(command.end(), args.begin(), args.end());
  test::RunOptions options;
  options.env = environment(extra);
  options.timeoutSeconds = timeoutSeconds;
  return test::run("/usr/bin/env", command, options);
}

namespace {
const char* viewFlag(View view) { return view == View::k32 ? "/reg:32" : "/reg:64"; }
}  // namespace

void WinePrefix::importRegistry(const std::string& text, View view) {
  const std::string file = dir_ / ("import-" + std::to_string(++imports_) + ".reg");
  test::writeFile(file, "Windows Registry Editor Version 5.00\r\n\r\n" + text);
  check(wine({"reg", "import", zPath(file), viewFlag(view)}), "reg import");
}

void WinePrefix::deleteKey(const std::string& key, View view) {
  wine({"reg", "delete", key, "/f", viewFlag(view)});
}

bool WinePrefix::hasRegistry(const std::string& key, const std::string& value, View view) const {
  std::vector<std::string> args = {"reg", "query", key};
  if (!value.empty()) args.insert(args.end(), {"/v", value});
  args.push_back(viewFlag(view));
  return wine(args).status == 0;
}

std::string WinePrefix::queryValue(const std::string& key, const std::string& value,
                                   View view) const {
  const test::RunResult r = wine({"reg", "query", key, "/v", value, viewFlag(view)});
  if (r.status != 0) return std::string();
  // "    NAME    REG_SZ    DATA"
  for (const std::string& line : lines(r.out)) {
    const size_t type = line.find("    REG_");
    if (type == std::string::npos) continue;
    const size_t data = line.find("    ", type + 4);
    return data == std::string::npos ? std::string() : line.substr(data + 4);
  }
  return std::string();
}

void WinePrefix::writeWinIni(const std::string& text) { write("C:\\windows\\win.ini", text); }

void WinePrefix::install(const std::string& hostFile, const std::string& windowsPath) {
  const std::string target = host(windowsPath);
  test::makeDirs(fs::path(target).parent_path().string());
  fs::copy_file(hostFile, target, fs::copy_options::overwrite_existing);
}

void WinePrefix::write(const std::string& windowsPath, const std::string& content) {
  const std::string target = host(windowsPath);
  test::makeDirs(fs::path(target).parent_path().string());
  test::writeFile(target, content);
}

WinePrefix& sharedPrefix() {
  static std::unique_ptr<WinePrefix> prefix;
  if (!prefix) prefix = std::make_unique<WinePrefix>();
  return *prefix;
}

Watched watch(WinePrefix& prefix, const std::string& directory, const std::string& program,
              const std::vector<std::string>& args, const Env& extra) {
  const std::string reportPath = kBoxReport;
  fs::remove(prefix.host(reportPath));
  std::vector<std::string> command = {windowsBinDir() + "/wine/boxwatch.exe", reportPath, directory,
                                      program};
  command.insert(command.end(), args.begin(), args.end());
  const test::RunResult r = prefix.wine(command, extra);
  Watched w;
  w.output = r.out + r.err;
  w.report = test::readFile(prefix.host(reportPath));
  for (const std::string& line : lines(w.report)) {
    const std::vector<std::string> f = splitFields(line);
    if (f[0] == "box" && f.size() == 4)
      w.boxes.push_back({f[1], f[2], f[3]});
    else if (f[0] == "exit" && f.size() == 2)
      w.exitCode = std::atoi(f[1].c_str());
    else if (f[0] == "child" && f.size() == 3)
      w.children.emplace_back(f[1], std::atoi(f[2].c_str()));
    else if (f[0] == "timeout")
      w.timedOut = true;
  }
  if (r.status != 0 || r.timedOut)
    ADD_FAILURE() << "boxwatch ended with " << r.status << "\n" << w.report << w.output;
  return w;
}

std::ostream& operator<<(std::ostream& out, const Box& box) {
  return out << "[" << box.caption << "|" << box.text << "|" << box.icon << "]";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

}  // namespace zen::winetest
