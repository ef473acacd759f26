#include "launcher/launch_config.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/launch_config_detail.h"
#include "launcher/output.h"
#include "launcher/splash.h"
#include "platform/os.h"
#include "platform/text.h"

namespace zen {

using detail::kMaxConfigBytes;
using detail::kMaxConfigLineChars;
using detail::WideString;

namespace {

// Room made at once for the application arguments; more grow the table.
constexpr size_t kArgumentTableSize = 500;

LaunchSettings* record = new LaunchSettings();  // lives until the process ends

// The configuration file while its lines are parsed: a log file must never be
// this file, which its opening would empty.
const BY_HANDLE_FILE_INFORMATION* configBeingRead = nullptr;

bool sameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// The name of the first environment variable that `name` refers to as
// %NAME% and that is not set, or set to nothing (which would move the log to
// the root of the drive); empty when every reference has a value.
std::string undefinedReference(const std::string& name) {
  for (size_t at = name.find('%'); at != std::string::npos;) {
    const size_t close = name.find('%', at + 1);
    if (close == std::string::npos) break;
    if (close == at + 1) {
      at = close;
      continue;
    }
    const std::string variable = name.substr(at + 1, close - at - 1);
    char probe[1];
    if (os().GetEnvironmentVariableA(variable.c_str(), probe, sizeof probe) == 0) return variable;
    at = name.find('%', close + 1);
  }
  return std::string();
}

// The configuration's text, in the ANSI code page, as UTF-16; empty when it
// does not convert.
WideString widened(const std::string& text) {
  if (text.empty()) return WideString();
  const int size = static_cast<int>(text.size());
  const int needed = os().MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  if (needed <= 0) return WideString();
  WideString wide(static_cast<size_t>(needed), WCHAR(0));
  if (os().MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), needed) != needed)
    return WideString();
  return wide;
}

// A wide name as the launcher's ANSI lines show it. A character that the
// code page cannot hold is shown as the code page's default character, never
// as a look-alike: a plain L for an L with stroke would show the folder of
// another agent.
std::string shownInAnsi(const WideString& wide) {
  if (wide.empty()) return std::string();
  const int size = static_cast<int>(wide.size());
  const int needed = os().WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), size,
                                              nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return std::string();
  std::string text(static_cast<size_t>(needed), '\0');
  if (os().WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), size, text.data(), needed,
                               nullptr, nullptr) != needed)
    return std::string();
  return text;
}

// Expanded through the wide environment: a value such as the profile folder
// of a user whose name lies outside the ANSI code page comes whole, where the
// ANSI call would give its best-fit look-alike, the name of another folder.
WideString expandEnvironment(const WideString& name) {
  WideString expanded(name.size() + 1, WCHAR(0));
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD needed = os().ExpandEnvironmentStringsW(name.c_str(), expanded.data(),
                                                        static_cast<DWORD>(expanded.size()));
    if (needed == 0) break;
    if (needed <= expanded.size()) {
      expanded.resize(std::char_traits<WCHAR>::length(expanded.c_str()));
      return expanded;
    }
    expanded.assign(needed, WCHAR(0));  // a variable may have grown in between: asked again
  }
  return WideString();
}

bool isSeparator(WCHAR c) { return c == WCHAR('\\') || c == WCHAR('/'); }

// Makes the folders that lead to the file `path`, where missing, by their
// wide names. A failure is not reported here: opening the file then fails and
// says so.
void createFoldersFor(const WideString& path) {
  size_t last = WideString::npos;
  for (size_t at = 0; at < path.size(); ++at)
    if (isSeparator(path[at])) last = at;
  if (last == WideString::npos) return;
  // A drive ("C:") or the root is never made; neither is the server and
  // share of a UNC name (\\server\share).
  size_t from = 0;
  if (path.size() >= 2 && path[1] == WCHAR(':')) from = 2;
  if (path.size() >= 2 && path[0] == WCHAR('\\') && path[1] == WCHAR('\\')) {
    size_t separators = 0;
    for (from = 2; from < path.size(); ++from)
      if (isSeparator(path[from]) && ++separators == 2) break;
    if (from >= path.size()) return;
  }
  for (size_t at = from + 1; at <= last; ++at) {
    if (!isSeparator(path[at])) continue;
    const WideString folder = path.substr(0, at);
    if (folder.empty() || folder.back() == WCHAR(':')) continue;
    os().CreateDirectoryW(folder.c_str(), nullptr);
  }
}

}  // namespace

LaunchSettings& settings() { return *record; }

