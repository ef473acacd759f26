// zen_shared_server, the load test of a shared server that bench/shared-server
// runs. Many agents work on one server and one prefix that root installed,
// each a standard user of their own (a Linux account that zenprefix makes for
// the run and removes after it), logged on in a session of its own (setsid)
// with its own terminal emulator (lumenpost-sim,
// serving the agent's identity) and its own user profile (USERPROFILE, with
// the agent's own WIN.INI, and LOCALAPPDATA). All click at the same moment:
// the starter runs, reads the identity from its session's emulator and starts
// the real launcher, which runs a small application on the real JVM that
// notes when it reached main and what it was given, and holds on until every
// agent's start is over, so that all of them overlap. Then the same number of
// plain `java` runs of that class, started at the same moment, show what the
// machine allows. What every agent got is checked, and how long the click
// took to reach main is shown beside plain java's.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/campaign/run.h"
#include "tests/support/test_support.h"

namespace {

using namespace zen::campaign;
namespace fs = std::filesystem;
namespace test = zen::test;
using Clock = std::chrono::steady_clock;

constexpr double kScale = kSanitized ? 3 : 1;

// The class every start runs (java/testapps).
const char kStamper[] = "StartStamp";
const char kDataDir[] = "C:\\Lumenpost";
// The launcher's message 10, as it reports it on Linux: its box's line on
// standard error.
const char kRefusal[] =
    "Java Virtual Machine Launcher: Another instance process is already running!";

struct Options {
  int agents = 30;
  std::string scope;  // empty: the product's default (nothing written)
  std::string build;
  bool keep = false;
  bool verbose = false;
};

const char kUsage[] =
    "usage: zen_shared_server [--agents N] [--scope session|machine] [--build DIR] [--keep]\n"
    "                         [--verbose]\n"
    "exit status 0 when all passed, 1 when a check failed, 2 when it could not run\n";

// One agent: a Windows user of the shared server, a standard user with a
// Linux account of its own, with a terminal emulator of its own, and what its
// emulator answers.
struct Agent {
  int index = 0;
  std::string user;   // the Windows user name, WIN.INI's username
  std::string login;  // the Linux account, made for the run
  int uid = -1, gid = -1;
  std::string pseudoCity, sign, terminalId;
  std::vector<std::string> args() const { return {pseudoCity, sign, "1V", terminalId}; }
  std::string profile() const { return "C:\\users\\" + user; }
  std::string hostProfile(const std::string& prefix) const {
    return prefix + "/drive_c/users/" + user;
  }
};

Agent agentOf(int k) {
  char text[16];
  Agent a;
  a.index = k;
  a.user = "AGENT" + std::to_string(k);
  std::snprintf(text, sizeof text, "P%03d", k % 1000);
  a.pseudoCity = text;
  a.sign = "AG" + std::to_string(k);
  std::snprintf(text, sizeof text, "T%05X", k & 0xFFFFF);
  a.terminalId = text;
  return a;
}

struct Setup {
  std::string bin, classes, jdk;
  std::string work, prefix, app;
  std::string sim;  // the emulator, where every agent may run it
  std::vector<Agent> agents;
};

long long realtimeNs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

int statusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// ---------------------------------------------------------------------------
// The server: one prefix, the programs installed once, a profile per agent.

bool step(const std::string& what, const test::RunResult& r) {
  if (r.status == 0) return true;
  std::fprintf(stderr, "shared-server: %s failed (status %d): %s\n", what.c_str(), r.status,
               r.err.c_str());
  return false;
}

bool prepare(const Options& o, Setup& s) {
  const std::string build =
      o.build.empty() ? fs::path(ownFolder()).parent_path().string() : o.build;
  s.bin = fs::absolute(build + "/bin").lexically_normal().string();
  s.classes = fs::absolute(build + "/java/classes").lexically_normal().string();
  s.jdk = ZEN_JDK_HOME;
  for (const std::string& file : {s.bin + "/lumenpost-sim", s.bin + "/Zentrak", s.bin + "/zenjrun",
                                  s.bin + "/zenprefix", s.jdk + "/bin/java"}) {
    if (access(file.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "shared-server: %s is missing (build the linux preset)\n", file.c_str());
      return false;
    }
  }
  if (!fs::exists(s.classes + "/" + kStamper + ".class")) {
    std::fprintf(stderr, "shared-server: no %s.class in %s\n", kStamper, s.classes.c_str());
    return false;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr,
                 "shared-server: needs root, to make each agent a standard user of their own\n");
    return false;
  }
  char work[] = "/tmp/zen-shared.XXXXXX";
  if (mkdtemp(work) == nullptr) {
    std::fprintf(stderr, "shared-server: no folder in /tmp: %s\n", std::strerror(errno));
    return false;
  }
  s.work = work;
  // Every agent reaches the prefix and its own folders below it.
  chmod(s.work.c_str(), 0755);
  s.prefix = s.work + "/prefix";
  s.app = s.prefix + "/" + kInstallFolder;
  const std::string jar = s.work + "/empty.jar";
  test::writeFile(jar, "");
  const std::string tool = s.bin + "/zenprefix";
  // The machine's WIN.INI names a user that is no agent: a start that read
  // it instead of the agent's own would make that user's settings copy.
  const std::vector<std::vector<std::string>> steps = {
      {"-p", s.prefix, "init"},
      {"-p", s.prefix, "register-jdk", s.jdk},
      {"-p", s.prefix, "emulator", kDataDir, "WORKSTATION", "Helion"},
      {"-p", s.prefix, "install", s.bin, jar}};
  for (const auto& args : steps)
    if (!step("zenprefix " + args[2], test::run(tool, args, {"", {}, "", 120}))) return false;
  // The emulator and the test class where every agent may run and read them
  // (the build may lie in a folder of root's own).
  const std::string tools = s.prefix + "/drive_c/tools";
  std::error_code failed;
  fs::create_directories(tools, failed);
  fs::copy_file(s.bin + "/lumenpost-sim", tools + "/lumenpost-sim", failed);
  fs::copy(s.classes, tools + "/classes", fs::copy_options::recursive, failed);
  if (failed) {
    std::fprintf(stderr, "shared-server: cannot copy the emulator and classes: %s\n",
                 failed.message().c_str());
    return false;
  }
  s.sim = tools + "/lumenpost-sim";
  s.classes = tools + "/classes";
  test::writeFile(s.app + "/Zentraker.cfg",
                  std::string("mainclass=") + kStamper + "\r\nclasspath=" + s.classes +
                      "\r\nlogfilename=%LOCALAPPDATA%\\Tramvolo\\zenjrun.log\r\n");
  // The accounts' names: a tag of the run's own, checked to name no account
  // yet, so that they never meet a real one (zenprefix refuses one that
  // exists as well).
  std::random_device random;
  std::string tag;
  for (int tries = 0; tries < 20 && tag.empty(); ++tries) {
    char text[16];
    std::snprintf(text, sizeof text, "zs%06x", random() & 0xFFFFFF);
    tag = text;
    for (int k = 0; k < o.agents && !tag.empty(); ++k)
      if (getpwnam((tag + "-" + std::to_string(k)).c_str()) != nullptr) tag.clear();
  }
  for (int k = 0; k < o.agents; ++k) {
    Agent a = agentOf(k);
    a.login = tag + "-" + std::to_string(k);
    // The agent's account, profile (its own WIN.INI, its application data)
    // and the emulator's folder for the agent, as the server makes them.
    if (!step("zenprefix add-user " + a.user,
              test::run(tool, {"-p", s.prefix, "add-user", a.user, a.login})))
      return false;
    const passwd* account = getpwnam(a.login.c_str());
    if (account == nullptr) return false;
    a.uid = static_cast<int>(account->pw_uid);
    a.gid = static_cast<int>(account->pw_gid);
    s.agents.push_back(a);
  }
  return true;
}

