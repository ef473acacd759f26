// The per-user settings file: where it is, and the copy made from the
// workstation template. WIN.INI and the Windows directory are held in memory;
// the files are real, below a temporary prefix (C:\ is its drive_c).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/os.h"
#include "starter/settings_file.h"
#include "tests/support/fake_os.h"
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
  std::string windowsDirectory = "D:\\WINDOWS";  // empty: the call gives nothing
  int fileOperations = 0;
  // Faults of the streams by mode: "r" the template, "w+" the copy.
  std::map<std::string, test::StreamFault> faults;
  bool copyCannotBeOpened = false;
  // Runs just before the copy takes its name, as another start could.
  std::function<void()> beforeRename;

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
    if (copyCannotBeOpened && std::string(mode) == "w+") return nullptr;
    auto fault = faults.find(mode);
    if (fault == faults.end()) return Os::OpenStream(path, mode);
    return test::faultyStream(Os::OpenStream(path, mode), mode, fault->second);
  }
  FILE* OpenRegularStream(const char* path, const char* mode,
                          LPBY_HANDLE_FILE_INFORMATION info) override {
    ++fileOperations;
    auto fault = faults.find(mode);
    FILE* file = Os::OpenRegularStream(path, mode, info);
    if (fault == faults.end() || file == nullptr) return file;
    return test::faultyStream(file, mode, fault->second);
  }
  BOOL MoveFileA(LPCSTR from, LPCSTR to) override {
    if (beforeRename) beforeRename();
    return Os::MoveFileA(from, to);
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

  // The names in the user folder: the copy, and anything else left there.
  std::vector<std::string> userFolder() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(host("termdata/users/AGENT7")))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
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

