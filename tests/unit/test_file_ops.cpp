// Temporary names, renaming without replacing, removal of files, new folders
// and regular files opened for reading, on the Linux stand-in, below a
// temporary prefix (C:\ is its drive_c), by ANSI and by wide names; the
// expansion of environment references; conversion between code pages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/os.h"
#include "platform/posix/prefix.h"
#include "tests/support/test_support.h"

namespace zen {
namespace {

using test::readFile;
using test::writeFile;

class FileOps : public ::testing::Test {
 protected:
  void SetUp() override { test::makeDirs(host("dir")); }
  std::string host(const std::string& belowC) const { return prefix_ / ("drive_c/" + belowC); }
  bool exists(const std::string& belowC) const {
    struct stat st;
    return stat(host(belowC).c_str(), &st) == 0;
  }

  test::TempDir prefix_;
  test::ScopedEnv prefixEnv_{"ZENTRAK_PREFIX", prefix_.path()};
};

TEST_F(FileOps, TempFileNamesAreNewFilesThatPassByTakenNames) {
  // The names around the one the clock gives first are taken, by files a
  // killed run could have left.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const unsigned clock = static_cast<unsigned>(now.tv_sec * 1000 + now.tv_nsec / 1000000) & 0xFFFF;
  std::set<std::string> stale;
  for (unsigned n = clock; n < clock + 400; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "ZEN%X.TMP", n & 0xFFFF);
    if ((n & 0xFFFF) == 0) continue;
    stale.insert(std::string("C:\\dir\\") + name);
    writeFile(host("dir/") + name, "stale");
  }
  std::set<std::string> made;
  for (int i = 0; i < 2; ++i) {
    char name[MAX_PATH] = "";
    const UINT number = os().GetTempFileNameA("C:\\dir", "ZENTRAK", 0, name);
    ASSERT_NE(number, 0u);
    char expected[MAX_PATH];
    std::snprintf(expected, sizeof expected, "C:\\dir\\ZEN%X.TMP", number);
    EXPECT_EQ(std::string(name), expected);
    EXPECT_EQ(stale.count(name), 0u) << name;
    EXPECT_EQ(readFile(host("dir/") + (name + 7)), "") << "not a new empty file";
    made.insert(name);
  }
  EXPECT_EQ(made.size(), 2u);
  for (const std::string& name : stale) EXPECT_EQ(readFile(host("dir/") + name.substr(7)), "stale");

  // A number of the caller's own only forms the name.
  char name[MAX_PATH] = "";
  EXPECT_EQ(os().GetTempFileNameA("C:\\dir\\", "z", 0x1ABCD, name), 0x1ABCDu);
  EXPECT_EQ(std::string(name), "C:\\dir\\zABCD.TMP");
  EXPECT_FALSE(exists("dir/zABCD.TMP"));

