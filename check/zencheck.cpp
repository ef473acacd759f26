/*
 * Goes through what the booking application needs to start, from the terminal emulator to the Java
 * class data, and reports in nine numbered steps what the starter and the launcher would do on
 * this workstation. runChecks calls the check functions in order; each returns a CheckStep, where
 * fine tells whether the step passed and stops whether the start would end there. The steps share
 * the installation folder, which step 4 finds, and the launcher's global settings, which step 5
 * fills, steps 6 and 8 read and step 9 resets and fills anew. zencheckMain reads the command line,
 * then writes and shows the report and turns its verdict into the exit code.
 */
#include "check/zencheck.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "launcher/class_data.h"
#include "launcher/instance_count.h"
#include "launcher/launch_config.h"
#include "launcher/launcher_main.h"
#include "launcher/output.h"
#include "launcher/runtime_loading.h"
#include "launcher/runtime_search.h"
#include "launcher/splash.h"
#include "platform/os.h"
#include "resources/product.h"
#include "resources/resource_ids.h"
#include "starter/settings_file.h"
#include "starter/starter_app.h"
#include "terminal/host_dialog.h"
#include "terminal/identity_queries.h"
#include "terminal/terminal_link.h"

namespace zen {

namespace {

// The message boxes' caption: the product's name and what this program is.
std::string caption() { return std::string(product::kName) + " check"; }
const char kUsage[] = "Usage: zencheck [/out FILE]";

// Leaves fine and stops at the initial values that CheckStep gives them, so a check function only
// has to set what differs from those.
CheckStep newStep(int number, const char* title) {
  CheckStep step;
  step.number = number;
  step.title = title;
  return step;
}

// True for a folder as well as a file, since only the presence of attributes counts; isFolder
// tells the two apart.
bool exists(const std::string& path) {
  return os().GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isFolder(const std::string& path) {
  const DWORD attributes = os().GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// "message N "text"": the starter's message box for that number.
std::string starterMessage(UINT id) {
  char text[512];
  // A null module means the running program, so the text comes from this program's own string
  // table. A missing string gives 0, and the message is then reported by number with empty quotes.
  if (os().LoadStringA(nullptr, id, text, sizeof text) <= 0) text[0] = '\0';
  return "message " + std::to_string(id) + " " + quoted(text);
}

// Gives the launcher's error number and its text. A code without a text comes back as null, which
// must not reach std::string, so it is shown as empty quotes.
std::string launcherMessage(LaunchError code) {
  const char* message = launchErrorMessage(code);
  return "error " + std::to_string(code) + " " + quoted(message != nullptr ? message : "");
}

// While it lives, the launcher's trace and error lines go to `lines` (or
// nowhere), never to a stream or a log.
class CollectedLines {
 public:
  // The sink is global and keeps the bare pointer, so the vector must outlive this object. With
  // errorsOnly set, trace lines are dropped and only error lines are kept.
  explicit CollectedLines(std::vector<std::string>* lines, bool errorsOnly = false) {
    lineSink() = [lines, errorsOnly](bool isError, const std::string& text) {
      if (lines == nullptr || (errorsOnly && !isError)) return;
      // One note per line of text; a line end inside ends a note.
      size_t start = 0;
      // For example "one\r\n\ntwo" gives the notes "one" and "two": the carriage return is trimmed
      // off and the empty line between them is skipped. A last line without a line end is taken up
      // to the end of the text.
      while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) lines->push_back(line);
        start = end + 1;
      }
    };
  }
  // Clears the sink rather than putting an earlier one back, so two of these must not be alive at
  // once: the end of the inner one would also end the outer one's collecting. That is why the
  // callers keep each in a small block of its own.
  ~CollectedLines() { lineSink() = nullptr; }
  CollectedLines(const CollectedLines&) = delete;
  CollectedLines& operator=(const CollectedLines&) = delete;
};

// Reads one value of the emulator's WIN.INI section. A missing key gives an empty text, and a
// value longer than 259 characters is cut to fit the buffer.
std::string profileText(const char* key) {
  char buffer[260] = "";
  os().GetProfileStringA(kEmulatorSection, key, "", buffer, sizeof buffer);
  return buffer;
}

}  // namespace

// Step 1 reports the emulator's WIN.INI settings and then tries the DDE service itself. A missing
// section is no failure, because the default host kind applies; only an unanswered conversation
// fails the step and stops the start.
CheckStep checkTerminal() {
  CheckStep step = newStep(1, "Terminal emulator");
  char keys[512] = "";
  // A null key asks for the names of the keys in the section instead of a value. Only the length
  // matters here: 0 means that the section is missing or has no keys.
  const DWORD keyLength = os().GetProfileStringA(kEmulatorSection, nullptr, "", keys, sizeof keys);
  if (keyLength == 0) {
    step.detail = "WIN.INI has no [Lumenpost] section; host kind Helion (the default)";
  } else {
    const std::string host = profileText("host");
    step.detail = "WIN.INI [Lumenpost] host=" + (host.empty() ? "(not set)" : quoted(host)) + " (" +
                  (IsHelionHost() ? "Helion" : "other host") +
                  "), datadir=" + quoted(profileText("datadir")) +
                  ", username=" + quoted(profileText("username"));
  }
  // A conversation opened and closed again, on the topic the queries use; no
  // command goes to the host here.
  HostDialog probe;
  HCONV conversation = nullptr;
  const ResultCode reached = probe.Reach(&conversation, kQueryTopic);
  if (reached == RC_OK) {
    // Only a conversation that was reached is closed; after a failure there is no handle to give
    // back.
    probe.Disconnect(conversation);
    step.detail += "; the DDE service answers";
  } else {
    step.fine = false;
    step.stops = true;
    step.detail += "; the DDE service does not answer (result " + std::to_string(reached) +
                   "): the starter shows " + starterMessage(IDS_NO_ANSWER);
  }
  return step;
}

namespace {

// One identity value: as read, or what is wrong with it and the message the
// starter shows for it.
std::string identityValue(const char* name, const std::string& valid, const std::string& answered,
                          bool asked, ResultCode resultCode) {
  // The order of these tests decides the wording: a valid value is shown as it is, then a value
  // that was never asked for is told apart from one that was asked for and came back empty or in
  // the wrong form.
  if (!valid.empty()) return std::string(name) + " " + valid;
  std::string text = std::string(name) + " ";
  if (!asked) return text + "not asked (the starter stops before)";
  text += answered.empty() ? "missing" : "malformed " + quoted(answered);
  // The result code comes from the caller and stands for the failure of this one value, not for
  // the result of the whole query. So two bad values in one report can each name their own
  // message. A 0 means that the starter shows none.
  const UINT message = messageForResult(resultCode);
  return text + (message != 0
                     ? ": the starter shows " + starterMessage(message)
                     : ": the starter shows no message and starts the launcher without it");
}

}  // namespace

// Step 2 runs the identity query and retells its result as the starter would act on it. No answer,
// not signed on and no agent found have their own texts; every other result lists the values one
// by one, so that the report shows which of them is bad.
CheckStep checkAgent() {
  CheckStep step = newStep(2, "Agent");
  AgentIdentity identity;
  const ResultCode result = identity.Collect();
  const UINT message = messageForResult(result);
  step.fine = result == RC_OK;
  // Failing and stopping differ here: a result without a message still fails the step, but the
  // starter goes on and starts the launcher without the identity.
  step.stops = message != 0;
  const std::string firstLine =
      identity.failureText.empty() ? "" : " (the host said " + quoted(identity.failureText) + ")";
  if (result == RC_NO_ANSWER) {
    step.detail = "no answer from the terminal: the starter shows " + starterMessage(message);
  } else if (result == RC_NOT_SIGNED_ON) {
    step.detail = "not signed on" + firstLine + ": the starter shows " + starterMessage(message);
  } else if (result == RC_NOT_FOUND) {
    step.detail = "no signed-on agent found in the answer to OP/W*" + firstLine +
                  ": the starter shows no message and starts the launcher without an identity";
  } else {
    // The starter asks for the terminal identifier only after a well-formed
    // pseudo city code and sign.
    const bool terminalAsked = !identity.pseudoCity.empty() && !identity.agentSign.empty();
    step.detail =
        std::string(result == RC_OK ? "signed on; " : "") +
        identityValue("pseudo city code", identity.pseudoCity, identity.answeredPseudoCity, true,
                      RC_NO_PSEUDO_CITY) +
        ", " +
        identityValue("agent sign", identity.agentSign, identity.answeredSign, true, RC_NO_SIGN) +
        ", host code " + hostCodeFor(IsHelionHost()) + ", " +
        identityValue("terminal identifier", identity.terminalId, identity.answeredTerminalId,
                      terminalAsked, RC_NO_RESPONSE);
  }
  return step;
}

// Step 3 names the settings file that the starter would use. It never stops the start. An empty
// userCopy means that there is no place for an agent's copy, and the fallback file is then the one
// reported.
CheckStep checkSettingsFile() {
  CheckStep step = newStep(3, "Settings file");
  const SettingsFilePlaces places = SettingsFilePlacesFor(kSettingsFileName);
  if (places.userCopy.empty()) {
    step.detail = places.fallback + (exists(places.fallback) ? " (there)" : " (not there)");
  } else if (exists(places.userCopy)) {
    step.detail = places.userCopy + " (the agent's copy exists)";
  } else {
    // Without the agent's copy the starter makes it from the workstation's
    // template, the file it falls back to.
    step.detail = places.userCopy +
                  ": the agent's copy does not exist yet; the starter makes it from " +
                  places.fallback + (exists(places.fallback) ? "" : ", which is not there either");
    // A missing agent's copy is normal before the first start, so the step fails only when the
    // template it would be made from is missing too.
    step.fine = exists(places.fallback);
  }
  return step;
}

// Step 4 finds the installation folder and hands it to the later steps through home. It is left
// empty only when the registry has no value; a folder that does not exist is still passed on, so
// the later steps look there and report what they miss.
CheckStep checkInstallation(std::string& home) {
  CheckStep step = newStep(4, "Installation");
  // Starts out as a failure that stops, so that each early return and each missing file keeps this
  // verdict; only the last branch, with both files present, takes it back.
  step.fine = false;
  step.stops = true;
  if (!ReadInstallationHome(home)) {
    // The later steps take an empty home to mean that the folder is unknown, so nothing the failed
    // read may have left must remain in it.
    home.clear();
    step.detail = "no \"Home\" value in the registry (32-bit view): the starter shows " +
                  starterMessage(IDS_NOT_INSTALLED);
    return step;
  }
  step.detail = "Home " + quoted(home);
  if (!isFolder(home)) {
    step.detail +=
        ": the folder does not exist: the starter shows " + starterMessage(IDS_CANNOT_START);
    return step;
  }
  const bool launcher = exists(home + "\\" + launcherProgram());
  const bool config = exists(home + "\\" + kDefaultConfigFileName);
  if (!launcher) {
    step.detail += ": " + launcherProgram() + " is not in it: the starter shows " +
                   starterMessage(IDS_CANNOT_START);
  } else if (!config) {
    step.detail += ": " + std::string(kDefaultConfigFileName) +
                   " is not in it: the launcher ends with " + launcherMessage(ERR_CONFIG_FILE);
  } else {
    step.detail += ": " + launcherProgram() + " and " + kDefaultConfigFileName + " are in it";
    step.fine = true;
    step.stops = false;
  }
  return step;
}

namespace {

// Puts single spaces between the items: "a.jar" and "b.jar" become "a.jar b.jar". An empty list
// gives "none", so that the report never shows a blank.
std::string joined(const std::vector<std::string>& items) {
  if (items.empty()) return "none";
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : " ") + item;
  return text;
}

// The registry as the launcher sees it: a 64-bit launcher reads the 64-bit
// view, which this 32-bit program sees only when it asks for it.
REGSAM searchViewOf(int launcherBits) {
  // Any width other than 64 or 32, as for a launcher whose header cannot be read, gives 0: no view
  // is asked for and the registry shows this program's default one.
  return launcherBits == 64 ? KEY_WOW64_64KEY : launcherBits == 32 ? KEY_WOW64_32KEY : 0;
}

}  // namespace

