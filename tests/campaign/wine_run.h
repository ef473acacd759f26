// The campaign's runs under Wine: the starter of the architecture asked for
// (x86, the 32-bit Zentrak.exe that ships, or x64) and lumenpost-sim.exe of
// the same build, with the x64 package's launcher (zenjrun.exe with the Wine
// suite's recording 64-bit jvm.dll as the recording launcher), in a Wine
// prefix of each job's own, with Wine's own DDEML. The message boxes are read as the Wine
// suite reads them (boxwatch).
#pragma once

#include <memory>
#include <string>

#include "tests/campaign/plan.h"
#include "tests/campaign/run.h"

namespace zen::campaign {

// The short form's runs and jobs, and the jobs otherwise: each job has a
// Wine prefix (and a wineserver) of its own, since two sims in one would
// serve the same DDE service.
constexpr int kWineShortRuns = 8;
constexpr int kWineShortJobs = 4;
constexpr int kWineJobs = 4;

// Empty when the runs of the starter's architecture ("x86" or "x64") can be
// made here, else what is missing (Wine, or a program of a Windows build).
std::string wineMissing(const std::string& arch);
// Empty when this machine runs the starter's architecture, else why not (a
// kernel without 32-bit support: no package mends that).
std::string wineUnable(const std::string& arch);
// The starter's build's programs.
std::string wineBinDir(const std::string& arch);

// One job's workstation: made when the job starts, its runs one after the
// other.
class WineJob {
 public:
  explicit WineJob(const std::string& arch);
  ~WineJob();
  WineJob(WineJob&&) noexcept;
  RunReport operator()(const Plan& plan);

 private:
  struct Workstation;  // the Wine prefix, made ready
  std::unique_ptr<Workstation> station_;
  std::string broken_;  // why it could not be made
};

}  // namespace zen::campaign