// Removes the agents' accounts and their folders, whatever came of the run.
void removeAgents(const Setup& s) {
  for (const Agent& a : s.agents)
    step("zenprefix remove-user " + a.user,
         test::run(s.bin + "/zenprefix", {"-p", s.prefix, "remove-user", a.user}));
}

// ---------------------------------------------------------------------------
// One round: every agent in a session of its own, all clicking at once.

enum class Kind { Zentrak, Java };

// What one agent's start came to, read from its files.
struct Outcome {
  bool ready = false;  // its emulator served (Zentrak) or it was there (java)
  std::optional<long long> click, mainAt, starterEnd;
  std::vector<std::string> args;  // the application's
  int starter = -1;               // exit status
  std::vector<int> launchers;     // exit statuses of what the starter left running
  int sim = -1;
  std::string out, err;
  std::string intruder;  // what another agent's starter said in this session
  bool ended = false;    // the agent's process ended within its bound
};

std::string agentDir(const std::string& round, const Agent& a) { return round + "/" + a.user; }

std::map<std::string, std::string> environmentOf(const Setup& s, const Agent& a,
                                                 const std::string& dir,
                                                 const std::string& release) {
  const std::string profile = a.profile();
  std::map<std::string, std::string> env;
  if (kSanitized) {
    // The JVM keeps what it allocated until the process ends; under the
    // sanitizers that is no leak of the launcher's.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
  }
  env.insert({{"ZENTRAK_PREFIX", s.prefix},
              {"USERPROFILE", profile},
              {"LOCALAPPDATA", profile + "\\AppData\\Local"},
              {"APPDATA", profile + "\\AppData\\Roaming"},
              {"USERNAME", a.user},
              {"HOME", a.hostProfile(s.prefix)},
              {"ZEN_STAMP_OUT", dir + "/stamp"},
              {"ZEN_STAMP_RELEASE", release}});
  return env;
}

