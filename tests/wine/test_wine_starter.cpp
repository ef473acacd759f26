// Zentrak.exe of the Windows build under Wine, against lumenpost-sim.exe:
// the agent's identity taken from the terminal and handed to zenjrun.exe
// (seen by our recording jvm.dll), the message boxes of each failure and the
// agent's copy of the settings file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/wine/escape.h"
#include "tests/wine/sim.h"
#include "tests/wine/wine_prefix.h"

namespace zen::winetest {
namespace {

namespace fs = std::filesystem;

const char kRecord[] = "C:\\jvm-record.txt";
const char kInstallKey[] = "HKLM\\SOFTWARE\\Sidereon International\\Tramvolo";
const char kStarter[] = "C:\\Zentrak\\Zentrak.exe";
const char kTemplate[] = "C:\\LumenPost\\wstn\\Zentrak.ini";
const char kUserCopy[] = "C:\\LumenPost\\users\\jsmith\\Zentrak.ini";

std::string scenarioFile(const std::string& name) {
  return test::readFile(test::sourceDir() + "/emulator/scenarios/" + name);
}

const char kActive[] = "AGT01 ABC1 JS     ACTIVE";
// The channel that shows OutputDebugStringA's text in Wine 8, the rest off.
const char kDebugChannel[] = "-all,warn+debugstr";

class WineStarter : public ::testing::Test {
 protected:
  void SetUp() override {
    ZEN_REQUIRE_WINE();
    prefix_ = &sharedPrefix();
    prefix_->install(windowsBinDir() + "/Zentrak.exe", kStarter);
    // The booking application: the launcher, its settings, a runtime.
    prefix_->install(windowsBinDir() + "/zenjrun.exe", "C:\\Tramvolo\\zenjrun.exe");
    prefix_->write("C:\\Tramvolo\\Zentraker.cfg",
                   "mainclass=tramvolo.BookingApp\r\nrequiredVM=1.3\r\n");
    installRecordingRuntime(*prefix_);
    setHome("C:\\Tramvolo");
    // The terminal emulator's data: WIN.INI, the workstation's template and
    // the agent's folder.
    prefix_->writeWinIni(kEmulatorWinIni);
    prefix_->write(kTemplate, kTemplateText);
    fs::remove(prefix_->host(kUserCopy));
    test::makeDirs(prefix_->host("C:\\LumenPost\\users\\jsmith"));
    fs::remove(prefix_->host(kRecord));
  }

  // Home in the 32-bit view, where 32-bit installers write it: the 64-bit
  // starter reads it there too.
  void setHome(const std::string& home) {
    prefix_->deleteKey(kInstallKey, View::k32);
    std::string escaped;
    for (char c : home) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    prefix_->importRegistry(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Sidereon International\\Tramvolo]\r\n"
        "\"Home\"=\"" +
            escaped + "\"\r\n",
        View::k32);
  }

  Watched start(const Env& extra = {}) {
    Env env = extra;
    env["ZEN_JVM_RECORD"] = kRecord;
    return watch(*prefix_, "C:\\Zentrak", kStarter, {}, env);
  }

  std::vector<std::string> recordLines(const char* prefixText) {
    std::vector<std::string> out;
    for (const std::string& line : lines(test::readFile(prefix_->host(kRecord))))
      if (line.rfind(prefixText, 0) == 0)
        out.push_back(unescapeBytes(line.substr(std::strlen(prefixText))));
    return out;
  }

  static constexpr const char* kTemplateText =
      "[Zentrak]\r\n"
      "Logdir=C:\\LumenPost\\wstn\\log\r\n"
      "Tracefile=c:\\lumenpost\\WSTN\\trace.txt\r\n"
      "Language=DE\r\n";

