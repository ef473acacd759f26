// WIN.INI on Linux: the prefix's C:\windows\win.ini, or the user's own,
// read with the profile functions' rules.
#include <gtest/gtest.h>

#include <string>

#include "platform/win32.h"
#include "tests/support/test_support.h"

namespace {

using zen::test::ScopedEnv;
using zen::test::TempDir;

class WinIni : public ::testing::Test {
 protected:
  void SetUp() override {
    zen::test::writeFile(dir_ / "drive_c/windows/win.ini",
                         "; a comment\r\n"
                         "[windows]\r\n"
                         "load=\r\n"
                         "=\r\n"
                         " = no key\r\n"
                         "[ Lumenpost ]\r\n"
                         "  DataDir  =  C:\\TermData  \r\n"
                         "username=\"AGENT7\"\r\n"
                         "single='x y'\r\n"
                         "odd=\"half\r\n"
                         "host=Helion\r\n"
                         "[lumenpost]\r\n"
                         "extra=from a second section of that name\r\n");
  }
  std::string get(const char* section, const char* key, const char* fallback, DWORD size = 64) {
    char buffer[256];
    const DWORD n = GetProfileStringA(section, key, fallback, buffer, size);
    EXPECT_EQ(n, std::string(buffer).size());
    return buffer;
  }
  TempDir dir_;
  ScopedEnv prefix_{"ZENTRAK_PREFIX", dir_.path()};
};

TEST_F(WinIni, ValuesByTheProfileRules) {
  struct Case {
    const char* section;
    const char* key;
    const char* fallback;
    DWORD size;
    const char* value;
  };
  const Case cases[] = {
      {"Lumenpost", "datadir", "", 64, "C:\\TermData"},
      {"LUMENPOST", "DATADIR", "", 64, "C:\\TermData"},
      {"Lumenpost", " datadir ", "", 64, "C:\\TermData"},
      {"Lumenpost", "username", "", 64, "AGENT7"},
      {"Lumenpost", "single", "", 64, "x y"},
      {"Lumenpost", "odd", "", 64, "\"half"},
      {"Lumenpost", "host", "", 5, "Heli"},
      {"Lumenpost", "missing", "Helion  ", 64, "Helion"},
      {"Lumenpost", "missing", nullptr, 64, ""},
      {"Nowhere", "host", "dflt", 64, "dflt"},
      {"Lumenpost", "extra", "dflt", 64, "dflt"},  // only the first section of a name counts
      {"windows", "load", "dflt", 64, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(get(c.section, c.key, c.fallback, c.size), c.value) << c.key;
}

TEST_F(WinIni, KeyListEndsWithTwoNuls) {
  char buffer[64];
  const DWORD n = GetProfileStringA("Lumenpost", nullptr, "", buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n + 1), std::string("DataDir\0username\0single\0odd\0host\0", 34));
  EXPECT_EQ(GetProfileStringA("Lumenpost", nullptr, "", buffer, 10), 8u);
  EXPECT_EQ(std::string(buffer, 10), std::string("DataDir\0\0\0", 10));
}

// Each section line once, a name given again too; a line without a key name
// (a lone "=") is no section of its own.
TEST_F(WinIni, SectionListNamesEachSectionLine) {
  char buffer[64];
  const DWORD n = GetProfileStringA(nullptr, nullptr, "", buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n + 1), std::string("windows\0Lumenpost\0lumenpost\0\0", 29));
}

// The Windows directory is the machine's, C:\windows, but where the user's
// profile holds a private one, as on a shared server: then the user's WIN.INI
// is read from there.
TEST_F(WinIni, WindowsDirectoryIsTheUsersOwnWhereTheProfileHasOne) {
  zen::test::writeFile(dir_ / "drive_c/users/agent3/windows/win.ini",
                       "[Lumenpost]\r\nusername=AGENT3\r\n");
  zen::test::makeDirs(dir_ / "drive_c/users/agent4");
  zen::test::writeFile(dir_ / "drive_c/users/agent5/windows", "a file, not a folder");
  struct Case {
    const char* profile;  // USERPROFILE; empty: none
    const char* directory;
    const char* user;  // WIN.INI's username
  };
  const Case cases[] = {
      {"", "C:\\windows", "AGENT7"},
      {"C:\\users\\agent4", "C:\\windows", "AGENT7"},
      {"C:\\users\\agent5", "C:\\windows", "AGENT7"},
      {"C:\\users\\agent3", "C:\\users\\agent3\\windows", "AGENT3"},
      {"C:\\users\\agent3\\", "C:\\users\\agent3\\windows", "AGENT3"},
  };
  for (const Case& c : cases) {
    ScopedEnv profile("USERPROFILE", c.profile);
    const UINT length = static_cast<UINT>(std::string(c.directory).size());
    char buffer[130];
    EXPECT_EQ(GetWindowsDirectoryA(buffer, sizeof buffer), length) << c.profile;
    EXPECT_STREQ(buffer, c.directory) << c.profile;
    EXPECT_EQ(GetWindowsDirectoryA(buffer, 5), length + 1) << c.profile;  // the size it needs
    EXPECT_EQ(get("Lumenpost", "username", ""), c.user) << c.profile;
  }
}

}  // namespace
