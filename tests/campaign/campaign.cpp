// zen_soak, the fault campaign that bench/soak runs. The whole starter runs
// many times against lumenpost-sim, each run with a scenario drawn from a
// seeded generator (plan.h), several side by side; every run is checked
// against what its scenario determines (model.h, run.h). On Linux each run
// has a prefix of its own, and then one sim serves many Collects and its
// descriptors and memory are compared; with --wine the Windows programs of
// the windows-x64 build run under Wine, each job in a Wine prefix of its own
// (wine_run.h).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "terminal/identity_queries.h"
#include "terminal/result_codes.h"
#include "tests/campaign/model.h"
#include "tests/campaign/plan.h"
#include "tests/campaign/run.h"
#include "tests/campaign/wine_run.h"
#include "tests/support/test_support.h"

namespace {

using namespace zen::campaign;
namespace fs = std::filesystem;
namespace test = zen::test;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// The long-running side: Collect after Collect against one sim.

struct Sample {
  // Both stay -1 when /proc cannot be read, which the checks in longRunning do not accept as a
  // figure for the sim.
  long fds = -1;
  long rssKiB = -1;
};

// An error halfway through gives -1, not a partial count. A process that counts itself also counts
// the directory it has open for this, by the same amount each time, so comparing two counts still
// works.
long fdCount(pid_t pid) {
  long n = 0;
  std::error_code error;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error))
    ++n;
  return error ? -1 : n;
}

// The label is six characters long, so strtol starts right behind it, skips the blanks and stops
// before the unit. The result is -1 when the process is gone or its status has no such line.
long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// A sample once the sim has dealt with the clients that went away: the same
// descriptor count twice in a row.
Sample settled(pid_t pid) {
  Sample s;
  // Differs from every result of fdCount, -1 included, so at least two readings are taken.
  long last = -2;
  // At most 40 pauses of 50 ms, about two seconds. If the count is still moving then, the last
  // reading is used as it is.
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.fds = fdCount(pid);
    if (s.fds == last) break;
    last = s.fds;
  }
  s.rssKiB = rssKiB(pid);
  return s;
}

// The loop itself, in a process of its own (the prefix comes from its
// environment): prints "after N: sim FDS RSS self FDS RSS" at its checkpoints
// and "failed N" for Collects that did not read the default identity.
int collectLoop(long count, pid_t sim) {
  // The first sample comes after 100 Collects, so memory and descriptors taken once at the start
  // are already in the figure that later ones are compared with. A count of 1000 names the same
  // checkpoint twice, which find treats as one, so nothing is printed double.
  std::vector<long> checkpoints = {100, 1000, count};
  long failed = 0;
  for (long i = 1; i <= count; ++i) {
    // A new object for each pass starts with empty values and a null conversation, so nothing read
    // by an earlier Collect can stand in for a value that this one failed to read.
    zen::AgentIdentity identity;
    if (identity.Collect() != zen::RC_OK || identity.pseudoCity != kPseudoCity ||
        identity.agentSign != kSign || identity.terminalId != kTerminalId)
      ++failed;
    if (std::find(checkpoints.begin(), checkpoints.end(), i) != checkpoints.end()) {
      const Sample s = settled(sim);
      std::printf("after %ld: sim %ld %ld self %ld %ld\n", i, s.fds, s.rssKiB, fdCount(getpid()),
                  rssKiB(getpid()));
      // The output goes to a file and would otherwise stay in the buffer; longRunning may kill
      // this process, and the checkpoints reached by then must survive that.
      std::fflush(stdout);
    }
  }
  std::printf("failed %ld\n", failed);
  return failed == 0 ? 0 : 1;
}

