// The support check's steps that need a platform a machine cannot easily
// show: a jvm.dll of the other architecture, a configuration with a log file
// and bad lines, against the fake boundary.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "check/zencheck.h"
#include "launcher/launch_config.h"
#include "tests/support/fake_os.h"
#include "tests/support/test_support.h"

namespace zen {
namespace {

using test::FakeOs;
using test::sz;

// The three paths belong together: kLauncher lies in the folder the checks are given, and kJvm
// lies below the JavaHome value that SetUp registers. Changing one alone would make the checks
// look for files the fake doesn't hold.
const char kHome[] = "C:\\Tramvolo";
const char kLauncher[] = "C:\\Tramvolo\\zenjrun.exe";
const char kJvm[] = "C:\\Java\\bin\\client\\jvm.dll";

// Each test starts from a fake machine with one registered Java 1.3 runtime and a launcher, then
// changes only what its case needs. The launch settings live outside the fixture, so they are
// reset both before and after every test; otherwise the main class or splash of one test could
// reach the next.
class ZenCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    resetLaunchSettings();
    const std::string jre = "Software\\JavaSoft\\Java Runtime Environment";
    fake_.key(jre)["CurrentVersion"] = sz("1.3");
    fake_.key(jre + "\\1.3")["JavaHome"] = sz("C:\\Java");
    fake_.files.insert("C:\\Java\\bin\\java.dll");
    fake_.files.insert(kJvm);
    fake_.files.insert(kLauncher);
  }
  void TearDown() override { resetLaunchSettings(); }
  FakeOs fake_;
};

// Rewrites the two images for each pair of architectures and checks the runtime step against them.
// The PE machine value 0x014c marks a 32-bit x86 image and 0x8664 a 64-bit x64 one, so the first
// row must report a mismatch and the third a match.
TEST_F(ZenCheck, TheJvmLibrarysArchitectureIsComparedWithTheLaunchers) {
  const struct {
    const char* what;
    uint16_t launcher;
    uint16_t library;
    bool fine;
    // A fragment looked for within the step's detail, not the whole of it.
    const char* named;
  } cases[] = {
      {"32-bit launcher, 64-bit library", 0x014c, 0x8664, false,
       "a 64-bit library; zenjrun.exe is 32-bit: the launcher ends with error 1 "
       "\"Could not load the Java virtual machine. Program will exit!\""},
      {"64-bit launcher, 32-bit library", 0x8664, 0x014c, false,
       "a 32-bit library; zenjrun.exe is 64-bit"},
      {"both 64-bit", 0x8664, 0x8664, true, "(64-bit, as zenjrun.exe)"},
      {"both 32-bit", 0x014c, 0x014c, true, "(32-bit, as zenjrun.exe)"},
  };
  OsOverride use(fake_);
  for (const auto& c : cases) {
    fake_.fileContents[kLauncher] = test::peImage(c.launcher);
    fake_.fileContents[kJvm] = test::peImage(c.library);
    // The list gathers across calls. Without clearing it, the 32-bit view opened in the first case
    // would be compared with the 64-bit view of the second.
    fake_.openedWith.clear();
    const CheckStep step = checkRuntime(kHome);
    // The registry is read in the launcher's view, not this program's.
    const REGSAM view = c.launcher == 0x8664 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
    // An empty list would let the loop below pass without having compared anything.
    ASSERT_FALSE(fake_.openedWith.empty());
    for (const REGSAM access : fake_.openedWith)
      EXPECT_EQ(access, static_cast<REGSAM>(KEY_READ | view)) << c.what;
    EXPECT_EQ(step.fine, c.fine) << c.what << ": " << step.detail;
    // A mismatch here is fatal, so stops is the exact opposite of fine; the splash step differs,
    // as it can fail without stopping.
    EXPECT_EQ(step.stops, !c.fine) << c.what;
    EXPECT_NE(step.detail.find(c.named), std::string::npos) << c.what << ": " << step.detail;
    EXPECT_NE(step.detail.find(kJvm), std::string::npos) << step.detail;
    // The architecture has to come from the file's bytes, since a library of the other
    // architecture could not be loaded to ask it.
    EXPECT_TRUE(fake_.loaded.empty()) << c.what << ": a library was loaded";
  }
}

// Takes away both runtime files and every registry key that SetUp made, so each place searched
// comes up empty and the notes must tell the story.
TEST_F(ZenCheck, TheSearchSaysWhatItTriedAndNothingReachesTheStreams) {
  fake_.files.erase("C:\\Java\\bin\\java.dll");
  fake_.files.erase(kJvm);
  fake_.keys.clear();
  OsOverride use(fake_);
  test::CapturedOutput captured;
  const CheckStep step = checkRuntime(kHome);
  EXPECT_FALSE(step.fine);
  EXPECT_TRUE(step.stops);
  EXPECT_NE(step.detail.find("no Java runtime found: the launcher ends with error 6"),
            std::string::npos)
      << step.detail;
  // Every note gets a line feed after it, so a search text ending in one matches only where a note
  // ends, not a longer note that merely begins alike.
  const std::string notes = [&] {
    std::string all;
    for (const std::string& note : step.notes) all += note + "\n";
    return all;
  }();
  EXPECT_NE(notes.find("Application Home is C:\\Tramvolo\n"), std::string::npos) << notes;
  EXPECT_NE(notes.find("no registry key 'Software\\JavaSoft\\JDK'\n"), std::string::npos) << notes;
  EXPECT_NE(notes.find("Error: could not find java.dll\n"), std::string::npos) << notes;
  EXPECT_EQ(captured.out(), "");
  EXPECT_EQ(captured.err(), "");
  EXPECT_TRUE(fake_.debugLines.empty());
}

