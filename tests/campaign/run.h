// One run of the campaign: the sim with the plan's scenario, the starter
// against it, and the checks of what came of it. On Linux the run has a
// prefix of its own; under Wine it has a Wine prefix of its job's
// (wine_run.h).
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "resources/product.h"
#include "tests/campaign/plan.h"

namespace zen::campaign {

// Where the product is installed, from the product's names: the folder below
// a Linux prefix where zenprefix puts the programs, and the registry key whose
// Home names the installation folder on Windows.
inline const std::string kInstallFolder = [] {
  std::string folder = std::string("drive_c/Program Files/") + product::kInstallFolder;
  std::replace(folder.begin(), folder.end(), '\\', '/');
  return folder;
}();
inline const std::string kInstallKey = std::string("HKEY_LOCAL_MACHINE\\") + product::kRegistryKey;

struct Check {
  std::string name;
  bool ok;
  std::string detail;
};

// What one planned run came to: its checks, the times measured and the outcome.
struct RunReport {
  std::vector<Check> checks;
  double duration = 0;                   // the starter's, seconds
  std::optional<double> deathToMessage;  // the sim's death to the message, seconds (negative: the
                                         // message came before the watcher saw the sim gone)
  std::optional<double> deathToExit;     // the sim's death to the starter's end (a launch)
  std::string outcome;                   // what happened, in short
  std::string kind;                      // the outcome's class, for the counts
  void check(const std::string& name, bool ok, const std::string& detail = "") {
    checks.push_back({name, ok, ok ? "" : detail});
  }
  bool failed() const {
    for (const Check& c : checks)
      if (!c.ok) return true;
    return false;
  }
};

// What the starter ended with, however it was seen.
struct Outcome {
  std::vector<std::string> messages;               // the message texts shown
  std::optional<std::vector<std::string>> launch;  // the launcher's arguments behind its name
  std::string stray;                               // anything else the run showed
};

// The outcome's checks that do not depend on the platform: one message or
// one launch and nothing else, and the one the plan expects. Sets the
// result's outcome and kind.
void checkOutcome(const Plan& plan, const Outcome& outcome, RunReport& result);

// The Linux side: the programs of one build, and the prefixes the runs copy.
struct Setup {
  std::string bin;           // the build's programs
  std::string work;          // the campaign's folder
  std::string templates[2];  // prefixes of a Helion and of another host
  double scale = 1;          // longer waits under the sanitizers
};

// Makes a template prefix in `path`: the programs installed, the emulator's
// WIN.INI for `host`, the launcher replaced by the argument recorder.
bool makeTemplate(const std::string& bin, const std::string& path, const char* host);
// A prefix copied from its template: the programs hard-linked (nothing
// writes them), every other file copied.
void copyPrefix(const std::string& from, const std::string& to);

RunReport runOne(const Setup& setup, const Plan& plan);

std::string joined(const std::vector<std::string>& v);

// Values and their quantiles (the nearest rank: at(0.5) the median, at(1)
// the largest).
struct Percentiles {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double at(double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
  }
};

// Whether this build runs under the sanitizers, whose programs are slower.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The seconds of a span of the steady clock.
double seconds(std::chrono::steady_clock::duration d);

// The folder of the running program.
std::string ownFolder();

}  // namespace zen::campaign