// A workstation whose ANSI code page is double-byte (932 here): a lead byte
// and the byte after it are one character, and upper case leaves the pair as
// it is. The folder is found only at a character boundary: a trail byte that
// equals the key's first byte ('C') starts no match.
TEST_F(SettingsFile, KeyIsFoundAtCharacterBoundariesOfADoubleByteCodePage) {
  class DoubleByteOs : public ProfileOs {
   public:
    BOOL IsDBCSLeadByte(BYTE b) override {
      return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC) ? TRUE : FALSE;
    }
    DWORD CharUpperBuffA(LPSTR text, DWORD length) override {
      for (DWORD i = 0; i < length; ++i) {
        if (IsDBCSLeadByte(static_cast<BYTE>(text[i])) && i + 1 < length)
          ++i;
        else if (text[i] >= 'a' && text[i] <= 'z')
          text[i] = static_cast<char>(text[i] - 'a' + 'A');
      }
      return length;
    }
  };
  DoubleByteOs dbcs;
  dbcs.lumenpost = os_.lumenpost;
  OsOverride use(dbcs);
  test::makeDirs(host("termdata/users/AGENT7"));
  const struct {
    const char* name;
    std::string templateBytes;
    std::string copyBytes;
  } cases[] = {
      {"a trail byte 'C' starts no match",
       "A=\x83"
       "C:\\termdata\\wstn\\x\n",
       "A=\x83"
       "C:\\termdata\\wstn\\x\r\n"},
      {"a match right behind a double-byte character",
       "B=\x83\x40"
       "c:\\termdata\\wstn\\x\n",
       "B=\x83\x40"
       "C:\\TERMDATA\\USERS\\AGENT7\\X\r\n"},
      {"the first match at a boundary is replaced",
       "C=\x83"
       "C:\\termdata\\wstn;c:\\termdata\\wstn\\\x8A"
       "a\n",
       "C=\x83"
       "C:\\TERMDATA\\WSTN;C:\\TERMDATA\\USERS\\AGENT7\\\x8A"
       "a\r\n"},
  };
  for (const auto& c : cases) {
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

// A copy cut short must not pass for the agent's file, since an existing copy
// is never made again: every failure leaves nothing in the user folder and
// gives the template, and the next start makes the whole copy.
TEST_F(SettingsFile, CopyIsAllOrNothing) {
  test::makeDirs(host("termdata/users/AGENT7"));
  std::string templateBytes, copyBytes;
  for (int i = 0; i < 8; ++i) {
    templateBytes += "Dir" + std::to_string(i) + "=c:\\termdata\\wstn\\x\n";
    copyBytes += "DIR" + std::to_string(i) + "=C:\\TERMDATA\\USERS\\AGENT7\\X\r\n";
  }
  writeFile(host("termdata/wstn/Zentrak.ini"), templateBytes);
  struct Case {
    const char* name;
    const char* mode;
    test::StreamFault fault;
  };
  const Case cases[] = {
      {"the template cannot be read to its end", "r", {40, -1, false, false}},
      {"a write fails part-way", "w+", {-1, 40, false, true}},
      {"the last buffered write fails at the close", "w+", {-1, 40, false, false}},
      {"the close fails", "w+", {-1, -1, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os_.faults = {{c.mode, c.fault}};
    EXPECT_EQ(LocateSettingsFile("Zentrak.ini"), kTemplate);
    EXPECT_EQ(userFolder(), std::vector<std::string>{}) << "a copy or its partial file stayed";
  }
  os_.faults.clear();
  os_.copyCannotBeOpened = true;
  EXPECT_EQ(LocateSettingsFile("Zentrak.ini"), kTemplate);
  EXPECT_EQ(userFolder(), std::vector<std::string>{}) << "the partial file stayed";

  os_.copyCannotBeOpened = false;
  EXPECT_EQ(LocateSettingsFile("Zentrak.ini"), kUserCopy);
  EXPECT_EQ(userFolder(), std::vector<std::string>{"Zentrak.ini"});
  EXPECT_EQ(readFile(host("termdata/users/AGENT7/Zentrak.ini")), copyBytes);
}

// Files left by a killed start neither stand in the way nor pass for the
// copy, and a copy that another start made in the meantime is not replaced.
TEST_F(SettingsFile, LeftoversAndARacingStart) {
  test::makeDirs(host("termdata/users/AGENT7"));
  writeFile(host("termdata/wstn/Zentrak.ini"), "Dir=c:\\termdata\\wstn\n");
  writeFile(host("termdata/users/AGENT7/zen1.TMP"), "Dir=c:\\termdata\\wst");
  writeFile(host("termdata/users/AGENT7/Zentrak.ini.tmp"), "");
  os_.beforeRename = [this] {
    writeFile(host("termdata/users/AGENT7/Zentrak.ini"), "Other=start\r\n");
  };
  EXPECT_EQ(LocateSettingsFile("Zentrak.ini"), kUserCopy);
  EXPECT_EQ(readFile(host("termdata/users/AGENT7/Zentrak.ini")), "Other=start\r\n");
  EXPECT_EQ(userFolder(), (std::vector<std::string>{"Zentrak.ini", "Zentrak.ini.tmp", "zen1.TMP"}));

  std::remove(host("termdata/users/AGENT7/Zentrak.ini").c_str());
  os_.beforeRename = nullptr;
  EXPECT_EQ(LocateSettingsFile("Zentrak.ini"), kUserCopy);
  EXPECT_EQ(readFile(host("termdata/users/AGENT7/Zentrak.ini")),
            "DIR=C:\\TERMDATA\\USERS\\AGENT7\r\n");
  EXPECT_EQ(userFolder(), (std::vector<std::string>{"Zentrak.ini", "Zentrak.ini.tmp", "zen1.TMP"}));
}

// A real limit of the file size, below the template's, in a child process:
// the writes fail with EFBIG (SIGXFSZ ignored, as a full disk fails them).
TEST_F(SettingsFile, FileSizeLimitLeavesNoCopy) {
  test::makeDirs(host("termdata/users/AGENT7"));
  std::string templateBytes, copyBytes;
  while (templateBytes.size() < 64 * 1024) {
    templateBytes += "Path=c:\\termdata\\wstn\\data\n";
    copyBytes += "PATH=C:\\TERMDATA\\USERS\\AGENT7\\DATA\r\n";
  }
  writeFile(host("termdata/wstn/Zentrak.ini"), templateBytes);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16 * 1024, 16 * 1024};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    _exit(LocateSettingsFile("Zentrak.ini") == kTemplate ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the path was not the template";
  EXPECT_EQ(userFolder(), std::vector<std::string>{}) << "a copy or its partial file stayed";

  EXPECT_EQ(LocateSettingsFile("Zentrak.ini"), kUserCopy);
  EXPECT_EQ(readFile(host("termdata/users/AGENT7/Zentrak.ini")), copyBytes);
}

// A template that is a pipe, a device that never ends or a file past the
// size limit makes no copy, as a missing template makes none: the path is the
// template's, and nothing is left in the user folder. Each case runs in a
// child bounded by an alarm, so a start that would wait for ever fails.
TEST_F(SettingsFile, TemplateThatIsNoRegularFileOrNeverEndsMakesNoCopy) {
  test::makeDirs(host("termdata/users/AGENT7"));
  const std::string templateFile = host("termdata/wstn/Zentrak.ini");
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a pipe", [&] { ASSERT_EQ(mkfifo(templateFile.c_str(), 0600), 0); }},
      {"a link to an endless device",
       [&] { ASSERT_EQ(symlink("/dev/zero", templateFile.c_str()), 0); }},
      {"a file past the size limit",
       [&] {
         std::string line = "Path=c:\\termdata\\wstn\\" + std::string(200, 'x') + "\n";
         std::string text;
         while (text.size() <= 4 * 1024 * 1024) text += line;
         writeFile(templateFile, text);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(templateFile);
    c.make();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(20);
      _exit(LocateSettingsFile("Zentrak.ini") == kTemplate ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the start did not end: " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the path was not the template";
    EXPECT_EQ(userFolder(), std::vector<std::string>{}) << "a copy or its partial file stayed";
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

// A user name that climbs out of the users folder: the copy lands where
// Windows puts it, in the root of the data directory's drive, and the
// existence test looks at that same file, so a second start keeps it. The
// prefix sits deep below the test's folder, so that a copy that got out
// would land there, where the test sees it.
TEST_F(SettingsFile, UserNameThatClimbsOutStaysOnTheDrive) {
  test::TempDir outer;
  const std::string deep = outer / "a/b/c/d/prefix";
  test::ScopedEnv deepPrefix("ZENTRAK_PREFIX", deep);
  test::makeDirs(deep + "/drive_c/termdata/wstn");
  test::makeDirs(deep + "/drive_c/termdata/users");
  writeFile(deep + "/drive_c/termdata/wstn/Zentrak.ini", "Dir=c:\\termdata\\wstn\n");
  const std::vector<std::string> before = test::filesBelow(outer.path());

  os_.lumenpost["username"] = "..\\..\\..\\..";
  const std::string climbed = "C:\\termdata\\users\\..\\..\\..\\..\\Zentrak.ini";
  EXPECT_EQ(LocateSettingsFile("Zentrak.ini"), climbed);
  std::vector<std::string> after = before;
  after.insert(after.begin(), "a/b/c/d/prefix/drive_c/Zentrak.ini");
  EXPECT_EQ(test::filesBelow(outer.path()), after) << "written elsewhere, or a partial file left";
  const std::string copy = readFile(deep + "/drive_c/Zentrak.ini");
  EXPECT_EQ(copy, "DIR=C:\\TERMDATA\\USERS\\..\\..\\..\\..\r\n");

  writeFile(deep + "/drive_c/termdata/wstn/Zentrak.ini", "Changed=c:\\termdata\\wstn\n");
  EXPECT_EQ(LocateSettingsFile("Zentrak.ini"), climbed);
  EXPECT_EQ(readFile(deep + "/drive_c/Zentrak.ini"), copy) << "the existing copy was replaced";
  EXPECT_EQ(test::filesBelow(outer.path()), after);
}

}  // namespace
}  // namespace zen