bool waitForLine(const std::string& file, double seconds) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (test::readFile(file).find('\n') == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The agent's logon, in a forked copy of the driver: a new session, which
// also reaps what the starter leaves running (a subreaper), so that the
// launcher's end is seen; every program in it runs as the agent. Says on
// `said` whether its emulator serves, waits for the end of `go`, clicks, and
// writes what came of it to its folder. Before the click, `intruder` (another
// agent) runs their starter in this session beside the agent's emulator.
[[noreturn]] void logon(const Setup& s, const Agent& a, const Agent& intruder, Kind kind,
                        const std::string& dir, const std::string& release, int go, int said) {
  if (setsid() < 0 || prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) _exit(90);
  test::RunOptions options;
  options.workingDirectory = dir;
  options.env = environmentOf(s, a, dir, release);
  options.uid = a.uid;
  options.gid = a.gid;
  pid_t sim = -1;
  bool ready = true;
  std::string result;
  if (kind == Kind::Zentrak) {
    sim = test::spawn(s.sim, {"--scenario", dir + "/scenario.scn"}, options, dir + "/sim.out",
                      dir + "/sim.err");
    ready = waitForLine(dir + "/sim.out", 60 * kScale);
    if (ready && intruder.index != a.index) {
      test::RunOptions other = options;
      other.env = environmentOf(s, intruder, dir, release);
      other.uid = intruder.uid;
      other.gid = intruder.gid;
      other.workingDirectory = "/";  // the agent's folder is the agent's alone
      const pid_t pid = test::spawn(s.app + "/Zentrak.exe", {}, other, dir + "/intruder.out",
                                    dir + "/intruder.err");
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      result += "intruder " + std::to_string(statusOf(status)) + "\n";
    }
  }
  if (write(said, ready ? "1" : "0", 1) != 1) _exit(91);
  close(said);
  char byte;
  for (;;) {
    const ssize_t n = read(go, &byte, 1);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }

  const long long click = realtimeNs();
  std::vector<std::string> args = {"-cp", s.classes, kStamper};
  for (const std::string& arg : a.args()) args.push_back(arg);
  const pid_t starter =
      kind == Kind::Zentrak
          ? test::spawn(s.app + "/Zentrak.exe", {}, options, dir + "/out", dir + "/err")
          : test::spawn(s.jdk + "/bin/java", args, options, dir + "/out", dir + "/err");
  result += "click " + std::to_string(click) + "\n";
  int status = 0;
  while (waitpid(starter, &status, 0) < 0 && errno == EINTR) {
  }
  result += "starter " + std::to_string(statusOf(status)) + "\nstarterEnd " +
            std::to_string(realtimeNs()) + "\n";
  if (sim > 0) kill(sim, SIGTERM);
  for (;;) {
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result +=
        std::string(pid == sim ? "sim " : "launcher ") + std::to_string(statusOf(status)) + "\n";
  }
  test::writeFile(dir + "/result.part", result);
  _exit(rename((dir + "/result.part").c_str(), (dir + "/result").c_str()) == 0 ? 0 : 92);
}

Outcome readOutcome(const std::string& dir) {
  Outcome o;
  std::istringstream result(test::readFile(dir + "/result"));
  std::string word;
  long long value = 0;
  while (result >> word >> value) {
    if (word == "click") o.click = value;
    if (word == "starter") o.starter = static_cast<int>(value);
    if (word == "starterEnd") o.starterEnd = value;
    if (word == "sim") o.sim = static_cast<int>(value);
    if (word == "launcher") o.launchers.push_back(static_cast<int>(value));
    if (word == "intruder") o.intruder = test::readFile(dir + "/intruder.err");
  }
  if (fs::exists(dir + "/stamp")) {
    std::istringstream stamp(test::readFile(dir + "/stamp"));
    std::string line;
    if (std::getline(stamp, line)) o.mainAt = std::atoll(line.c_str());
    while (std::getline(stamp, line)) o.args.push_back(line);
  }
  o.out = test::readFile(dir + "/out");
  o.err = test::readFile(dir + "/err");
  return o;
}

std::vector<Outcome> runRound(const Setup& s, Kind kind) {
  const std::string round = s.work + (kind == Kind::Zentrak ? "/zentrak" : "/java");
  const std::string release = round + "/release";
  std::vector<Outcome> outcomes(s.agents.size());
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) return outcomes;
  std::vector<pid_t> pids;
  std::vector<int> said;
  test::makeDirs(round);
  chmod(round.c_str(), 0755);
  for (size_t i = 0; i < s.agents.size(); ++i) {
    const Agent& a = s.agents[i];
    const Agent& intruder = s.agents[(i + 1) % s.agents.size()];
    const std::string dir = agentDir(round, a);
    test::makeDirs(dir);
    // The agent's alone: what its programs write goes here.
    if (chown(dir.c_str(), static_cast<uid_t>(a.uid), static_cast<gid_t>(a.gid)) != 0 ||
        chmod(dir.c_str(), 0700) != 0)
      break;
    if (kind == Kind::Zentrak)
      test::writeFile(dir + "/scenario.scn",
                      "host helion\ncommand OP/W*\n  |AGT01 " + a.pseudoCity + " " + a.sign +
                          "     ACTIVE\ncommand +J\n  |The Terminal Identifier is " + a.terminalId +
                          "\n");
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) break;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      close(p[0]);
      logon(s, a, intruder, kind, dir, release, go[0], p[1]);
    }
    close(p[1]);
    if (pid < 0) {
      close(p[0]);
      break;
    }
    pids.push_back(pid);
    said.push_back(p[0]);
  }
  close(go[0]);
  const auto readyBy = Clock::now() + std::chrono::milliseconds(static_cast<long>(90000 * kScale));
  for (size_t i = 0; i < said.size(); ++i) {
    pollfd p{said[i], POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(readyBy - Clock::now()).count();
    char byte = 0;
    outcomes[i].ready = poll(&p, 1, static_cast<int>(std::max<long long>(0, left))) == 1 &&
                        read(said[i], &byte, 1) == 1 && byte == '1';
    close(said[i]);
  }

  // The click: every agent's read of `go` ends at once.
  close(go[1]);
  // Held until every start is over: its application reached main, or its
  // logon has ended (a refusal, a message, a failure).
  const auto overBy = Clock::now() + std::chrono::milliseconds(static_cast<long>(120000 * kScale));
  for (;;) {
    bool all = true;
    for (const Agent& a : s.agents) {
      const std::string dir = agentDir(round, a);
      if (!fs::exists(dir + "/stamp") && !fs::exists(dir + "/result")) all = false;
    }
    if (all || Clock::now() >= overBy) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  test::writeFile(release, "");

  // Each logon ends once its application has: a minute at most after the
  // release, as the application holds no longer.
  const auto endBy = Clock::now() + std::chrono::milliseconds(static_cast<long>(90000 * kScale));
  for (size_t i = 0; i < pids.size(); ++i) {
    int status = 0;
    bool ended = false;
    while (!ended && Clock::now() < endBy) {
      const pid_t done = waitpid(pids[i], &status, WNOHANG);
      if (done == pids[i])
        ended = true;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      kill(-pids[i], SIGKILL);  // the session's process group: all it started
      waitpid(pids[i], &status, 0);
    }
    outcomes[i] = [&] {
      Outcome o = readOutcome(agentDir(round, s.agents[i]));
      o.ready = outcomes[i].ready;
      o.ended = ended && statusOf(status) == 0;
      return o;
    }();
  }
  return outcomes;
}

// ---------------------------------------------------------------------------
// The checks and the figures.

struct Verdicts {
  std::vector<std::pair<std::string, Check>> checks;  // by whom: an agent, or "all"
  void check(const std::string& who, const std::string& name, bool ok,
             const std::string& detail = "") {
    checks.push_back({who, {name, ok, ok ? "" : detail}});
  }
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A text for a failure's line: its first 600 bytes, lines joined by "; ".
std::string firstLines(const std::string& text) {
  std::string line = text.substr(0, 600);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  for (size_t at; (at = line.find('\n')) != std::string::npos;) line.replace(at, 1, "; ");
  return line;
}

void checkZentrakRound(const Setup& s, const Options& o, const std::vector<Outcome>& outcomes,
                       Verdicts& v) {
  const bool perSession = o.scope == "session";
  int ran = 0;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const Agent& a = s.agents[i];
    const Outcome& r = outcomes[i];
    const std::string who = a.user;
    const std::string want = joined(a.args());
    v.check(who, "emulator served in the agent's session", r.ready);
    v.check(who, "logon ended", r.ended && r.click.has_value(), "killed, or no result");
    v.check(who, "starter ended with status 0", r.starter == 0,
            "status " + std::to_string(r.starter));
    v.check(who, "emulator stopped cleanly", r.sim == 0, "status " + std::to_string(r.sim));
    std::string box;
    for (std::istringstream lines(r.err); std::getline(lines, box);)
      if (box.rfind("Zentrak: ", 0) == 0) break;
    v.check(who, "no message of the starter", box.rfind("Zentrak: ", 0) != 0, box);
    if (r.mainAt) {
      ++ran;
      v.check(who, "application got the agent's own identity", joined(r.args) == want,
              "got '" + joined(r.args) + "', the agent's is '" + want + "'");
    }
    const std::string settings = s.prefix + "/drive_c/Lumenpost/users/" + a.user + "/Zentrak.ini";
    if (perSession) {
      v.check(who, "application ran", r.mainAt.has_value(), "standard error: " + firstLines(r.err));
      v.check(who, "no refusal", !contains(r.err, kRefusal), firstLines(r.err));
      v.check(who, "launcher ended with status 0", r.launchers.size() == 1 && r.launchers[0] == 0,
              std::to_string(r.launchers.size()) + " launcher(s), status " +
                  (r.launchers.empty() ? "none" : std::to_string(r.launchers[0])));
      // The settings copy is made from the workstation's template with the
      // template folder turned to the agent's own.
      const std::string copy = test::readFile(settings);
      v.check(who, "settings copy is the agent's own",
              contains(copy, "LOGDIR=C:\\LUMENPOST\\USERS\\" + a.user + "\\LOG\r\n"),
              settings + ": " + copy);
      const std::string logFile = a.hostProfile(s.prefix) + "/AppData/Local/Tramvolo/zenjrun.log";
      const std::string log = test::readFile(logFile);
      v.check(who, "log is the agent's own",
              contains(log, "Application arguments = " + want + " \n") && !contains(log, kRefusal),
              logFile + ": " + (log.empty() ? "missing or empty" : firstLines(log)));
    } else if (!r.mainAt) {
      v.check(who, "refused with message 10",
              contains(r.err, kRefusal) && r.launchers.size() == 1 && r.launchers[0] == 1,
              "standard error: " + firstLines(r.err));
    }
  }

  // The server as a whole: who made what.
  std::vector<std::string> copies, logs;
  std::error_code ignored;
  for (const auto& e : fs::recursive_directory_iterator(s.prefix + "/drive_c", ignored)) {
    const std::string name = e.path().filename().string();
    if (name == "Zentrak.ini" && !contains(e.path().string(), "/wstn/"))
      copies.push_back(e.path().string());
    if (name == "zenjrun.log") logs.push_back(e.path().string());
  }
  const std::string n = std::to_string(outcomes.size());
  if (perSession) {
    v.check("all", "every application ran", ran == static_cast<int>(outcomes.size()),
            std::to_string(ran) + " of " + n);
    v.check("all", n + " settings copies", copies.size() == outcomes.size(),
            std::to_string(copies.size()) + ": " + firstLines(joined(copies)));
    v.check("all", n + " logs", logs.size() == outcomes.size(),
            std::to_string(logs.size()) + ": " + firstLines(joined(logs)));
  } else {
    v.check("all", "at most one application ran", ran <= 1, std::to_string(ran) + " ran");
  }
}

// Whether `a` reaches `b`'s own files, tried as `a`: each file that opens,
// or that fails for another reason than a refused access, is named.
std::string reachOf(const Setup& s, const Agent& a, const Agent& b) {
  const struct {
    const char* what;
    std::string file;
    int flags;
  } tries[] = {
      {"read its log", b.hostProfile(s.prefix) + "/AppData/Local/Tramvolo/zenjrun.log", O_RDONLY},
      {"read its settings copy", s.prefix + "/drive_c/Lumenpost/users/" + b.user + "/Zentrak.ini",
       O_RDONLY},
      {"write its settings copy", s.prefix + "/drive_c/Lumenpost/users/" + b.user + "/Zentrak.ini",
       O_WRONLY},
  };
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return "no process to try it";
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(a.gid)) != 0 ||
        setuid(static_cast<uid_t>(a.uid)) != 0)
      _exit(255);
    int reached = 0;
    for (int i = 0; i < 3; ++i) {
      const int fd = open(tries[i].file.c_str(), tries[i].flags | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) close(fd);
      if (fd >= 0 || errno != EACCES) reached |= 1 << i;
    }
    _exit(reached);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return "could not become " + a.login;
  std::string reached;
  for (int i = 0; i < 3; ++i)
    if (WEXITSTATUS(status) & (1 << i))
      reached += std::string(reached.empty() ? "" : ", ") + "could " + tries[i].what + " (" +
                 tries[i].file + ")";
  return reached;
}

