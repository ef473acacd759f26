// zen_splash_bench, the splash's times that bench/splash measures: the 64-bit
// launcher under Wine, drawing on a virtual screen (Xvfb), with our jvm.dll
// as its runtime, started again and again in its installation folder, by
// turns with a configuration that names the splash and one that does not.
//  - the time from the launcher's start to the splash on the screen, from its
//    log's line "Splash ... shown after N ms." (goal: median and p90 under
//    100 ms);
//  - the time from the process's creation to the call of main, which the
//    runtime notes (ZEN_JVM_STAMP), with the splash and without it: showing
//    the splash must not hold the application back (goal: the ratio of the
//    medians at most 1.02).
// Prints the figures and whether each goal is met; ends with
// "N passed, N failed" over the runs (a run that did not show the splash, or
// did not reach main, fails; exit status 1 then). The goals are figures, not
// checks: a goal missed is said so, and is no failure.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/wine/sim.h"
#include "tests/wine/wine_prefix.h"

namespace {

namespace fs = std::filesystem;
namespace test = zen::test;
using namespace zen::winetest;

const char kHome[] = "C:\\Tramvolo";

// The value of N in the first line of the text that starts with `start` and
// holds `before` N `after` (N to the line's end for an empty `after`); -1
// where there is none.
double numberIn(const std::string& text, const std::string& start, const std::string& before,
                const std::string& after) {
  for (const std::string& line : lines(text)) {
    if (line.rfind(start, 0) != 0) continue;
    const size_t at = line.find(before);
    if (at == std::string::npos) continue;
    const size_t from = at + before.size();
    const size_t end = after.empty() ? line.size() : line.find(after, from);
    if (end == std::string::npos) continue;
    return std::atof(line.substr(from, end - from).c_str());
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The nearest-rank percentile.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  size_t rank = static_cast<size_t>(p / 100 * v.size() + 0.999999);
  return v[std::min(v.size(), std::max<size_t>(rank, 1)) - 1];
}

struct Run {
  double shown = -1;  // the splash's "shown after" (ms since the launcher's start)
  double main = -1;   // main called (ms since the process's creation)
  std::string why;    // what went wrong
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: zen_splash_bench [--runs N]\n");
      return 2;
    }
  }
  setenv("ZEN_WINE_ARCH", "x64", 1);
  for (const std::string& missing : {missingPrerequisite("x64"), missingScreenTools()})
    if (!missing.empty()) {
      std::fprintf(stderr, "splash: cannot run: %s\n", missing.c_str());
      return 2;
    }

  VirtualScreen screen(1024, 768);
  if (screen.display().empty()) {
    std::fprintf(stderr, "splash: %s\n", screen.error().c_str());
    return 1;
  }
  WinePrefix prefix(screen.display());
  installRecordingRuntime(prefix);
  prefix.install(windowsBinDir("x64") + "/zenjrun.exe", std::string(kHome) + "\\zenjrun.exe");
  prefix.install(test::sourceDir() + "/resources/icon/splash.bmp",
                 std::string(kHome) + "\\splash.bmp");

  test::makeDirs(prefix.host("C:\\runs"));
  // One launch: its own log and stamp file, its configuration as the shipped
  // one (with or without the splash line).
  int number = 0;
  auto launch = [&](bool splash) {
    ++number;
    const std::string log = "C:\\runs\\" + std::to_string(number) + ".log";
    const std::string stamp = "C:\\runs\\" + std::to_string(number) + ".stamp";
    prefix.write(std::string(kHome) + "\\Zentraker.cfg",
                 std::string("mainclass=tramvolo.BookingApp\r\nclasspath=tramvolo.jar\r\n"
                             "requiredVM=1.3\r\n") +
                     (splash ? "splash=splash.bmp\r\n" : "") + "logfilename=" + log + "\r\n");
    test::RunOptions options;
    // The application's window a while after main, as an application's
    // start takes it: a launch over before the splash's window is made shows
    // none.
    options.env = prefix.environment({{"ZEN_JVM_STAMP", stamp}, {"ZEN_JVM_WINDOW", "300"}});
    options.workingDirectory = prefix.host(kHome);
    options.timeoutSeconds = 120;
    const std::string program = std::string(kHome) + "\\zenjrun.exe";
    const test::RunResult r = test::run(
        "/usr/bin/env",
        {loaderFor(prefix.hostFile(program)), program, "ABC1", "JS", "1V", "7F3D21"}, options);
    Run run;
    const std::string text = test::readFile(prefix.host(log));
    run.main = numberIn(test::readFile(prefix.host(stamp)), "main ", "main ", "");
    if (splash) run.shown = numberIn(text, "Splash ", " shown after ", " ms.");
    if (r.status != 0)
      run.why = "the launcher ended with " + std::to_string(r.status);
    else if (run.main < 0)
      run.why = "main was not called";
    else if (splash && run.shown < 0)
      run.why = "no line 'Splash ... shown after N ms.'";
    if (!run.why.empty()) run.why += "; its log:\n" + text;
    return run;
  };

  // The first starts of a prefix start Wine's own services: not counted.
  launch(true);
  launch(false);
  std::vector<double> shown, withSplash, without;
  int passed = 0, failed = 0;
  // By turns, so that what the machine does meanwhile falls on both alike.
  for (int i = 0; i < runs; ++i)
    for (const bool splash : {true, false}) {
      const Run run = launch(splash);
      if (!run.why.empty()) {
        ++failed;
        std::printf("FAILED run %d (%s the splash): %s\n", i + 1, splash ? "with" : "without",
                    run.why.c_str());
        continue;
      }
      ++passed;
      (splash ? withSplash : without).push_back(run.main);
      if (splash) shown.push_back(run.shown);
    }

  std::printf("== the splash on the screen, from the launcher's start (%zu runs, Wine, Xvfb)\n",
              shown.size());
  const double m = median(shown), p90 = percentile(shown, 90);
  std::printf(
      "median %.0f ms, p90 %.0f ms, fastest %.0f ms, slowest %.0f ms "
      "(goal: under 100 ms): %s\n",
      m, p90, shown.empty() ? 0 : *std::min_element(shown.begin(), shown.end()),
      shown.empty() ? 0 : *std::max_element(shown.begin(), shown.end()),
      !shown.empty() && m < 100 && p90 < 100 ? "goal met" : "goal not met");
  std::printf(
      "== the time to main, from the process's creation (%zu runs with the splash, %zu "
      "without)\n",
      withSplash.size(), without.size());
  const double a = median(withSplash), b = median(without);
  const double ratio = b > 0 ? a / b : 0;
  std::printf(
      "median with the splash %.0f ms, without %.0f ms (p90 %.0f and %.0f ms): ratio %.3f "
      "(goal: at most 1.02): %s\n",
      a, b, percentile(withSplash, 90), percentile(without, 90), ratio,
      !withSplash.empty() && b > 0 && ratio <= 1.02 ? "goal met" : "goal not met");
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