// Against a sim of its own: its checks, and the figures in one line.
std::vector<Check> longRunning(const Setup& setup, long collects, std::string& longReport) {
  // Starts a sim, waits for its first line, then starts this same program again with
  // --collect-loop as the client. Once that has ended, its printed samples are read back from the
  // file, and the one taken after 100 Collects is compared with the one taken at the end.
  std::vector<Check> longChecks;
  const std::string dir = setup.work + "/collect";
  fs::create_directories(dir);
  copyPrefix(setup.templates[0], dir + "/prefix");
  test::RunOptions options;
  options.workingDirectory = dir;
  options.env = {{"ZENTRAK_PREFIX", dir + "/prefix"}};
  if (kSanitized) {
    // Freed memory held back for use-after-free detection is no growth.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Put behind the caller's own options because the sanitizer lets a later setting of the same
    // flag win; the colon separates the two parts.
    options.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") +
                                  ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  }
  test::Child sim = test::start(setup.bin + "/lumenpost-sim", {}, options, "", dir + "/sim.err");
  std::string ready;
  // Holds the client back until the sim has printed a whole line. If the sim dies first, its end
  // of the pipe closes, read returns 0 and the wait ends; the failure then shows up in the checks
  // below.
  while (ready.find('\n') == std::string::npos) {
    char buf[256];
    const ssize_t n = read(sim.out, buf, sizeof buf);
    if (n <= 0) break;
    ready.append(buf, static_cast<size_t>(n));
  }
  const auto began = Clock::now();
  test::Child loop = test::start(
      ownFolder() + "/zen_soak",
      {"--collect-loop", std::to_string(collects), "--sim-pid", std::to_string(sim.pid)}, options,
      dir + "/loop.out", dir + "/loop.err");
  const bool ended = test::waitEnd(loop, 3600);
  const double took = seconds(Clock::now() - began);
  if (!ended) {
    // Only the process is ended here; `ended` stays false, so the loop's check fails even if the
    // samples in the file are complete.
    kill(loop.pid, SIGKILL);
    test::waitEnd(loop, 10);
  }
  // The sim has to handle this signal and leave with status 0 by itself, which is what the second
  // check asks for.
  kill(sim.pid, SIGTERM);
  test::waitEnd(sim, 30);
  std::map<long, std::vector<long>> samples;
  // Stays -1 when the loop never got to print its total, so the check's detail tells that apart
  // from a loop with 0 failures.
  long failed = -1;
  std::istringstream lines(test::readFile(dir + "/loop.out"));
  std::string line;
  while (std::getline(lines, line)) {
    long n, a, b, c, d;
    // Only a line that yields all five numbers is stored, so a line cut short by a kill, or the
    // "failed" line, adds no sample.
    if (std::sscanf(line.c_str(), "after %ld: sim %ld %ld self %ld %ld", &n, &a, &b, &c, &d) == 5)
      samples[n] = {a, b, c, d};
    std::sscanf(line.c_str(), "failed %ld", &failed);
  }
  // Allocator noise, in KiB: 16 pages (64 with the sanitizers' allocator). A
  // leak of 7 bytes or more per Collect grows past it over 9,900 Collects.
  const long tolerance = kSanitized ? 256 : 64;
  // count comes first because operator[] would insert an empty vector for a missing key, and
  // indexing that is undefined. Asking for more than 0 also rules out the -1 of a reading that
  // failed.
  const bool have = samples.count(100) && samples.count(collects) && samples[100][0] > 0 &&
                    samples[100][1] > 0 && samples[collects][0] > 0 && samples[collects][1] > 0;
  longChecks.push_back({"Collect loop ran", ended && loop.status == 0 && have,
                        "status " + std::to_string(loop.status) + ", failed Collects " +
                            std::to_string(failed) + ", " +
                            test::readFile(dir + "/loop.err").substr(0, 2000)});
  longChecks.push_back({"sim stops cleanly after the loop", sim.exited && sim.status == 0,
                        "status " + std::to_string(sim.status) + " " +
                            test::readFile(dir + "/sim.err").substr(0, 2000)});
  // Skipping the comparisons hides nothing: without both samples the first check has already
  // failed.
  if (have) {
    // The order in each vector is that of the printed line: the sim's descriptors, the sim's KiB,
    // then the client's descriptors and KiB.
    const std::vector<long>& a = samples[100];
    const std::vector<long>& b = samples[collects];
    const std::string after = " after " + std::to_string(collects);
    longChecks.push_back({"sim descriptors steady", a[0] == b[0],
                          std::to_string(a[0]) + " after 100, " + std::to_string(b[0]) + after});
    // Descriptors must match exactly, but memory may grow by the tolerance and may shrink freely:
    // with 5000 KiB after 100 Collects, a plain build passes up to 5064 and a sanitized one up to
    // 5256. The client's own memory is reported without being checked.
    longChecks.push_back(
        {"sim memory steady", b[1] <= a[1] + tolerance,
         std::to_string(a[1]) + " KiB after 100, " + std::to_string(b[1]) + " KiB" + after});
    longChecks.push_back({"client descriptors steady", a[2] == b[2],
                          std::to_string(a[2]) + " after 100, " + std::to_string(b[2]) + after});
    char text[512];
    std::snprintf(
        text, sizeof text,
        "%ld Collects against one sim in %.1f s: sim descriptors %ld after 100, %ld after 1000, "
        "%ld after "
        "%ld; sim VmRSS %ld KiB after 100, %ld after 1000, %ld after %ld (tolerance +%ld KiB); the "
        "client's own descriptors %ld / %ld, VmRSS %ld / %ld KiB",
        collects, took, a[0], samples.count(1000) ? samples[1000][0] : -1, b[0], collects, a[1],
        samples.count(1000) ? samples[1000][1] : -1, b[1], collects, tolerance, a[2], b[2], a[3],
        b[3]);
    longReport = text;
  }
  // Named here because the summary just adds these checks to its totals and does not say which of
  // them failed.
  for (const Check& c : longChecks)
    if (!c.ok) std::printf("FAIL long-running: %s: %s\n", c.name.c_str(), c.detail.c_str());
  test::release(sim);
  test::release(loop);
  return longChecks;
}

