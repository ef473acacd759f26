// Starting a program (its argv from a Windows command line, its folder and
// environment, the failures and their codes, no waiting but on its handle) and the existence
// test of OpenFile, on the Linux stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "platform/posix/prefix.h"
#include "tests/support/test_support.h"

namespace zen {
namespace {

using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;

// Resolves symbolic links, so that a folder named by the test can be compared with the one a
// process reports for itself. If the path cannot be resolved, for instance because it does not
// exist yet, it comes back unchanged, so create the folder first.
std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::string currentDirectory() {
  char cwd[PATH_MAX];
  return getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string();
}

// What the peer saw of itself.
struct Seen {
  // The members stand in the order of the record's fields: folder, mark, then one field for each
  // argument.
  std::string cwd;
  std::string mark;
  std::vector<std::string> argv;
};

// Each test starts a real helper program and learns what happened from the record file it writes.
// The test process and the helper share the environment: the variables set here are inherited,
// because start() passes no environment block of its own.
class CreateProcessTest : public ::testing::Test {
 protected:
  // The error is kept with the result because any later call could replace the thread's last
  // error.
  struct Started {
    BOOL ok;
    DWORD error;
    PROCESS_INFORMATION info;
  };

  Started start(const std::string& application, const std::string& commandLine,
                const char* directory = nullptr) {
    // CreateProcessA takes a writable command line, so the text is copied into a buffer with its
    // own terminating NUL.
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    Started s{};
    // Clearing the last error first keeps a code left by an earlier call from passing for this
    // one's.
    SetLastError(ERROR_SUCCESS);
    s.ok = os().CreateProcessA(application.c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                               nullptr, directory, &startup, &s.info);
    s.error = GetLastError();
    return s;
  }

  // Starts the peer and returns what it wrote; the handles are closed.
  Seen run(const std::string& application, const std::string& commandLine,
           const char* directory = nullptr) {
    // A test may start several peers in turn. Without this, awaitRecord would find the previous
    // peer's record and return it at once.
    std::remove(record_.c_str());
    const Started s = start(application, commandLine, directory);
    EXPECT_TRUE(s.ok) << "error " << s.error;
    if (!s.ok) return {};
    // Both handles are closed before the record is awaited, so these runs also depend on the
    // program outliving its handles.
    EXPECT_TRUE(CloseHandle(s.info.hProcess));
    EXPECT_TRUE(CloseHandle(s.info.hThread));
    return awaitRecord();
  }

