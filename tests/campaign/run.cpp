// One run on Linux: the sim and the starter are watched through their
// process descriptors, so that the sim's death and the starter's message line
// are each timed when they come.
#include "tests/campaign/run.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "emulator/host_model.h"
#include "tests/campaign/model.h"
#include "tests/support/test_support.h"

namespace zen::campaign {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

void checkOutcome(const Plan& plan, const Outcome& o, RunReport& result) {
  const std::vector<std::string>& messages = o.messages;
  const bool single = messages.size() + (o.launch ? 1 : 0) == 1;
  result.outcome = o.launch               ? "launch " + joined(*o.launch)
                   : messages.size() == 1 ? "message " + messages[0]
                                          : "none";
  if (!single)
    result.kind = "no single outcome";
  else if (o.launch)
    result.kind = o.launch->size() == 4 ? "launch" : "launch with values missing";
  else
    result.kind = "message '" + messages[0] + "'";
  result.check("one message or one launch", single && o.stray.empty(),
               std::to_string(messages.size()) + " message(s), " +
                   (o.launch ? "a launch" : "no launch") +
                   (o.stray.empty() ? "" : "; besides: " + o.stray));
  switch (plan.expect) {
    case Expect::Message: {
      const std::string want = messageText(plan.message);
      result.check("the expected outcome", !o.launch && messages.size() == 1 && messages[0] == want,
                   "expected message '" + want + "', got " + result.outcome);
      break;
    }
    case Expect::Launch:
      result.check("the expected outcome", o.launch && messages.empty() && *o.launch == plan.args,
                   "expected launch '" + joined(plan.args) + "', got " + result.outcome);
      break;
    case Expect::Either: {
      const bool known = messages.size() == 1 && terminalMessage(messages[0]);
      result.check("a plausible outcome",
                   o.launch
                       ? plausibleLaunch(*o.launch, hostCode(plan.helion())) && messages.empty()
                       : known,
                   "got " + result.outcome);
      break;
    }
  }
}

void copyPrefix(const std::string& from, const std::string& to) {
  fs::create_directories(to);
  for (const fs::directory_entry& e : fs::directory_iterator(from)) {
    const fs::path target = fs::path(to) / e.path().filename();
    if (e.is_symlink()) {
      fs::copy_symlink(e.path(), target);
    } else if (e.is_directory()) {
      copyPrefix(e.path().string(), target.string());
    } else if (e.path().extension() == ".exe") {
      fs::create_hard_link(e.path(), target);
    } else {
      fs::copy_file(e.path(), target);
    }
  }
}

bool makeTemplate(const std::string& bin, const std::string& path, const char* host) {
  const std::string jar = path + ".jar";
  test::writeFile(jar, "");
  const std::vector<std::vector<std::string>> steps = {
      {"-p", path, "init"},
      {"-p", path, "emulator", "C:\\Lumenpost", "AGENT7", host},
      {"-p", path, "install", bin, jar}};
  for (const auto& step : steps) {
    std::vector<std::string> args = {bin + "/zenprefix"};
    args.insert(args.end(), step.begin(), step.end());
    const test::RunResult r = test::run("/bin/sh", args, {"", {}, "", 60});
    if (r.status != 0) {
      std::fprintf(stderr, "soak: zenprefix %s failed: %s\n", step[2].c_str(), r.err.c_str());
      return false;
    }
  }
  // The launcher is the argument recorder.
  const std::string launcher = path + "/" + kInstallFolder + "/zenjrun.exe";
  std::error_code error;
  fs::remove(launcher, error);
  fs::copy_file(bin + "/peer_argv", launcher, error);
  if (error) {
    std::fprintf(stderr, "soak: no argument recorder (peer_argv) in %s\n", bin.c_str());
    return false;
  }
  return true;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string ownFolder() {
  std::error_code error;
  return fs::read_symlink("/proc/self/exe", error).parent_path().string();
}

namespace {

// The sim's socket below the prefix's dde/ folder: in the folder of its user
// and session, which are ours (the sim is our child).
std::string socketName() {
  std::string name = emu::Terminal::kService;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::to_string(geteuid()) + "/" + std::to_string(getsid(0)) + "/" + name;
}

// Every file below the prefix's dde/ folder, by its path below it: the
// users' folders and their sessions' folders are the only things that belong
// there.
std::vector<std::string> ddeFiles(const std::string& prefix) {
  std::vector<std::string> files;
  std::error_code ignored;
  // The entries of `folder` named `below`/name; folders go to `folders`.
  auto list = [&](const fs::path& folder, const std::string& below,
                  std::vector<std::pair<fs::path, std::string>>* folders) {
    for (const fs::directory_entry& e : fs::directory_iterator(folder, ignored)) {
      const std::string name = below + e.path().filename().string();
      if (folders != nullptr && e.is_directory(ignored) && !e.is_symlink(ignored))
        folders->push_back({e.path(), name + "/"});
      else
        files.push_back(name);
    }
  };
  std::vector<std::pair<fs::path, std::string>> users, sessions;
  list(prefix + "/dde", "", &users);
  for (const auto& [path, name] : users) list(path, name, &sessions);
  for (const auto& [path, name] : sessions) list(path, name, nullptr);
  return files;
}

// Processes that carry the run's mark in their environment (zombies carry
// none): every process a run started, whoever its parent is now.
std::vector<pid_t> markedProcesses(const std::string& mark) {
  std::vector<pid_t> found;
  const std::string needle = std::string("ZEN_SOAK_RUN=") + mark;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 0;
    while ((at = env.find(needle, at)) != std::string::npos) {
      const size_t after = at + needle.size();
      if ((at == 0 || env[at - 1] == '\0') && (after == env.size() || env[after] == '\0')) {
        found.push_back(static_cast<pid_t>(pid));
        break;
      }
      at = after;
    }
  }
  closedir(proc);
  return found;
}

std::string described(const std::vector<pid_t>& pids) {
  std::string text;
  for (const pid_t pid : pids) {
    std::string command = test::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    text += std::to_string(pid) + " " + command + "; ";
  }
  return text;
}

// The sim, once it serves (its ready line out); false if it never did.
bool startSim(const Setup& setup, const std::string& dir, const test::RunOptions& options,
              test::Child& sim) {
  sim = test::start(setup.bin + "/lumenpost-sim", {"--scenario", dir + "/scenario.scn"}, options,
                    "", dir + "/sim.err");
  std::string simOut;
  const auto readyBy =
      Clock::now() + std::chrono::milliseconds(static_cast<long>(20000 * setup.scale));
  while (simOut.find('\n') == std::string::npos && Clock::now() < readyBy && !sim.exited) {
    pollfd p[2] = {{sim.out, POLLIN, 0}, {sim.pidfd, POLLIN, 0}};
    if (poll(p, 2, 100) > 0) {
      if (p[0].revents != 0) {
        char buf[256];
        const ssize_t n = read(sim.out, buf, sizeof buf);
        if (n > 0) simOut.append(buf, static_cast<size_t>(n));
      }
      if (p[1].revents != 0 && simOut.find('\n') == std::string::npos) test::waitEnd(sim, 1);
    }
  }
  return simOut.find("lumenpost-sim: serving") != std::string::npos;
}

// The starter to its end (or its bound), watched with the sim: both ends, its
// streams, and when its message line came.
struct Watch {
  std::string out, err;
  std::optional<Clock::time_point> messageAt;
  bool overBound = false;
};

Watch watchStarter(test::Child& starter, test::Child& sim, Clock::time_point deadline) {
  Watch w;
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen || !starter.exited) {
    const auto now = Clock::now();
    auto until = deadline;
    if (starter.exited) until = std::min(until, starter.exitTime + std::chrono::seconds(10));
    if (now >= until) {
      if (!starter.exited) {
        w.overBound = true;
        kill(starter.pid, SIGKILL);
        test::waitEnd(starter, 10);
      }
      break;
    }
    pollfd p[4] = {{outOpen ? starter.out : -1, POLLIN, 0},
                   {errOpen ? starter.err : -1, POLLIN, 0},
                   {starter.exited ? -1 : starter.pidfd, POLLIN, 0},
                   {sim.exited ? -1 : sim.pidfd, POLLIN, 0}};
    const int wait =
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) +
        1;
    if (poll(p, 4, wait) <= 0) continue;
    const auto at = Clock::now();
    char buf[4096];
    if (p[0].revents != 0) {
      const ssize_t n = read(starter.out, buf, sizeof buf);
      if (n > 0)
        w.out.append(buf, static_cast<size_t>(n));
      else
        outOpen = false;
    }
    if (p[1].revents != 0) {
      const ssize_t n = read(starter.err, buf, sizeof buf);
      if (n > 0) {
        w.err.append(buf, static_cast<size_t>(n));
        if (!w.messageAt && w.err.find('\n') != std::string::npos) w.messageAt = at;
      } else {
        errOpen = false;
      }
    }
    if (p[2].revents != 0) {
      test::reap(starter);
      starter.exitTime = at;
    }
    if (p[3].revents != 0) {
      test::reap(sim);
      sim.exitTime = at;
    }
  }
  return w;
}