// The configuration is read as the launcher reads it, but its log file is
// never made, and the lines it would skip are quoted.
TEST_F(ZenCheck, TheConfigurationIsShownWithoutOpeningItsLog) {
  test::TempDir dir;
  // The log's path is on the real disk while the configuration exists only in the fake, so the
  // ifstream below can tell whether a file was really made.
  const std::string log = dir / "zenjrun.log";
  // The vmargs line holds two equals signs: only the first separates name from value, so
  // user.language=de survives whole and is shown as -Duser.language=de.
  fake_.fileContents["C:\\Tramvolo\\Zentraker.cfg"] =
      "mainclass=tramvolo.BookingApp\n"
      "classpath=tramvolo.jar\n"
      "vmargs=user.language=de\n"
      "logfilename=" +
      log +
      "\n"
      "no equals sign here\n";
  OsOverride use(fake_);
  test::CapturedOutput captured;
  const CheckStep step = checkConfiguration(kHome);
  EXPECT_TRUE(step.fine) << step.detail;
  EXPECT_EQ(step.detail,
            "main class tramvolo.BookingApp; class path tramvolo.jar; options "
            "-Duser.language=de; log file " +
                log + "; Java release 1.3 or later");
  ASSERT_EQ(step.notes.size(), 1u);
  EXPECT_EQ(step.notes[0], "Unparseable line in configuration file: 'no equals sign here' !");
  EXPECT_FALSE(std::ifstream(log).good()) << "the log file was made";
  EXPECT_EQ(captured.out(), "");
  EXPECT_EQ(captured.err(), "");

  // The same home is checked again with its configuration gone; the settings from the successful
  // read must not hide that.
  fake_.fileContents.clear();
  const CheckStep missing = checkConfiguration(kHome);
  EXPECT_TRUE(missing.stops);
  EXPECT_NE(
      missing.detail.find("error 11 \"Could not open configuration file. Program will exit!\""),
      std::string::npos)
      << missing.detail;
}

// The splash image is read and decoded as the launcher would, below the
// installation folder when its name is relative; a bad one never stops the
// start.
TEST_F(ZenCheck, TheSplashImageIsReadAndDecoded) {
  test::TempDir dir;
  test::writeFile(dir / "splash.bmp", test::bmpImage(40, 30));
  test::writeFile(dir / "splash.png", std::string("\x89PNG\r\n\x1a\n", 8));
  test::writeFile(dir / "huge.bmp", test::bmpImage(20000, 20000, 100));
  // Gives the real folder a Windows spelling: /tmp/x becomes Z:\tmp\x.
  std::string windowsDir = "Z:" + dir.path();
  for (char& c : windowsDir)
    if (c == '/') c = '\\';
  const struct {
    std::string line;
    bool fine;
    std::string detail;
  } cases[] = {
      {"", true, "no splash configured"},
      {"splash=" + windowsDir + "\\splash.bmp", true,
       "splash " + windowsDir + "\\splash.bmp: decodes (40 x 30)"},
      {"splash=" + windowsDir + "\\splash.png", false,
       "splash " + windowsDir + "\\splash.png: cannot be decoded"},
      {"splash=art\\missing.bmp", false, "splash C:\\Tramvolo\\art\\missing.bmp: cannot be read"},
      // Larger than the work area the launcher would show it in (the
      // stand-in's screen above its task bar).
      {"splash=" + windowsDir + "\\huge.bmp", false,
       "splash " + windowsDir +
           "\\huge.bmp: not shown: the image (20000 x 20000) is larger than the screen's work "
           "area (1024 x 728)"},
  };
  OsOverride use(fake_);
  for (const auto& c : cases) {
    fake_.fileContents["C:\\Tramvolo\\Zentraker.cfg"] = "mainclass=Booking\n" + c.line + "\n";
    test::CapturedOutput captured;
    // Ends the whole test if a splash line spoils the configuration, so that this doesn't show up
    // as a wrong splash result. The empty first case merely leaves a blank line in the file.
    ASSERT_TRUE(checkConfiguration(kHome).fine);
    const CheckStep step = checkSplash(kHome);
    EXPECT_EQ(step.number, 8);
    EXPECT_EQ(step.title, "Splash image");
    EXPECT_EQ(step.detail, c.detail);
    EXPECT_EQ(step.fine, c.fine) << c.detail;
    EXPECT_FALSE(step.stops);
    EXPECT_EQ(captured.out(), "");
  }
}

}  // namespace
}  // namespace zen