void checkIsolation(const Setup& s, const Options& o, const std::vector<Outcome>& outcomes,
                    Verdicts& v) {
  if (s.agents.size() < 2) return;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const Agent& a = s.agents[i];
    const Agent& b = s.agents[(i + 1) % s.agents.size()];
    // b's starter ran in a's session, beside a's emulator, before the click.
    v.check(a.user, "another agent's starter cannot converse with the agent's emulator",
            contains(outcomes[i].intruder, "Zentrak: Keine Antwort von LumenPost"),
            b.user + "'s starter said: " + firstLines(outcomes[i].intruder));
    // Each agent's log and settings copy are there in a count per session.
    if (o.scope == "session") {
      const std::string reached = reachOf(s, a, b);
      v.check(a.user, "cannot read another agent's log or settings copy, nor write it",
              reached.empty(), "of " + b.user + ": " + reached);
    }
  }
}

void checkJavaRound(const Setup& s, const std::vector<Outcome>& outcomes, Verdicts& v) {
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const Outcome& r = outcomes[i];
    const std::string want = joined(s.agents[i].args());
    v.check(s.agents[i].user, "plain java ran",
            r.mainAt && joined(r.args) == want && r.starter == 0 && r.ended,
            "status " + std::to_string(r.starter) + ", got '" + joined(r.args) + "'; " +
                firstLines(r.err));
  }
}

