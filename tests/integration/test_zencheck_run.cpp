// zencheck as support runs it: against lumenpost-sim in a prefix made with
// zenprefix, one fault at a time. Each run gives its exit status, names the
// fault, and leaves the prefix as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "tests/support/test_support.h"

namespace zen {
namespace {

namespace fs = std::filesystem;
using test::RunOptions;
using test::RunResult;
using test::TempDir;

// Every entry of the prefix below the drive and Windows folders with its
// type, mode and contents: what a run must leave unchanged. Sockets are named
// only (the emulator's own).
std::map<std::string, std::string> snapshot(const std::string& root) {
  // Keyed by the path relative to root and kept in sorted order, so two snapshots compare equal
  // whatever order the folders are read in.
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none);
       it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    const std::string name = path.string().substr(root.size());
    // Links are tested first because is_directory() and is_regular_file() follow them: a link to a
    // folder would otherwise be recorded as that folder, and a changed target would go unnoticed.
    if (it->is_symlink()) {
      entries[name] = "link " + fs::read_symlink(path).string();
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      // Zeroed first, so a failed stat gives "dir 0" rather than a random value. st_mode holds the
      // type and permission bits, so a chmod of a folder changes its entry.
      struct stat st {};
      ::stat(path.c_str(), &st);
      entries[name] = "dir " + std::to_string(st.st_mode);
    } else if (it->is_regular_file()) {
      entries[name] = "file " + test::readFile(path.string());
    } else {
      entries[name] = "other";
    }
  }
  return entries;
}

// Public: each fault case arranges the fixture from outside.
class ZenCheckRun : public ::testing::Test {
 public:
  // Also called directly by the fault loop on the same prefix_, so these steps have to succeed
  // over an existing prefix and put back what the previous case removed or changed.
  void SetUp() override {
    prefix_ = dir_ / "prefix";
    tool({"init"});
    tool({"register-jdk", ZEN_JDK_HOME});
    tool({"emulator", "C:\\Lumenpost", "AGENT7"});
    tool({"install", test::binDir(), std::string(ZEN_BINARY_DIR) + "/java/tramvolo.jar"});
    app_ = prefix_ + "/drive_c/Program Files/Sidereon/Tramvolo";
  }
  void TearDown() override { stopSim(); }
  void tool(const std::vector<std::string>& args) {
    const RunResult r = test::zenprefix(prefix_, args);
    // A fatal failure returns from tool() only; the caller goes on with its next step.
    ASSERT_EQ(r.status, 0) << r.err;
  }
  RunOptions options() const {
    RunOptions o;
    o.env["ZENTRAK_PREFIX"] = prefix_;
    // Set here so that the environment the tests run in does not decide the outcome, for instance
    // by offering a runtime to the case that wants none.
    o.env["JAVA_HOME"] = "";
    o.env["ZENTRAK_DEBUG"] = "";
    o.workingDirectory = dir_.path();
    return o;
  }
  void startSim(const std::string& scenario = "") {
    // The sim gets the same options as zencheck, so both work in the same prefix.
    sim_ = test::startSim(dir_.path(), scenario, options());
  }
  // Reached with no sim started and twice for one fault case (end of the loop body, then
  // TearDown), so it has to cope with a sim_ that no longer stands for a running process.
  void stopSim() { test::stopSim(sim_); }
  // Runs zencheck with the prefix as it is; checks that it changed nothing.
  RunResult check(const std::vector<std::string>& args = {}) {
    // Taken after the test has arranged its fault and started its sim, so those changes are on
    // both sides of the comparison.
    const auto before = snapshot(prefix_);
    const RunResult r = test::run(test::binDir() + "/zencheck", args, options());
    EXPECT_FALSE(r.timedOut);
    // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both maps, file contents
    // included, on a failure.
    EXPECT_TRUE(snapshot(prefix_) == before) << "zencheck changed the prefix";
    return r;
  }

  TempDir dir_;
  std::string prefix_;
  std::string app_;
  int sim_ = -1;
};

