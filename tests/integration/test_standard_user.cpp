// The product as agents really run it: a prefix that root (the administrator)
// installed, and agents who are standard users, unprivileged Linux users of
// their own made with zenprefix add-user, each logged on in a session of its
// own. The whole chain (emulator, starter, launcher, real JVM) and zencheck run
// as such a user; what only an administrator may do fails; and no agent
// reaches another's files, emulator or count of running copies.
//
// Needs root, to make the users: elsewhere the tests skip, unless
// ZEN_STANDARD_USER_REQUIRED is set (scripts/test), when that is a failure.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "tests/support/test_support.h"

namespace zen {
namespace {

namespace fs = std::filesystem;
using test::RunOptions;
using test::RunResult;

const char kApp[] = "/drive_c/Program Files/Sidereon/Tramvolo";

// One standard user of the prefix: the Windows name, the Linux account.
struct User {
  std::string name, login;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<std::string> env;  // what a logon of theirs sets, NAME=VALUE
};

bool required() {
  const char* value = std::getenv("ZEN_STANDARD_USER_REQUIRED");
  return value != nullptr && *value != '\0';
}

// One prefix and two users for all the cases: making accounts is slow-ish
// and the cases change nothing of the other's.
class StandardUsers : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    work_ = new test::TempDir;
    // Every user must reach the prefix, and what the tests run from it.
    chmod(work_->path().c_str(), 0755);
    prefix_ = *work_ / "prefix";
    const std::string jar = std::string(ZEN_BINARY_DIR) + "/java/tramvolo.jar";
    bool ok = tool({"init"}) && tool({"register-jdk", ZEN_JDK_HOME}) &&
              tool({"emulator", "C:\\Lumenpost", "WORKSTATION", "Helion"}) &&
              tool({"install", test::binDir(), jar}) && tool({"running-copies", "session"});
    // The configuration as the packages ship it: the log below the agent's
    // own local application data, which a standard user may write.
    fs::copy_file(test::sourceDir() + "/packaging/Zentraker.cfg", prefix_ + kApp + "/Zentraker.cfg",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(test::sourceDir() + "/resources/icon/splash.bmp", prefix_ + kApp + "/splash.bmp",
                  fs::copy_options::overwrite_existing);
    // The programs the tests run beside the product, and the test classes,
    // where every user can run and read them (the build may lie in a folder
    // of root's own).
    const std::string tools = prefix_ + "/drive_c/tools";
    fs::create_directories(tools);
    for (const char* program : {"lumenpost-sim", "zencheck"})
      fs::copy_file(test::binDir() + "/" + program, tools + "/" + program);
    fs::copy(ZEN_JAVA_CLASSES, tools + "/classes", fs::copy_options::recursive);
    std::random_device random;
    char tag[8];
    std::snprintf(tag, sizeof tag, "%06x", random() & 0xFFFFFF);
    for (const char* name : {"AGENTA", "AGENTB"}) {
      User u;
      u.name = name;
      u.login = std::string("zt") + tag + "-" + static_cast<char>(name[5] - 'A' + 'a');
      ok = ok && tool({"add-user", u.name, u.login});
      const passwd* account = getpwnam(u.login.c_str());
      if (account == nullptr) {
        ok = false;
        break;
      }
      u.uid = account->pw_uid;
      u.gid = account->pw_gid;
      std::istringstream lines(test::zenprefix(prefix_, {"user-env", u.name}).out);
      for (std::string line; std::getline(lines, line);) u.env.push_back(line);
      users_.push_back(u);
    }
    ready_ = ok;
  }

  static void TearDownTestSuite() {
    for (const User& u : users_) tool({"remove-user", u.name});
    users_.clear();
    delete work_;
    work_ = nullptr;
  }

  void SetUp() override {
    if (geteuid() != 0) {
      if (required()) FAIL() << "the standard-user tests need root, to make the users";
      GTEST_SKIP() << "needs root, to make standard users";
    }
    ASSERT_TRUE(ready_) << "the prefix or its users could not be made";
    ASSERT_EQ(users_.size(), 2u);
  }

