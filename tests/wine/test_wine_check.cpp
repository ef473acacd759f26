// zencheck.exe of the Windows build under Wine, against lumenpost-sim.exe:
// its report in the message box captioned "Tramvolo check", read as the
// suite reads every box, for a workstation where all is well and for one
// whose agent is signed off; its exit status; nothing written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/wine/sim.h"
#include "tests/wine/wine_prefix.h"

namespace zen::winetest {
namespace {

namespace fs = std::filesystem;

const char kCheck[] = "C:\\Tramvolo\\zencheck.exe";
const char kInstallKey[] = "HKLM\\SOFTWARE\\Sidereon International\\Tramvolo";
const char kUserCopy[] = "C:\\LumenPost\\users\\jsmith\\Zentrak.ini";
const char kActive[] = "AGT01 ABC1 JS     ACTIVE";

class WineCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ZEN_REQUIRE_WINE();
    prefix_ = &sharedPrefix();
    // zencheck beside the starter, in the installation folder.
    prefix_->install(windowsBinDir() + "/zencheck.exe", kCheck);
    prefix_->install(windowsBinDir() + "/Zentrak.exe", "C:\\Tramvolo\\Zentrak.exe");
    prefix_->install(windowsBinDir() + "/zenjrun.exe", "C:\\Tramvolo\\zenjrun.exe");
    prefix_->write("C:\\Tramvolo\\Zentraker.cfg",
                   "mainclass=tramvolo.BookingApp\r\nlogfilename=zenjrun.log\r\n");
    installRecordingRuntime(*prefix_);
    prefix_->write("C:\\jre\\bin\\java.dll", "");
    prefix_->deleteKey(kInstallKey, View::k32);
    prefix_->importRegistry(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Sidereon International\\Tramvolo]\r\n"
        "\"Home\"=\"C:\\\\Tramvolo\"\r\n",
        View::k32);
    prefix_->writeWinIni("[Lumenpost]\r\ndatadir=C:\\LumenPost\r\nusername=jsmith\r\n");
    prefix_->write("C:\\LumenPost\\wstn\\Zentrak.ini", "[Zentrak]\r\nLanguage=DE\r\n");
    fs::remove(prefix_->host(kUserCopy));
    fs::remove(prefix_->host("C:\\Tramvolo\\zenjrun.log"));
  }

  // The box's report, after checking that it is the only box and how it looks.
  std::string report(const Watched& w, const char* icon) {
    EXPECT_EQ(w.boxes.size(), 1u) << w.report << w.output;
    if (w.boxes.empty()) return "";
    EXPECT_EQ(w.boxes[0].caption, "Tramvolo check");
    EXPECT_EQ(w.boxes[0].icon, icon) << w.boxes[0].text;
    // Nothing was made: no settings copy, no log, no process.
    EXPECT_FALSE(fs::exists(prefix_->host(kUserCopy)));
    EXPECT_FALSE(fs::exists(prefix_->host("C:\\Tramvolo\\zenjrun.log")));
    EXPECT_TRUE(w.children.empty()) << w.report;
    return w.boxes[0].text;
  }

  WinePrefix* prefix_ = nullptr;
};

TEST_F(WineCheck, AllWellSaysTheApplicationWouldStart) {
  Sim sim(*prefix_, oneScreen("helion", kActive));
  ASSERT_TRUE(sim.serving()) << sim.out();
  const Watched w = watch(*prefix_, "C:\\Tramvolo", kCheck);
  EXPECT_EQ(w.exitCode, 0) << w.report << w.output;
  const std::string text = report(w, "information");
  for (const char* expected :
       {"1. Terminal emulator: fine - ", "the DDE service answers",
        "2. Agent: fine - signed on; pseudo city code ABC1, agent sign JS, host code 1V, "
        "terminal identifier 7F3D21",
        "3. Settings file: fine - C:\\LumenPost\\users\\jsmith\\Zentrak.ini: the agent's copy does "
        "not exist yet",
        "4. Installation: fine - Home \"C:\\Tramvolo\": zenjrun.exe and Zentraker.cfg are in it",
        "5. Configuration: fine - main class tramvolo.BookingApp;",
        "6. Java runtime: fine - the launcher would load C:\\jre\\bin\\client\\jvm.dll",
        // Wine gives no process count: the launcher starts then, and so the line is fine.
        "7. Running launcher: fine - ", "Verdict: the booking application would start."})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n---\n" << text;
  EXPECT_EQ(sim.stop(), 0) << sim.out();
}

TEST_F(WineCheck, ASignedOffAgentStopsTheStart) {
  Sim sim(*prefix_, "host helion\nsigned-off sign-in\n");
  ASSERT_TRUE(sim.serving()) << sim.out();
  const std::string out = "C:\\check-report.txt";
  fs::remove(prefix_->host(out));
  const Watched w = watch(*prefix_, "C:\\Tramvolo", kCheck, {"/out", out});
  EXPECT_EQ(w.exitCode, 1) << w.report << w.output;
  const std::string text = report(w, "error");
  for (const char* expected :
       {"2. Agent: FAILED - not signed on",
        "the starter shows message 6 \"Fehler - Nutzer ist nicht "
        "auf LumenPost angemeldet\"",
        "Verdict: the booking application would not start: step 2 (Agent) stops it."})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n---\n" << text;
  // The file has the box's report, with the workstation's line ends.
  std::string written = test::readFile(prefix_->host(out));
  EXPECT_NE(written.find("stops it.\r\n"), std::string::npos) << written;
  auto plain = [](const std::string& t) {
    std::string p;
    for (char c : t)
      if (c != '\r') p += c;
    while (!p.empty() && p.back() == '\n') p.pop_back();
    return p;
  };
  EXPECT_EQ(plain(written), plain(text));
  EXPECT_EQ(sim.stop(), 0) << sim.out();
}

// A report name that is no regular file, a device or a FIFO, is left as it
// is, without waiting for a reader; the box's report says why in one line.
TEST_F(WineCheck, AReportNameThatIsNoRegularFileIsRefusedInOneLine) {
  Sim sim(*prefix_, "host helion\nsigned-off sign-in\n");
  ASSERT_TRUE(sim.serving()) << sim.out();
  const std::string fifo = "C:\\report.fifo";
  fs::remove(prefix_->host(fifo));
  ASSERT_EQ(::mkfifo(prefix_->host(fifo).c_str(), 0600), 0);
  for (const std::string& name : {std::string("NUL"), fifo}) {
    const Watched w = watch(*prefix_, "C:\\Tramvolo", kCheck, {"/out", name});
    EXPECT_EQ(w.exitCode, 1) << w.report << w.output;
    const std::string text = report(w, "error");
    const std::string line = "The report could not be written to " + name +
                             ": it is no regular file (a pipe, a device or a folder).";
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
  }
  struct stat st {};
  EXPECT_TRUE(::stat(prefix_->host(fifo).c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  EXPECT_EQ(sim.stop(), 0) << sim.out();
}

}  // namespace
}  // namespace zen::winetest