// Step 5 reads the launcher's configuration with the launcher's own reader and leaves the outcome
// in the global settings. Steps 6 and 8 take the required Java release and the splash file from
// there, so this step has to run before them.
CheckStep checkConfiguration(const std::string& home) {
  CheckStep step = newStep(5, "Configuration");
  // Reset even when the folder is unknown, so that the later steps find the initial settings and
  // not leftovers from an earlier run.
  resetLaunchSettings();
  LaunchSettings& s = settings();
  // Set after the reset, which would undo it, and before the configuration is read, so that a log
  // file named there is not opened by the check.
  s.openLogFile = false;
  createArgumentTable();
  if (home.empty()) {
    step.fine = false;
    step.detail = "not read: the installation folder is not known";
    return step;
  }
  std::vector<std::string> errors;
  int lines = 0;
  {
    // Only error lines are kept here; the trace lines of a normal read would fill the report. The
    // block ends the collecting before the errors are used.
    CollectedLines collect(&errors, true);
    // The reader takes the folder with its closing backslash and returns a count of lines. A count
    // of 0 is treated as a file that was not read, which ends the launcher.
    lines = readConfig(home + "\\");
  }
  if (lines == 0) {
    step.fine = false;
    step.stops = true;
    step.detail = home + "\\" + s.configFileName + " not read: the launcher ends with " +
                  launcherMessage(ERR_CONFIG_FILE);
    step.notes = errors;
    return step;
  }
  std::vector<std::string> classPath;
  std::vector<std::string> options;
  const std::string classPathOption = "-Djava.class.path=";
  for (int i = 0; i < s.vmOptions.count(); ++i) {
    const std::string option = s.vmOptions.data()[i].optionString;
    // The prefix has 18 characters, so "-Djava.class.path=lib\app.jar" goes into the class path as
    // "lib\app.jar". An option shorter than the prefix simply does not match and is listed with
    // the others.
    if (option.compare(0, classPathOption.size(), classPathOption) == 0)
      classPath.push_back(option.substr(classPathOption.size()));
    else
      options.push_back(option);
  }
  step.detail = "main class " + s.mainClass + "; class path " + joined(classPath) + "; options " +
                joined(options) + "; log file " + (s.logFileName.empty() ? "none" : s.logFileName) +
                "; Java release " + s.requiredRelease + " or later";
  // The lines the launcher counts as unparseable, quoted as it quotes them; it
  // goes on without them.
  step.notes = errors;
  return step;
}