void resetLaunchSettings() {
  delete record;
  record = new LaunchSettings();
  setLogStream(nullptr);
}

void OptionList::add(std::string text) {
  if (count_ == capacity_) {
    if (!items_) {
      trace("Creating options array.\n");
      capacity_ = 4;
      items_.reset(new JavaVMOption[capacity_]());
    } else {
      capacity_ *= 2;
      std::unique_ptr<JavaVMOption[]> grown(new JavaVMOption[capacity_]());
      std::memcpy(grown.get(), items_.get(), sizeof(JavaVMOption) * count_);
      items_ = std::move(grown);
    }
  }
  trace("Adding option <%s>\n", text.c_str());
  texts_.push_back(std::move(text));
  items_[count_].optionString = texts_.back().data();
  items_[count_].extraInfo = nullptr;
  ++count_;
}

void OptionList::addHook(std::string name, void* function) {
  add(std::move(name));
  items_[count_ - 1].extraInfo = function;
}

void OptionList::releaseArray() {
  items_.reset();
  count_ = 0;
  capacity_ = 0;
}

void addOption(std::string text) { settings().vmOptions.add(std::move(text)); }

void setConfigFileName(const std::string& name) {
  settings().configFileName = name;
  trace("Configuration Filename = %s\n", name.c_str());
}

void createArgumentTable() {
  settings().appArgs = std::make_unique<ArgumentTable>();
  settings().appArgs->reserve(kArgumentTableSize);
}

namespace {

void addAppArgs(const std::string& value) {
  if (!settings().appArgs) createArgumentTable();
  size_t pos = 0;
  while (pos < value.size()) {
    const size_t start = value.find_first_not_of(' ', pos);
    if (start == std::string::npos) break;
    size_t end = value.find(' ', start);
    if (end == std::string::npos) end = value.size();
    settings().appArgs->push_back(value.substr(start, end - start));
    pos = end;
  }
}

// Where a logfilename value puts the log: `path`, the wide name that the log
// is opened by, and `shown`, that name as the launcher's lines show it in the
// ANSI code page.
struct LogFileName {
  WideString path;
  std::string shown;
};

// The value itself, or with its environment references expanded (and the
// log's folders made); an empty path when a reference names no variable.
LogFileName logFilePath(const std::string& value) {
  // The name is the configuration's, in the ANSI code page; the file is
  // opened by its wide name, which holds any user's folder.
  const WideString wide = widened(value);
  // A name with %NAME% references, such as one below %LOCALAPPDATA%, is the
  // agent's own log: its folder is made on the first run. A reference that
  // cannot be expanded would leave a folder named after it beside the
  // programs, shared by every user, so such a name is no log at all.
  if (value.find('%') == std::string::npos) return {wide, value};
  const std::string undefined = undefinedReference(value);
  if (!undefined.empty()) {
    errorLine("Environment variable %s of the log file name is not set\n", undefined.c_str());
    return {WideString(), value};
  }
  const WideString path = expandEnvironment(wide);
  if (path.empty()) return {WideString(), value};
  if (path != wide) createFoldersFor(path);
  const std::string shown = shownInAnsi(path);
  return {path, shown.empty() ? value : shown};
}

void redirectOutput(const std::string& value) {
  const LogFileName log = logFilePath(value);
  const WCHAR* name = log.path.c_str();
  // The file is made empty (or created) first, and only then taken over by the
  // two streams, appending: a log that cannot be created leaves the original
  // streams working. Standard error is then made to write through standard
  // output's own handle, so that what the runtime writes to either shares one
  // file position, and the launcher's own lines of both kinds go through
  // standard output alone (logStream), one whole line at a time. The
  // configuration file itself, under whatever name, is never taken: emptying
  // it would lose it and feed the log back in as settings.
  std::fflush(stdout);
  BY_HANDLE_FILE_INFORMATION existing{};
  const bool isConfig = !log.path.empty() && configBeingRead != nullptr &&
                        os().GetPathFileInformationW(name, &existing) &&
                        sameFile(existing, *configBeingRead);
  FILE* probe = log.path.empty() || isConfig ? nullptr : os().OpenStreamW(name, "w");
  if (probe == nullptr) {
    errorLine("Could not open logfile %s!\n", log.shown.c_str());
  } else {
    std::fclose(probe);
    if (os().ReopenStreamW(name, "a", stdout) != nullptr) {
      std::setvbuf(stdout, nullptr, _IONBF, 0);
      setLogStream(stdout);
      std::fflush(stderr);
      if (os().ReopenStreamW(name, "a+", stderr) != nullptr) {
        std::setvbuf(stderr, nullptr, _IONBF, 0);
        os().ShareStream(stdout, stderr);
      }
    }
  }
  trace("Logging Filename = %s\n", log.shown.c_str());
}

void parseConfigLine(const std::string& line) {
  const size_t equals = line.find('=');
  if (equals == std::string::npos) {
    errorLine("Unparseable line in configuration file: '%s' !\n", line.c_str());
    return;
  }
  // Only spaces are trimmed: a tab is part of the key or the value.
  const std::string key(trim(line.substr(0, equals), Blanks::kSpace));
  const std::string value(trim(line.substr(equals + 1), Blanks::kSpace));
  if (key.empty()) return;
  trace("param '%s'='%s'\n", key.c_str(), value.c_str());

  LaunchSettings& s = settings();
  if (key == "mainclass") {
    s.mainClass = value;
    trace("Main class = %s\n", value.c_str());
  } else if (key == "classpath") {
    trace("Classpath = %s\n", value.c_str());
    addOption("-Djava.class.path=" + value);
  } else if (key == "logfilename") {
    s.logFileName = value;
    if (!value.empty() && s.openLogFile) redirectOutput(value);
  } else if (key == "vmargs") {
    trace("VM option = %s\n", value.c_str());
    addOption("-D" + value);
  } else if (key == "vmargsnative") {
    trace("VM option native = %s\n", value.c_str());
    if (!value.empty()) addOption(value);
  } else if (key == "requiredVM") {
    s.requiredRelease = value;
    trace("JRE release = %s\n", value.c_str());
  } else if (key == "appargs") {
    addAppArgs(value);
  } else if (key == "splash") {
    s.splashFile = value;
  } else if (key == "splashtimeout") {
    s.splashTimeoutSeconds = splashTimeoutFrom(value);
  } else if (key == "classdata") {
    s.classData = value;
  }
}

}  // namespace