  const std::string tooLong(MAX_PATH - 13, 'a');
  const struct {
    const char* path;
    DWORD error;
  } failures[] = {
      {"C:\\missing", ERROR_PATH_NOT_FOUND},
      {tooLong.c_str(), ERROR_BUFFER_OVERFLOW},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(os().GetTempFileNameA(f.path, "zen", 0, name), 0u) << f.path;
    EXPECT_EQ(GetLastError(), f.error) << f.path;
  }
}

TEST_F(FileOps, MoveNeverReplacesAndDeleteRemovesFilesOnly) {
  writeFile(host("dir/a"), "A");
  writeFile(host("dir/taken"), "T");
  test::makeDirs(host("dir/folder"));

  EXPECT_FALSE(os().MoveFileA("C:\\dir\\a", "C:\\dir\\taken"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(os().MoveFileA("C:\\dir\\a", "C:\\dir\\folder"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(readFile(host("dir/a")), "A");
  EXPECT_EQ(readFile(host("dir/taken")), "T");
  EXPECT_FALSE(os().MoveFileA("C:\\dir\\none", "C:\\dir\\b"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(os().MoveFileA("C:\\dir\\a", "C:\\missing\\b"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  EXPECT_TRUE(os().MoveFileA("C:\\dir\\a", "C:\\dir\\b"));
  EXPECT_FALSE(exists("dir/a"));
  EXPECT_EQ(readFile(host("dir/b")), "A");

  EXPECT_TRUE(os().DeleteFileA("C:\\dir\\b"));
  EXPECT_FALSE(exists("dir/b"));
  EXPECT_FALSE(os().DeleteFileA("C:\\dir\\b"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(os().DeleteFileA("C:\\missing\\b"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(os().DeleteFileA("C:\\dir\\folder"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(exists("dir/folder"));
}

// One translation of names serves every file operation, as Windows resolves
// them: ".." stops at the drive's root, "\x" is on the current drive, and a
// share, an unmapped drive or a relative name without a current drive name
// nothing. The prefix sits deep below the test's folder, so that a name that
// got out would land there, where the test sees it.
class PathsOnTheDrive : public ::testing::Test {
 protected:
  void SetUp() override { test::makeDirs(prefix_ + "/drive_c/dir"); }
  std::vector<std::string> written() const { return test::filesBelow(outer_.path()); }

  test::TempDir outer_;
  const std::string prefix_ = outer_ / "a/b/c/d/e/prefix";
  test::ScopedEnv prefixEnv_{"ZENTRAK_PREFIX", prefix_};
};

TEST_F(PathsOnTheDrive, NamesNeverLeaveTheirDrive) {
  test::ScopedCwd inDir(prefix_ + "/drive_c/dir");
  const std::string c = prefix_ + "/drive_c";
  const std::string climb = "..\\..\\..\\..\\..\\..\\..\\..\\esc.log";
  const std::string share = "\\\\server\\share\\..\\..\\..\\esc.log";
  struct Case {
    std::string name;
    std::string full;  // the full Windows path
    std::string host;
  };
  const Case cases[] = {
      {climb, "C:\\esc.log", c + "/esc.log"},
      {"C:\\dir\\..\\..\\..\\esc.log", "C:\\esc.log", c + "/esc.log"},
      {"c:/../esc.log", "c:\\esc.log", c + "/esc.log"},
      {"\\esc.log", "C:\\esc.log", c + "/esc.log"},
      {"/esc.log", "C:\\esc.log", c + "/esc.log"},
      {"C:esc.log", "C:\\dir\\esc.log", c + "/dir/esc.log"},
      {"C:..\\..\\esc.log", "C:\\esc.log", c + "/esc.log"},
      {"D:\\..\\esc.log", "D:\\esc.log", prefix_ + "/dosdevices/d:/esc.log"},
      {"D:esc.log", "D:\\esc.log", prefix_ + "/dosdevices/d:/esc.log"},
      {share, "\\\\esc.log", prefix_ + "/dosdevices/unc/esc.log"},
      {"\\\\server\\share\\x", "\\\\server\\share\\x", prefix_ + "/dosdevices/unc/server/share/x"},
      {"Z:\\..\\..\\tmp\\x", "Z:\\tmp\\x", "/tmp/x"},
      {"Z:\\", "Z:\\", "/"},
      {"sub\\", "C:\\dir\\sub\\", c + "/dir/sub/"},
      {".\\", "C:\\dir\\", c + "/dir/"},
      {"..", "C:\\", c + "/"},
  };
  for (const Case& k : cases) {
    // Checked before anything is written: a name that got out would
    // otherwise write on the host.
    ASSERT_EQ(posix::fullWindowsPath(k.name), k.full) << k.name;
    ASSERT_EQ(posix::hostPath(k.name), k.host) << k.name;
  }
  EXPECT_EQ(posix::hostPath(""), "");

  // Written, tested, read and removed by the same names.
  for (const std::string& name :
       {climb, std::string("C:\\dir\\..\\..\\..\\esc.log"), std::string("\\esc.log")}) {
    SCOPED_TRACE(name);
    FILE* out = os().OpenStream(name.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs("log line\n", out);
    std::fclose(out);
    EXPECT_EQ(written(), std::vector<std::string>{"a/b/c/d/e/prefix/drive_c/esc.log"});
    EXPECT_EQ(readFile(c + "/esc.log"), "log line\r\n");  // text mode
    EXPECT_EQ(os().GetFileAttributesA(name.c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(os().DeleteFileA(name.c_str()));
    EXPECT_EQ(written(), std::vector<std::string>{});
  }
  // Nothing stands behind a share or an unmapped drive.
  for (const std::string& name : {share, std::string("D:\\..\\esc.log")}) {
    EXPECT_EQ(os().OpenStream(name.c_str(), "w"), nullptr) << name;
    char temp[MAX_PATH];
    EXPECT_EQ(os().GetTempFileNameA((name + "\\..").c_str(), "zen", 0, temp), 0u) << name;
  }
  EXPECT_EQ(written(), std::vector<std::string>{});
}

// With the host's current directory on no drive (z: maps elsewhere), a
// relative name has nothing to go from and names nothing; it never reaches
// the host folders around the current directory.
TEST_F(PathsOnTheDrive, WithoutACurrentDriveRelativeNamesNameNothing) {
  test::makeDirs(prefix_ + "/dosdevices");
  test::makeDirs(prefix_ + "/zroot");
  ASSERT_EQ(symlink((prefix_ + "/zroot").c_str(), (prefix_ + "/dosdevices/z:").c_str()), 0);
  test::makeDirs(outer_ / "a/b/work");
  test::ScopedCwd outside(outer_ / "a/b/work");
  for (const char* name : {"esc.log", "..\\..\\esc.log", "\\esc.log"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(posix::hostPath(name), prefix_ + "/dosdevices/nodrive/esc.log");
    EXPECT_EQ(os().OpenStream(name, "w"), nullptr);
  }
  EXPECT_EQ(posix::hostPath("Z:\\..\\x"), prefix_ + "/zroot/x");
  EXPECT_EQ(written(), std::vector<std::string>{"a/b/c/d/e/prefix/dosdevices/z:"});
}

TEST_F(FileOps, CreateDirectoryMakesOneFolderAndNeverATakenOne) {
  writeFile(host("dir/file"), "F");
  EXPECT_TRUE(os().CreateDirectoryA("C:\\dir\\new", nullptr));
  EXPECT_TRUE(exists("dir/new"));
  EXPECT_FALSE(os().CreateDirectoryA("C:\\dir\\new", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(os().CreateDirectoryA("C:\\dir\\file", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(readFile(host("dir/file")), "F");
  EXPECT_FALSE(os().CreateDirectoryA("C:\\missing\\new", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// A regular file opens, and tells its identity: the same through a link, and
// by its path; anything else is refused at once, without waiting on a pipe.
TEST_F(FileOps, OnlyRegularFilesOpenAsRegularStreams) {
  writeFile(host("dir/plain.txt"), "line\r\n");
  ASSERT_EQ(symlink("plain.txt", host("dir/link.txt").c_str()), 0);
  ASSERT_EQ(mkfifo(host("dir/pipe").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", host("dir/zero").c_str()), 0);

  BY_HANDLE_FILE_INFORMATION opened{}, linked{}, named{};
  FILE* file = os().OpenRegularStream("C:\\dir\\plain.txt", "r", &opened);
  ASSERT_NE(file, nullptr);
  char line[16] = "";
  EXPECT_STREQ(std::fgets(line, sizeof line, file), "line\n");  // a text stream
  std::fclose(file);
  EXPECT_EQ(opened.nFileSizeLow, 6u);
  file = os().OpenRegularStream("C:\\dir\\link.txt", "rb", &linked);
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  ASSERT_TRUE(os().GetPathFileInformation("C:\\dir\\..\\dir\\plain.txt", &named));
  for (const BY_HANDLE_FILE_INFORMATION* other : {&linked, &named}) {
    EXPECT_EQ(other->dwVolumeSerialNumber, opened.dwVolumeSerialNumber);
    EXPECT_EQ(other->nFileIndexHigh, opened.nFileIndexHigh);
    EXPECT_EQ(other->nFileIndexLow, opened.nFileIndexLow);
  }

  for (const char* refused : {"C:\\dir\\pipe", "C:\\dir\\zero", "C:\\dir"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(os().OpenRegularStream(refused, "r", nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_FILE_TYPE));
  }
  EXPECT_EQ(os().OpenRegularStream("C:\\dir\\absent", "r", nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(os().GetPathFileInformation("C:\\dir\\absent", &named));
}

TEST(Environment, ExpandEnvironmentStringsReplacesSetVariablesOnly) {
  test::ScopedEnv set("ZEN_EXPAND_SET", "C:\\Users\\agent");
  test::ScopedEnv empty("ZEN_EXPAND_EMPTY", "");
  struct Case {
    const char* source;
    const char* expanded;
  };
  const Case cases[] = {
      {"plain.log", "plain.log"},
      {"%ZEN_EXPAND_SET%\\x.log", "C:\\Users\\agent\\x.log"},
      {"a%ZEN_EXPAND_EMPTY%b", "ab"},
      {"%ZEN_EXPAND_UNSET%\\x.log", "%ZEN_EXPAND_UNSET%\\x.log"},
      {"100%", "100%"},
      {"%%ZEN_EXPAND_SET%", "%C:\\Users\\agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    char buffer[128] = "";
    const DWORD needed = os().ExpandEnvironmentStringsA(c.source, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, c.expanded);
    EXPECT_EQ(needed, std::strlen(c.expanded) + 1);
    char small[4] = "old";
    EXPECT_EQ(os().ExpandEnvironmentStringsA(c.source, small, sizeof small), needed);
    if (needed > sizeof small) {
      EXPECT_STREQ(small, "old") << "a cut expansion was written";
    }
    // The wide call expands the same way.
    const std::u16string source(c.source, c.source + std::strlen(c.source));
    WCHAR wide[128] = {};
    EXPECT_EQ(os().ExpandEnvironmentStringsW(source.c_str(), wide, 128), needed);
    EXPECT_EQ(std::u16string(wide), std::u16string(c.expanded, c.expanded + needed - 1));
    WCHAR wideSmall[4] = {u'o', u'l', u'd', 0};
    EXPECT_EQ(os().ExpandEnvironmentStringsW(source.c_str(), wideSmall, 4), needed);
    if (needed > 4) {
      EXPECT_EQ(std::u16string(wideSmall), u"old") << "a cut expansion was written";
    }
  }
}

// The wide expansion reads a value as the host's file names are read: UTF-8
// where it decodes as such (a profile of a user outside Windows-1252 comes
// whole), else byte by byte as Windows-1252; its size counts UTF-16 units.
// Names are looked up by their UTF-8 form.
TEST(Environment, WideExpansionReadsValuesAsHostFileNames) {
  test::ScopedEnv utf8("ZEN_EXPAND_PROFILE", "C:\\users\\\xc5\x81ukasz");
  test::ScopedEnv latin("ZEN_EXPAND_LATIN", "M\xfcller");
  test::ScopedEnv beyond("ZEN_EXPAND_BEYOND", "\xf0\x9f\x9a\x86");  // U+1F686, two units
  test::ScopedEnv named("ZEN_\xc5\x81", "found");
  struct Case {
    const char16_t* source;
    const char16_t* expanded;
  };
  const Case cases[] = {
      {u"%ZEN_EXPAND_PROFILE%\\x.log", u"C:\\users\\\u0141ukasz\\x.log"},
      {u"%ZEN_EXPAND_LATIN%", u"M\u00fcller"},
      {u"%ZEN_EXPAND_BEYOND%", u"\U0001F686"},
      {u"%ZEN_\u0141%", u"found"},
      {u"%ZEN_\xD800%", u"%ZEN_\xD800%"},  // a lone surrogate names no variable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(c.source)));
    WCHAR buffer[64] = {};
    const DWORD needed = os().ExpandEnvironmentStringsW(c.source, buffer, 64);
    EXPECT_EQ(std::u16string(buffer), c.expanded);
    EXPECT_EQ(needed, std::char_traits<char16_t>::length(c.expanded) + 1);
  }
}

// Text in the ANSI code page (Windows-1252) or UTF-8 as UTF-16, and back.
TEST(CodePages, MultiByteToWideCharConvertsAndMeasures) {
  struct Case {
    UINT codePage;
    DWORD flags;
    std::string bytes;
    std::u16string wide;  // empty: the call fails with `error`
    DWORD error;
  };
  const Case cases[] = {
      {CP_ACP, 0, "caf\xe9 \x80 \x81", u"caf\u00e9 \u20ac \u0081", 0},
      {1252, MB_ERR_INVALID_CHARS, "\x9f\x9e", u"\u0178\u017e", 0},
      {CP_UTF8, 0, "\xc5\x81ukasz", u"\u0141ukasz", 0},
      {CP_UTF8, 0, "\xf0\x9f\x9a\x86", u"\U0001F686", 0},
      {CP_UTF8, 0, "a\xc5z", u"a\ufffdz", 0},
      {CP_UTF8, MB_ERR_INVALID_CHARS, "a\xc5z", u"", ERROR_NO_UNICODE_TRANSLATION},
      {437, 0, "x", u"", ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const int count = static_cast<int>(c.bytes.size());
    const int needed =
        os().MultiByteToWideChar(c.codePage, c.flags, c.bytes.data(), count, nullptr, 0);
    if (c.wide.empty()) {
      EXPECT_EQ(needed, 0);
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    EXPECT_EQ(needed, static_cast<int>(c.wide.size()));
    std::u16string out(c.wide.size(), u'-');
    EXPECT_EQ(
        os().MultiByteToWideChar(c.codePage, c.flags, c.bytes.data(), count, out.data(), needed),
        needed);
    EXPECT_EQ(out, c.wide);
    // One unit short (a size of 0 would only measure): nothing converted,
    // and said so.
    if (needed < 2) continue;
    EXPECT_EQ(os().MultiByteToWideChar(c.codePage, c.flags, c.bytes.data(), count, out.data(),
                                       needed - 1),
              0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  }
  // -1: up to the NUL, which is counted and written.
  WCHAR wide[8] = {u'-', u'-', u'-', u'-'};
  EXPECT_EQ(os().MultiByteToWideChar(CP_ACP, 0, "ab", -1, wide, 8), 3);
  EXPECT_EQ(std::u16string(wide), u"ab");
  EXPECT_EQ(os().MultiByteToWideChar(CP_ACP, 0, "ab", 0, wide, 8), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// A character outside Windows-1252 becomes the default character, never a
// look-alike, with or without WC_NO_BEST_FIT_CHARS; UTF-8 takes no such
// flag.
TEST(CodePages, WideCharToMultiByteHasNoBestFit) {
  const std::u16string name = u"\u0141ukasz \u00e9";
  for (DWORD flags : {DWORD{0}, DWORD{WC_NO_BEST_FIT_CHARS}}) {
    SCOPED_TRACE(flags);
    char out[16] = {};
    BOOL defaulted = FALSE;
    EXPECT_EQ(os().WideCharToMultiByte(CP_ACP, flags, name.data(), static_cast<int>(name.size()),
                                       out, sizeof out, nullptr, &defaulted),
              8);
    EXPECT_STREQ(out, "?ukasz \xe9");
    EXPECT_TRUE(defaulted);
  }
  char out[16] = {};
  EXPECT_EQ(
      os().WideCharToMultiByte(CP_UTF8, WC_NO_BEST_FIT_CHARS, name.data(),
                               static_cast<int>(name.size()), out, sizeof out, nullptr, nullptr),
      0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Wide names are the host's names in UTF-8: a folder made, a file written
// and described by its wide name are those that the host sees under the
// UTF-8 name. A name that no UTF-8 name can hold (a lone surrogate) is
// refused by each, and nothing is made.
TEST_F(FileOps, WideNamesAreTheHostsUtf8Names) {
  const std::string folder = "dir/\xc5\x81ukasz";
  EXPECT_TRUE(os().CreateDirectoryW(u"C:\\dir\\\u0141ukasz", nullptr));
  EXPECT_TRUE(exists(folder));
  EXPECT_FALSE(os().CreateDirectoryW(u"C:\\dir\\\u0141ukasz", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  FILE* out = os().OpenStreamW(u"C:\\dir\\\u0141ukasz\\M\u00fcller.log", "w");
  ASSERT_NE(out, nullptr);
  std::fputs("line\n", out);
  std::fclose(out);
  EXPECT_EQ(readFile(host(folder + "/M\xc3\xbcller.log")), "line\r\n");  // text mode
  BY_HANDLE_FILE_INFORMATION wide{}, ansi{};
  ASSERT_TRUE(os().GetPathFileInformationW(u"C:\\dir\\\u0141ukasz\\M\u00fcller.log", &wide));
  ASSERT_TRUE(os().GetPathFileInformation(("C:\\dir\\\xc5\x81ukasz\\M\xc3\xbcller.log"), &ansi));
  EXPECT_EQ(wide.nFileIndexLow, ansi.nFileIndexLow);
  EXPECT_EQ(wide.nFileIndexHigh, ansi.nFileIndexHigh);
  EXPECT_EQ(wide.nFileSizeLow, 6u);

  const char16_t lone[] = {u'C', u':', u'\\', u'd', u'i', u'r', u'\\', 0xD800, 0};
  EXPECT_FALSE(os().CreateDirectoryW(lone, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  EXPECT_EQ(os().OpenStreamW(lone, "w"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  EXPECT_FALSE(os().GetPathFileInformationW(lone, &wide));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  EXPECT_EQ(test::filesBelow(host("dir")),
            std::vector<std::string>{"\xc5\x81ukasz/M\xc3\xbcller.log"});
}

}  // namespace
}  // namespace zen
