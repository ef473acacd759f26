// The identity queries against lumenpost-sim as a separate process, and the
// whole chain: lumenpost-sim, Zentrak, zenjrun and the real JVM; and agents
// in sessions of their own, as on a shared server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "terminal/identity_queries.h"
#include "tests/support/test_support.h"

namespace zen {
namespace {

namespace fs = std::filesystem;
using test::RunOptions;
using test::RunResult;
using test::TempDir;

// The default scenario's screens, to vary one piece at a time.
const std::string kAgencyPages =
    "command OP/W*\n"
    "  |AREA  PCC  SIGN   STATE\n"
    "  |AGT02 ABC1 PL     IDLE\n"
    "  |)\\x87\n"
    "page\n"
    "  |AGT02 ABC1 PL     IDLE\n"
    "  |AGT01 ABC1 JS     ACTIVE\n";
const std::string kTerminalId = "command +J\n  |The Terminal Identifier is 7F3D21\n";

class Sim : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = dir_ / "prefix";
    tool({"init"});
  }
  void TearDown() override {
    stopSim();
    forgetHostKind();
  }
  void tool(const std::vector<std::string>& args) {
    const RunResult r = test::zenprefix(prefix_, args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  RunOptions options() const {
    RunOptions o;
    o.env["ZENTRAK_PREFIX"] = prefix_;
    return o;
  }
  // Starts the sim (the default scenario when `scenario` is empty) and waits
  // for its ready line.
  void startSim(const std::string& scenario = "") {
    sim_ = test::startSim(dir_.path(), scenario, options());
  }
  void stopSim() { test::stopSim(sim_); }
  void winIniHost(const std::string& host) {
    test::writeFile(prefix_ + "/drive_c/windows/win.ini", "[Lumenpost]\r\nhost=" + host + "\r\n");
  }

  TempDir dir_;
  std::string prefix_;
  int sim_ = -1;
};

struct CollectCase {
  const char* what;
  std::string scenario;  // empty: the default
  bool startEmulator;
  int rc;
  const char* pseudoCity;
  const char* sign;
  const char* id;
};

// Pages that each hold 60,000 empty lines and end in the continuation mark
// (not a prompt line of its own), a page of only the mark, then the last
// page: a paged answer whose overlap search spans all its pages.
std::string blankPages() {
  std::string blanks;
  for (int i = 0; i < 60000; ++i) blanks += "  |\n";
  std::string scenario = "command OP/W*\n";
  for (int page = 1; page <= 8; ++page)
    scenario +=
        (page > 1 ? "page\n" : "") + blanks + "  |AGT0" + std::to_string(page) + " )\\x87\n";
  return scenario + "page\n  |)\\x87\npage\n" + blanks + "  |AGT01 ABC1 JS     ACTIVE\n";
}

TEST_F(Sim, CollectReadsTheIdentity) {
  const CollectCase cases[] = {
      {"default scenario", "", true, RC_OK, "ABC1", "JS", "7F3D21"},
      {"other host with a split prompt",
       "host other\n"
       "command OP/W*\n  |HEAD\n  |AGT02 ABC1 PL IDLE\n  |)\n  |>\n"
       "page\n  |AGT02 ABC1 PL IDLE\n  |AGT01 ABC1 JS12   ACTIVE\n" +
           kTerminalId,
       true, RC_OK, "ABC1", "JS1", "7F3D21"},
      {"keyboard locked for a few polls",
       "host helion\nlocked-polls 3\n" + kAgencyPages + kTerminalId, true, RC_OK, "ABC1", "JS",
       "7F3D21"},
      {"signed off: sign in", "host helion\nsigned-off sign-in\n", true, RC_NOT_SIGNED_ON, "", "",
       ""},
      {"signed off: expired", "host helion\nsigned-off expired\n", true, RC_NOT_SIGNED_ON, "", "",
       ""},
      {"signed off: banner", "host helion\nsigned-off banner\n", true, RC_NOT_SIGNED_ON, "", "",
       ""},
      {"no ACTIVE line", "host helion\ncommand OP/W*\n  |AGT01 ABC1 JS IDLE\n" + kTerminalId, true,
       RC_NOT_FOUND, "", "", ""},
      {"malformed pseudo city",
       "host helion\ncommand OP/W*\n  |AGT01 A-1  JS     ACTIVE\n" + kTerminalId, true,
       RC_NO_PSEUDO_CITY, "", "JS", ""},
      {"malformed sign", "host helion\ncommand OP/W*\n  |AGT01 ABC1 J-S    ACTIVE\n" + kTerminalId,
       true, RC_NO_SIGN, "ABC1", "", ""},
      {"malformed identifier",
       "host helion\n" + kAgencyPages + "command +J\n  |The Terminal Identifier is 7F.D21\n", true,
       RC_NO_RESPONSE, "ABC1", "JS", ""},
      {"emulator gone after the first query",
       "host helion\nexit-after 8\n" + kAgencyPages + kTerminalId, true, RC_NO_RESPONSE, "ABC1",
       "JS", ""},
      {"no emulator", "", false, RC_NO_ANSWER, "", "", ""},
      {"pages of empty lines", "host helion\n" + blankPages() + kTerminalId, true, RC_OK, "ABC1",
       "JS", "7F3D21"},
  };
  test::ScopedEnv prefix("ZENTRAK_PREFIX", prefix_);
  for (const CollectCase& c : cases) {
    winIniHost(c.scenario.rfind("host other", 0) == 0 ? "Vesta" : "Helion");
    forgetHostKind();
    if (c.startEmulator) startSim(c.scenario);
    AgentIdentity identity;
    EXPECT_EQ(identity.Collect(), c.rc) << c.what;
    EXPECT_EQ(identity.pseudoCity, c.pseudoCity) << c.what;
    EXPECT_EQ(identity.agentSign, c.sign) << c.what;
    EXPECT_EQ(identity.terminalId, c.id) << c.what;
    stopSim();
  }
}

// The whole chain, as the agent's workstation runs it.
class Chain : public Sim {
 protected:
  void SetUp() override {
    Sim::SetUp();
    tool({"register-jdk", ZEN_JDK_HOME});
    tool({"emulator", "C:\\Lumenpost", "AGENT7"});
    tool({"install", test::binDir(), std::string(ZEN_BINARY_DIR) + "/java/tramvolo.jar"});
    app_ = prefix_ + "/drive_c/Program Files/Sidereon/Tramvolo";
  }
  RunResult zentrak() {
    RunOptions o = options();
    o.workingDirectory = dir_.path();
    return test::run(app_ + "/Zentrak.exe", {}, o);
  }
  // The launcher runs on after Zentrak has ended: wait until no process runs
  // the installed zenjrun.exe any more (the next test would count it).
  std::string launcherLog() {
    const std::string launcher = fs::weakly_canonical(app_ + "/zenjrun.exe").string();
    for (int i = 0; i < 1200 && launcherRunning(launcher); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return test::readFile(app_ + "/zenjrun.log");
  }
  static bool launcherRunning(const std::string& program) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
      std::error_code error;
      const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
      if (!error && exe == program) return true;
    }
    return false;
  }
  std::string app_;
};

TEST_F(Chain, TheBookingApplicationReceivesTheIdentity) {
  startSim();
  const RunResult r = zentrak();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Zentrak: "), std::string::npos) << r.err;  // no message box
  const std::string log = launcherLog();
  EXPECT_NE(log.find("Tramvolo booking application started with 4 argument(s)\n"
                     "  pseudo city code: ABC1\n"
                     "  agent sign: JS\n"
                     "  host code: 1V\n"
                     "  terminal identifier: 7F3D21\n"),
            std::string::npos)
      << log;
  // The agent's own settings file was made from the workstation's template.
  EXPECT_NE(test::readFile(prefix_ + "/drive_c/Lumenpost/users/AGENT7/Zentrak.ini")
                .find("LOGDIR=C:\\LUMENPOST\\USERS\\AGENT7\\LOG\r\n"),
            std::string::npos);
}

// Support's view: with ZENTRAK_DEBUG set the starter's debug lines are on its
// standard error; without it there are none.
TEST_F(Chain, TracesToStandardErrorWithZentrakDebugOnly) {
  startSim();
  RunOptions o = options();
  o.workingDirectory = dir_.path();
  o.env["ZENTRAK_DEBUG"] = "1";
  const RunResult traced = test::run(app_ + "/Zentrak.exe", {}, o);
  EXPECT_EQ(traced.status, 0) << traced.err;
  launcherLog();
  for (const char* expected :
       {"Zentrak: settings file: C:\\Lumenpost\\users\\AGENT7\\Zentrak.ini\n",
        "Zentrak: connect Orvexlink|0: result 0, DDEML error 0x0000\n", "Zentrak: screen for MD:\n",
        "Zentrak: identity: result 0; decision: start the launcher",
        "Zentrak: Home: \"C:\\Program Files\\Sidereon\\Tramvolo\"\n",
        "command line \"zenjrun ABC1 JS 1V 7F3D21\"", "Zentrak: CreateProcessA succeeded"})
    EXPECT_NE(traced.err.find(expected), std::string::npos) << expected << "\n---\n" << traced.err;

  const RunResult plain = zentrak();
  EXPECT_EQ(plain.status, 0) << plain.err;
  launcherLog();
  EXPECT_EQ(plain.err, "");
}

TEST_F(Chain, MessagesInsteadOfTheLaunch) {
  struct Case {
    const char* what;
    const char* scenario;  // null: no emulator
    const char* box;
  };
  const Case cases[] = {
      {"no emulator", nullptr, "Zentrak: Keine Antwort von LumenPost\n"},
      {"not signed on", "host helion\nsigned-off sign-in\n",
       "Zentrak: Fehler - Nutzer ist nicht auf LumenPost angemeldet\n"},
  };
  for (const Case& c : cases) {
    if (c.scenario != nullptr) startSim(c.scenario);
    const RunResult r = zentrak();
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.err, c.box) << c.what;
    stopSim();
    EXPECT_FALSE(fs::exists(app_ + "/zenjrun.log")) << c.what << ": the launcher ran";
  }
}