// ---------------------------------------------------------------------------
// The campaign.

struct Options {
  uint64_t seed = 0;
  bool seedGiven = false;
  int runs = 300;
  int jobs = 6;
  long collects = 10000;
  // These tell a typed value from a default, so that --short and --wine replace just the numbers
  // the user did not give, wherever the options stand on the command line.
  bool runsGiven = false, jobsGiven = false, collectsGiven = false;
  bool shortForm = false;
  std::string build;
  // Optional rather than a reserved number, because 0 is a valid seed.
  std::optional<uint64_t> replay;
  Draws draws;
  bool wine = false;
  std::string arch = "x86";  // the starter's under Wine: the 32-bit one ships
  bool keep = false;
  bool verbose = false;
};

const char kUsage[] =
    "usage: zen_soak [--seed N] [--runs N] [--jobs N] [--collects N] [--short] [--replay SEED]\n"
    "                [--build DIR] [--wine [--arch x86|x64]] [--no-locked-for] "
    "[--no-locked-forever]\n"
    "                [--keep] [--verbose]\n"
    "exit status 0 when all passed, 1 when a check failed, 2 when it could not run, 77 when this\n"
    "machine cannot run the architecture asked for (a kernel without 32-bit support)\n";

bool number(const char* text, uint64_t& out) {
  char* end = nullptr;
  // strtoull reports overflow only through errno and never clears it, so an old error would make a
  // good number look bad. The test against `text` refuses an empty argument and the one for the
  // NUL refuses "12x". Base 0 also takes hexadecimal: "0x10" is 16.
  errno = 0;
  out = std::strtoull(text, &end, 0);
  return errno == 0 && end != text && *end == '\0';
}

std::string counts(const std::map<std::string, int>& m) {
  std::string s;
  for (const auto& [k, n] : m) s += (s.empty() ? "" : ", ") + k + " " + std::to_string(n);
  return s.empty() ? "none" : s;
}

std::string lockedForState(const Options& o) {
  if (!o.draws.lockedFor) return "off (--no-locked-for)";
  if (!o.draws.lockedForever) return "on; locked for ever off (--no-locked-forever)";
  return "on; locked for ever (" + std::to_string(kLockedForeverMs) +
         " ms) expects message 5 from the bounded keyboard wait";
}