// Step 6 searches for a Java runtime as the launcher would, then compares the library found with
// the launcher's own width and looks for the Java DLL in the runtime's home. The lines of the
// search become the step's notes, whether or not it succeeds.
CheckStep checkRuntime(const std::string& home) {
  CheckStep step = newStep(6, "Java runtime");
  if (home.empty()) {
    step.fine = false;
    step.detail = "not searched: the installation folder is not known";
    return step;
  }
  const std::string launcherPath = home + "\\" + launcherProgram();
  const int launcherBits = imageBits(launcherPath);
  // Must be set before findRuntime. Searching in this program's own 32-bit view could find another
  // runtime than a 64-bit launcher would, or none.
  settings().runtimeSearchView = searchViewOf(launcherBits);
  RuntimeLocation runtime;
  bool found = false;
  {
    CollectedLines collect(&step.notes);
    found = findRuntime(applicationHomeOf(launcherPath), settings().requiredRelease, runtime);
  }
  if (!found) {
    step.fine = false;
    step.stops = true;
    step.detail = "no Java runtime found: the launcher ends with " + launcherMessage(ERR_NO_JRE);
    return step;
  }
  step.detail = "the launcher would load " + runtime.library;
  const int libraryBits = imageBits(runtime.library);
  // A process can load only libraries of its own width, so a 64-bit library with a 32-bit launcher
  // stops the start. A width of 0 means that no image header was read; nothing is then concluded
  // from the comparison.
  if (libraryBits != 0 && launcherBits != 0 && libraryBits != launcherBits) {
    step.fine = false;
    step.stops = true;
    step.detail += ", a " + std::to_string(libraryBits) + "-bit library; " + launcherProgram() +
                   " is " + std::to_string(launcherBits) + "-bit: the launcher ends with " +
                   launcherMessage(ERR_LOAD_VM);
  } else if (libraryBits != 0 && launcherBits != 0) {
    step.detail += " (" + std::to_string(libraryBits) + "-bit, as " + launcherProgram() + ")";
  } else {
    step.detail += " (architecture not read: no Windows image header)";
  }
  const std::string javaDll = javaDllPath(runtime.home);
  if (exists(javaDll)) {
    step.detail += "; " + javaDll + " is there";
  } else {
    step.fine = false;
    step.stops = true;
    step.detail += "; " + javaDll + " is not there";
  }
  return step;
}

