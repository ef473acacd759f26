// zencheck, the support self-check: asks every question that the starter and
// the launcher would ask, in their order, through their own code, and shows
// the answers in one report. It changes nothing and starts nothing.
#pragma once

#include <string>
#include <vector>

namespace zen {

// One step of the report: fine or failed, with what was found.
struct CheckStep {
  int number = 0;
  std::string title;
  bool fine = true;
  // A failed step that stops the booking application (the starter would show
  // a message, or the launcher would end with an error).
  bool stops = false;
  std::string detail;
  std::vector<std::string> notes;  // lines below the step: what was tried, quoted lines
};

struct CheckReport {
  std::vector<CheckStep> steps;

  // The first step that stops the booking application, or null.
  const CheckStep* firstStop() const;
  bool wouldStart() const { return firstStop() == nullptr; }
  std::string text() const;
};

// The steps, in the order the starter and the launcher take them. The
// installation step gives the installation folder (empty when unknown) to
// the later ones.
CheckStep checkTerminal();
CheckStep checkAgent();
CheckStep checkSettingsFile();
CheckStep checkInstallation(std::string& home);
CheckStep checkConfiguration(const std::string& home);
CheckStep checkRuntime(const std::string& home);
CheckStep checkRunningCopies();
// The splash image of the configuration read before (checkConfiguration):
// whether the launcher could read and decode it. Never stops the start: the
// launcher goes on without a splash.
CheckStep checkSplash(const std::string& home);
// The application's kept class data (classdata=auto): whether it is on,
// where the agent's archive is and whether it matches the runtime, class
// path and options, or why it is not used. Never stops the start.
CheckStep checkClassData(const std::string& home);

// Asks the questions, each step in turn.
CheckReport runChecks();

// The whole program: 0 when the booking application would start, 1 when it
// would not, 2 for bad usage.
int zencheckMain(int argc, char** argv);

}  // namespace zen