// Runs the plans, `jobs` side by side, each job with a runner of its own;
// prints each failure (and with --verbose each run) as it ends.
template <class MakeRunner>
std::vector<RunReport> runAll(const Options& o, const std::vector<Plan>& plans,
                              const std::string& work, Clock::time_point begun,
                              MakeRunner makeRunner) {
  // Sized before the threads start and never resized, so each worker can write its own element
  // without a lock.
  std::vector<RunReport> results(plans.size());
  std::atomic<size_t> nextRun{0};
  std::atomic<int> done{0};
  std::mutex printing;
  auto worker = [&] {
    // Made inside the thread, once for each worker, so whatever a runner keeps between runs is
    // never shared by two of them.
    auto runner = makeRunner();
    // The atomic increment gives each index to exactly one worker. The counter may end above the
    // number of plans, since every worker takes one index too many before it stops.
    for (size_t i; (i = nextRun++) < plans.size();) {
      results[i] = runner(plans[i]);
      const int finished = ++done;
      // Held until the end of the pass, not just for one line, so that a failure's checks, replay
      // command and scenario stay together in the output.
      std::lock_guard<std::mutex> lock(printing);
      const Plan& p = plans[i];
      const std::string runDir = work + "/run-" + std::to_string(p.index);
      if (results[i].failed()) {
        std::printf("FAIL run %d (seed %llu): %s\n", p.index,
                    static_cast<unsigned long long>(p.seed), p.describe().c_str());
        for (const Check& c : results[i].checks)
          if (!c.ok) std::printf("  %s: %s\n", c.name.c_str(), c.detail.c_str());
        // The seed printed here is the run's own, not the campaign's, and --replay needs that one.
        // The build folder and architecture are added because they choose the programs that run.
        std::printf("  replay: bench/soak --replay %llu%s%s\n",
                    static_cast<unsigned long long>(p.seed),
                    o.build.empty() ? "" : (" --build " + o.build).c_str(),
                    !o.wine           ? ""
                    : o.arch == "x86" ? " --wine"
                                      : " --wine --arch x64");
        test::writeFile(runDir + "/scenario.scn", p.scenarioText);
        std::printf("  scenario: %s/scenario.scn%s\n", runDir.c_str(),
                    p.scenarioText.size() <= 3000 ? "" : " (too long to show)");
        if (p.scenarioText.size() <= 3000) std::printf("%s", p.scenarioText.c_str());
      } else if (o.verbose) {
        std::printf("ok run %d (seed %llu, %.2f s): %s -> %s\n", p.index,
                    static_cast<unsigned long long>(p.seed), results[i].duration,
                    p.describe().c_str(), results[i].outcome.c_str());
      } else {
        // A passed run's folder goes at once, so a long campaign does not fill /tmp. Folders of
        // failed runs stay, and with --verbose those of passed runs too, until the campaign
        // decides about the whole work folder.
        std::error_code ignored;
        fs::remove_all(runDir, ignored);
      }
      // Uses the value this worker got from the atomic increment, so each multiple of 25 is
      // reported by one worker only.
      if (finished % 25 == 0 || finished == static_cast<int>(plans.size()))
        std::printf("soak: %d/%zu runs done, %.0f s\n", finished, plans.size(),
                    seconds(Clock::now() - begun));
      std::fflush(stdout);
    }
  };
  std::vector<std::thread> workers;
  // Never fewer than one thread and never more than there are plans: a replay with the default of
  // 6 jobs starts a single worker.
  for (int j = 0; j < std::max(1, std::min<int>(o.jobs, static_cast<int>(plans.size()))); ++j)
    workers.emplace_back(worker);
  // No result may be read before this: joining is what makes every worker's writes complete and
  // visible to the caller.
  for (std::thread& t : workers) t.join();
  return results;
}

