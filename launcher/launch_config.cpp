#include "launcher/launch_config.h"

#include <cstdio>
#include <cstring>

#include "launcher/output.h"
#include "platform/os.h"

namespace zen {

namespace {
LaunchSettings* record = new LaunchSettings();  // lives until the process ends
}  // namespace

LaunchSettings& settings() { return *record; }

void resetLaunchSettings() {
  delete record;
  record = new LaunchSettings();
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

std::string trimBlanks(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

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

void redirectOutput(const std::string& name) {
  // The file is made empty (or created) first, and only then taken over by the
  // two streams, both appending: a log that cannot be created leaves the
  // original streams working, and neither stream overwrites what the other
  // wrote.
  std::fflush(stdout);
  FILE* probe = os().OpenStream(name.c_str(), "w");
  if (probe == nullptr) {
    errorLine("Could not open logfile %s!\n", name.c_str());
  } else {
    std::fclose(probe);
    if (os().ReopenStream(name.c_str(), "a", stdout) != nullptr) {
      std::setvbuf(stdout, nullptr, _IONBF, 0);
      std::fflush(stderr);
      if (os().ReopenStream(name.c_str(), "a+", stderr) != nullptr)
        std::setvbuf(stderr, nullptr, _IONBF, 0);
    }
  }
  trace("Logging Filename = %s\n", name.c_str());
}

void parseConfigLine(const std::string& line) {
  const size_t equals = line.find('=');
  if (equals == std::string::npos) {
    errorLine("Unparseable line in configuration file: '%s' !\n", line.c_str());
    return;
  }
  const std::string key = trimBlanks(line.substr(0, equals));
  const std::string value = trimBlanks(line.substr(equals + 1));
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
  }
}

int readConfig(const std::string& prefix) {
  const std::string& name = settings().configFileName;
  trace("Reading configuration file %s...\n", name.c_str());
  const std::string path = prefix + name;
  if (path.size() > kMaxPathChars) {
    errorLine("Error: configuration file path longer than %u characters: %s\n",
              static_cast<unsigned>(kMaxPathChars), path.c_str());
    return 0;
  }
  FILE* file = os().OpenStream(path.c_str(), "r");
  if (file == nullptr) {
    errorLine("Error: could not open `%s'\n", path.c_str());
    return 0;
  }

  // Lines are read whole, however long: a class path is never cut.
  int count = 0;
  std::string line;
  bool atEnd = false;
  while (!atEnd) {
    line.clear();
    int c;
    while ((c = std::getc(file)) != EOF && c != '\n') line += static_cast<char>(c);
    atEnd = c == EOF;
    const bool hasLineEnd = c == '\n';
    if (!hasLineEnd && line.empty()) break;
    // Counting its line end, a line needs two characters; comments start at
    // the very first one. Both are judged on the line as read: a lone
    // carriage return before the line end is a line of its own, which is
    // empty once its line end is gone, and is reported as unparseable.
    if (line.size() + (hasLineEnd ? 1 : 0) < 2 || line[0] == '#') continue;
    if (hasLineEnd && line.back() == '\r') line.pop_back();
    ++count;
    parseConfigLine(line);
  }
  trace("readConfig ended.\n");
  std::fclose(file);
  return count;
}

}  // namespace zen
