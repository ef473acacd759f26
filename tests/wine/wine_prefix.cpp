#include "tests/wine/wine_prefix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <stdexcept>

#include "launcher/pe_machine.h"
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

// Wine's loaders, one per architecture: Debian's `wine` starts its 32-bit
// loader whenever wine32 is installed, and that loader runs a 64-bit program
// only through a process of its own in between, which a signal sent to the
// process started never reaches. So each program is run by the loader of its
// own architecture, and Wine's own tools (reg, msiexec, wineboot) by the
// 64-bit one, which handles a 64-bit prefix's both registry views.
struct Loaders {
  std::string wine64;
  std::string wine32;
  std::string no32Bit;    // why this machine runs no 32-bit program; empty if it does
  std::string missing32;  // why the 32-bit Wine is missing or broken (installable)
  std::string broken;     // why Wine cannot run here at all
};

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

test::RunResult version(const std::string& program) {
  test::RunOptions options;
  options.env = {{"WINEDEBUG", "-all"}};
  options.timeoutSeconds = 60;
  return test::run("/usr/bin/env", {program, "--version"}, options);
}

std::string firstPresent(std::initializer_list<const char*> candidates) {
  for (const char* candidate : candidates)
    if (access(candidate, X_OK) == 0) return candidate;
  return std::string();
}

// Whether the kernel refuses to run a program at all ("Exec format error"):
// the exec's own error, told through a pipe that a successful exec closes.
// (A shell, and env through execvp, would try such a file as a script.)
bool execRefused(const std::string& program) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execl(program.c_str(), program.c_str(), "--version", static_cast<char*>(nullptr));
    const int error = errno;
    (void)!write(report[1], &error, sizeof error);
    _exit(127);
  }
  close(report[1]);
  int error = 0;
  const bool told = pid > 0 && read(report[0], &error, sizeof error) == sizeof error;
  close(report[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return told && error == ENOEXEC;
}

// Whether 32-bit programs run is decided by running one, the 32-bit loader
// itself: a kernel without 32-bit support refuses it with "Exec format error",
// whatever is installed.
const Loaders& loaders() {
  static const Loaders found = [] {
    Loaders l;
    l.wine64 = firstPresent({"/usr/lib/wine/wine64", "/usr/lib64/wine/wine64", "/usr/bin/wine64"});
    // A Wine of one loader for both (no separate 64-bit one) is `wine` itself.
    if (l.wine64.empty()) l.wine64 = "wine";
    const test::RunResult r64 = version(l.wine64);
    if (r64.status != 0) {
      l.broken = "wine does not start: " + firstLine(r64.err);
      return l;
    }
    l.wine32 = firstPresent({"/usr/lib/wine/wine", "/usr/lib/i386-linux-gnu/wine/wine"});
    if (l.wine32.empty()) {
      l.missing32 = "no 32-bit Wine (apt-get install wine32:i386)";
      return l;
    }
    if (execRefused(l.wine32)) {
      l.no32Bit = "this machine runs no 32-bit programs (" + l.wine32 + ": Exec format error)";
      return l;
    }
    const test::RunResult r32 = version(l.wine32);
    if (r32.status != 0) l.missing32 = "the 32-bit Wine does not start: " + firstLine(r32.err);
    return l;
  }();
  return found;
}

// The loader of one architecture: the 64-bit one also runs Wine's own
// programs; the 32-bit one is empty where no 32-bit Wine is installed.
const std::string& wineLoader(bool bits64) { return bits64 ? loaders().wine64 : loaders().wine32; }

}  // namespace

// (The launcher's own imageBits reads through the platform boundary, whose
// names are the stand-in prefix's; this one reads a host file.)
int imageBits(const std::string& hostFile) {
  unsigned char head[kPeHeadBytes];
  FILE* file = std::fopen(hostFile.c_str(), "rb");
  if (file == nullptr) return 0;
  const size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  return peMachineBits(peMachine(head, got));
}