  WinePrefix* prefix_ = nullptr;
};

// The shipped scenarios, whose agent list takes two screens: Wine's DDEML
// refuses the paging command's own conversation while the first is open, and
// the starter goes on with the open one. Wine's debugstr channel shows the
// debug lines of both programs on standard error, quoted (a backslash
// doubled).
TEST_F(WineStarter, StartsTheLauncherWithTheAgentsIdentity) {
  struct Case {
    const char* scenario;
    const char* iniHost;   // WIN.INI [Lumenpost] host, "" for none
    const char* hostCode;  // the launcher's third argument
  };
  for (const Case& c : {Case{"default.scn", "", "1V"}, Case{"other-host.scn", "Other", "1K"}}) {
    SCOPED_TRACE(c.scenario);
    std::string ini = "[Lumenpost]\r\ndatadir=C:\\LumenPost\r\nusername=jsmith\r\n";
    if (*c.iniHost != '\0') ini += std::string("host=") + c.iniHost + "\r\n";
    prefix_->writeWinIni(ini);
    fs::remove(prefix_->host(kRecord));
    Sim sim(*prefix_, scenarioFile(c.scenario));
    ASSERT_TRUE(sim.serving()) << sim.out();
    const Watched w = start({{"WINEDEBUG", kDebugChannel}});
    EXPECT_EQ(w.exitCode, 0) << w.report << w.output;
    EXPECT_TRUE(w.boxes.empty()) << w.report;
    EXPECT_EQ(recordLines("arg "), (std::vector<std::string>{"ABC1", "JS", c.hostCode, "7F3D21"}))
        << w.report << w.output;
    EXPECT_EQ(recordLines("cmdline "),
              std::vector<std::string>{std::string("zenjrun ABC1 JS ") + c.hostCode + " 7F3D21"});
    EXPECT_EQ(recordLines("cwd "), std::vector<std::string>{"C:\\Tramvolo"});
    EXPECT_EQ(recordLines("findclass tramvolo/"), std::vector<std::string>{"BookingApp"});
    // The launcher is seen running and ending well (Zentrak does not wait for it).
    EXPECT_EQ(w.children, (std::vector<std::pair<std::string, int>>{{"zenjrun.exe", 0}}))
        << w.report;
    for (const char* line : {"Zentrak: connection refused without an error; going on with the open",
                             "Zentrak: identity: result 0; decision: start the launcher",
                             "Zentrak: CreateProcessA succeeded",
                             "zenjrun: JVM found at C:\\\\jre\\\\bin\\\\client\\\\jvm.dll"})
      EXPECT_NE(w.output.find(line), std::string::npos) << line << "\n" << w.output;
    EXPECT_EQ(sim.stop(), 0) << sim.out();
  }
}

TEST_F(WineStarter, SaysInABoxWhyTheApplicationCannotStart) {
  struct Case {
    const char* what;
    std::string scenario;  // empty: no emulator at all
    const char* home;      // "": no installation key
    const char* message;
  };
  const Case cases[] = {
      {"no emulator", "", "C:\\Tramvolo", "Keine Antwort von LumenPost"},
      {"agent signed off", scenarioFile("signed-off.scn"), "C:\\Tramvolo",
       "Fehler - Nutzer ist nicht auf LumenPost angemeldet"},
      {"bad pseudo city code", oneScreen("helion", "AGT01 A-1  JS     ACTIVE"), "C:\\Tramvolo",
       "Fehler - keine Agenturnachbildung vorhanden"},
      {"application not installed", oneScreen("helion", kActive), "",
       "Die Tramvolo-Anwendung ist nicht installiert"},
      {"launcher missing from Home", oneScreen("helion", kActive), "C:\\Nowhere",
       "Tramvolo kann nicht gestartet werden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (*c.home == '\0')
      prefix_->deleteKey(kInstallKey, View::k32);
    else
      setHome(c.home);
    std::unique_ptr<Sim> sim;
    if (!c.scenario.empty()) {
      sim = std::make_unique<Sim>(*prefix_, c.scenario);
      ASSERT_TRUE(sim->serving()) << sim->out();
    }
    const Watched w = start();
    EXPECT_EQ(w.exitCode, 0) << w.report << w.output;
    ASSERT_EQ(w.boxes.size(), 1u) << w.report << w.output;
    EXPECT_EQ(w.boxes[0], (Box{"Zentrak", c.message, "information"}));
    EXPECT_TRUE(w.children.empty()) << w.report;
    EXPECT_FALSE(fs::exists(prefix_->host(kRecord)));
  }
}

TEST_F(WineStarter, MakesTheAgentsCopyOfTheSettingsFileOnce) {
  // No emulator: the copy is made when the program starts, before it asks.
  const Box noAnswer{"Zentrak", "Keine Antwort von LumenPost", "information"};
  Watched w = start();
  EXPECT_EQ(w.boxes, std::vector<Box>{noAnswer}) << w.report;
  EXPECT_EQ(test::readFile(prefix_->host(kUserCopy)),
            "[Zentrak]\r\n"
            "LOGDIR=C:\\LUMENPOST\\USERS\\JSMITH\\LOG\r\n"
            "TRACEFILE=C:\\LUMENPOST\\USERS\\JSMITH\\TRACE.TXT\r\n"
            "Language=DE\r\n");

  // The agent's copy is kept as it is, whatever the template says now.
  prefix_->write(kUserCopy, "[Zentrak]\r\nLanguage=EN\r\n");
  prefix_->write(kTemplate, "[Zentrak]\r\nLanguage=FR\r\n");
  w = start();
  EXPECT_EQ(w.boxes, std::vector<Box>{noAnswer}) << w.report;
  EXPECT_EQ(test::readFile(prefix_->host(kUserCopy)), "[Zentrak]\r\nLanguage=EN\r\n");

  // An agent without a folder works with the template: nothing is made.
  prefix_->writeWinIni("[Lumenpost]\r\ndatadir=C:\\LumenPost\\\r\nusername=nobody\r\n");
  w = start();
  EXPECT_EQ(w.boxes, std::vector<Box>{noAnswer}) << w.report;
  EXPECT_FALSE(fs::exists(prefix_->host("C:\\LumenPost\\users\\nobody")));
}

}  // namespace
}  // namespace zen::winetest