 protected:
  static bool tool(const std::vector<std::string>& args) {
    const RunResult r = test::zenprefix(prefix_, args);
    EXPECT_EQ(r.status, 0) << "zenprefix " << args[0] << ": " << r.err;
    return r.status == 0;
  }

  static const User& a() { return users_[0]; }
  static const User& b() { return users_[1]; }
  static std::string app() { return prefix_ + kApp; }
  static std::string tools() { return prefix_ + "/drive_c/tools"; }
  static std::string profile(const User& u) { return prefix_ + "/drive_c/users/" + u.name; }
  static std::string logOf(const User& u) {
    return profile(u) + "/AppData/Local/Tramvolo/zenjrun.log";
  }
  static std::string settingsOf(const User& u) {
    return prefix_ + "/drive_c/Lumenpost/users/" + u.name + "/Zentrak.ini";
  }

  // A shell command that runs `command` as `u`, with the environment of u's
  // logon (and `extra`, NAME=VALUE words), in the caller's session.
  static std::string as(const User& u, const std::string& command, const std::string& extra = "") {
    std::string line = "setpriv --reuid=" + std::to_string(u.uid) +
                       " --regid=" + std::to_string(u.gid) + " --clear-groups env";
    for (const std::string& e : u.env) line += " '" + e + "'";
    if (!extra.empty()) line += " " + extra;
    return line + " " + command;
  }

  // A shell line that starts `u`'s emulator (scenario `scenario`) in the
  // background and waits for its ready line.
  std::string emulatorOf(const User& u, const std::string& scenario) {
    const std::string out = dir_ / ("sim-" + u.name);
    test::writeFile(out + ".scn", scenario);
    chmod((out + ".scn").c_str(), 0644);
    return as(u, "'" + tools() + "/lumenpost-sim' --scenario '" + out + ".scn' >'" + out +
                     ".out' 2>'" + out + ".err' & sim=$!; for i in $(seq 400); do [ -s '" + out +
                     ".out' ] && break; sleep 0.05; done; ");
  }

  // A logon: `script` run by root's shell in a session of its own, from
  // which it starts each program as a user. Ends the session's emulators.
  RunResult logon(const std::string& script) {
    RunOptions o;
    o.newSession = true;
    o.workingDirectory = dir_.path();
    o.timeoutSeconds = 120;
    o.env["ZENTRAK_DEBUG"] = "";
    o.env["JAVA_HOME"] = "";
    return test::run("/bin/sh",
                     {"-c", script + "; status=$?; [ -z \"${sim:-}\" ] || kill $sim; "
                                     "exit $status"},
                     o);
  }

  static std::string identityScenario(const std::string& pcc, const std::string& sign) {
    return "host helion\ncommand OP/W*\n  |AGT01 " + pcc + " " + sign +
           "     ACTIVE\ncommand +J\n  |The Terminal Identifier is T00042\n";
  }