// Step 7 counts the running launchers with the launcher's own filter. One copy is enough to stop
// the start, while a negative count means that counting failed, which does not hold the launcher
// back.
CheckStep checkRunningCopies() {
  CheckStep step = newStep(7, "Running launcher");
  int running = 0;
  CopyFilter filter;
  {
    // A null list drops the lines, so the counting adds no notes to the report.
    CollectedLines quiet(nullptr);
    filter = copyFilterFor(runningCopyScope());
    running = countRunning(instanceImageName(kLauncherName), filter);
  }
  // Where the launcher counts, as the administrator set it, and how it
  // learns the sessions: a way that holds for a standard user.
  const std::string where = filter.sessionOnly
                                ? " in this session (" + std::string(kRunningCopiesValue) +
                                      " \"session\", sessions read from the server's process list)"
                                : " on this machine";
  if (running >= 1) {
    step.fine = false;
    step.stops = true;
    step.detail = std::to_string(running) + " copy of " + launcherProgram() + " running" + where +
                  ": the launcher ends with " + launcherMessage(ERR_ALREADY_RUNNING);
  } else if (running < 0) {
    step.detail = "the running copies could not be counted; the launcher then starts";
  } else {
    step.detail = "no copy of " + launcherProgram() + " running" + where;
  }
  return step;
}

