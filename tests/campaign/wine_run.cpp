// One run under Wine. The sim is a Wine process of the job's prefix; its
// death is seen through its process descriptor, and the starter's message
// when boxwatch writes the box to its report. What differs from Linux, and
// why, is in docs/wine.md ("The fault campaign under Wine").
#include "tests/campaign/wine_run.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include "tests/campaign/model.h"
#include "tests/wine/escape.h"
#include "tests/wine/sim.h"
#include "tests/wine/wine_prefix.h"

namespace zen::campaign {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using winetest::WinePrefix;

namespace {

// The workstation: the starter in a folder of its own, the booking
// application's folder (registered as Home in the 32-bit view, where the
// installers write it) with the launcher, and the terminal emulator's data.
const char kStarter[] = "C:\\Zentrak\\Zentrak.exe";
const char kStarterFolder[] = "C:\\Zentrak";
const char kHome[] = "C:\\Tramvolo";
const char kRecord[] = "C:\\jvm-record.txt";

// Wine's own start of the three programs, on a busy machine.
constexpr double kWineStart = 30.0;

std::string winIni(bool helion) {
  return std::string(winetest::kEmulatorWinIni) + "host=" + (helion ? "Helion" : "Vesta") + "\r\n";
}

// The lines of the recording jvm.dll's record that start with `tag`, their
// values unescaped.
std::vector<std::string> recorded(const std::string& record, const std::string& tag) {
  std::vector<std::string> out;
  for (const std::string& line : winetest::lines(record))
    if (line.rfind(tag, 0) == 0) out.push_back(winetest::unescapeBytes(line.substr(tag.size())));
  return out;
}

// The sim's death and the box's coming, seen from beside boxwatch.
class Timing {
 public:
  Timing(int simFd, std::string report) : simFd_(simFd), report_(std::move(report)) {
    thread_ = std::thread([this] { watch(); });
  }
  ~Timing() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::optional<Clock::time_point> deathAt, messageAt;

