// The installer packages under Wine: packaging/make-msi makes the package of
// this test program's architecture (twice, the second a higher version) from
// the programs signed as scripts/package signs them, and the packages are
// signed too (a throw-away certificate, tests/package/throwaway-cert);
// msiexec installs it silently into a fresh prefix; the files, the Home value
// in the 32-bit view and the Start-menu shortcut are there; Zentrak started
// the way the shortcut starts it, against lumenpost-sim.exe, starts the
// installed zenjrun.exe, which runs our recording jvm.dll; an upgrade and a
// repair keep a configuration file the administrator changed; a removal
// leaves nothing. And the programs it installs carry the product's names in
// their version resources and manifests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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
const char kHelpUrl[] = "https://support.example.com/tramvolo?lang=de&os=win";

// What a shell link says: the program, the folder it is started in, and the
// file its icon comes from.
struct Link {
  std::string target;
  std::string workingDir;
  std::string iconLocation;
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
  if (flags & 0x4) counted();                       // HasName
  if (flags & 0x8) counted();                       // HasRelativePath
  if (flags & 0x10) link.workingDir = counted();    // HasWorkingDir
  if (flags & 0x20) counted();                      // HasArguments
  if (flags & 0x40) link.iconLocation = counted();  // HasIconLocation
  // Wine counts the string's NUL; a folder as the installer names it ends
  // with a backslash.
  for (std::string* text : {&link.target, &link.workingDir, &link.iconLocation}) {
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
    const std::string cert = *packages_ / "cert";
    const test::RunResult made =
        test::run(test::sourceDir() + "/tests/package/throwaway-cert", {cert});
    if (made.status != 0) {
      missingTool_ = "no throw-away certificate (openssl): " + made.out + made.err;
      return;
    }
    // The shipped programs: the 32-bit starter and check, the launcher of the
    // package's architecture, each signed.
    const fs::path starter = *packages_ / "starter", launcher = *packages_ / "launcher";
    fs::create_directories(starter);
    fs::create_directories(launcher);
    fs::copy_file(windowsBinDir("x86") + "/Zentrak.exe", starter / "Zentrak.exe");
    fs::copy_file(windowsBinDir("x86") + "/zencheck.exe", starter / "zencheck.exe");
    fs::copy_file(windowsBinDir() + "/zenjrun.exe", launcher / "zenjrun.exe");
    signed_ = {{"Zentrak.exe", starter / "Zentrak.exe"},
               {"zencheck.exe", starter / "zencheck.exe"},
               {"zenjrun.exe", launcher / "zenjrun.exe"}};
    auto sign = [&](const std::vector<std::string>& files) {
      std::vector<std::string> args = {"--password-file", cert + "/password", cert + "/code.pfx"};
      args.insert(args.end(), files.begin(), files.end());
      const test::RunResult r = test::run(test::sourceDir() + "/packaging/sign-code", args);
      if (r.status != 0) missingTool_ = "sign-code failed: " + r.out + r.err;
      return r.status == 0;
    };
    if (!sign({signed_["Zentrak.exe"], signed_["zencheck.exe"], signed_["zenjrun.exe"]})) return;
    for (const std::string& version : {versionFile(), nextVersion(versionFile())}) {
      const std::string out = *packages_ / ("Tramvolo-" + version + ".msi");
      const test::RunResult r =
          test::run(test::sourceDir() + "/packaging/make-msi",
                    {"--help-url", kHelpUrl, arch(), version, starter, launcher,
                     test::sourceDir() + "/packaging/Zentraker.cfg", out, ZEN_BOOKING_JAR});
      if (r.status != 0) {
        missingTool_ = "make-msi failed: " + r.out + r.err;
        return;
      }
      if (!sign({out})) return;
      msis_.push_back(out);
    }
  }
  static void TearDownTestSuite() {
    delete packages_;
    packages_ = nullptr;
    msis_.clear();
    signed_.clear();
  }