TEST_F(ZenCheckRun, AllWell) {
  startSim();
  const RunResult r = check();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* expected :
       {"1. Terminal emulator: fine - WIN.INI [Lumenpost] host=(not set) (Helion), "
        "datadir=\"C:\\Lumenpost\", username=\"AGENT7\"; the DDE service answers\n",
        "2. Agent: fine - signed on; pseudo city code ABC1, agent sign JS, host code 1V, "
        "terminal identifier 7F3D21\n",
        "3. Settings file: fine - C:\\Lumenpost\\users\\AGENT7\\Zentrak.ini: the agent's copy does "
        "not exist yet; the starter makes it from C:\\Lumenpost\\wstn\\Zentrak.ini\n",
        "4. Installation: fine - Home \"C:\\Program Files\\Sidereon\\Tramvolo\": zenjrun.exe and "
        "Zentraker.cfg are in it\n",
        "5. Configuration: fine - main class tramvolo.BookingApp; class path tramvolo.jar;",
        "6. Java runtime: fine - the launcher would load C:\\Program Files\\Java\\",
        "     Application Home is C:\\Program Files\\Sidereon\\Tramvolo\n",
        "7. Running launcher: fine - no copy of zenjrun.exe running on this machine\n",
        "Verdict: the booking application would start.\n"})
    EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n---\n" << r.out;
  // Nothing was started: the sim was asked the starter's two queries only.
  EXPECT_EQ(r.err, "");
}

// A copy of the launcher that an agent of another session runs (a program
// stands for zenjrun.exe by its file's name), as zencheck counts it by the
// administrator's choice.
TEST_F(ZenCheckRun, CountsTheRunningCopiesWhereTheLauncherCounts) {
  startSim();
  // Placed beside the prefix, not in it, so the snapshots do not contain it.
  const std::string copy = dir_ / "zenjrun.exe";
  fs::copy_file("/bin/sleep", copy);
  RunOptions other = options();
  // The session of its own is what separates the two cases: the copy counts for the machine but
  // not for zencheck's session.
  other.newSession = true;
  const int running = test::spawn(copy, {"60"}, other, dir_ / "copy.out", dir_ / "copy.err");
  const std::string exe = "/proc/" + std::to_string(running) + "/exe";
  std::error_code ignored;
  // Until the new process has executed the copy, its exe link can show another program or be
  // unreadable, which yields an empty path; both mean another try, for at most 1000 x 10 ms = 10
  // s. The kernel gives a resolved path, so a temporary folder reached through a link would never
  // match and would use up the whole wait.
  for (int i = 0; i < 1000 && fs::read_symlink(exe, ignored) != fs::path(copy); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const struct {
    const char* scope;
    const char* line;
  } cases[] = {
      {"",
       "7. Running launcher: FAILED - 1 copy of zenjrun.exe running on this machine: the "
       "launcher ends with error 10 \"Another instance process is already running!\"\n"},
      {"session",
       "7. Running launcher: fine - no copy of zenjrun.exe running in this session "
       "(RunningCopies \"session\", sessions read from the server's process list)\n"},
  };
  for (const auto& c : cases) {
    // The setting stays in the prefix, so the case without one has to come first. It is made
    // before check() takes its first snapshot.
    if (*c.scope != '\0') tool({"running-copies", c.scope});
    const RunResult r = check();
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.line << "\n---\n" << r.out;
  }
  // The sleep would last 60 s; it is ended and reaped here so that no later test counts it as a
  // running launcher.
  kill(running, SIGKILL);
  test::waitFor(running, 10);
}

struct FaultCase {
  const char* what;
  // Runs after SetUp has installed everything, and before check() takes its snapshot.
  std::function<void(ZenCheckRun&)> arrange;
  const char* failedLine;  // the start of the step's line
  const char* named;       // what the line says of the fault
  int stoppingStep;
};

TEST_F(ZenCheckRun, EachFaultIsNamedAndStopsTheStart) {
  const FaultCase cases[] = {
      {"no emulator", [](ZenCheckRun&) {}, "1. Terminal emulator: FAILED",
       "the DDE service does not answer (result 102): the starter shows message 5 "
       "\"Keine Antwort von LumenPost\"",
       1},
      {"agent signed off", [](ZenCheckRun& t) { t.startSim("host helion\nsigned-off sign-in\n"); },
       "2. Agent: FAILED", "not signed on (the host said \"SIGN IN", 2},
      {"Zentraker.cfg missing",
       [](ZenCheckRun& t) {
         // With the sim serving, steps 1 and 2 pass; without it step 1 would fail too, as in the
         // first case, and the verdict could not name step 4.
         t.startSim();
         fs::remove(t.app_ + "/Zentraker.cfg");
       },
       "4. Installation: FAILED", "Zentraker.cfg is not in it: the launcher ends with error 11", 4},
      {"zenjrun.exe missing",
       [](ZenCheckRun& t) {
         t.startSim();
         fs::remove(t.app_ + "/zenjrun.exe");
       },
       "4. Installation: FAILED",
       "zenjrun.exe is not in it: the starter shows message 7 \"Tramvolo kann nicht gestartet "
       "werden\"",
       4},
      {"Home names a folder that does not exist",
       [](ZenCheckRun& t) {
         t.startSim();
         // The installed files stay where they are; just the recorded Home changes. The next case
         // expects step 4 to pass again, so it relies on SetUp restoring Home.
         t.tool({"set-home", "C:\\Nowhere\\Tramvolo"});
       },
       "4. Installation: FAILED",
       "Home \"C:\\Nowhere\\Tramvolo\": the folder does not exist: the starter shows message 7", 4},
      {"no Java runtime",
       [](ZenCheckRun& t) {
         t.startSim();
         // remove_all deletes links without following them, so a linked JDK loses its link here
         // and not its files.
         fs::remove_all(t.prefix_ + "/drive_c/Program Files/Java");
       },
       "6. Java runtime: FAILED",
       "no Java runtime found: the launcher ends with error 6 \"Could not find required Java 2 "
       "Runtime Environment. Program will exit!\"",
       6},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The first round repeats the setup the framework has just done; later rounds need it to clear
    // the previous fault.
    TearDown();
    SetUp();
    c.arrange(*this);
    const RunResult r = check();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const size_t line = r.out.find(c.failedLine);
    ASSERT_NE(line, std::string::npos) << r.out;
    // Cuts out the step's own line, so the same words under another step do not count. With the
    // line at 120 and its newline at 300 this is substr(120, 180).
    EXPECT_NE(r.out.substr(line, r.out.find('\n', line) - line).find(c.named), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Verdict: the booking application would not start: step " +
                         std::to_string(c.stoppingStep)),
              std::string::npos)
        << r.out;
    stopSim();
  }
}