  // The peer's record, once it is there (a minute at most: not a time limit
  // under test, only a guard against hanging).
  Seen awaitRecord() {
    // 3000 rounds of 20 ms make the minute. The file is read once, as soon as its name exists, so
    // the peer has to make it appear with its full contents.
    for (int i = 0; i < 3000 && access(record_.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string text = test::readFile(record_);
    std::vector<std::string> fields;
    // Fields are split at their NULs and empty ones are kept: "/d", "", "p", "" written one after
    // another give four fields. The cases with empty arguments need this.
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\0', start);
      fields.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    // Folder and mark are required even if there are no arguments; the iterator begin() + 2 below
    // is valid only with two fields or more.
    if (fields.size() < 2) {
      ADD_FAILURE() << "no record from the peer";
      return {};
    }
    return {fields[0], fields[1], std::vector<std::string>(fields.begin() + 2, fields.end())};
  }

  // The order of these members matters: they are initialised from top to bottom, and each variable
  // takes its value from the folder or path declared above it. Destruction runs the other way, so
  // the variables are restored before the folders' objects go.
  TempDir prefix_;
  ScopedEnv prefixEnv_{"ZENTRAK_PREFIX", prefix_.path()};
  TempDir scratch_;
  std::string record_ = scratch_ / "record";
  ScopedEnv recordEnv_{"ZEN_PEER_ARGV_OUT", record_};
  std::string peer_ = test::binDir() + "/peer_argv";
};

TEST_F(CreateProcessTest, CommandLineIsSplitByTheWindowsRules) {
  struct Case {
    const char* commandLine;
    std::vector<std::string> argv;
  };
  // A backslash is special only in a run that ends at a quote. An even run is halved and the quote
  // opens or closes a quoted part: four before a quote give two. An odd run is halved, rounding
  // down, and the quote is literal: three give one backslash and a quote. A doubled quote inside a
  // quoted part gives one quote and the part goes on, so a"b"" c d becomes the single argument ab"
  // c d. Bytes above 0x7F pass through unconverted.
  const Case cases[] = {
      {"zenjrun ABC1 JS 1V 7F3D21", {"zenjrun", "ABC1", "JS", "1V", "7F3D21"}},
      {"zenjrun    1K ", {"zenjrun", "1K"}},
      {"p\ta \t b\t", {"p", "a", "b"}},
      {"p", {"p"}},
      {R"("C:\Program Files\zenjrun.exe" x)", {R"(C:\Program Files\zenjrun.exe)", "x"}},
      {R"("p q"r s)", {"p qr", "s"}},
      {R"(C:\dir\p\ a)", {R"(C:\dir\p\)", "a"}},
      {R"(p "a b" c)", {"p", "a b", "c"}},
      {R"(p a"b c"d)", {"p", "ab cd"}},
      {R"(p "" x "")", {"p", "", "x", ""}},
      {R"(p a\b c\\d \\server\share)", {"p", R"(a\b)", R"(c\\d)", R"(\\server\share)"}},
      {R"(p "ab\"c" "\\" d)", {"p", R"(ab"c)", R"(\)", "d"}},
      {R"(p a\\\"b c d)", {"p", R"(a\"b)", "c", "d"}},
      {R"(p a\\\\"b c" d e)", {"p", R"(a\\b c)", "d", "e"}},
      {R"(p a"b"" c d)", {"p", R"(ab" c d)"}},
      {R"(p "open to the end)", {"p", "open to the end"}},
      {R"(p a\\\\")", {"p", R"(a\\)"}},
      {"p \xE4\xF6 \"\xFC \xDF\"", {"p", "\xE4\xF6", "\xFC \xDF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commandLine);
    // The first argument comes from the command line too: the program started is peer_, yet it
    // must see "zenjrun" or "p" as its own name.
    EXPECT_EQ(run(peer_, c.commandLine).argv, c.argv);
  }
}

TEST_F(CreateProcessTest, RunsInTheGivenFolderWithTheCallersEnvironment) {
  test::makeDirs(prefix_ / "drive_c/Tramvolo");
  // Resolved only after makeDirs, since realPath returns a missing path unresolved.
  const std::string tramvolo = realPath(prefix_ / "drive_c/Tramvolo");
  // Set in the test process alone; the peer can know it only by inheriting the environment.
  ScopedEnv mark("ZEN_PEER_MARK", "from the caller");
  struct Case {
    const char* directory;
    std::string expected;
  };
  // A null folder means the caller's. A trailing backslash, a final dot and a lower-case drive
  // letter must all lead to the same folder.
  const Case cases[] = {
      {nullptr, currentDirectory()},
      {"C:\\Tramvolo", tramvolo},
      {"C:\\Tramvolo\\", tramvolo},
      {"c:\\Tramvolo\\.", tramvolo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory != nullptr ? c.directory : "(caller's)");
    const Seen seen = run(peer_, "zenjrun A", c.directory);
    EXPECT_EQ(seen.cwd, c.expected);
    EXPECT_EQ(seen.mark, "from the caller");
  }
}

TEST_F(CreateProcessTest, ApplicationNameIsMappedAndTakenFromTheCallersFolder) {
  const std::string bin = test::binDir();
  // The new process's folder differs from the caller's, so a relative program name is found only
  // if it is resolved against the caller's folder.
  const std::string elsewhere = realPath(scratch_.path());
  ScopedCwd inBin(bin);
  // The file on disk is called peer_argv without an ending, so the names with .exe or .EXE also
  // test that the ending may be dropped, in either case.
  const std::string names[] = {
      peer_,                                // host form
      posix::windowsPath(realPath(peer_)),  // Windows form, on a drive
      posix::windowsPath(realPath(peer_)) + ".exe",
      "peer_argv",  // relative to the caller's folder, not the new process's
      ".\\peer_argv.EXE",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Seen seen = run(name, "zenjrun ok", elsewhere.c_str());
    EXPECT_EQ(seen.argv, (std::vector<std::string>{"zenjrun", "ok"}));
    EXPECT_EQ(seen.cwd, elsewhere);
  }
}

TEST_F(CreateProcessTest, FailuresAreReportedByTheCall) {
  test::writeFile(scratch_ / "notes.txt", "not a program\n");
  test::writeFile(scratch_ / "garbage", "\x7f\x01\x02\x03 no format");
  // The execute bit takes this file past the permission check, so that its contents are what the
  // start fails on. notes.txt is left without it and has to fail earlier, with access denied.
  ASSERT_EQ(chmod((scratch_ / "garbage").c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string application;
    std::string directory;  // empty: the caller's
    DWORD error;
  };
  // A missing last part of the program's path and a missing folder on the way give different
  // codes, while a working folder that is missing and one that is a file give the same.
  const Case cases[] = {
      {"no such program", scratch_ / "zenjrun.exe", "", ERROR_FILE_NOT_FOUND},
      {"no such folder", scratch_ / "missing/zenjrun.exe", "", ERROR_PATH_NOT_FOUND},
      {"not executable", scratch_ / "notes.txt", "", ERROR_ACCESS_DENIED},
      {"a folder", scratch_.path(), "", ERROR_ACCESS_DENIED},
      {"no executable format", scratch_ / "garbage", "", ERROR_BAD_EXE_FORMAT},
      {"no such working folder", peer_, scratch_ / "missing", ERROR_DIRECTORY},
      {"working folder is a file", peer_, scratch_ / "notes.txt", ERROR_DIRECTORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A record left from before would make the check below fail without any peer having run.
    std::remove(record_.c_str());
    const Started s =
        start(c.application, "zenjrun", c.directory.empty() ? nullptr : c.directory.c_str());
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, c.error);
    EXPECT_NE(access(record_.c_str(), F_OK), 0) << "the peer ran";
  }

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  char line[] = "zenjrun";
  // Called directly because start() always passes a name. Windows would take the program from the
  // command line here; this implementation refuses the null name.
  EXPECT_FALSE(os().CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &startup, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(CreateProcessTest, ReturnsAtOnceAndClosingTheHandlesLeavesTheProgramRunning) {
  const std::string gate = scratch_ / "go";
  // The peer holds back until this file exists, which lets the test look at a program that is
  // surely still running.
  ScopedEnv wait("ZEN_PEER_WAIT_FOR", gate);
  const Started s = start(peer_, "zenjrun waited");
  ASSERT_TRUE(s.ok) << "error " << s.error;
  const pid_t pid = static_cast<pid_t>(s.info.dwProcessId);
  // The peer cannot have finished: it waits for the gate that only we open.
  EXPECT_EQ(kill(pid, 0), 0);
  EXPECT_NE(access(record_.c_str(), F_OK), 0);

  // Two separate handles, each with its own close; a second close of the same one must fail.
  EXPECT_NE(s.info.hProcess, s.info.hThread);
  EXPECT_TRUE(CloseHandle(s.info.hProcess));
  EXPECT_TRUE(CloseHandle(s.info.hThread));
  EXPECT_FALSE(CloseHandle(s.info.hProcess));
  // Signal 0 is not delivered; kill only reports whether the process exists.
  EXPECT_EQ(kill(pid, 0), 0) << "closing the handles ended the program";

  test::writeFile(gate, "");
  EXPECT_EQ(awaitRecord().argv, (std::vector<std::string>{"zenjrun", "waited"}));
  // It is not our child, so nothing of it is left for us to reap.
  errno = 0;
  // For a running child waitpid would return 0 and for an ended one its id. Only a process that is
  // not a child gives -1 with ECHILD. WNOHANG keeps the call from blocking.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The process handle is signalled once the program has ended, as on Windows,
// though the program is not the caller's child.
TEST_F(CreateProcessTest, TheProcessHandleIsSignalledWhenTheProgramHasEnded) {
  const std::string gate = scratch_ / "go";
  ScopedEnv wait("ZEN_PEER_WAIT_FOR", gate);
  const Started s = start(peer_, "zenjrun waited");
  ASSERT_TRUE(s.ok) << "error " << s.error;
  // A time-out of 0 only looks at the state. With the gate still shut, neither handle may be
  // signalled.
  EXPECT_EQ(WaitForSingleObject(s.info.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(s.info.hThread, 50), static_cast<DWORD>(WAIT_TIMEOUT));
  test::writeFile(gate, "");
  EXPECT_EQ(WaitForSingleObject(s.info.hProcess, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
  // The peer writes its record before it ends.
  EXPECT_EQ(access(record_.c_str(), F_OK), 0) << "signalled before the program ended";
  // The handle stays signalled: the wait that succeeded above has not used the signal up.
  EXPECT_EQ(WaitForSingleObject(s.info.hProcess, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(CloseHandle(s.info.hProcess));
  EXPECT_TRUE(CloseHandle(s.info.hThread));
  EXPECT_EQ(WaitForSingleObject(s.info.hProcess, 0), static_cast<DWORD>(WAIT_FAILED));
}

TEST_F(CreateProcessTest, OpenFileTestsExistence) {
  test::makeDirs(prefix_ / "drive_c/data/sub");
  test::writeFile(prefix_ / "drive_c/data/present.ini", "x");
  // Names without a drive or a folder are completed from the current folder, here C:\data.
  ScopedCwd inData(prefix_ / "drive_c/data");
  // 8 + 200 + 4 = 212 characters, more than szPathName can hold. The stored name is cut to
  // OFS_MAXPATHNAME - 1 characters and still ends in a NUL.
  const std::string longName = "C:\\data\\" + std::string(200, 'n') + ".ini";
  struct Case {
    std::string name;
    UINT style;
    DWORD error;  // ERROR_SUCCESS: it exists
    std::string pathName;
  };
  // The full name is reported on failure as well. Slashes become backslashes and dot parts are
  // resolved, but the drive letter keeps the case it was given in; a name without a drive gets a
  // capital C.
  const Case cases[] = {
      {"C:\\data\\present.ini", OF_EXIST, ERROR_SUCCESS, "C:\\data\\present.ini"},
      {"c:/data/sub/../present.ini", OF_EXIST, ERROR_SUCCESS, "c:\\data\\present.ini"},
      {"present.ini", OF_EXIST, ERROR_SUCCESS, "C:\\data\\present.ini"},
      {"\\data\\.\\present.ini", OF_EXIST, ERROR_SUCCESS, "C:\\data\\present.ini"},
      {"C:\\data\\absent.ini", OF_EXIST, ERROR_FILE_NOT_FOUND, "C:\\data\\absent.ini"},
      {"C:\\nowhere\\present.ini", OF_EXIST, ERROR_PATH_NOT_FOUND, "C:\\nowhere\\present.ini"},
      {"C:\\data\\sub", OF_EXIST, ERROR_ACCESS_DENIED, "C:\\data\\sub"},
      {"C:\\data\\present.ini", OF_READ, ERROR_INVALID_PARAMETER, "C:\\data\\present.ini"},
      {longName, OF_EXIST, ERROR_FILE_NOT_FOUND, longName.substr(0, OFS_MAXPATHNAME - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OFSTRUCT info;
    // Filled with a pattern so that a field the call leaves unwritten, or a name without its NUL,
    // shows up in the checks.
    std::memset(&info, 0xCC, sizeof info);
    SetLastError(ERROR_SUCCESS);
    const HFILE result = os().OpenFile(c.name.c_str(), &info, c.style);
    EXPECT_EQ(info.cBytes, sizeof info);
    EXPECT_EQ(std::string(info.szPathName), c.pathName);
    if (c.error == ERROR_SUCCESS) {
      EXPECT_GE(result, 0);
      EXPECT_NE(result, HFILE_ERROR);
    } else {
      EXPECT_EQ(result, HFILE_ERROR);
      // A failure is told twice, in the structure and as the last error, and the two must agree.
      EXPECT_EQ(info.nErrCode, c.error);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
}

}  // namespace
}  // namespace zen