  // Waits for `file` to hold `text`; false after `seconds`.
  static bool waitFor(const std::string& file, const std::string& text, int seconds = 60) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (test::readFile(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static test::TempDir* work_;
  static std::string prefix_;
  static std::vector<User> users_;
  static bool ready_;
  test::TempDir dir_;

  void SetUpDir() { chmod(dir_.path().c_str(), 0777); }
};

test::TempDir* StandardUsers::work_ = nullptr;
std::string StandardUsers::prefix_;
std::vector<User> StandardUsers::users_;
bool StandardUsers::ready_ = false;

struct stat statOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) st.st_uid = static_cast<uid_t>(-1);
  return st;
}

TEST_F(StandardUsers, TheWholeChainRunsAsAStandardUser) {
  SetUpDir();
  const RunResult r = logon(emulatorOf(a(), identityScenario("ABC1", "AG")) +
                            as(a(), "'" + app() + "/Zentrak.exe'"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("Zentrak: "), std::string::npos) << r.err;
  // The launcher runs on after the starter has ended: its log says when the
  // application did.
  ASSERT_TRUE(waitFor(logOf(a()), "Tramvolo booking application ended"))
      << test::readFile(logOf(a()));
  const std::string log = test::readFile(logOf(a()));
  EXPECT_NE(log.find("pseudo city code: ABC1"), std::string::npos) << log;
  EXPECT_NE(log.find("agent sign: AG"), std::string::npos) << log;
  // The shipped configuration keeps the application's class data, below the
  // agent's own local application data.
  EXPECT_NE(log.find("Class data: made at exit"), std::string::npos) << log;
  // The shipped splash, shown and closed from its own thread, its lines in
  // the one log.
  EXPECT_NE(log.find("splash.bmp shown after"), std::string::npos) << log;
  EXPECT_TRUE(waitFor(logOf(a()), "Splash closed after")) << test::readFile(logOf(a()));

  // What the starter and the launcher made is the agent's, and the agent's
  // alone; nothing was written into the installation.
  const std::string folder = fs::path(logOf(a())).parent_path().string();
  EXPECT_EQ(statOf(folder).st_uid, a().uid);
  EXPECT_EQ(statOf(folder).st_mode & 0777, 0700u);
  EXPECT_EQ(statOf(logOf(a())).st_uid, a().uid);
  EXPECT_EQ(statOf(settingsOf(a())).st_uid, a().uid);
  const std::string classData = folder + "/ClassData";
  EXPECT_EQ(statOf(classData).st_uid, a().uid);
  EXPECT_EQ(statOf(classData).st_mode & 0777, 0700u);
  // The runtime's own program, started by the agent's launcher after the
  // run, wrote the archive as the agent: the archive and its record are the
  // agent's, and the class list and temporary files are gone.
  EXPECT_TRUE(waitFor(logOf(a()), "put in place")) << test::readFile(logOf(a()));
  int archives = 0;
  for (const auto& entry : fs::directory_iterator(classData)) {
    EXPECT_EQ(statOf(entry.path().string()).st_uid, a().uid) << entry.path();
    const std::string kind = entry.path().extension().string();
    EXPECT_TRUE(kind == ".jsa" || kind == ".key") << "left behind: " << entry.path();
    archives += kind == ".jsa" ? 1 : 0;
  }
  EXPECT_EQ(archives, 1);
  EXPECT_NE(test::readFile(settingsOf(a())).find("AGENTA"), std::string::npos);
  for (const auto& entry : fs::directory_iterator(app()))
    EXPECT_EQ(statOf(entry.path().string()).st_uid, 0u) << entry.path();
}

TEST_F(StandardUsers, ZenCheckAnswersEveryStepAsAStandardUser) {
  SetUpDir();
  // Its report goes to a file of the agent's own; the installation folder
  // is not the agent's to write.
  const std::string report = profile(b()) + "/AppData/Local/check.txt";
  const RunResult r = logon(
      emulatorOf(b(), identityScenario("XYZ9", "BB")) + "cd '" + app() + "' && " +
      as(b(), "'" + tools() + "/zencheck' /out 'C:\\users\\AGENTB\\AppData\\Local\\check.txt'"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Verdict: the booking application would start."), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("7. Running launcher: fine - no copy of zenjrun.exe running in this "
                       "session"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("the server's process list"), std::string::npos) << r.out;
  EXPECT_EQ(statOf(report).st_uid, b().uid);
  EXPECT_NE(test::readFile(report).find("Verdict: the booking application would start."),
            std::string::npos);
  const RunResult refused =
      logon("cd '" + app() + "' && " +
            as(b(), "'" + tools() +
                        "/zencheck' /out 'C:\\Program Files\\Sidereon\\Tramvolo\\check.txt'"));
  EXPECT_FALSE(fs::exists(app() + "/check.txt"));
  EXPECT_NE(refused.out.find("The report could not be written to"), std::string::npos)
      << refused.out;
}

// A's starter, in a session where only B's emulator serves, finds no
// emulator: it never reads B's identity. A cannot read B's files nor write
// B's settings copy.
TEST_F(StandardUsers, NoAgentReachesAnothersEmulatorOrFiles) {
  SetUpDir();
  const RunResult r = logon(emulatorOf(b(), identityScenario("XYZ9", "BB")) +
                            as(a(), "'" + app() + "/Zentrak.exe'"));
  EXPECT_NE(r.err.find("Zentrak: Keine Antwort von LumenPost"), std::string::npos) << r.err;

  // B's files, made by a run of B's.
  const RunResult own = logon(emulatorOf(b(), identityScenario("XYZ9", "BB")) +
                              as(b(), "'" + app() + "/Zentrak.exe'"));
  ASSERT_EQ(own.status, 0) << own.err;
  ASSERT_TRUE(waitFor(logOf(b()), "Tramvolo booking application ended"))
      << own.out << own.err << test::readFile(logOf(b()));
  const struct {
    std::string what, file;
    int flags;
  } cases[] = {
      {"read B's log", logOf(b()), O_RDONLY},
      {"read B's settings copy", settingsOf(b()), O_RDONLY},
      {"write B's settings copy", settingsOf(b()), O_WRONLY},
      {"read B's WIN.INI", profile(b()) + "/windows/win.ini", O_RDONLY},
  };
  for (const auto& c : cases) {
    const RunResult tried =
        logon(as(a(), "sh -c 'exec 3" + std::string(c.flags == O_RDONLY ? "<" : ">>") +
                          "\"$0\"' '" + c.file + "'"));
    EXPECT_NE(tried.status, 0) << "A could " << c.what;
    EXPECT_NE(tried.err.find("Permission denied"), std::string::npos)
        << c.what << ": " << tried.err;
  }
}

// Each agent's session runs its own copy of the launcher beside another
// agent's, though a standard user may not ask another user's process for its
// session.
TEST_F(StandardUsers, EachSessionRunsItsOwnCopyBesideAnotherUsersCopy) {
  SetUpDir();
  // The administrator's second configuration in the installation: an
  // application that holds on until it is released.
  const std::string cfg = "hold.cfg";
  test::writeFile(app() + "/" + cfg,
                  "mainclass=StartStamp\r\nclasspath=" + tools() + "/classes\r\n");
  chmod((app() + "/" + cfg).c_str(), 0644);
  const std::string release = dir_ / "release";
  auto start = [&](const User& u) {
    const std::string stamp = dir_ / ("stamp-" + u.name);
    return as(u, "'" + app() + "/zenjrun.exe' -f '" + cfg + "' >'" + stamp + ".out' 2>&1",
              "ZEN_STAMP_OUT='" + stamp + "' ZEN_STAMP_RELEASE='" + release + "'");
  };
  // A's copy holds on in A's session while B starts in B's.
  RunOptions o;
  o.newSession = true;
  o.workingDirectory = app();
  const int holder = test::spawn("/bin/sh", {"-c", start(a())}, o, dir_ / "a.out", dir_ / "a.err");
  ASSERT_TRUE(waitFor(dir_ / "stamp-AGENTA", "\n")) << test::readFile(dir_ / "stamp-AGENTA.out");
  const int second = test::spawn("/bin/sh", {"-c", start(b())}, o, dir_ / "b.out", dir_ / "b.err");
  // B's copy reaches main, or ends at once when it is refused.
  bool ran = false;
  int secondStatus = -1;
  for (int i = 0; i < 1200 && !ran; ++i) {
    ran = test::readFile(dir_ / "stamp-AGENTB").find('\n') != std::string::npos;
    int status = 0;
    if (!ran && waitpid(second, &status, WNOHANG) == second) {
      secondStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  test::writeFile(release, "");
  EXPECT_EQ(test::waitFor(holder, 60), 0);
  if (secondStatus < 0) secondStatus = test::waitFor(second, 60);
  EXPECT_EQ(secondStatus, 0) << test::readFile(dir_ / "stamp-AGENTB.out");
  EXPECT_TRUE(ran) << "B's copy was refused beside A's: "
                   << test::readFile(dir_ / "stamp-AGENTB.out");
}

// What Windows refuses a standard user, the stand-in refuses too; root, the
// administrator, may do it. Each probe runs in a child that became the user.
TEST_F(StandardUsers, TheStandInRefusesAStandardUserWhatOnlyAnAdministratorMay) {
  SetUpDir();
  const std::string key = "SOFTWARE\\Sidereon International\\Tramvolo";
  struct Probe {
    std::string what;
    std::function<DWORD()> run;  // the error, ERROR_SUCCESS if it was allowed
    DWORD user, administrator;
  };
  const pid_t parent = getpid();
  const std::string folderInApp = app() + "/made-by-a-user";
  const std::string folderInProfile = profile(a()) + "/AppData/Local/Made";
  const std::string winApp = "C:\\Program Files\\Sidereon\\Tramvolo\\made-by-a-user";
  auto openMachineKey = [&key](REGSAM access) {
    HKEY k = nullptr;
    const LONG e = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, access, &k);
    if (k != nullptr) RegCloseKey(k);
    return static_cast<DWORD>(e);
  };
  const std::vector<Probe> probes = {
      {"open the product's machine key to change it", [&] { return openMachineKey(KEY_SET_VALUE); },
       ERROR_ACCESS_DENIED, ERROR_SUCCESS},
      {"open the product's machine key to read it", [&] { return openMachineKey(KEY_READ); },
       ERROR_SUCCESS, ERROR_SUCCESS},
      {"ask another user's process for its session",
       [&] {
         DWORD session = 0;
         return ProcessIdToSessionId(static_cast<DWORD>(parent), &session) ? ERROR_SUCCESS
                                                                           : GetLastError();
       },
       ERROR_ACCESS_DENIED, ERROR_SUCCESS},
      {"ask its own process for its session",
       [&] {
         DWORD session = 0;
         return ProcessIdToSessionId(GetCurrentProcessId(), &session) ? ERROR_SUCCESS
                                                                      : GetLastError();
       },
       ERROR_SUCCESS, ERROR_SUCCESS},
      {"list the server's processes, without root's",
       [&] {
         PWTS_PROCESS_INFOW list = nullptr;
         DWORD count = 0;
         if (!WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count))
           return GetLastError();
         bool sawParent = false, sawSelf = false;
         for (DWORD i = 0; i < count; ++i) {
           sawParent = sawParent || list[i].ProcessId == static_cast<DWORD>(parent);
           sawSelf = sawSelf || list[i].ProcessId == GetCurrentProcessId();
         }
         WTSFreeMemory(list);
         if (!sawSelf) return static_cast<DWORD>(ERROR_INVALID_DATA);
         return sawParent ? static_cast<DWORD>(ERROR_SUCCESS)
                          : static_cast<DWORD>(ERROR_ACCESS_DENIED);
       },
       ERROR_ACCESS_DENIED, ERROR_SUCCESS},
      {"make a folder in the installation",
       [&] {
         const BOOL made = CreateDirectoryA(winApp.c_str(), nullptr);
         rmdir(folderInApp.c_str());
         return made ? ERROR_SUCCESS : GetLastError();
       },
       ERROR_ACCESS_DENIED, ERROR_SUCCESS},
      {"make a folder in its own profile, its own alone",
       [&] {
         const BOOL made = CreateDirectoryA("C:\\users\\AGENTA\\AppData\\Local\\Made", nullptr);
         const struct stat st = statOf(folderInProfile);
         rmdir(folderInProfile.c_str());
         if (!made) return GetLastError();
         return (st.st_mode & 0777) == 0700 ? static_cast<DWORD>(ERROR_SUCCESS)
                                            : static_cast<DWORD>(ERROR_INVALID_DATA);
       },
       ERROR_SUCCESS, ERROR_SUCCESS},
  };
  for (const Probe& p : probes) {
    for (const bool asUser : {true, false}) {
      int channel[2];
      ASSERT_EQ(pipe(channel), 0);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        close(channel[0]);
        setenv("ZENTRAK_PREFIX", prefix_.c_str(), 1);
        if (asUser && (setgroups(0, nullptr) != 0 || setgid(a().gid) != 0 || setuid(a().uid) != 0))
          _exit(1);
        const DWORD error = p.run();
        _exit(write(channel[1], &error, sizeof error) == sizeof error ? 0 : 1);
      }
      close(channel[1]);
      DWORD error = 0xFFFFFFFF;
      const bool got = read(channel[0], &error, sizeof error) == sizeof error;
      close(channel[0]);
      int status = 0;
      waitpid(child, &status, 0);
      ASSERT_TRUE(got) << p.what;
      EXPECT_EQ(error, asUser ? p.user : p.administrator)
          << (asUser ? "a standard user: " : "the administrator: ") << p.what;
    }
  }
}

}  // namespace
}  // namespace zen
