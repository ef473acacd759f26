// The application's class data kept between starts: a class-data archive that
// the runtime makes at the end of one run and maps at the next, so that the
// classes of the application need not be loaded, verified and linked anew at
// every start. Turned on by the configuration's classdata=auto; it never makes
// a start fail: whatever is wrong, the start goes on without it.
#pragma once

#include <string>
#include <vector>

#include "launcher/launch_config.h"
#include "launcher/runtime_search.h"

namespace zen {

// What a start does with its archive.
enum class ClassDataCase {
  Off,      // not configured: nothing added, nothing said
  NotUsed,  // configured, but this runtime, class path or folder cannot have one
  Map,      // a fresh archive is mapped
  Make,     // none that fits: one is made at the end of the run
};

struct ClassDataPlan {
  ClassDataCase kind = ClassDataCase::Off;
  // NotUsed: why; Make: why the archive there was not used (empty when there
  // was none before).
  std::string reason;
  std::string folder;     // where the agent's archives are
  std::string archive;    // Map: the archive mapped
  std::string temporary;  // Make: where the new archive is written
  // Make, where the runtime has its own program (bin\javaw.exe or
  // bin\java.exe): the run lists the classes it loads into classList, and
  // after it that program writes the archive of the listed classes
  // (dumpCommand, a command line). Else (empty) the runtime writes an archive
  // of the run's classes itself as it ends.
  std::string classList;
  std::string dumpProgram;
  std::string dumpCommand;
  std::string appId;  // the application's name in the folder
  // The runtime build, class-path entries and options that the archive
  // belongs to, as the record beside it keeps them.
  std::vector<std::string> key;
  // The options the launcher adds for the runtime.
  std::vector<std::string> options;
};

// Whether the plan may prepare the folder (the launcher) or only look (the
// support check, which changes nothing).
enum class ClassDataMode { Launch, Look };

// The plan of a start with the settings read from the configuration, for the
// runtime found. Relative class-path entries are below `baseFolder` ("" for
// the current folder, where the launcher runs).
ClassDataPlan planClassData(const LaunchSettings& s, const RuntimeLocation& runtime,
                            const std::string& appHome, const std::string& baseFolder,
                            ClassDataMode mode);

// The launcher's two hooks. The first adds the plan's options to the
// virtual-machine options and says on the log which case holds; the second,
// after the runtime has ended (or from its exit hook when the application
// ends the process), puts a newly made archive in place.
void prepareClassData(const RuntimeLocation& runtime);
void finishClassData();

// The parts that the unit tests take one by one.
namespace detail {
// The first number of a release ("17.0.2" -> 17, "1.8.0_392" -> 8); 0 when
// there is none.
int javaFeatureRelease(const std::string& version);
// A value of the runtime's release file (KEY="value" lines); empty when absent.
std::string releaseValue(const std::string& text, const std::string& key);
// The 64-bit checksum of a file's bytes as the archive's name carries it;
// false when the file cannot be read whole.
bool fileChecksum(const std::string& path, unsigned long long& size, unsigned long long& sum);
// After the run of a plan that made an archive: the archive that the runtime
// wrote put in place under its checksum's name, the record written and older
// archives removed.
void putArchiveInPlace(const ClassDataPlan& plan);
// One argument as the Windows C runtime splits a command line back.
std::string quoteArgument(const std::string& argument);
}  // namespace detail

}  // namespace zen