// The summary, and the number of failed checks.
int summary(const Options& o, uint64_t seed, const char* platform, const std::vector<Plan>& plans,
            const std::vector<RunReport>& results, const std::vector<Check>& longChecks,
            const std::string& longReport) {
  std::map<std::string, int> faults, screens, outcomes, checked;
  int failedRuns = 0, checks = 0, failedChecks = 0;
  Percentiles deathToMessage, deathToLaunch;
  int messageFirst = 0;
  // Below any real duration, so the first run always replaces it and longestAt then belongs to a
  // run that was measured.
  double longest = -1;
  size_t longestAt = 0;
  for (size_t i = 0; i < plans.size(); ++i) {
    for (const std::string& f : plans[i].faults) ++faults[f];
    for (const std::string& s : plans[i].screens) ++screens[s];
    const RunReport& r = results[i];
    // Runs that carry a kind are grouped by it; the others are counted under their outcome text.
    ++outcomes[r.kind.empty() ? r.outcome : r.kind];
    if (r.failed()) ++failedRuns;
    for (const Check& c : r.checks) {
      ++checks;
      ++checked[c.name];
      if (!c.ok) ++failedChecks;
    }
    if (r.deathToMessage) {
      // A negative time means the message was seen before the sim's death was noticed. A run at
      // -0.004 s enters the figures as 0 and is counted in messageFirst, so the printed line can
      // say how many were adjusted.
      deathToMessage.add(std::max(0.0, *r.deathToMessage));
      if (*r.deathToMessage < 0) ++messageFirst;
    }
    if (r.deathToExit) deathToLaunch.add(*r.deathToExit);
    if (r.duration > longest) {
      longest = r.duration;
      longestAt = i;
    }
  }
  for (const Check& c : longChecks) {
    ++checks;
    if (!c.ok) ++failedChecks;
  }
  std::printf("== soak summary (seed %llu, %s)\n", static_cast<unsigned long long>(seed), platform);
  std::printf("runs: %zu, failed: %d\n", plans.size(), failedRuns);
  std::printf("faults injected: %s\n", counts(faults).c_str());
  std::printf("locked-for: %s\n", lockedForState(o).c_str());
  std::printf("screens: %s\n", counts(screens).c_str());
  std::printf("outcomes: %s\n", counts(outcomes).c_str());
  std::printf("checked: %s\n", counts(checked).c_str());
  if (!plans.empty())
    std::printf("longest run: %.2f s (run %zu, seed %llu: %s)\n", longest, longestAt,
                static_cast<unsigned long long>(plans[longestAt].seed),
                plans[longestAt].describe().c_str());
  // The figures are in seconds and printed in milliseconds. Without a sample there is no median or
  // maximum to ask for, hence the test.
  if (!deathToMessage.v.empty())
    std::printf(
        "emulator's death to the message (%s): %zu runs, median %.1f ms, max %.1f ms (goal: %s; in "
        "%d the message "
        "came before the watcher saw the sim gone, counted as 0)\n",
        platform, deathToMessage.v.size(), deathToMessage.at(0.5) * 1000,
        deathToMessage.at(1.0) * 1000,
        o.wine
            ? "none under Wine, whose DDEML notices a dead server only at the transaction time-out"
            : "within 1000 ms",
        messageFirst);
  if (!deathToLaunch.v.empty())
    std::printf("emulator's death to the launch (%s): %zu runs, median %.1f ms, max %.1f ms\n",
                platform, deathToLaunch.v.size(), deathToLaunch.at(0.5) * 1000,
                deathToLaunch.at(1.0) * 1000);
  if (!longReport.empty()) std::printf("long-running: %s\n", longReport.c_str());
  return failedChecks;
}

