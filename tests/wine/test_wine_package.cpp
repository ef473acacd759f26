// The installer packages under Wine: packaging/make-msi makes the package of
// this test program's architecture (twice, the second a higher version),
// msiexec installs it silently into a fresh prefix; the files, the Home value
// in the 32-bit view and the Start-menu shortcut are there; Zentrak started
// the way the shortcut starts it, against lumenpost-sim.exe, starts the
// installed zenjrun.exe, which runs our recording jvm.dll; an upgrade keeps a
// configuration file the administrator changed; a removal leaves nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tests/wine/escape.h"
#include "tests/wine/sim.h"
#include "tests/wine/wine_prefix.h"

namespace zen::winetest {
namespace {

namespace fs = std::filesystem;

const char kHomeKey[] = "HKLM\\SOFTWARE\\Sidereon International\\Tramvolo";
const char kRecord[] = "C:\\jvm-record.txt";

// What a shell link says: the program, and the folder it is started in.
struct Link {
  std::string target;
  std::string workingDir;
};

// Reads a .lnk file as the shell link format lays it out: the header, the
// item list (skipped), the link information with the local path, then the
// counted strings (name, relative path, working folder, ...), UTF-16 when
// the header says so.
Link readLink(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u16 = [&](size_t at) -> uint32_t {
    return at + 2 <= b.size() ? uint8_t(b[at]) | uint8_t(b[at + 1]) << 8 : 0;
  };
  auto u32 = [&](size_t at) -> uint32_t { return u16(at) | u16(at + 2) << 16; };
  Link link;
  if (b.size() < 0x4c || u32(0) != 0x4c) return link;
  const uint32_t flags = u32(0x14);
  size_t at = 0x4c;
  if (flags & 0x1) at += 2 + u16(at);  // HasLinkTargetIDList
  if (flags & 0x2) {                   // HasLinkInfo
    const uint32_t size = u32(at);
    if (u32(at + 8) & 0x1) link.target = std::string(b.c_str() + at + u32(at + 16));
    at += size;
  }
  const bool unicode = flags & 0x80;
  auto counted = [&]() {
    const uint32_t count = u16(at);
    std::string text;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t c = unicode ? u16(at + 2 + 2 * i) : uint8_t(b[at + 2 + i]);
      text += c < 0x80 ? char(c) : '?';
    }
    at += 2 + count * (unicode ? 2 : 1);
    return text;
  };
  if (flags & 0x4) counted();                          // HasName
  if (flags & 0x8) counted();                          // HasRelativePath
  if (flags & 0x10) link.workingDir = counted();       // HasWorkingDir
  // Wine counts the string's NUL; a folder as the installer names it ends
  // with a backslash.
  for (std::string* text : {&link.target, &link.workingDir}) {
    while (!text->empty() && text->back() == '\0') text->pop_back();
  }
  if (link.workingDir.size() > 3 && link.workingDir.back() == '\\') link.workingDir.pop_back();
  return link;
}

std::string versionFile() {
  std::string v = test::readFile(test::sourceDir() + "/VERSION");
  v.erase(v.find_last_not_of("\r\n ") + 1);
  return v;
}

// The same version with the last part one higher.
std::string nextVersion(const std::string& version) {
  const size_t dot = version.rfind('.');
  return version.substr(0, dot + 1) + std::to_string(std::stoi(version.substr(dot + 1)) + 1);
}

class WinePackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"wixl", "msibuild", "msiinfo"}) {
      if (test::run("/usr/bin/env", {"sh", "-c", std::string("command -v ") + tool}).status != 0) {
        missingTool_ = std::string("no ") + tool + " (apt-get install wixl msitools)";
        return;
      }
    }
    if (!missingPrerequisite().empty()) return;
    packages_ = new test::TempDir;
    for (const std::string& version : {versionFile(), nextVersion(versionFile())}) {
      const std::string out = *packages_ / ("Tramvolo-" + version + ".msi");
      const test::RunResult r = test::run(
          test::sourceDir() + "/packaging/make-msi",
          {arch(), version, windowsBinDir("x86"), windowsBinDir(),
           test::sourceDir() + "/packaging/Zentraker.cfg", out, ZEN_BOOKING_JAR});
      if (r.status != 0) {
        missingTool_ = "make-msi failed: " + r.out + r.err;
        return;
      }
      msis_.push_back(out);
    }
  }
  static void TearDownTestSuite() {
    delete packages_;
    packages_ = nullptr;
    msis_.clear();
  }

  void SetUp() override {
    // The package is installed by the 64-bit msiexec, which takes 32-bit
    // packages too; only running 32-bit programs needs the 32-bit Wine.
    const std::string missing = missingPrerequisite();
    if (!missing.empty() && wineRequired()) FAIL() << "wine suite cannot run: " << missing;
    if (!missing.empty()) GTEST_SKIP() << "wine suite not run: " << missing;
    if (!missingTool_.empty() && wineRequired()) FAIL() << "wine suite cannot run: " << missingTool_;
    if (!missingTool_.empty()) GTEST_SKIP() << "wine suite not run: " << missingTool_;
    prefix_ = &sharedPrefix();
    home_ = arch64() ? "C:\\Program Files\\Sidereon\\Tramvolo"
                     : "C:\\Program Files (x86)\\Sidereon\\Tramvolo";
  }

  test::RunResult msiexec(const std::string& mode, const std::string& msi) {
    return prefix_->wine({"msiexec", mode, zPath(msi), "/qn"}, {}, 300);
  }

  std::set<std::string> installedFiles() {
    std::set<std::string> names;
    const fs::path dir = prefix_->host(home_);
    if (fs::is_directory(dir))
      for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
  }

  // The Start-menu shortcut: the all-users menu, where a per-machine package
  // puts it on Windows, or the installing user's, where Wine's msiexec does.
  std::string shortcut() {
    for (const char* menu : {"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs",
                             "C:\\users\\Public\\Start Menu\\Programs"}) {
      const std::string file = prefix_->host(std::string(menu) + "\\Tramvolo.lnk");
      if (fs::exists(file)) return file;
    }
    const fs::path users = prefix_->host("C:\\users");
    if (fs::is_directory(users))
      for (const auto& user : fs::directory_iterator(users)) {
        const fs::path file =
            user.path() / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Tramvolo.lnk";
        if (fs::exists(file)) return file;
      }
    return std::string();
  }

  // The products registered as installed: "Tramvolo VERSION" for each.
  std::vector<std::string> registeredProducts() {
    std::vector<std::string> out;
    for (const char* view : {"/reg:32", "/reg:64"}) {
      const test::RunResult r = prefix_->wine(
          {"reg", "query", "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "/s",
           view});
      bool ours = false;
      for (const std::string& line : lines(r.out)) {
        if (line.rfind("HKEY_", 0) == 0) ours = false;
        if (line.find("DisplayName    REG_SZ    Tramvolo") != std::string::npos) ours = true;
        const size_t v = line.find("DisplayVersion    REG_SZ    ");
        if (ours && v != std::string::npos) out.push_back("Tramvolo " + line.substr(v + 28));
      }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  static inline std::string missingTool_;
  static inline test::TempDir* packages_ = nullptr;
  static inline std::vector<std::string> msis_;
  WinePrefix* prefix_ = nullptr;
  std::string home_;
};

TEST_F(WinePackage, InstallsUpgradesKeepingTheConfigurationAndRemovesEverything) {
  ASSERT_EQ(msis_.size(), 2u);
  const test::RunResult installed = msiexec("/i", msis_[0]);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  const std::set<std::string> files = {"Zentrak.exe", "zencheck.exe", "zenjrun.exe",
                                       "Zentraker.cfg", "zenjrun.log", "tramvolo.jar"};
  EXPECT_EQ(installedFiles(), files);
  EXPECT_EQ(test::readFile(prefix_->host(home_ + "\\Zentraker.cfg")),
            test::readFile(test::sourceDir() + "/packaging/Zentraker.cfg"));
  // The starter, the check and the launcher as built, each of its own architecture.
  EXPECT_EQ(test::readFile(prefix_->host(home_ + "\\Zentrak.exe")),
            test::readFile(windowsBinDir("x86") + "/Zentrak.exe"));
  EXPECT_EQ(test::readFile(prefix_->host(home_ + "\\zencheck.exe")),
            test::readFile(windowsBinDir("x86") + "/zencheck.exe"));
  EXPECT_EQ(test::readFile(prefix_->host(home_ + "\\zenjrun.exe")),
            test::readFile(windowsBinDir() + "/zenjrun.exe"));
  // Home, without a trailing backslash, in the 32-bit view only.
  EXPECT_EQ(prefix_->queryValue(kHomeKey, "Home", View::k32), home_);
  EXPECT_FALSE(prefix_->hasRegistry(kHomeKey, "", View::k64));
  const std::string lnk = shortcut();
  ASSERT_FALSE(lnk.empty()) << "no Tramvolo.lnk in a Start menu";
  const Link link = readLink(lnk);
  EXPECT_EQ(link.target, home_ + "\\Zentrak.exe");
  EXPECT_EQ(link.workingDir, home_);
  EXPECT_EQ(registeredProducts(), std::vector<std::string>{"Tramvolo " + versionFile()});

  // The administrator's changes to the configuration outlive the upgrade.
  const std::string changed =
      "# changed by the administrator\r\nmainclass=tramvolo.BookingApp\r\nclasspath=tramvolo.jar\r\n"
      "vmargsnative=-Xmx512m\r\nlogfilename=C:\\Logs\\zenjrun.log\r\n";
  prefix_->write(home_ + "\\Zentraker.cfg", changed);
  const test::RunResult upgraded = msiexec("/i", msis_[1]);
  ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;
  EXPECT_EQ(test::readFile(prefix_->host(home_ + "\\Zentraker.cfg")), changed);
  EXPECT_EQ(installedFiles(), files);
  EXPECT_EQ(prefix_->queryValue(kHomeKey, "Home", View::k32), home_);
  EXPECT_FALSE(shortcut().empty());
  EXPECT_EQ(registeredProducts(),
            std::vector<std::string>{"Tramvolo " + nextVersion(versionFile())});

  // Removal: no file, no folder of ours, no value, no shortcut, no product.
  const test::RunResult removed = msiexec("/x", msis_[1]);
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  const std::string root = home_.substr(0, home_.rfind('\\'));
  EXPECT_FALSE(fs::exists(prefix_->host(root))) << root;
  EXPECT_FALSE(prefix_->hasRegistry(kHomeKey, "", View::k32));
  EXPECT_FALSE(prefix_->hasRegistry("HKLM\\SOFTWARE\\Sidereon International", "", View::k32));
  EXPECT_EQ(shortcut(), "");
  EXPECT_TRUE(registeredProducts().empty());
}

TEST_F(WinePackage, TheShortcutStartsTheInstalledLauncherWithTheAgentsIdentity) {
  // The shipped starter is 32-bit in both packages. Where 32-bit programs
  // cannot run, the 64-bit package's launcher is started by the 64-bit
  // starter of the build instead, in the shortcut's working folder: it reads
  // the same Home in the same 32-bit view.
  const bool runs32 = runs32Bit();
  // (Not the suite's skip text: the package's other test ran.)
  if (!arch64() && !runs32) GTEST_SKIP() << "not run here: " << unableHere();

  ASSERT_EQ(msis_.size(), 2u);
  const test::RunResult installed = msiexec("/i", msis_[0]);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  const Link link = readLink(shortcut());
  ASSERT_EQ(link.workingDir, home_);
  std::string starter = link.target;
  if (!runs32) {
    starter = "C:\\Zentrak64\\Zentrak.exe";
    prefix_->install(windowsBinDir("x64") + "/Zentrak.exe", starter);
  }

  // A runtime of the package's architecture, registered in its view.
  installRecordingRuntime(*prefix_);
  prefix_->writeWinIni(kEmulatorWinIni);
  prefix_->write("C:\\LumenPost\\wstn\\Zentrak.ini", "[Zentrak]\r\nLanguage=DE\r\n");
  fs::remove(prefix_->host(kRecord));

  {
    Sim sim(*prefix_, oneScreen("helion", "AGT01 ABC1 JS     ACTIVE"));
    ASSERT_TRUE(sim.serving()) << sim.out();
    const Watched w = watch(*prefix_, link.workingDir, starter, {}, {{"ZEN_JVM_RECORD", kRecord}});
    EXPECT_EQ(w.exitCode, 0) << w.report << w.output;
    EXPECT_TRUE(w.boxes.empty()) << w.report;
    EXPECT_EQ(w.children, (std::vector<std::pair<std::string, int>>{{"zenjrun.exe", 0}}))
        << w.report;
    EXPECT_EQ(sim.stop(), 0) << sim.out();
  }
  std::vector<std::string> args;
  std::string cwd, findclass;
  for (const std::string& line : lines(test::readFile(prefix_->host(kRecord)))) {
    if (line.rfind("arg ", 0) == 0) args.push_back(unescapeBytes(line.substr(4)));
    if (line.rfind("cwd ", 0) == 0) cwd = unescapeBytes(line.substr(4));
    if (line.rfind("findclass tramvolo/", 0) == 0) findclass = line.substr(10);
  }
  EXPECT_EQ(args, (std::vector<std::string>{"ABC1", "JS", "1V", "7F3D21"}));
  EXPECT_EQ(cwd, home_);
  EXPECT_EQ(findclass, "tramvolo/BookingApp");
  // The shipped configuration's log, in the installation folder (the package
  // makes it writable for the users; Wine has no access control to show it).
  const std::string log = test::readFile(prefix_->host(home_ + "\\zenjrun.log"));
  EXPECT_NE(log.find("JVM found at C:\\jre\\bin\\client\\jvm.dll"), std::string::npos) << log;

  const test::RunResult removed = msiexec("/x", msis_[0]);
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_TRUE(installedFiles().empty());
}

}  // namespace
}  // namespace zen::winetest