// The message lines ("Zentrak: TEXT" on standard error) and the recorder's
// launch: its working directory, its name and its arguments, each ended by a
// NUL.
Outcome readOutcome(const Watch& w, const std::string& argvFile, std::string& launchDir) {
  Outcome o;
  std::istringstream lines(w.err);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Zentrak: ", 0) == 0)
      o.messages.push_back(line.substr(9));
    else
      o.stray += "on standard error: " + line + "\n";
  }
  if (!w.out.empty()) o.stray += "on standard output: " + w.out;
  if (fs::exists(argvFile)) {
    const std::string record = test::readFile(argvFile);
    std::vector<std::string> fields;
    size_t at = 0;
    for (size_t nul; (nul = record.find('\0', at)) != std::string::npos; at = nul + 1)
      fields.push_back(record.substr(at, nul - at));
    if (fields.size() >= 3) {
      launchDir = fields[0];
      o.launch = std::vector<std::string>(fields.begin() + 3, fields.end());
      if (fields[2] != "zenjrun") o.stray += "launcher named '" + fields[2] + "'\n";
    }
  }
  return o;
}

// Nothing of the run but the sim may still run once the starter has ended
// (a launcher it started ends at once).
std::vector<pid_t> settledLeftovers(const std::string& mark, pid_t sim, double scale) {
  std::vector<pid_t> left;
  const auto settleBy = Clock::now() + std::chrono::milliseconds(static_cast<long>(5000 * scale));
  for (;;) {
    left = markedProcesses(mark);
    left.erase(std::remove(left.begin(), left.end(), sim), left.end());
    if (left.empty() || Clock::now() >= settleBy) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The terminal: alive unless it was told to die, then stopped cleanly. A
// dying sim closes its sockets before it is gone: the starter may have seen
// its end before the watcher did. One told to die gets a moment. True when it
// died on its own.
bool checkSim(const Setup& setup, const Plan& plan, test::Child& sim, RunReport& result) {
  const long exitAfter = plan.scenario.faults.exitAfter;
  if (!sim.exited)
    test::waitEnd(sim, exitAfter > 0 ? (plan.simDies ? 10.0 : 1.0) * setup.scale : 0.0);
  if (sim.exited) {
    const bool allowed = exitAfter > 0 && (plan.simDies || !plan.knownConversation);
    result.check("sim alive unless told to die", allowed && sim.status == 3,
                 "sim ended with status " + std::to_string(sim.status));
    return true;
  }
  result.check("sim alive unless told to die", !plan.simDies, "the sim outlived its exit-after");
  kill(sim.pid, SIGTERM);
  const bool stopped = test::waitEnd(sim, plan.stopBound);
  if (!stopped) {
    kill(sim.pid, SIGKILL);
    test::waitEnd(sim, 10);
  }
  result.check(
      "sim stops cleanly", stopped && sim.status == 0,
      stopped ? "status " + std::to_string(sim.status) : "still running after SIGTERM (killed)");
  return false;
}

}  // namespace

RunReport runOne(const Setup& setup, const Plan& plan) {
  RunReport result;
  const std::string dir = setup.work + "/run-" + std::to_string(plan.index);
  const std::string prefix = dir + "/prefix";
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  fs::create_directories(dir);
  copyPrefix(setup.templates[plan.helion() ? 0 : 1], prefix);
  test::writeFile(dir + "/scenario.scn", plan.scenarioText);
  const std::string mark = std::to_string(getpid()) + "-" + std::to_string(plan.index);
  test::RunOptions options;
  options.workingDirectory = dir;
  options.env = {{"ZENTRAK_PREFIX", prefix}, {"ZEN_SOAK_RUN", mark}};

  test::Child sim;
  if (!startSim(setup, dir, options, sim)) {
    result.check("sim started", false,
                 "no ready line; stderr: " + test::readFile(dir + "/sim.err"));
    if (!sim.exited) {
      kill(sim.pid, SIGKILL);
      test::waitEnd(sim, 10);
    }
    test::release(sim);
    result.outcome = "no sim";
    return result;
  }

  options.env["ZEN_PEER_ARGV_OUT"] = dir + "/argv";
  const std::string app = prefix + "/" + kInstallFolder;
  const auto started = Clock::now();
  test::Child starter = test::start(app + "/Zentrak.exe", {}, options, "", "");
  const Watch w = watchStarter(
      starter, sim, started + std::chrono::milliseconds(static_cast<long>(plan.bound * 1000)));
  result.duration = seconds((starter.exited ? starter.exitTime : Clock::now()) - started);
  result.check("exit status 0", starter.exited && starter.status == 0,
               "exit status " + std::to_string(starter.status));
  result.check(
      "within its bound", !w.overBound,
      "still running after " + std::to_string(static_cast<int>(plan.bound)) + " s (killed)");

  std::vector<pid_t> left = settledLeftovers(mark, sim.pid, setup.scale);
  std::string launchDir;
  const Outcome outcome = readOutcome(w, dir + "/argv", launchDir);
  checkOutcome(plan, outcome, result);
  if (outcome.launch) {
    const std::string want = fs::weakly_canonical(app).string();
    result.check("launched in the installation folder",
                 fs::weakly_canonical(launchDir, ignored).string() == want,
                 "working directory " + launchDir);
  }
  result.check("no process left behind", left.empty(), described(left));
  for (const pid_t pid : left) kill(pid, SIGKILL);

  const bool diedOnItsOwn = checkSim(setup, plan, sim, result);
  if (diedOnItsOwn) {
    // Seen from the watcher, the sim is gone a little after its sockets
    // closed, so a message may even come first.
    if (w.messageAt) result.deathToMessage = seconds(*w.messageAt - sim.exitTime);
    if (outcome.launch && starter.exited)
      result.deathToExit = std::max(0.0, seconds(starter.exitTime - sim.exitTime));
  }
  const std::string simErr = test::readFile(dir + "/sim.err");
  result.check("sim quiet on standard error", simErr.empty(), simErr.substr(0, 2000));
  test::release(sim);
  test::release(starter);

  left = markedProcesses(mark);
  result.check("nothing runs after the sim", left.empty(), described(left));
  for (const pid_t pid : left) kill(pid, SIGKILL);

  // The DDE folders: empty once the sim has withdrawn its service; a sim that
  // died leaves its socket file in its session's folder, and nothing else.
  const std::vector<std::string> files = ddeFiles(prefix);
  const bool folderOk =
      files.empty() || (diedOnItsOwn && files.size() == 1 && files[0] == socketName());
  result.check("no socket file left behind", folderOk, "dde/ holds: " + joined(files));
  return result;
}

}  // namespace zen::campaign