std::vector<std::string> exportedNames(const std::string& hostFile) {
  const std::string b = test::readFile(hostFile);
  auto u16 = [&](size_t at) -> uint32_t {
    return at + 2 <= b.size() ? uint8_t(b[at]) | uint32_t(uint8_t(b[at + 1])) << 8 : 0;
  };
  auto u32 = [&](size_t at) -> uint32_t { return u16(at) | u16(at + 2) << 16; };
  const size_t pe = u32(0x3c);
  if (b.compare(0, 2, "MZ") != 0 || pe + 4 > b.size() ||
      b.compare(pe, 4, std::string("PE\0\0", 4)) != 0)
    return {};
  const size_t coff = pe + 4, optional = coff + 20;
  const size_t sections = optional + u16(coff + 16);
  // The export table's entry among the data directories, by the optional
  // header's kind (PE32 or PE32+).
  const uint32_t magic = u16(optional);
  const size_t directories = optional + (magic == 0x20b ? 112 : 96);
  const uint32_t exportRva = u32(directories);
  auto offset = [&](uint32_t rva) -> size_t {  // an address in the image to one in the file
    for (uint32_t i = 0; i < u16(coff + 2); ++i) {
      const size_t h = sections + 40 * i;
      const uint32_t va = u32(h + 12), raw = u32(h + 16), at = u32(h + 20);
      if (rva >= va && rva < va + raw) return at + (rva - va);
    }
    return b.size();
  };
  std::vector<std::string> names;
  if (exportRva == 0) return names;
  const size_t table = offset(exportRva);
  const uint32_t count = u32(table + 24);
  const size_t nameRvas = offset(u32(table + 32));
  for (uint32_t i = 0; i < count && nameRvas + 4 * i + 4 <= b.size(); ++i) {
    const size_t at = offset(u32(nameRvas + 4 * i));
    if (at < b.size()) names.emplace_back(b.c_str() + at);
  }
  return names;
}

const std::string& loaderFor(const std::string& hostFile) {
  return wineLoader(imageBits(hostFile) != 32);
}

std::string missingPrerequisite(const std::string& architecture) {
  for (const char* program : {"wine", "wineboot", "wineserver"})
    if (!onPath(program)) return std::string("no ") + program + " (apt-get install wine wine64)";
  if (!loaders().broken.empty()) return loaders().broken;
  const bool x64 = architecture == "x64";
  if (!x64 && !loaders().missing32.empty()) return loaders().missing32;
  const std::string preset = x64 ? "windows-x64" : "windows";
  const std::string bin = windowsBinDir(architecture);
  for (const char* file :
       {"Zentrak.exe", "zencheck.exe", "zenjrun.exe", "lumenpost-sim.exe", "wine/boxwatch.exe",
        "wine/boxhook.dll", "wine/zenprobe.exe", "wine/jvm.dll"})
    if (!fs::exists(bin + "/" + file))
      return bin + "/" + file + " missing (cmake --preset " + preset +
             " && cmake --build --preset " + preset + ")";
  return std::string();
}

std::string missingPrerequisite() { return missingPrerequisite(arch()); }

bool runs32Bit() { return loaders().no32Bit.empty() && loaders().missing32.empty(); }

std::string no32BitHere() { return loaders().no32Bit; }

std::string missing32Bit() { return loaders().missing32; }

std::string unableHere() { return arch64() ? std::string() : loaders().no32Bit; }

View programView() { return arch64() ? View::k64 : View::k32; }

bool wineRequired() {
  const char* required = std::getenv("ZEN_WINE_REQUIRED");
  return required != nullptr && std::string(required) == "1";
}