  void SetUp() override {
    // The package is installed by the 64-bit msiexec, which takes 32-bit
    // packages too; only running 32-bit programs needs the 32-bit Wine.
    const std::string missing = missingPrerequisite();
    if (!missing.empty() && wineRequired()) FAIL() << "wine suite cannot run: " << missing;
    if (!missing.empty()) GTEST_SKIP() << "wine suite not run: " << missing;
    if (!missingTool_.empty() && wineRequired())
      FAIL() << "wine suite cannot run: " << missingTool_;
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

  // The values of the product's Add/Remove Programs entry (the installed
  // Tramvolo's): name to data, as reg shows them.
  std::map<std::string, std::string> uninstallEntry() {
    for (const char* view : {"/reg:32", "/reg:64"}) {
      const test::RunResult r = prefix_->wine(
          {"reg", "query", "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "/s",
           view});
      std::map<std::string, std::string> values;
      for (const std::string& line : lines(r.out)) {
        if (line.rfind("HKEY_", 0) == 0) {
          if (values["DisplayName"] == "Tramvolo") return values;
          values.clear();
        }
        const size_t type = line.find("    REG_");
        if (type == std::string::npos) continue;
        const size_t data = line.find("    ", type + 4);
        const size_t name = line.find_first_not_of(' ');
        values[line.substr(name, type - name)] =
            data == std::string::npos ? "" : line.substr(data + 4);
      }
      if (values["DisplayName"] == "Tramvolo") return values;
    }
    return {};
  }

  static inline std::string missingTool_;
  static inline test::TempDir* packages_ = nullptr;
  static inline std::vector<std::string> msis_;
  // The signed programs the packages hold, by name.
  static inline std::map<std::string, std::string> signed_;
  WinePrefix* prefix_ = nullptr;
  std::string home_;
};

TEST_F(WinePackage, InstallsUpgradesKeepingTheConfigurationAndRemovesEverything) {
  ASSERT_EQ(msis_.size(), 2u);
  const test::RunResult installed = msiexec("/i", msis_[0]);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  // No log in the installation folder: each agent's log is below the
  // agent's own profile, where no other user reads it.
  const std::set<std::string> files = {"Zentrak.exe",   "zencheck.exe", "zenjrun.exe",
                                       "Zentraker.cfg", "tramvolo.jar", "splash.bmp"};
  EXPECT_EQ(installedFiles(), files);
  EXPECT_EQ(test::readFile(prefix_->host(home_ + "\\Zentraker.cfg")),
            test::readFile(test::sourceDir() + "/packaging/Zentraker.cfg"));
  // The splash image beside it, which its splash= line names.
  EXPECT_EQ(test::readFile(prefix_->host(home_ + "\\splash.bmp")),
            test::readFile(test::sourceDir() + "/resources/icon/splash.bmp"));
  // The starter, the check and the launcher as signed, each of its own
  // architecture.
  EXPECT_EQ(test::readFile(prefix_->host(home_ + "\\Zentrak.exe")),
            test::readFile(signed_["Zentrak.exe"]));
  EXPECT_EQ(test::readFile(prefix_->host(home_ + "\\zencheck.exe")),
            test::readFile(signed_["zencheck.exe"]));
  EXPECT_EQ(test::readFile(prefix_->host(home_ + "\\zenjrun.exe")),
            test::readFile(signed_["zenjrun.exe"]));
  // Home, without a trailing backslash, in the 32-bit view only.
  EXPECT_EQ(prefix_->queryValue(kHomeKey, "Home", View::k32), home_);
  EXPECT_FALSE(prefix_->hasRegistry(kHomeKey, "", View::k64));
  // Nobody asked for a count per session: the machine-wide rule, as ever.
  EXPECT_FALSE(prefix_->hasRegistry(kHomeKey, "RunningCopies", View::k32));
  const std::string lnk = shortcut();
  ASSERT_FALSE(lnk.empty()) << "no Tramvolo.lnk in a Start menu";
  const Link link = readLink(lnk);
  EXPECT_EQ(link.target, home_ + "\\Zentrak.exe");
  EXPECT_EQ(link.workingDir, home_);
  // The application icon, from the package's Icon table.
  ASSERT_FALSE(link.iconLocation.empty()) << "the shortcut has no icon";
  EXPECT_EQ(test::readFile(prefix_->host(link.iconLocation)),
            test::readFile(test::sourceDir() + "/resources/icon/app.ico"))
      << link.iconLocation;
  EXPECT_EQ(registeredProducts(), std::vector<std::string>{"Tramvolo " + versionFile()});
  // Add/Remove Programs: publisher, version, the help link given; removal
  // and repair, no change. (Wine keeps no DisplayIcon; the shortcut's icon
  // below is the same Icon table entry.)
  std::map<std::string, std::string> entry = uninstallEntry();
  EXPECT_EQ(entry["Publisher"], "Sidereon International");
  EXPECT_EQ(entry["DisplayVersion"], versionFile());
  EXPECT_EQ(entry["HelpLink"], kHelpUrl);
  EXPECT_EQ(entry["URLInfoAbout"], "");
  EXPECT_EQ(entry["NoModify"], "0x1");
  EXPECT_EQ(entry.count("NoRepair"), 0u);

  // The administrator's changes to the configuration outlive the upgrade.
  const std::string changed =
      "# changed by the "
      "administrator\r\nmainclass=tramvolo.BookingApp\r\nclasspath=tramvolo.jar\r\n"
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

  // Repair (kept in Add/Remove Programs) puts a deleted program back and
  // leaves the administrator's configuration as it is.
  fs::remove(prefix_->host(home_ + "\\zenjrun.exe"));
  // (Wine's msiexec repairs through these properties, not through /f.)
  const test::RunResult repaired = prefix_->wine(
      {"msiexec", "/i", zPath(msis_[1]), "REINSTALL=ALL", "REINSTALLMODE=omus", "/qn"}, {}, 300);
  ASSERT_EQ(repaired.status, 0) << "out:" << repaired.out << "err:" << repaired.err;
  EXPECT_EQ(test::readFile(prefix_->host(home_ + "\\zenjrun.exe")),
            test::readFile(signed_["zenjrun.exe"]));
  EXPECT_EQ(test::readFile(prefix_->host(home_ + "\\Zentraker.cfg")), changed);
  EXPECT_EQ(installedFiles(), files);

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

// A shared server's administrator lets each agent's session run one copy:
// the value is written beside Home when asked for; an upgrade or a repair
// that does not ask leaves what is there as it is, of whatever type: an
// administrator's REG_EXPAND_SZ too, which Windows Installer would read back
// as "#%session" and write back as REG_SZ "#%session" (Wine's does not add
// the prefix, so the package must not read the value at all: no AppSearch
// row names it). Asked otherwise on the installed version (REINSTALL=ALL, as
// docs/deploy.md says) it changes; it goes with the product.
TEST_F(WinePackage, RunningCopiesIsWrittenWhenAskedForAndOutlivesAnUpgrade) {
  ASSERT_EQ(msis_.size(), 2u);
  for (const std::string& msi : msis_) {
    const test::RunResult searched =
        test::run("/usr/bin/env", {"msiinfo", "export", msi, "AppSearch"});
    ASSERT_EQ(searched.status, 0) << searched.err;
    EXPECT_EQ(searched.out.find("RUNNINGCOPIES"), std::string::npos) << searched.out;
  }
  auto install = [&](const std::string& msi, std::vector<std::string> properties) {
    std::vector<std::string> args = {"msiexec", "/i", zPath(msi)};
    args.insert(args.end(), properties.begin(), properties.end());
    args.push_back("/qn");
    const test::RunResult r = prefix_->wine(args, {}, 300);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  };
  // "TYPE DATA" of the value, as reg shows it.
  auto typed = [&]() {
    const test::RunResult r =
        prefix_->wine({"reg", "query", kHomeKey, "/v", "RunningCopies", "/reg:32"});
    for (const std::string& line : lines(r.out)) {
      const size_t type = line.find("REG_");
      if (type == std::string::npos) continue;
      std::string text = line.substr(type);
      const size_t gap = text.find("    ");
      return gap == std::string::npos ? text : text.substr(0, gap) + " " + text.substr(gap + 4);
    }
    return std::string("(none)");
  };
  install(msis_[0], {"RUNNINGCOPIES=session"});
  EXPECT_EQ(typed(), "REG_SZ session");
  EXPECT_FALSE(prefix_->hasRegistry(kHomeKey, "", View::k64));
  // The administrator's own value, of another text type.
  const test::RunResult added = prefix_->wine({"reg", "add", kHomeKey, "/v", "RunningCopies", "/t",
                                               "REG_EXPAND_SZ", "/d", "session", "/f", "/reg:32"});
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  ASSERT_EQ(typed(), "REG_EXPAND_SZ session");
  install(msis_[1], {});
  EXPECT_EQ(registeredProducts(),
            std::vector<std::string>{"Tramvolo " + nextVersion(versionFile())});
  EXPECT_EQ(typed(), "REG_EXPAND_SZ session") << "after the upgrade";
  install(msis_[1], {"REINSTALL=ALL", "REINSTALLMODE=omus"});
  EXPECT_EQ(typed(), "REG_EXPAND_SZ session") << "after the repair";
  install(msis_[1], {"RUNNINGCOPIES=machine", "REINSTALL=ALL", "REINSTALLMODE=omus"});
  EXPECT_EQ(typed(), "REG_SZ machine");

  const test::RunResult removed = msiexec("/x", msis_[1]);
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_FALSE(prefix_->hasRegistry(kHomeKey, "", View::k32));
  EXPECT_FALSE(prefix_->hasRegistry("HKLM\\SOFTWARE\\Sidereon International", "", View::k32));
  EXPECT_TRUE(registeredProducts().empty());
}

// Set by hand or by policy on a machine installed without RUNNINGCOPIES, the
// value outlives an upgrade and a repair as it is.
TEST_F(WinePackage, ARunningCopiesValueSetByHandOutlivesAnUpgradeAndARepair) {
  ASSERT_EQ(msis_.size(), 2u);
  ASSERT_EQ(msiexec("/i", msis_[0]).status, 0);
  const test::RunResult added = prefix_->wine({"reg", "add", kHomeKey, "/v", "RunningCopies", "/t",
                                               "REG_EXPAND_SZ", "/d", "session", "/f", "/reg:32"});
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  ASSERT_EQ(msiexec("/i", msis_[1]).status, 0);
  EXPECT_EQ(prefix_->queryValue(kHomeKey, "RunningCopies", View::k32), "session");
  const test::RunResult repaired = prefix_->wine(
      {"msiexec", "/i", zPath(msis_[1]), "REINSTALL=ALL", "REINSTALLMODE=omus", "/qn"}, {}, 300);
  ASSERT_EQ(repaired.status, 0) << repaired.out << repaired.err;
  const test::RunResult r =
      prefix_->wine({"reg", "query", kHomeKey, "/v", "RunningCopies", "/reg:32"});
  EXPECT_NE(r.out.find("REG_EXPAND_SZ    session"), std::string::npos) << r.out;
  ASSERT_EQ(msiexec("/x", msis_[1]).status, 0);
  EXPECT_FALSE(prefix_->hasRegistry(kHomeKey, "", View::k32));
}

TEST_F(WinePackage, TheShortcutStartsTheInstalledLauncherWithTheAgentsIdentity) {
  // The workstation as shipped: the shortcut runs the package's 32-bit
  // starter (in both packages), which reads Home in the 32-bit view and
  // starts the package's launcher, which loads a runtime of its own
  // architecture. Where no 32-bit program runs, the 64-bit package's
  // launcher is started by the 64-bit starter of the build instead, in the
  // shortcut's working folder: it reads the same Home in the same view.
  const bool runs32 = runs32Bit();
  if (!runs32 && !missing32Bit().empty()) {
    if (wineRequired()) FAIL() << "wine suite cannot run: " << missing32Bit();
    GTEST_SKIP() << "not run here: " << missing32Bit();
  }
  // (Not the suite's skip text: the package's other test ran.)
  if (!arch64() && !runs32) GTEST_SKIP() << "not run here: " << no32BitHere();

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
  EXPECT_EQ(imageBits(prefix_->host(starter)), runs32 ? 32 : 64) << starter;
  EXPECT_EQ(imageBits(prefix_->host(home_ + "\\zenjrun.exe")), arch64() ? 64 : 32);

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
  std::string cwd, findclass, loaded = "C:\\(none)";
  for (const std::string& line : lines(test::readFile(prefix_->host(kRecord)))) {
    if (line.rfind("loaded ", 0) == 0) loaded = unescapeBytes(line.substr(7));
    if (line.rfind("arg ", 0) == 0) args.push_back(unescapeBytes(line.substr(4)));
    if (line.rfind("cwd ", 0) == 0) cwd = unescapeBytes(line.substr(4));
    if (line.rfind("findclass tramvolo/", 0) == 0) findclass = line.substr(10);
  }
  EXPECT_EQ(args, (std::vector<std::string>{"ABC1", "JS", "1V", "7F3D21"}));
  EXPECT_EQ(cwd, home_);
  EXPECT_EQ(findclass, "tramvolo/BookingApp");
  // The runtime of the launcher's architecture, registered in its view.
  EXPECT_EQ(imageBits(prefix_->host(loaded)), arch64() ? 64 : 32) << loaded;
  // The shipped configuration's log is the agent's own, below the profile's
  // local application data (made on the first run), and none is written
  // beside the programs.
  std::vector<std::string> logs;
  for (const auto& user : fs::directory_iterator(prefix_->host("C:\\users"))) {
    const fs::path log = user.path() / "AppData/Local/Tramvolo/zenjrun.log";
    if (fs::exists(log)) logs.push_back(log.string());
  }
  ASSERT_EQ(logs.size(), 1u) << "no agent's log, or more than one";
  const std::string log = test::readFile(logs[0]);
  EXPECT_NE(log.find("JVM found at C:\\jre\\bin\\client\\jvm.dll"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(prefix_->host(home_ + "\\zenjrun.log")));

  const test::RunResult removed = msiexec("/x", msis_[0]);
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_TRUE(installedFiles().empty());
}

// A version resource's string value in a program's bytes: the key in
// UTF-16LE with its NUL, the padding to 32 bits, then the value up to its NUL.
std::string versionString(const std::string& image, const std::string& key) {
  std::string pattern;
  for (const char c : key) pattern += {c, '\0'};
  pattern += std::string(2, '\0');
  size_t at = image.find(pattern);
  if (at == std::string::npos) return "(no " + key + ")";
  at += pattern.size();
  while (at < image.size() && image[at] == '\0') ++at;
  std::string value;
  for (; at + 1 < image.size() && (image[at] != '\0' || image[at + 1] != '\0'); at += 2)
    value += image[at];
  return value;
}

// The name of the application manifest's own assembly (its first identity;
// the dependencies' come after it).
std::string manifestAssembly(const std::string& image) {
  const std::string tag = "<assemblyIdentity type=\"win32\" name=\"";
  const size_t at = image.find(tag);
  if (at == std::string::npos) return "(no manifest)";
  return image.substr(at + tag.size(), image.find('"', at + tag.size()) - at - tag.size());
}

// What Windows shows of the two programs that the packages install: the
// maker, the product and each program's description and assembly.
TEST(WinePrograms, CarryTheProductsNamesInTheirResources) {
  struct Case {
    const char* program;
    const char* description;
    const char* assembly;
  };
  const Case cases[] = {{"Zentrak.exe", "Tramvolo starter", "Sidereon.Tramvolo.Zentrak"},
                        {"zenjrun.exe", "Tramvolo Java launcher", "Sidereon.Tramvolo.zenjrun"}};
  for (const Case& c : cases) {
    const std::string path = windowsBinDir() + "/" + c.program;
    if (!fs::exists(path)) {
      if (wineRequired()) FAIL() << "wine suite cannot run: no " << path;
      GTEST_SKIP() << "wine suite not run: no " << path;
    }
    const std::string image = test::readFile(path);
    EXPECT_EQ(versionString(image, "CompanyName"), "Sidereon International") << c.program;
    EXPECT_EQ(versionString(image, "ProductName"), "Tramvolo") << c.program;
    EXPECT_EQ(versionString(image, "FileDescription"), c.description) << c.program;
    EXPECT_EQ(versionString(image, "ProductVersion"), versionFile()) << c.program;
    EXPECT_EQ(manifestAssembly(image), c.assembly) << c.program;
  }
}

}  // namespace
}  // namespace zen::winetest