struct Figures {
  int reached = 0;
  double perSecond = 0;     // applications that reached main, per second from the click to the last
  double p50 = 0, p99 = 0;  // ms from the click to main
  Percentiles starter;      // ms from the click to the starter's end (Zentrak)
};

Figures figuresOf(const std::vector<Outcome>& outcomes) {
  Figures f;
  Percentiles latency;
  std::optional<long long> first, last;
  for (const Outcome& r : outcomes) {
    if (r.click && r.starterEnd) f.starter.add(static_cast<double>(*r.starterEnd - *r.click) / 1e6);
    if (!r.click || !r.mainAt) continue;
    ++f.reached;
    latency.add(static_cast<double>(*r.mainAt - *r.click) / 1e6);
    first = std::min(first.value_or(*r.click), *r.click);
    last = std::max(last.value_or(*r.mainAt), *r.mainAt);
  }
  if (f.reached > 0 && *last > *first)
    f.perSecond = f.reached / (static_cast<double>(*last - *first) / 1e9);
  f.p50 = latency.at(0.5);
  f.p99 = latency.at(0.99);
  return f;
}

void printFigures(const char* what, Figures& f, size_t agents) {
  std::printf(
      "%-18s %d of %zu reached main, %.1f starts/s; click to main p50 %.1f ms, p99 %.1f ms\n", what,
      f.reached, agents, f.perSecond, f.p50, f.p99);
}