TEST_F(ZenCheckRun, TheReportGoesToTheFileAskedForAndBadUsageIsTwo) {
  startSim("host helion\nsigned-off sign-in\n");
  const std::string out = dir_ / "report.txt";
  const RunResult r = check({"/out", out});
  EXPECT_EQ(r.status, 1);
  // The file is written as a text file of the workstation: CR LF line ends.
  std::string written = test::readFile(out);
  EXPECT_NE(written.find(
                "Verdict: the booking application would not start: step 2 (Agent) stops it.\r\n"),
            std::string::npos);
  // The report on standard output has bare LF ends, so the CRs are dropped before the two are
  // compared in full.
  written.erase(std::remove(written.begin(), written.end(), '\r'), written.end());
  EXPECT_EQ(written, r.out);

  // A name that is no regular file is left as it is, without waiting for a
  // reader, and the report says why in one line; so does a missing folder.
  const std::string fifo = dir_ / "report.fifo";
  // Nothing reads this pipe, so a plain blocking open for writing would hang; the 30 s limit below
  // turns that into a reported timeout.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir_ / "a folder";
  fs::create_directory(folder);
  const struct {
    std::string name;
    const char* why;
  } unwritable[] = {
      {fifo, "it is no regular file (a pipe, a device or a folder)"},
      {"/dev/null", "it is no regular file (a pipe, a device or a folder)"},
      {folder, "it is no regular file (a pipe, a device or a folder)"},
      {dir_ / "no folder/report.txt", "its folder does not exist"},
  };
  for (const auto& c : unwritable) {
    RunOptions o = options();
    o.timeoutSeconds = 30;
    // check() has no way to pass the shorter limit, so its before and after comparison is repeated
    // here.
    const auto before = snapshot(prefix_);
    const RunResult refused = test::run(test::binDir() + "/zencheck", {"/out", c.name}, o);
    EXPECT_FALSE(refused.timedOut) << c.name;
    EXPECT_TRUE(snapshot(prefix_) == before) << "zencheck changed the prefix";
    // The signed-off agent gives status 1 with a writable file too, so this shows that the refusal
    // does not alter the status.
    EXPECT_EQ(refused.status, 1) << c.name;
    const std::string line = "The report could not be written to " + c.name + ": " + c.why + ".\n";
    // Compares the end of the output with the expected line. The min() keeps the subtraction from
    // wrapping when the output is shorter: 40 characters against a line of 90 start at 0.
    EXPECT_EQ(refused.out.substr(refused.out.size() - std::min(refused.out.size(), line.size())),
              line)
        << refused.out;
  }
  struct stat st {};
  // The pipe must still be a pipe, not replaced by a regular file of that name.
  EXPECT_TRUE(::stat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  EXPECT_TRUE(fs::is_directory(folder));

  // An option without its file, an unknown option, and a valid option given twice: each ends with
  // the usage line and no report, although the sim still runs.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/out"}, {"--help"}, {"/out", out, "/out", out}}) {
    const RunResult bad = check(args);
    EXPECT_EQ(bad.status, 2) << args[0];
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "Usage: zencheck [/out FILE]\n");
  }
}

}  // namespace
}  // namespace zen