// Step 8 loads the splash image as the launcher would and reports how that went. A bad image fails
// the step but never sets stops, so it does not change the verdict.
CheckStep checkSplash(const std::string& home) {
  CheckStep step = newStep(8, "Splash image");
  // Comes from the configuration that step 5 read; step 9 resets these settings, so it must not
  // run before this one.
  const std::string& file = settings().splashFile;
  if (home.empty()) {
    step.fine = false;
    step.detail = "not read: the installation folder is not known";
    return step;
  }
  if (file.empty()) {
    step.detail = "no splash configured";
    return step;
  }
  // The launcher runs in the installation folder (the starter starts it
  // there), so a relative name is below it.
  const bool absolute = (file.size() >= 2 && file[1] == ':') || file[0] == '\\' || file[0] == '/';
  const std::string path = absolute ? file : home + "\\" + file;
  // Its size against the work area that the launcher would show it in.
  PixelSize most{INT_MAX, INT_MAX};
  RECT area{};
  if (splashWorkArea(area)) most = {area.right - area.left, area.bottom - area.top};
  const SplashImage image = loadSplashImage(path, most);
  // Only the status and the size go into the report. The bitmap is a GDI object that would
  // otherwise stay allocated until the program ends, so it is given back at once.
  if (image.bitmap != nullptr) os().DeleteObject(image.bitmap);
  step.detail = "splash " + path + ": ";
  switch (image.status) {
    case SplashImageStatus::Decoded:
      step.detail +=
          "decodes (" + std::to_string(image.width) + " x " + std::to_string(image.height) + ")";
      break;
    case SplashImageStatus::Unreadable:
      step.fine = false;
      step.detail += "cannot be read";
      break;
    case SplashImageStatus::Undecodable:
      step.fine = false;
      step.detail += "cannot be decoded";
      break;
    case SplashImageStatus::FileTooLarge:
    case SplashImageStatus::TooLarge:
      step.fine = false;
      step.detail += "not shown: " + splashImageProblem(image, most);
      break;
  }
  return step;
}