int readConfig(const std::string& prefix) {
  const std::string& name = settings().configFileName;
  trace("Reading configuration file %s...\n", name.c_str());
  const std::string path = prefix + name;
  if (path.size() > kMaxPathChars) {
    errorLine("Error: configuration file path longer than %u characters: %s\n",
              static_cast<unsigned>(kMaxPathChars), path.c_str());
    return 0;
  }
  // A pipe or a device is no configuration file: it may never end, or never
  // answer at all.
  BY_HANDLE_FILE_INFORMATION identity{};
  FILE* file = os().OpenRegularStream(path.c_str(), "r", &identity);
  if (file == nullptr) {
    errorLine("Error: could not open `%s'\n", path.c_str());
    return 0;
  }

  // The file is read whole before any line takes effect, and only up to a
  // size far beyond any real configuration: a file that keeps growing is
  // refused before it changes anything.
  std::string text;
  bool tooLarge = false;
  int c;
  while ((c = std::getc(file)) != EOF) {
    if (text.size() == kMaxConfigBytes) {
      tooLarge = true;
      break;
    }
    text += static_cast<char>(c);
  }
  std::fclose(file);
  if (tooLarge) {
    errorLine("Error: configuration file `%s' is larger than %u bytes\n", path.c_str(),
              static_cast<unsigned>(kMaxConfigBytes));
    return 0;
  }

  // Lines are taken whole, however long: a class path is never cut, and a
  // long line's tail never becomes a line of its own.
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    const bool hasLineEnd = end != std::string::npos;
    if (!hasLineEnd) end = text.size();
    std::string line = text.substr(at, end - at);
    at = hasLineEnd ? end + 1 : end;
    if (line.size() > kMaxConfigLineChars) {
      errorLine("Error: a line of configuration file `%s' is longer than %u characters\n",
                path.c_str(), static_cast<unsigned>(kMaxConfigLineChars));
      return 0;
    }
    // Counting its line end, a line needs two characters; comments start at
    // the very first one. Both are judged on the line as read: a lone
    // carriage return before the line end is a line of its own, which is
    // empty once its line end is gone, and is reported as unparseable.
    if (line.size() + (hasLineEnd ? 1 : 0) < 2 || line[0] == '#') continue;
    if (hasLineEnd && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }

  configBeingRead = &identity;
  for (const std::string& line : lines) parseConfigLine(line);
  configBeingRead = nullptr;
  trace("readConfig ended.\n");
  return static_cast<int>(lines.size());
}

}  // namespace zen
