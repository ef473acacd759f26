// The per-user settings file: where it is, and the copy made from the
// workstation template. WIN.INI and the Windows directory are held in memory;
// the files are real, below a temporary prefix (C:\ is its drive_c).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "platform/os.h"
#include "starter/settings_file.h"
#include "tests/support/test_support.h"

namespace zen {
namespace {

using test::readFile;
using test::writeFile;

std::string lower(const char* text) {
  std::string s = text != nullptr ? text : "";
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The section [Lumenpost] of WIN.INI and the Windows directory in memory,
// returned as the real functions return them (cut to the caller's buffer);
// files go to the platform, counted.
class ProfileOs : public Os {
 public:
  std::map<std::string, std::string> lumenpost;  // keys in lower case
  std::string windowsDirectory = "D:\\WINDOWS";   // empty: the call gives nothing
  int fileOperations = 0;

  DWORD GetProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer,
                          DWORD size) override {
    auto it = lower(section) == "lumenpost" ? lumenpost.find(lower(key)) : lumenpost.end();
    const std::string value = it != lumenpost.end() ? it->second : defaultValue;
    const size_t n = std::min<size_t>(value.size(), size - 1);
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
    return static_cast<DWORD>(n);
  }
  UINT GetWindowsDirectoryA(LPSTR buffer, UINT size) override {
    if (windowsDirectory.empty()) return 0;
    if (windowsDirectory.size() >= size) return static_cast<UINT>(windowsDirectory.size() + 1);
    std::memcpy(buffer, windowsDirectory.c_str(), windowsDirectory.size() + 1);
    return static_cast<UINT>(windowsDirectory.size());
  }
  HFILE OpenFile(LPCSTR name, LPOFSTRUCT info, UINT style) override {
    ++fileOperations;
    return Os::OpenFile(name, info, style);
  }
  FILE* OpenStream(const char* path, const char* mode) override {
    ++fileOperations;
    return Os::OpenStream(path, mode);
  }
};

const char kUserCopy[] = "C:\\termdata\\users\\AGENT7\\Zentrak.ini";
const char kTemplate[] = "C:\\termdata\\wstn\\Zentrak.ini";

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without its trailing backslash, which the system adds before anything
    // else is formed.
    os_.lumenpost["datadir"] = "C:\\termdata";
    os_.lumenpost["username"] = "AGENT7";
    test::makeDirs(host("termdata/wstn"));
  }
  std::string host(const std::string& belowC) const { return prefix_ / ("drive_c/" + belowC); }
  bool exists(const std::string& belowC) const {
    struct stat st;
    return stat(host(belowC).c_str(), &st) == 0;
  }

  test::TempDir prefix_;
  test::ScopedEnv prefixEnv_{"ZENTRAK_PREFIX", prefix_.path()};
  ProfileOs os_;
  OsOverride override_{os_};
};