// Step 9 tells what the next start would do with the class data archive: map it, make one or leave
// it alone. Apart from an unknown installation folder nothing here fails the step, and nothing
// stops the start.
CheckStep checkClassData(const std::string& home) {
  CheckStep step = newStep(9, "Class data");
  if (home.empty()) {
    step.fine = false;
    step.detail = "not read: the installation folder is not known";
    return step;
  }
  // The configuration and the runtime as the launcher has them when it
  // plans: its own first options, then the file's.
  const std::string launcherPath = home + "\\" + launcherProgram();
  RuntimeLocation runtime;
  bool found = false;
  {
    CollectedLines quiet(nullptr);
    // Builds the settings from scratch, because step 5 filled them without the launcher's first
    // options. The plan compares options with those of the archive, so they have to be complete
    // and in the launcher's order: addInitialOptions first, readConfig after it.
    resetLaunchSettings();
    settings().openLogFile = false;
    settings().runtimeSearchView = searchViewOf(imageBits(launcherPath));
    createArgumentTable();
    addInitialOptions();
    // The runtime search needs the release that the configuration asks for, so it runs only after
    // a successful read. A false result therefore covers an unread configuration as well as a
    // missing runtime.
    found = readConfig(home + "\\") > 0 &&
            findRuntime(applicationHomeOf(launcherPath), settings().requiredRelease, runtime);
  }
  const std::string setting = settings().classData;
  if (setting.empty() || setting == "off" || setting == "OFF") {
    step.detail = "off (the configuration has no classdata=auto)";
    return step;
  }
  if (!found) {
    step.detail = "on, but not used: no runtime found";
    return step;
  }
  const ClassDataPlan plan = planClassData(settings(), runtime, applicationHomeOf(launcherPath),
                                           home, ClassDataMode::Look);
  switch (plan.kind) {
    case ClassDataCase::Off: step.detail = "off"; break;
    case ClassDataCase::NotUsed: step.detail = "on, but not used: " + plan.reason; break;
    case ClassDataCase::Map:
      step.detail = "on; the archive " + plan.archive +
                    " matches the runtime, class path and options: the next start maps it";
      break;
    case ClassDataCase::Make:
      step.detail =
          plan.reason.empty()
              ? "on; no archive yet in " + plan.folder + ": the next start makes one as it ends"
              : "on; the archive in " + plan.folder + " does not match: " + plan.reason +
                    "; the next start makes a new one as it ends";
      break;
  }
  return step;
}

