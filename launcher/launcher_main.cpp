/*
 * Takes a launch from the command line to the exit status: it refuses to start beside another
 * running copy, gathers options and arguments in the shared settings record, and hands over to
 * runJavaApplication. The steps depend on their order, since the command line may name the
 * configuration file and that file's options follow the built-in ones. A failure travels as a
 * LaunchError to one report at the end, after the splash is closed.
 */
#include "launcher/launcher_main.h"

#include <cstring>
#include <string>

#include "launcher/class_data.h"
#include "launcher/instance_count.h"
#include "launcher/java_conventions.h"
#include "launcher/java_runtime.h"
#include "launcher/launch_config.h"
#include "launcher/output.h"
#include "launcher/splash.h"
#include "platform/os.h"

namespace zen {

namespace {

const char kCaption[] = "Java Virtual Machine Launcher";

}  // namespace

// Null for a code without a text of its own, for which reportLaunchError has a general message.
const char* launchErrorMessage(LaunchError code) {
  switch (code) {
    case ERR_LOAD_VM: return "Could not load the Java virtual machine. Program will exit!";
    case ERR_INIT_VM: return "Could not initialize the Java virtual machine. Program will exit!";
    case ERR_STARTUP_CLASS: return "Could not find the startup class. Program will exit!";
    case ERR_STARTUP_METHOD: return "Could not find the startup method. Program will exit!";
    case ERR_NO_JRE:
      return "Could not find required Java 2 Runtime Environment. Program will exit!";
    case ERR_CLASS_ARGUMENTS: return "Invalid class arguments given. Program will exit!";
    case ERR_JAVA_EXCEPTION: return "Program returned with exception.";
    case ERR_ALREADY_RUNNING: return "Another instance process is already running!";
    case ERR_CONFIG_FILE: return "Could not open configuration file. Program will exit!";
    default: return nullptr;
  }
}

void reportLaunchError(LaunchError code) {
  if (code == ERR_NONE) return;
  const char* message = launchErrorMessage(code);
  if (message == nullptr) message = "Unknown error. Program will exit!";
  os().MessageBoxA(nullptr, message, kCaption, MB_ICONERROR);
  errorLine("%s\n", message);
}

// Only a backslash ends the folder part: C:\zen\run.exe gives run.exe, while a path with forward
// slashes stays whole. Null gives an empty name.
std::string programNameOf(const char* argv0) {
  const std::string path = argv0 != nullptr ? argv0 : "";
  const size_t backslash = path.rfind('\\');
  return backslash == std::string::npos ? path : path.substr(backslash + 1);
}

std::string instanceImageName(const std::string& programName) {
  const size_t slash = programName.rfind('/');
  const size_t dot = programName.rfind('.');
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return hasExtension ? programName : programName + ".exe";
}

void addInitialOptions() {
  addOption(std::string("-Djava.class.path=.") + kJavaPathListSeparator);
  addOption("-noverbose");
}

// Returns how many arguments it used, for the caller to skip. A lone -f with no name after it is
// not taken and goes on to the application.
int takeConfigOption(int argc, char** argv) {
  if (argc >= 2 && std::strncmp(argv[0], "-f", 2) == 0) {
    setConfigFileName(argv[1]);
    return 2;
  }
  return 0;
}

int launcherMain(int argc, char** argv) {
  const DWORD startTick = os().GetTickCount();
  LaunchSettings& s = settings();
  LaunchError code = ERR_NONE;
  Splash splash;

  s.programName = programNameOf(argc > 0 ? argv[0] : nullptr);
  if (argc > 0) {
    --argc;
    ++argv;
  }
  trace("Executing %s.\n", s.programName.c_str());

  // This process is itself a running copy, so only a count above one means another.
  if (countRunning(instanceImageName(s.programName), copyFilterFor(runningCopyScope())) > 1) {
    code = ERR_ALREADY_RUNNING;
  } else {
    addInitialOptions();

    const int consumed = takeConfigOption(argc, argv);
    argc -= consumed;
    argv += consumed;

    // Made even when the file has no appargs line, as the loop below adds to it unchecked.
    createArgumentTable();
    const int lines = readConfig(".\\");
    trace("%d lines read.\n", lines);
    // Zero also covers a file that opens but holds nothing but comment lines.
    if (lines == 0) {
      code = ERR_CONFIG_FILE;
    } else {
      for (int i = 0; i < argc; ++i) s.appArgs->push_back(argv[i]);
      trace("Application arguments = ");
      for (const std::string& arg : *s.appArgs) trace("%s ", arg.c_str());
      trace("\n");
      // Opened and closed here only. It stays past main's return, until the
      // application's first window, the application's end (its runtime torn
      // down) or a failed launch, and is gone before any error box, which it
      // would otherwise hide.
      if (!s.splashFile.empty()) splash.show(s.splashFile, s.splashTimeoutSeconds, startTick);
      code = runJavaApplication();
      splash.close(code == ERR_NONE ? SplashEnd::ApplicationEnded : SplashEnd::LaunchFailed);
      finishClassData();
    }
  }

  reportLaunchError(code);
  return code == ERR_NONE ? 0 : 1;
}

}  // namespace zen