TEST_F(SettingsFile, UserCopyTurnsTheTemplateFolderIntoTheUserFolder) {
  test::makeDirs(host("termdata/users/AGENT7"));
  const std::string a250(250, 'a'), b255(255, 'b'), q237(237, 'q'), q63(63, 'q');
  struct Case {
    const char* name;
    std::string templateBytes;
    std::string copyBytes;
  };
  const Case cases[] = {
      {"the folder is replaced and the line upper-cased", "Logdir=c:\\termdata\\wstn\\log\n",
       "LOGDIR=C:\\TERMDATA\\USERS\\AGENT7\\LOG\r\n"},
      {"other lines are copied as they are", "[Paths]\nName=Mixed Case\r\n\nx",
       "[Paths]\r\nName=Mixed Case\r\n\r\nx"},
      {"only the first of two is replaced", "Dirs=C:\\TermData\\WSTN\\a;c:\\termdata\\wstn\\b\n",
       "DIRS=C:\\TERMDATA\\USERS\\AGENT7\\A;C:\\TERMDATA\\WSTN\\B\r\n"},
      {"a longer folder name matches too", "Other=c:\\termdata\\wstn2\\x\n",
       "OTHER=C:\\TERMDATA\\USERS\\AGENT72\\X\r\n"},
      {"another folder does not match", "Mine=c:\\termdata\\wst\\x\nYours=d:\\termdata\\wstn\n",
       "Mine=c:\\termdata\\wst\\x\r\nYours=d:\\termdata\\wstn\r\n"},
      {"upper case of the ANSI code page",
       "Name=\xE4\xF6\xFC\xE9\xDF\xB5\xF7\xFF\x9A\x9C\x9E\x83 c:\\termdata\\wstn\n",
       "NAME=\xC4\xD6\xDC\xC9\xDF\xB5\xF7\x9F\x8A\x8C\x8E\x83 C:\\TERMDATA\\USERS\\AGENT7\r\n"},
      {"Ctrl-Z ends the template", "A=1\nB=2\x1A\nC=c:\\termdata\\wstn\n", "A=1\r\nB=2"},
      {"a key spanning two pieces stays", a250 + "c:\\termdata\\wstn\\x\n",
       a250 + "c:\\termdata\\wstn\\x\r\n"},
      {"only the piece with the key is upper-cased",
       std::string(260, 'b') + "c:\\termdata\\wstn\\y\n",
       b255 + "BBBBBC:\\TERMDATA\\USERS\\AGENT7\\Y\r\n"},
      {"the first piece holds the key", "c:\\termdata\\wstn\\z" + q237 + q63 + "\n",
       "C:\\TERMDATA\\USERS\\AGENT7\\Z" + std::string(237, 'Q') + q63 + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(host("termdata/wstn/Zentrak.ini"), c.templateBytes);
    std::remove(host("termdata/users/AGENT7/Zentrak.ini").c_str());
    EXPECT_EQ(LocateSettingsFile("Zentrak.ini"), kUserCopy);
    EXPECT_EQ(readFile(host("termdata/users/AGENT7/Zentrak.ini")), c.copyBytes);
  }
}

TEST_F(SettingsFile, ExistingCopyIsNeitherReadNorReplaced) {
  test::makeDirs(host("termdata/users/AGENT7"));
  writeFile(host("termdata/wstn/Zentrak.ini"), "New=c:\\termdata\\wstn\n");
  writeFile(host("termdata/users/AGENT7/Zentrak.ini"), "Old=c:\\termdata\\wstn\n");
  EXPECT_EQ(LocateSettingsFile("Zentrak.ini"), kUserCopy);
  EXPECT_EQ(readFile(host("termdata/users/AGENT7/Zentrak.ini")), "Old=c:\\termdata\\wstn\n");
}

TEST_F(SettingsFile, WithoutAUserCopyThePathIsTheTemplate) {
  struct Case {
    const char* name;
    std::string dataDir;
    std::string userName;
    bool userFolder;
    bool templateFile;
    bool copyIsFolder;
  };
  const Case cases[] = {
      {"no user name", "C:\\termdata", "", true, true, false},
      {"no user name, data directory with backslash", "C:\\termdata\\", "", true, false, false},
      {"no user folder", "C:\\termdata", "AGENT7", false, true, false},
      {"no template", "C:\\termdata", "AGENT7", true, false, false},
      {"the copy cannot be made", "C:\\termdata\\", "AGENT7", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir prefix;
    test::ScopedEnv env("ZENTRAK_PREFIX", prefix.path());
    const std::string data = prefix / "drive_c/termdata/";
    test::makeDirs(data + "wstn");
    if (c.userFolder) test::makeDirs(data + "users/AGENT7");
    if (c.templateFile) writeFile(data + "wstn/Zentrak.ini", "Dir=c:\\termdata\\wstn\n");
    if (c.copyIsFolder) test::makeDirs(data + "users/AGENT7/Zentrak.ini");
    os_.lumenpost["datadir"] = c.dataDir;
    os_.lumenpost["username"] = c.userName;
    os_.fileOperations = 0;

    EXPECT_EQ(LocateSettingsFile("Zentrak.ini"), kTemplate);
    struct stat st;
    const bool copyMade = stat((data + "users/AGENT7/Zentrak.ini").c_str(), &st) == 0;
    EXPECT_EQ(copyMade, c.copyIsFolder) << "a copy was made";
    EXPECT_EQ(access((data + "users").c_str(), F_OK) == 0, c.userFolder) << "a folder was made";
    if (c.userName.empty()) {
      EXPECT_EQ(os_.fileOperations, 0) << "files were looked at";
    }
  }
}

TEST_F(SettingsFile, UserNameIsCutToTwelveCharacters) {
  os_.lumenpost["username"] = "ABCDEFGHIJKLMNOP";
  test::makeDirs(host("termdata/users/ABCDEFGHIJKL"));
  writeFile(host("termdata/wstn/Zentrak.ini"), "Dir=c:\\termdata\\wstn\n");
  EXPECT_EQ(LocateSettingsFile("Zentrak.ini"), "C:\\termdata\\users\\ABCDEFGHIJKL\\Zentrak.ini");
  EXPECT_EQ(readFile(host("termdata/users/ABCDEFGHIJKL/Zentrak.ini")),
            "DIR=C:\\TERMDATA\\USERS\\ABCDEFGHIJKL\r\n");
}

TEST_F(SettingsFile, WithoutDataDirectoryTheWindowsDirectoryHoldsIt) {
  const struct {
    const char* windowsDirectory;
    const char* path;
  } cases[] = {
      {"D:\\WINDOWS", "D:\\WINDOWS\\Zentrak.ini"},
      {"C:\\", "C:\\Zentrak.ini"},
      {"", "Zentrak.ini"},  // no Windows directory at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.windowsDirectory);
    os_.lumenpost.erase("datadir");
    os_.windowsDirectory = c.windowsDirectory;
    os_.fileOperations = 0;
    EXPECT_EQ(LocateSettingsFile("Zentrak.ini"), c.path);
    EXPECT_EQ(os_.fileOperations, 0) << "a file was looked at";
  }
  os_.lumenpost["datadir"] = "";  // present but empty: the same
  os_.windowsDirectory = "D:\\WINDOWS";
  EXPECT_EQ(LocateSettingsFile("Zentrak.ini"), "D:\\WINDOWS\\Zentrak.ini");
}

}  // namespace
}  // namespace zen