// The programs to run, checked, and the campaign's folder with (on Linux)
// the template prefixes in it; false, with the reason on standard error, when
// they cannot be had.
bool prepare(const Options& o, const char* platform, Setup& setup) {
  if (o.wine) {
    const std::string missing = wineMissing(o.arch);
    if (!missing.empty()) {
      std::fprintf(stderr, "soak: cannot run under Wine: %s\n", missing.c_str());
      return false;
    }
  } else {
    // Absolute: the programs are started from the runs' own folders.
    setup.bin =
        o.build.empty() ? ownFolder() : fs::absolute(o.build + "/bin").lexically_normal().string();
    setup.scale = kSanitized ? 3 : 1;
    // Checked once up front, so a missing program gives one clear message and exit status 2
    // instead of a failure in every run.
    for (const char* program : {"lumenpost-sim", "Zentrak", "zenprefix", "peer_argv"}) {
      if (access((setup.bin + "/" + program).c_str(), X_OK) != 0) {
        std::fprintf(stderr, "soak: %s/%s is missing (build the linux or asan preset)\n",
                     setup.bin.c_str(), program);
        return false;
      }
    }
  }
  // A writable array because mkdtemp replaces the X's in place. The name it picks is unique, so
  // campaigns running at the same time do not share a folder.
  char work[] = "/tmp/zen-soak.XXXXXX";
  if (mkdtemp(work) == nullptr) {
    std::fprintf(stderr, "soak: no folder in /tmp: %s\n", std::strerror(errno));
    return false;
  }
  setup.work = work;
  if (o.wine) {
    std::printf("soak: the %s starter and the sim of %s, the x64 package's launcher (%s)\n",
                o.arch == "x86" ? "shipped 32-bit" : "64-bit", wineBinDir(o.arch).c_str(),
                platform);
    // Leaves before the templates are made. Their paths stay empty under Wine, where campaign
    // starts neither runOne nor longRunning, the two that are given this setup.
    return true;
  }
  setup.templates[0] = setup.work + "/template-helion";
  setup.templates[1] = setup.work + "/template-other";
  // The second name only has to differ from "Helion": IsHelionHost compares exactly and takes
  // every other name as the other host.
  if (!makeTemplate(setup.bin, setup.templates[0], "Helion") ||
      !makeTemplate(setup.bin, setup.templates[1], "Vesta")) {
    std::error_code ignored;
    // Removed here because campaign returns at once when this function fails and does not reach
    // its own clean-up.
    fs::remove_all(setup.work, ignored);
    return false;
  }
  std::printf("soak: %s, %s\n", setup.bin.c_str(), platform);
  return true;
}