// A shared server: every agent's logon is a session of its own, where the
// agent's terminal emulator serves the same service. Each starter reaches its
// own session's emulator only, and one in a session without an emulator
// reaches none, though two serve the service in the same prefix meanwhile.
// The launcher is the argument recorder: what each starter launched with is
// the identity it read.
TEST_F(Sim, EachSessionSeesItsOwnTerminalEmulatorOnly) {
  struct Logon {
    const char* agent;
    const char* scenario;  // null: no emulator in the session
    const char* launch;    // the recorder's arguments, or null
    const char* box;       // the starter's standard error
  };
  const Logon logons[] = {
      {"first agent", "", "ABC1 JS 1V 7F3D21", ""},
      {"second agent",
       "host helion\ncommand OP/W*\n  |AGT01 XYZ9 KM     ACTIVE\n"
       "command +J\n  |The Terminal Identifier is 0A0B0C\n",
       "XYZ9 KM 1V 0A0B0C", ""},
      {"agent without an emulator", nullptr, nullptr, "Zentrak: Keine Antwort von LumenPost\n"},
  };
  tool({"emulator", "C:\\Lumenpost", "AGENT7"});
  tool({"install", test::binDir(), std::string(ZEN_BINARY_DIR) + "/java/tramvolo.jar"});
  const std::string app = prefix_ + "/drive_c/Program Files/Sidereon/Tramvolo";
  fs::remove(app + "/zenjrun.exe");
  fs::copy_file(test::binDir() + "/peer_argv", app + "/zenjrun.exe");

  // Each logon is a forked copy of this test in a new session: it starts its
  // emulator there, says so, and waits until every emulator serves (the end
  // of `go`) before its starter runs. It reports through files only.
  int go[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  std::vector<pid_t> pids;
  std::vector<int> ready;
  for (std::size_t i = 0; i < std::size(logons); ++i) {
    const std::string dir = dir_ / ("session" + std::to_string(i));
    test::makeDirs(dir);
    int said[2];
    ASSERT_EQ(pipe2(said, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      close(said[0]);
      if (setsid() < 0) _exit(90);
      RunOptions o = options();
      o.workingDirectory = dir;
      const int sim =
          logons[i].scenario != nullptr ? test::startSim(dir, logons[i].scenario, o) : 0;
      if (write(said[1], sim < 0 ? "0" : "1", 1) != 1) _exit(91);
      char byte;
      while (read(go[0], &byte, 1) > 0) {
      }
      o.env["ZEN_PEER_ARGV_OUT"] = dir + "/argv";
      const RunResult r = test::run(app + "/Zentrak.exe", {}, o);
      test::writeFile(dir + "/starter.err", r.err);
      int simPid = sim;
      test::stopSim(simPid);
      _exit(r.status);
    }
    close(said[1]);
    pids.push_back(pid);
    ready.push_back(said[0]);
  }
  for (std::size_t i = 0; i < std::size(logons); ++i) {
    pollfd p{ready[i], POLLIN, 0};
    char byte = 0;
    EXPECT_TRUE(poll(&p, 1, 30000) == 1 && read(ready[i], &byte, 1) == 1 && byte == '1')
        << logons[i].agent << ": its emulator did not start";
    close(ready[i]);
  }
  close(go[1]);
  close(go[0]);

  for (std::size_t i = 0; i < std::size(logons); ++i) {
    const Logon& l = logons[i];
    const std::string dir = dir_ / ("session" + std::to_string(i));
    EXPECT_EQ(test::waitFor(pids[i], 90), 0) << l.agent;
    EXPECT_EQ(test::readFile(dir + "/starter.err"), l.box) << l.agent;
    // The recorder's record (working folder, mark, its name and arguments,
    // each ended by a NUL), written once the starter has ended.
    for (int wait = 0; l.launch != nullptr && wait < 600 && !fs::exists(dir + "/argv"); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string args;
    if (fs::exists(dir + "/argv")) {
      std::string record = test::readFile(dir + "/argv");
      for (int field = 0; field < 3; ++field) record.erase(0, record.find('\0') + 1);
      for (char& c : record) c = c == '\0' ? ' ' : c;
      args = record.empty() ? "" : record.substr(0, record.size() - 1);
      EXPECT_NE(l.launch, nullptr) << l.agent << " launched " << args;
    }
    if (l.launch != nullptr) {
      EXPECT_EQ(args, l.launch) << l.agent;
    }
  }
}

}  // namespace
}  // namespace zen