namespace {

Env prefixEnvironment(const std::string& prefix) {
  return {{"WINEPREFIX", prefix},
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
}

test::RunResult inPrefix(const std::string& prefix, const std::vector<std::string>& command,
                         int timeoutSeconds = 60) {
  test::RunOptions options;
  options.env = prefixEnvironment(prefix);
  options.timeoutSeconds = timeoutSeconds;
  return test::run("/usr/bin/env", command, options);
}

// A new prefix costs wineboot a minute or more (the system folders of both
// architectures), so it is made once for the build and Wine at hand, with the
// null graphics driver set (no screen; DDE between programs works with it),
// its server ended so that the registry is on disk; each prefix is a copy of
// it (a few seconds). Made under a lock: the campaign's jobs start side by
// side.
std::string prefixTemplate() {
  const std::string root = std::string(ZEN_BINARY_DIR) + "/wine-prefix";
  test::makeDirs(root);
  std::string key = firstLine(version(wineLoader(true)).out) + (runs32Bit() ? "-wow64" : "-64");
  for (char& c : key)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
  const std::string made = root + "/" + key;
  const int lock = open((root + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + root);
  struct Unlock {
    int fd;
    ~Unlock() { close(fd); }
  } unlock{lock};
  if (fs::exists(made + "/ready")) return made;

  const std::string making = made + ".making";
  fs::remove_all(making);
  fs::remove_all(made);
  check(inPrefix(making, {wineLoader(true), "wineboot", "-i"}, 300), "wineboot");
  const std::string file = root + "/graphics.reg";
  test::writeFile(file,
                  "Windows Registry Editor Version 5.00\r\n\r\n"
                  "[HKEY_CURRENT_USER\\Software\\Wine\\Drivers]\r\n"
                  "\"Graphics\"=\"null\"\r\n");
  check(inPrefix(making, {wineLoader(true), "reg", "import", zPath(file), "/reg:64"}),
        "reg import");
  check(inPrefix(making, {"wineserver", "-k"}), "wineserver -k");
  check(inPrefix(making, {"wineserver", "-w"}), "wineserver -w");
  // Where the server's socket of this prefix lives: each copy gets its own.
  fs::remove(making + "/wineserver");
  test::writeFile(making + "/ready", "");
  fs::rename(making, made);
  return made;
}

}  // namespace

WinePrefix::WinePrefix(const std::string& display) : path_(dir_ / "prefix"), display_(display) {
  fs::copy(prefixTemplate(), path_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove(path_ + "/ready");
  if (!display_.empty()) {
    // The driver is chosen when a program of the prefix first draws, so it
    // is set in the copy's registry file before its server starts.
    std::string user = test::readFile(path_ + "/user.reg");
    const std::string null = "\"Graphics\"=\"null\"";
    const size_t at = user.find(null);
    if (at == std::string::npos) throw std::runtime_error("no Graphics driver in " + path_);
    user.replace(at, null.size(), "\"Graphics\"=\"x11\"");
    test::writeFile(path_ + "/user.reg", user);
  }
  // Kept between the cases, and gone by itself half a minute after the last
  // program should this test program end without dropping the prefix.
  check(inPrefix(path_, {"wineserver", "-p30"}), "wineserver -p30");
  holdDesktop();
}

// Wine's desktop process is started for the first program that needs a
// window and ended a second after the desktop's last program: each watched
// run would start it anew (a few tenths of a second here, seconds under
// emulation), and the first window of a busy machine may come before it is
// up. So it is brought up once and held for the prefix's life by boxwatch
// --desktop, ended with the prefix, or with this test program (its death
// signal): it never keeps a server alive. A desktop that does not come up
// is said, and the cases go on as they would without it. The holder also
// serves the prefix's registry calls, which would otherwise each start
// `wine reg`: the launcher's cases set the registry dozens of times.
void WinePrefix::holdDesktop() {
  const std::string tool = windowsBinDir() + "/wine/boxwatch.exe";
  if (!fs::exists(tool)) return;
  const std::string out = dir_ / "desktop.out";
  registryRequests_ = dir_ / "registry";
  test::makeDirs(registryRequests_);
  test::RunOptions options;
  options.env = environment();
  desktopHolder_ = test::spawn(
      "/usr/bin/setpriv",
      {"--pdeathsig", "KILL", "--", loaderFor(tool), tool, "--desktop", zPath(registryRequests_)},
      options, out, dir_ / "desktop.err");
  // The holder's own bound is two minutes; this one only ends a wait for a
  // holder that says nothing.
  for (int i = 0; i < 15000; ++i) {
    if (test::readFile(out).find("desktop ready") != std::string::npos) return;
    int status = 0;
    if (waitpid(desktopHolder_, &status, WNOHANG) == desktopHolder_) {
      desktopHolder_ = -1;
      break;
    }
    usleep(10000);
  }
  // Not ready: neither the desktop nor the registry is served by it.
  if (desktopHolder_ > 0) {
    kill(desktopHolder_, SIGKILL);
    test::waitFor(desktopHolder_, 10);
    desktopHolder_ = -1;
  }
  std::fprintf(stderr, "the prefix's desktop is not held (boxwatch --desktop: %s%s)\n",
               test::readFile(out).c_str(), test::readFile(dir_ / "desktop.err").c_str());
}

WinePrefix::~WinePrefix() {
  if (desktopHolder_ > 0) {
    kill(desktopHolder_, SIGKILL);
    test::waitFor(desktopHolder_, 10);
  }
  inPrefix(path_, {"wineserver", "-k"});
  inPrefix(path_, {"wineserver", "-w"});
}

std::string WinePrefix::host(const std::string& windowsPath) const {
  std::string rest = windowsPath.substr(2);
  for (char& c : rest)
    if (c == '\\') c = '/';
  return path_ + "/drive_c" + rest;
}

std::string WinePrefix::hostFile(const std::string& program) const {
  const bool drive = program.size() > 3 && program[1] == ':' && program[2] == '\\';
  if (drive && (program[0] == 'C' || program[0] == 'c')) return host(program);
  if (drive && (program[0] == 'Z' || program[0] == 'z')) {
    std::string path = program.substr(2);
    for (char& c : path)
      if (c == '\\') c = '/';
    return path;
  }
  return program;
}

Env WinePrefix::environment(const Env& extra) const {
  Env env = prefixEnvironment(path_);
  if (!display_.empty()) env["DISPLAY"] = display_;
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

test::RunResult WinePrefix::wine(const std::vector<std::string>& args, const Env& extra,
                                 int timeoutSeconds) const {
  std::vector<std::string> command = {args.empty() ? wineLoader(true)
                                                   : loaderFor(hostFile(args[0]))};
  command.insert(command.end(), args.begin(), args.end());
  test::RunOptions options;
  options.env = environment(extra);
  options.timeoutSeconds = timeoutSeconds;
  return test::run("/usr/bin/env", command, options);
}

std::optional<std::string> WinePrefix::askHolder(const std::string& kind, View view,
                                                 const std::string& body) const {
  if (desktopHolder_ <= 0) return std::nullopt;
  const std::string base = registryRequests_ + "/" + std::to_string(++requests_);
  const std::string answer = base + ".ans";
  // Woken when the answer is renamed into place, and looking once a second
  // besides, should no word come.
  const int events = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (events >= 0) inotify_add_watch(events, registryRequests_.c_str(), IN_MOVED_TO);
  struct Close {
    int fd;
    ~Close() {
      if (fd >= 0) close(fd);
    }
  } closeEvents{events};
  test::writeFile(base + ".part", kind + (view == View::k32 ? " 32\n" : " 64\n") + body);
  fs::rename(base + ".part", base + ".req");
  // An answer takes a fraction of a second, seconds under emulation; the
  // bound only ends the wait for a holder that hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    if (fs::exists(answer)) {
      std::string text = test::readFile(answer);
      fs::remove(answer);
      return text;
    }
    int status = 0;
    if (waitpid(desktopHolder_, &status, WNOHANG) == desktopHolder_) {
      desktopHolder_ = -1;
      fs::remove(base + ".req");
      std::fprintf(stderr, "the desktop holder ended (%s): the registry through wine reg now\n",
                   test::readFile(dir_ / "desktop.err").c_str());
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("registry request " + kind + " " + base +
                               ": no answer from the desktop holder within 120 s");
    pollfd ready = {events, POLLIN, 0};
    if (events < 0) {
      usleep(100000);
    } else if (poll(&ready, 1, 1000) > 0) {
      char drained[4096];
      while (read(events, drained, sizeof drained) > 0) {
      }
    }
  }
}

namespace {

const char* viewFlag(View view) { return view == View::k32 ? "/reg:32" : "/reg:64"; }

// The holder's answer: its first word (ok, missing or other) and what
// follows its first line; an error is thrown, as a failed `wine reg` is.
std::pair<std::string, std::string> heard(const std::string& answer, const std::string& what) {
  const size_t end = answer.find('\n');
  const std::string first = answer.substr(0, end);
  const std::string word = first.substr(0, first.find(' '));
  if (word != "ok" && word != "missing" && word != "other")
    throw std::runtime_error(what + " failed in the desktop holder: " + first);
  return {word, end == std::string::npos ? std::string() : answer.substr(end + 1)};
}

}  // namespace

void WinePrefix::importRegistry(const std::string& text, View view) {
  const std::string fileText = "Windows Registry Editor Version 5.00\r\n\r\n" + text;
  if (const auto answer = askHolder("import", view, fileText)) {
    heard(*answer, "reg import");
    return;
  }
  const std::string file = dir_ / ("import-" + std::to_string(++imports_) + ".reg");
  test::writeFile(file, fileText);
  check(wine({"reg", "import", zPath(file), viewFlag(view)}), "reg import");
}

void WinePrefix::deleteKey(const std::string& key, View view) {
  if (const auto answer = askHolder("delete", view, key)) {
    heard(*answer, "reg delete " + key);
    return;
  }
  wine({"reg", "delete", key, "/f", viewFlag(view)});
}

bool WinePrefix::hasRegistry(const std::string& key, const std::string& value, View view) const {
  const auto answer =
      value.empty() ? askHolder("key", view, key) : askHolder("value", view, key + "\n" + value);
  if (answer) return heard(*answer, "reg query " + key).first != "missing";
  std::vector<std::string> args = {"reg", "query", key};
  if (!value.empty()) args.insert(args.end(), {"/v", value});
  args.push_back(viewFlag(view));
  return wine(args).status == 0;
}

std::string WinePrefix::queryValue(const std::string& key, const std::string& value,
                                   View view) const {
  // The holder gives text values; any other is left to reg.exe's own form.
  if (const auto answer = askHolder("value", view, key + "\n" + value)) {
    const auto [word, data] = heard(*answer, "reg query " + key);
    if (word == "ok") return data;
    if (word == "missing") return std::string();
  }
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
  // boxwatch of the program's own architecture: its hook library is loaded
  // into the program to tell the icon of a box, and a process loads only
  // libraries of its own architecture.
  const int bits = imageBits(prefix.hostFile(program));
  const std::string tools = bits == 32   ? windowsBinDir("x86")
                            : bits == 64 ? windowsBinDir("x64")
                                         : windowsBinDir();
  std::vector<std::string> command = {tools + "/wine/boxwatch.exe", reportPath, directory, program};
  command.insert(command.end(), args.begin(), args.end());
  test::RunResult r = prefix.wine(command, extra);
  Watched w;
  w.report = test::readFile(prefix.host(reportPath));
  // boxwatch reports every program it watched, whatever became of it; a
  // failure with no report and no word at all is Wine's own, before or while
  // boxwatch began (seen once, with status 1): the run
  // is made once more, and the first one named.
  if (r.status != 0 && !r.timedOut && w.report.empty() && r.out.empty() && r.err.empty()) {
    std::fprintf(stderr, "boxwatch ended with %d before it reported anything: run once more\n",
                 r.status);
    fs::remove(prefix.host(reportPath));
    r = prefix.wine(command, extra);
    w.report = test::readFile(prefix.host(reportPath));
  }
  w.output = r.out + r.err;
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

std::string missingScreenTools() {
  for (const char* program : {"Xvfb", "xwd"})
    if (!onPath(program))
      return std::string("no ") + program + " (scripts/deps test: xvfb x11-apps)";
  return std::string();
}

VirtualScreen::VirtualScreen(int width, int height) : width_(width), height_(height) {
  const std::string out = dir_ / "xvfb.out", err = dir_ / "xvfb.err";
  test::RunOptions options;
  options.env = {{"DISPLAY", ""}};
  // -displayfd: Xvfb takes the first free display number and writes it to
  // the descriptor once it takes connections, so no number is guessed and
  // no time is waited for.
  pid_ = test::spawn("/usr/bin/env",
                     {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                      std::to_string(width) + "x" + std::to_string(height) + "x24"},
                     options, out, err);
  // The bound only ends an Xvfb that never gets ready.
  for (int i = 0; i < 3000; ++i) {
    const std::string number = test::readFile(out);
    if (number.find('\n') != std::string::npos) {
      display_ = ":" + number.substr(0, number.find('\n'));
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "Xvfb ended before it was ready: " + test::readFile(err);
      return;
    }
    usleep(10000);
  }
  error_ = "Xvfb not ready after 30 s: " + test::readFile(err);
}

VirtualScreen::~VirtualScreen() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  test::waitFor(pid_, 10);
}

Screenshot readXwd(const std::string& b) {
  Screenshot shot;
  auto be32 = [&](size_t at) -> uint32_t {
    if (at + 4 > b.size()) return 0;
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
           uint32_t(uint8_t(b[at + 2])) << 8 | uint8_t(b[at + 3]);
  };
  // The header: 25 numbers, most significant byte first, then the window's
  // name up to header_size, then ncolors colour entries of 12 bytes.
  auto field = [&](int i) { return be32(4 * static_cast<size_t>(i)); };
  const uint32_t headerSize = field(0), version = field(1), format = field(2);
  const uint32_t width = field(4), height = field(5), byteOrder = field(7);
  const uint32_t bitsPerPixel = field(11), bytesPerLine = field(12), visual = field(13);
  const uint32_t masks[3] = {field(14), field(15), field(16)};
  const uint32_t colours = field(19);
  if (b.size() < 100 || version != 7 || format != 2 || (visual != 4 && visual != 5) ||
      (bitsPerPixel != 24 && bitsPerPixel != 32) || width == 0 || height == 0 || width > 16384 ||
      height > 16384) {
    shot.error = "not a TrueColor picture of xwd's (" + std::to_string(b.size()) + " bytes)";
    return shot;
  }
  const size_t data = size_t(headerSize) + size_t(colours) * 12;
  const size_t bytes = bitsPerPixel / 8;
  if (bytesPerLine < width * bytes || data + size_t(bytesPerLine) * height > b.size()) {
    shot.error = "the picture's pixels are cut short";
    return shot;
  }
  shot.width = static_cast<int>(width);
  shot.height = static_cast<int>(height);
  shot.pixels.reserve(size_t(width) * height);
  auto channel = [](uint32_t value, uint32_t mask) -> uint32_t {
    if (mask == 0) return 0;
    int shift = 0;
    while (!(mask >> shift & 1)) ++shift;
    const uint32_t top = mask >> shift;
    return ((value & mask) >> shift) * 255 / top;
  };
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const size_t at = data + size_t(y) * bytesPerLine + size_t(x) * bytes;
      uint32_t value = 0;
      for (size_t i = 0; i < bytes; ++i) {
        const uint32_t byte = uint8_t(b[at + i]);
        value |= byteOrder == 0 ? byte << (8 * i) : byte << (8 * (bytes - 1 - i));
      }
      shot.pixels.push_back(channel(value, masks[0]) << 16 | channel(value, masks[1]) << 8 |
                            channel(value, masks[2]));
    }
  }
  return shot;
}

Screenshot screenshot(const std::string& display) {
  test::TempDir dir;
  const std::string file = dir / "screen.xwd";
  test::RunOptions options;
  options.timeoutSeconds = 30;
  const test::RunResult r = test::run(
      "/usr/bin/env", {"xwd", "-root", "-silent", "-display", display, "-out", file}, options);
  if (r.status != 0) {
    Screenshot failed;
    failed.error = "xwd ended with " + std::to_string(r.status) + ": " + r.err;
    return failed;
  }
  return readXwd(test::readFile(file));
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
