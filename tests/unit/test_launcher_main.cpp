// The launcher's main flow pieces and its error reports.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "launcher/launch_config.h"
#include "launcher/launcher_main.h"
#include "tests/support/fake_os.h"
#include "tests/support/test_support.h"

namespace zen {
namespace {

using test::CapturedOutput;
using test::FakeOs;

// Only a backslash separates directories here, so a path written with forward slashes comes back
// whole, and one that ends in a backslash gives an empty name.
TEST(ProgramName, TextAfterTheLastBackslash) {
  const std::pair<const char*, const char*> cases[] = {
      {"D:\\apps\\bin\\zenjrun.exe", "zenjrun.exe"},
      {"D:/apps/zenjrun.exe", "D:/apps/zenjrun.exe"},
      {"zenjrun", "zenjrun"},
      {"C:\\dir\\", ""},
      {"", ""},
  };
  for (const auto& [argv0, name] : cases) EXPECT_EQ(programNameOf(argv0), name) << argv0;
}

// An existing extension is kept in whatever case it is written. The dot in "apps.v2" belongs to a
// directory, so that program still gains ".exe".
TEST(ProgramName, InstanceImageNameGainsExeOnlyWithoutExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"zenjrun", "zenjrun.exe"},
      {"zenjrun.exe", "zenjrun.exe"},
      {"ZENJRUN.EXE", "ZENJRUN.EXE"},
      {"D:/apps.v2/zenjrun", "D:/apps.v2/zenjrun.exe"},
  };
  for (const auto& [program, image] : cases) EXPECT_EQ(instanceImageName(program), image);
}

// The match is by prefix, so "-foo" counts as the option too. A result of 2 covers the option and
// its file name; 0 leaves the default name in place, as for a lone "-f" with nothing after it.
TEST(ConfigOption, OnlyAsTheVeryFirstArgumentWithAFollower) {
  struct Case {
    std::vector<std::string> args;
    int consumed;
    const char* file;
  };
  const Case cases[] = {
      {{"-f", "other.cfg", "A", "B"}, 2, "other.cfg"},
      {{"-foo", "other.cfg"}, 2, "other.cfg"},
      {{"A", "-f", "other.cfg"}, 0, "Zentraker.cfg"},
      {{"-f"}, 0, "Zentraker.cfg"},
      {{}, 0, "Zentraker.cfg"},
  };
  for (const Case& c : cases) {
    // The settings outlive a single call: without this reset, "other.cfg" from the second case
    // would still be there when the third expects the default.
    resetLaunchSettings();
    // The argument vector needs writable char pointers, which the const cases can't give. They
    // point into this copy, so it must stay unchanged until the call is done.
    std::vector<std::string> copy = c.args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    CapturedOutput captured;
    EXPECT_EQ(takeConfigOption(static_cast<int>(argv.size()), argv.data()), c.consumed);
    EXPECT_EQ(settings().configFileName, c.file);
    EXPECT_EQ(captured.out(),
              c.consumed ? "Configuration Filename = " + std::string(c.file) + "\n" : "");
  }
  // Tests that run later in the same process must not inherit the last case's settings.
  resetLaunchSettings();
}

TEST(ErrorReport, OneBoxThenTheSameTextOnStandardError) {
  const std::pair<int, const char*> cases[] = {
      {1, "Could not load the Java virtual machine. Program will exit!"},
      {3, "Could not initialize the Java virtual machine. Program will exit!"},
      {4, "Could not find the startup class. Program will exit!"},
      {5, "Could not find the startup method. Program will exit!"},
      {6, "Could not find required Java 2 Runtime Environment. Program will exit!"},
      {8, "Invalid class arguments given. Program will exit!"},
      {9, "Program returned with exception."},
      {10, "Another instance process is already running!"},
      {11, "Could not open configuration file. Program will exit!"},
  };
  for (const auto& [code, text] : cases) {
    // A fresh fake for each code starts with no boxes, so the count below belongs to this report
    // alone.
    FakeOs fake;
    OsOverride use(fake);
    CapturedOutput captured;
    reportLaunchError(static_cast<LaunchError>(code));
    // Fatal on purpose: the lines below index the first box, which must exist.
    ASSERT_EQ(fake.boxes.size(), 1u);
    EXPECT_EQ(fake.boxes[0].text, text);
    EXPECT_EQ(fake.boxes[0].caption, "Java Virtual Machine Launcher");
    EXPECT_EQ(fake.boxes[0].type, 0x10u);
    EXPECT_EQ(captured.err(), std::string(text) + "\n");
    EXPECT_EQ(captured.out(), "");
  }
  FakeOs fake;
  OsOverride use(fake);
  // The code for no error must not raise a box at all.
  reportLaunchError(ERR_NONE);
  EXPECT_TRUE(fake.boxes.empty());
}

}  // namespace
}  // namespace zen