int campaign(Options o) {
  const auto begun = Clock::now();
  const uint64_t seed =
      o.seedGiven ? o.seed
                  : static_cast<uint64_t>(Clock::now().time_since_epoch().count()) % 1000000007ull;
  const char* platform = o.wine ? (o.arch == "x86" ? "Wine, x86 starter" : "Wine, x64 starter")
                         : kSanitized ? "sanitized build"
                                      : "plain build";
  // Tested before prepare, so a machine that cannot run the architecture ends with 77 and no
  // folder made, while programs that are merely missing end with 2.
  if (o.wine && !wineUnable(o.arch).empty()) {
    std::printf("soak: not run: the %s starter under Wine: %s\n", o.arch.c_str(),
                wineUnable(o.arch).c_str());
    return 77;
  }
  Setup setup;
  if (!prepare(o, platform, setup)) return 2;
  std::printf("soak: locked-for: %s\n", lockedForState(o).c_str());

  const Limits limits{kSanitized ? 60.0 : 20.0};
  std::vector<Plan> plans;
  if (o.replay) {
    // The draws and limits shape a plan as well as the seed, so a replay matches the earlier run
    // only with the same --no-locked options and the same kind of build.
    plans.push_back(makePlan(*o.replay, 0, o.draws, limits));
    std::printf("soak: replay of seed %llu\n", static_cast<unsigned long long>(*o.replay));
  } else {
    Rng rng{seed};
    // All plans are drawn in order on this thread before any run starts, so the seed fixes them
    // whatever the number of jobs and whichever run ends first.
    for (int i = 0; i < o.runs; ++i) plans.push_back(makePlan(rng.next(), i, o.draws, limits));
    std::printf("soak: seed %llu, %d runs, %d jobs (replay all: --seed %llu; one: --replay SEED)\n",
                static_cast<unsigned long long>(seed), o.runs, o.jobs,
                static_cast<unsigned long long>(seed));
  }
  // The seed should be in the output even if the campaign is killed later, also when standard
  // output goes to a file.
  std::fflush(stdout);

  std::vector<RunReport> results;
  std::vector<Check> longChecks;
  std::string longReport;
  if (o.wine) {
    // WineJob is built once per worker and used for all its runs; the runner on Linux merely
    // refers to the one setup that all workers share.
    results = runAll(o, plans, setup.work, begun, [&] { return WineJob(o.arch); });
  } else {
    results = runAll(o, plans, setup.work, begun,
                     [&] { return [&](const Plan& p) { return runOne(setup, p); }; });
    // Below 100 Collects the first checkpoint is never reached and there is nothing to compare, so
    // a smaller --collects turns this part off. It starts after all runs have ended and does not
    // compete with them.
    if (o.collects >= 100) longChecks = longRunning(setup, o.collects, longReport);
  }
  const int failedChecks =
      summary(o, o.replay ? *o.replay : seed, platform, plans, results, longChecks, longReport);
  int checks = static_cast<int>(longChecks.size());
  for (const RunReport& r : results) checks += static_cast<int>(r.checks.size());
  std::printf("time: %.0f s\n", seconds(Clock::now() - begun));
  // One failed check keeps the whole work folder, so that the scenario files named in the output
  // can still be opened.
  if (failedChecks == 0 && !o.keep) {
    std::error_code ignored;
    fs::remove_all(setup.work, ignored);
  } else {
    std::printf("kept: %s\n", setup.work.c_str());
  }
  std::printf("%d passed, %d failed\n", checks - failedChecks, failedChecks);
  return failedChecks == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  long loopCount = 0;
  long simPid = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    uint64_t n = 0;
    const bool hasValue = i + 1 < argc;
    // Moves i past the value, so it must be called only after the option's name has matched, which
    // the order around each && ensures. With "--runs 0" the 0 is consumed, the range test fails
    // and the last branch reports '--runs', since arg is a copy.
    auto value = [&](uint64_t& out) { return hasValue && number(argv[++i], out); };
    if (arg == "--seed" && value(n)) {
      o.seed = n;
      o.seedGiven = true;
    } else if (arg == "--runs" && value(n) && n > 0 && n <= 100000) {
      o.runs = static_cast<int>(n);
      o.runsGiven = true;
    } else if (arg == "--jobs" && value(n) && n > 0 && n <= 64) {
      o.jobs = static_cast<int>(n);
      o.jobsGiven = true;
    } else if (arg == "--collects" && value(n) && n <= 10000000) {
      o.collects = static_cast<long>(n);
      o.collectsGiven = true;
    } else if (arg == "--replay" && value(n)) {
      o.replay = n;
    } else if (arg == "--short") {
      o.shortForm = true;
    } else if (arg == "--wine") {
      o.wine = true;
    } else if (arg == "--arch" && hasValue &&
               (std::strcmp(argv[i + 1], "x86") == 0 || std::strcmp(argv[i + 1], "x64") == 0)) {
      o.arch = argv[++i];
    } else if (arg == "--build" && hasValue) {
      o.build = argv[++i];
    } else if (arg == "--no-locked-for") {
      o.draws.lockedFor = false;
    } else if (arg == "--no-locked-forever") {
      o.draws.lockedForever = false;
    } else if (arg == "--keep") {
      o.keep = true;
    } else if (arg == "--verbose") {
      o.verbose = true;
    } else if (arg == "--collect-loop" && value(n)) {
      // This and --sim-pid are absent from the usage text: longRunning passes them when it starts
      // this program as its client.
      loopCount = static_cast<long>(n);
    } else if (arg == "--sim-pid" && value(n)) {
      simPid = static_cast<long>(n);
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "zen_soak: bad argument '%s'\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  // The client process ends here and never gets to the campaign, so it cannot start further
  // clients of its own.
  if (loopCount > 0) return collectLoop(loopCount, static_cast<pid_t>(simPid));
  // The short forms: a few minutes in all. Under Wine a run that meets a
  // transaction time-out costs its 40 s (and a death mid-conversation meets
  // one there), so fewer runs, more of them side by side.
  if (o.shortForm) {
    if (!o.runsGiven) o.runs = o.wine ? kWineShortRuns : 30;
    if (!o.jobsGiven && o.wine) o.jobs = kWineShortJobs;
    // Still passes the checkpoints at 100 and 1000. Over the remaining 1,900 Collects the plain
    // build's 64 KiB tolerance is exceeded by a leak of about 35 bytes per Collect, so the short
    // form notices only larger leaks than the full one.
    if (!o.collectsGiven) o.collects = 2000;
  } else if (o.wine && !o.jobsGiven) {
    o.jobs = kWineJobs;
  }
  // Writing to a pipe whose reader has gone then fails with EPIPE instead of ending the whole
  // campaign.
  signal(SIGPIPE, SIG_IGN);
  return campaign(o);
}