int summary(const Options& o, const Verdicts& v) {
  std::map<std::string, std::pair<int, int>> byName;  // passed, failed
  std::vector<std::string> order;
  int failed = 0;
  for (const auto& [who, c] : v.checks) {
    if (!byName.count(c.name)) order.push_back(c.name);
    auto& counts = byName[c.name];
    (c.ok ? counts.first : counts.second)++;
    if (!c.ok) {
      ++failed;
      std::printf("FAIL %s: %s: %s\n", who.c_str(), c.name.c_str(), c.detail.c_str());
    } else if (o.verbose) {
      std::printf("ok %s: %s\n", who.c_str(), c.name.c_str());
    }
  }
  std::printf("== checks\n");
  for (const std::string& name : order)
    std::printf("%-46s %d passed, %d failed\n", name.c_str(), byName[name].first,
                byName[name].second);
  return failed;
}

int sharedServer(const Options& o) {
  const auto begun = Clock::now();
  Setup s;
  if (!prepare(o, s)) {
    removeAgents(s);
    return 2;
  }
  const char* scope = o.scope == "session"   ? "per session"
                      : o.scope == "machine" ? "on the machine"
                                             : "on the machine (the default)";
  std::printf("shared-server: %d agents on one prefix, running copies counted %s (%s, JDK %s)\n",
              o.agents, scope, s.bin.c_str(), s.jdk.c_str());
  std::fflush(stdout);

  Verdicts v;
  if (!o.scope.empty()) {
    const test::RunResult r =
        test::run(s.bin + "/zenprefix", {"-p", s.prefix, "running-copies", o.scope});
    v.check("all", "prefix set to count running copies " + std::string(scope), r.status == 0,
            r.status == 2 ? "this zenprefix has no running-copies command (it printed its usage)"
                          : "zenprefix running-copies " + o.scope + ": status " +
                                std::to_string(r.status) + ": " + firstLines(r.err));
  }
  // One start beforehand, so that neither round pays for a cold cache.
  test::run(s.jdk + "/bin/java", {"-cp", s.classes, kStamper},
            {"", {{"ZEN_STAMP_OUT", s.work + "/warm"}}, "", 60});

  const std::vector<Outcome> java = runRound(s, Kind::Java);
  const std::vector<Outcome> zentrak = runRound(s, Kind::Zentrak);
  checkJavaRound(s, java, v);
  checkZentrakRound(s, o, zentrak, v);
  checkIsolation(s, o, zentrak, v);
  removeAgents(s);

  Figures fz = figuresOf(zentrak), fj = figuresOf(java);
  const int failed = summary(o, v);
  std::printf(
      "== times (click to main: the agent's clock before it starts the program, against the\n"
      "   application's first reading in main, both CLOCK_REALTIME; %zu agents at once)\n",
      s.agents.size());
  printFigures("Zentrak, zenjrun:", fz, zentrak.size());
  std::printf("%-18s the starter's share, click to its end: p50 %.1f ms, p99 %.1f ms\n", "",
              fz.starter.at(0.5), fz.starter.at(0.99));
  printFigures("plain java:", fj, java.size());
  const int all = static_cast<int>(s.agents.size());
  if (fz.reached == all && fj.reached == all && fj.p99 > 0)
    std::printf(
        "p99 Zentrak / plain java = %.2f (target <= 1.20 with 30 agents, running copies per "
        "session)\n",
        fz.p99 / fj.p99);
  else
    std::printf(
        "p99 Zentrak / plain java: not compared, as not every start of both reached main\n");
  std::printf("time: %.0f s\n", std::chrono::duration<double>(Clock::now() - begun).count());
  if (failed == 0 && !o.keep) {
    std::error_code ignored;
    fs::remove_all(s.work, ignored);
  } else {
    std::printf("kept: %s\n", s.work.c_str());
  }
  const int checks = static_cast<int>(v.checks.size());
  std::printf("%d passed, %d failed\n", checks - failed, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--agents" && hasValue) {
      char* end = nullptr;
      const long n = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || n < 1 || n > 500) {
        std::fprintf(stderr, "zen_shared_server: --agents takes 1 to 500\n");
        return 2;
      }
      o.agents = static_cast<int>(n);
    } else if (arg == "--scope" && hasValue &&
               (std::strcmp(argv[i + 1], "session") == 0 ||
                std::strcmp(argv[i + 1], "machine") == 0)) {
      o.scope = argv[++i];
    } else if (arg == "--build" && hasValue) {
      o.build = argv[++i];
    } else if (arg == "--keep") {
      o.keep = true;
    } else if (arg == "--verbose") {
      o.verbose = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "zen_shared_server: bad argument '%s'\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  return sharedServer(o);
}