namespace {

// Writes the report to `path`, a regular file only: a pipe or a device
// would keep the check waiting for a reader, or take the report nowhere.
// Gives why it could not be written whole, or an empty text.
std::string writeReport(const std::string& path, const std::string& text) {
  FILE* file = os().CreateRegularStream(path.c_str(), "w");
  if (file == nullptr) {
    // The error code has to be read before another system call can replace it.
    switch (os().GetLastError()) {
      case ERROR_BAD_FILE_TYPE: return "it is no regular file (a pipe, a device or a folder)";
      case ERROR_PATH_NOT_FOUND:
      case ERROR_FILE_NOT_FOUND: return "its folder does not exist";
      default: return "it cannot be created or changed here";
    }
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // The file is closed first, whatever fwrite gave, so the stream is never left open. The result
  // of fclose counts too: a short report may still sit in the buffer after fwrite, and a full disk
  // then shows only when closing flushes it.
  return std::fclose(file) == 0 && written ? "" : "it could not be written whole";
}

void show(const std::string& text, UINT icon) {
  if (kReportOnConsole) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  } else {
    os().MessageBoxA(nullptr, text.c_str(), caption().c_str(), MB_OK | icon);
  }
}

}  // namespace

// Gives the earliest stopping step, or null when there is none. The pointer leads into the
// report's own steps, so it holds only while the report lives and its steps are not changed.
const CheckStep* CheckReport::firstStop() const {
  for (const CheckStep& step : steps)
    if (step.stops) return &step;
  return nullptr;
}

// Writes one line for each step, such as "8. Splash image: FAILED - ...", with its notes indented
// below. The verdict looks at stops and not at fine, so a report can contain FAILED and still say
// that the application would start.
std::string CheckReport::text() const {
  std::string text;
  for (const CheckStep& step : steps) {
    text += std::to_string(step.number) + ". " + step.title + ": " +
            (step.fine ? "fine" : "FAILED") + " - " + step.detail + "\n";
    for (const std::string& note : step.notes) text += "     " + note + "\n";
  }
  const CheckStep* stop = firstStop();
  if (stop == nullptr)
    text += "Verdict: the booking application would start.\n";
  else
    text += "Verdict: the booking application would not start: step " +
            std::to_string(stop->number) + " (" + stop->title + ") stops it.\n";
  return text;
}

// The order matters beyond the numbering: step 4 fills home for the steps after it, step 5 fills
// the settings that steps 6 and 8 read, and step 9 comes last because it replaces those settings.
// A failed step does not end the run, so one report shows several problems.
CheckReport runChecks() {
  CheckReport report;
  report.steps.push_back(checkTerminal());
  report.steps.push_back(checkAgent());
  report.steps.push_back(checkSettingsFile());
  std::string home;
  report.steps.push_back(checkInstallation(home));
  report.steps.push_back(checkConfiguration(home));
  report.steps.push_back(checkRuntime(home));
  report.steps.push_back(checkRunningCopies());
  report.steps.push_back(checkSplash(home));
  report.steps.push_back(checkClassData(home));
  return report;
}

// Returns 0 when the application would start, 1 when it would not and 2 for a wrong command line,
// in which case no check runs.
int zencheckMain(int argc, char** argv) {
  std::string outPath;
  bool usageError = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The option counts only with a value after it and only while no file is set. A closing "/out"
    // without a file, or a second "/out", is a usage error.
    if ((arg == "/out" || arg == "/OUT" || arg == "-out") && i + 1 < argc && outPath.empty())
      outPath = argv[++i];
    else
      usageError = true;
  }
  if (usageError) {
    if (kReportOnConsole)
      std::fprintf(stderr, "%s\n", kUsage);
    else
      os().MessageBoxA(nullptr, kUsage, caption().c_str(), MB_OK | MB_ICONERROR);
    return 2;
  }

  const CheckReport report = runChecks();
  std::string text = report.text();
  const std::string unwritten = outPath.empty() ? "" : writeReport(outPath, text);
  // Added after the file was tried, so only the shown report carries this line. A failed write
  // leaves the exit code alone, which speaks of the workstation and not of the report.
  if (!unwritten.empty())
    text += "The report could not be written to " + outPath + ": " + unwritten + ".\n";
  show(text, report.wouldStart() ? MB_ICONINFORMATION : MB_ICONERROR);
  return report.wouldStart() ? 0 : 1;
}

}  // namespace zen
