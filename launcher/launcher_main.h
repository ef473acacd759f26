// The launcher's main sequence and its error reporting.
#pragma once

#include <string>

namespace zen {

// The launcher's error codes. Support staff know them by number (the support
// check reports "error 6" and the like): the numbers stay as they are.
enum LaunchError : int {
  ERR_NONE = 0,
  ERR_LOAD_VM = 1,
  ERR_INIT_VM = 3,
  ERR_STARTUP_CLASS = 4,
  ERR_STARTUP_METHOD = 5,
  ERR_NO_JRE = 6,
  ERR_CLASS_ARGUMENTS = 8,
  ERR_JAVA_EXCEPTION = 9,
  ERR_ALREADY_RUNNING = 10,
  ERR_CONFIG_FILE = 11,
};

// The whole run; the exit status (0 after a run without error, else 1).
int launcherMain(int argc, char** argv);

// The message of an error code; null for ERR_NONE and unknown codes.
const char* launchErrorMessage(LaunchError code);
void reportLaunchError(LaunchError code);

// The text after the last backslash of argv[0] (a slash is no separator).
std::string programNameOf(const char* argv0);

// The image name under which running copies of `programName` are counted: the
// name itself, or the name with ".exe" when it has no extension, as Windows
// starts "zenjrun" from zenjrun.exe.
std::string instanceImageName(const std::string& programName);

// The options every start has before the configuration's.
void addInitialOptions();

// Consumes "-f <file>" when it stands first; the number of arguments consumed.
int takeConfigOption(int argc, char** argv);

}  // namespace zen