 private:
  void watch() {
    while (!stop_) {
      pollfd p{deathAt ? -1 : simFd_, POLLIN, 0};
      poll(&p, 1, 20);
      const auto now = Clock::now();
      if (!deathAt && p.revents != 0) deathAt = now;
      if (!messageAt && test::readFile(report_).find("box|") != std::string::npos) messageAt = now;
    }
  }
  int simFd_;
  std::string report_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

std::string wineMissing(const std::string& arch) {
  // The x64 package's launcher and runtime, and the starter's build (with
  // the 32-bit Wine for the x86 one).
  setenv("ZEN_WINE_ARCH", "x64", 1);
  const std::string missing = winetest::missingPrerequisite("x64");
  return missing.empty() ? winetest::missingPrerequisite(arch) : missing;
}

std::string wineUnable(const std::string& arch) {
  return arch == "x86" ? winetest::no32BitHere() : std::string();
}

std::string wineBinDir(const std::string& arch) { return winetest::windowsBinDir(arch); }

struct WineJob::Workstation {
  WinePrefix prefix;
  std::string sim;  // the sim's program, a host path
};

WineJob::WineJob(const std::string& arch) {
  try {
    station_ = std::make_unique<Workstation>();
    WinePrefix& p = station_->prefix;
    // The terminal emulator of the starter's architecture, as the Wine
    // suite's starter cases run it; the launcher the x64 package's.
    const std::string x64 = winetest::windowsBinDir("x64");
    station_->sim = wineBinDir(arch) + "/lumenpost-sim.exe";
    p.install(wineBinDir(arch) + "/Zentrak.exe", kStarter);
    p.install(x64 + "/zenjrun.exe", std::string(kHome) + "\\zenjrun.exe");
    p.write(std::string(kHome) + "\\Zentraker.cfg",
            "mainclass=tramvolo.BookingApp\r\nrequiredVM=1.3\r\n");
    winetest::installRecordingRuntime(p);
    std::string home;
    for (const char c : std::string(kHome))
      home += c == '\\' ? std::string("\\\\") : std::string(1, c);
    p.importRegistry(std::string("[") + kInstallKey + "]\r\n\"Home\"=\"" + home + "\"\r\n",
                     winetest::View::k32);
    p.write("C:\\LumenPost\\wstn\\Zentrak.ini", "[Zentrak]\r\nLanguage=DE\r\n");
    test::makeDirs(p.host("C:\\LumenPost\\users\\jsmith"));
  } catch (const std::exception& e) {
    broken_ = e.what();
    station_.reset();
  }
}

WineJob::~WineJob() = default;
WineJob::WineJob(WineJob&&) noexcept = default;

RunReport WineJob::operator()(const Plan& plan) {
  RunReport result;
  if (!station_) {
    result.check("Wine prefix made", false, broken_);
    result.outcome = "no Wine prefix";
    return result;
  }
  WinePrefix& prefix = station_->prefix;
  std::error_code ignored;
  fs::remove(prefix.host(kRecord), ignored);
  fs::remove(prefix.host(winetest::kBoxReport), ignored);
  prefix.writeWinIni(winIni(plan.helion()));

  winetest::Sim sim(prefix, plan.scenarioText, station_->sim);
  if (!sim.serving()) {
    result.check("sim started", false, "no ready line: " + sim.out());
    result.outcome = "no sim";
    return result;
  }
  const int simFd = static_cast<int>(syscall(SYS_pidfd_open, sim.pid(), 0));
  const auto started = Clock::now();
  Timing timing(simFd, prefix.host(winetest::kBoxReport));
  const winetest::Watched w =
      winetest::watch(prefix, kStarterFolder, kStarter, {}, {{"ZEN_JVM_RECORD", kRecord}});
  const auto ended = Clock::now();
  timing.stop();
  result.duration = seconds(ended - started);

  // A death mid-conversation costs Wine's DDEML the transaction time-out.
  const long exitAfter = plan.scenario.faults.exitAfter;
  const double bound = plan.bound + kWineStart + (exitAfter > 0 ? kTransactionTimeout : 0.0);
  result.check(
      "exit status 0", w.exitCode == 0 && !w.timedOut,
      "exit status " + std::to_string(w.exitCode) + (w.timedOut ? " (boxwatch's time-out)" : ""));
  result.check(
      "within its bound", result.duration <= bound,
      "took " + std::to_string(result.duration) + " s, bound " + std::to_string(bound) + " s");

  // The outcome: the starter's boxes, and the launch as the recording
  // virtual machine saw it.
  Outcome outcome;
  for (const winetest::Box& box : w.boxes) {
    if (box.caption == "Zentrak" && box.icon == "information")
      outcome.messages.push_back(box.text);
    else
      outcome.stray += "box [" + box.caption + "|" + box.text + "|" + box.icon + "]; ";
  }
  const std::string record = test::readFile(prefix.host(kRecord));
  const std::vector<std::string> commandLines = recorded(record, "cmdline ");
  if (!commandLines.empty()) outcome.launch = recorded(record, "arg ");
  const std::vector<std::pair<std::string, int>> launcherRan = {{"zenjrun.exe", 0}};
  if (w.children != (outcome.launch ? launcherRan : decltype(launcherRan){}))
    outcome.stray += "programs started: " + std::to_string(w.children.size()) + "; ";
  // The standard streams are shared with the launcher, which tells its
  // steps there: they are not the starter's to judge.
  checkOutcome(plan, outcome, result);
  if (outcome.launch) {
    const std::vector<std::string> cwd = recorded(record, "cwd ");
    result.check("launched in the installation folder", cwd == std::vector<std::string>{kHome},
                 "working directory " + joined(cwd));
  }

  // The terminal: alive unless it was told to die (it may still be dying:
  // it gets a moment), then stopped with Ctrl-C.
  if (!timing.deathAt && exitAfter > 0) {
    pollfd p{simFd, POLLIN, 0};
    if (poll(&p, 1, plan.simDies ? 10000 : 1000) > 0) timing.deathAt = Clock::now();
  }
  const bool diedOnItsOwn = timing.deathAt.has_value();
  const int status = sim.stop(static_cast<int>(plan.stopBound + 10));
  if (diedOnItsOwn) {
    const bool allowed = exitAfter > 0 && (plan.simDies || !plan.knownConversation);
    result.check("sim alive unless told to die", allowed && status == 3,
                 "sim ended with status " + std::to_string(status));
    if (timing.messageAt) result.deathToMessage = seconds(*timing.messageAt - *timing.deathAt);
    if (outcome.launch) result.deathToExit = std::max(0.0, seconds(ended - *timing.deathAt));
  } else {
    result.check("sim alive unless told to die", !plan.simDies, "the sim outlived its exit-after");
    result.check("sim stops cleanly", status == 0,
                 "status " + std::to_string(status) + ": " + sim.out());
  }
  if (simFd >= 0) close(simFd);
  return result;
}

}  // namespace zen::campaign
