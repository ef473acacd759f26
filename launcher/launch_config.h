// The launcher's settings record, its list of virtual-machine options and the
// configuration file that fills them.
#pragma once

#include <jni.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace zen {

// The virtual-machine options in the order they were added, as the array of
// JavaVMOption that JNI_CreateJavaVM takes. The texts are owned here and
// outlive the array, which is handed over and released after the machine is
// created.
class OptionList {
 public:
  void add(std::string text);
  // An option that hands the runtime a function of the launcher ("exit",
  // "abort", "vfprintf"), as its extra information.
  void addHook(std::string name, void* function);
  JavaVMOption* data() { return items_.get(); }
  const char* optionText(int index) const { return items_[index].optionString; }
  int count() const { return count_; }
  int capacity() const { return capacity_; }
  void releaseArray();

 private:
  std::unique_ptr<JavaVMOption[]> items_;
  int count_ = 0;
  int capacity_ = 0;
  std::deque<std::string> texts_;  // stable addresses for the array's pointers
};

// The application arguments: configuration pieces first, then the command
// line's. However many there are, no argument is ever dropped.
using ArgumentTable = std::vector<std::string>;

// The configuration file the launcher reads from its folder unless its command
// line names another.
inline constexpr char kDefaultConfigFileName[] = "Zentraker.cfg";

struct LaunchSettings {
  std::string mainClass = "TestClass";
  std::string requiredRelease = "1.3";
  std::string configFileName = kDefaultConfigFileName;
  std::string logFileName;
  std::string programName;
  // The splash image shown while the runtime starts (none when empty), and
  // the most seconds it stays.
  std::string splashFile;
  unsigned splashTimeoutSeconds = 60;
  // The application's class data kept between starts: "auto" or "off" (the
  // same as none).
  std::string classData;
  // False when the configuration is read only to be shown: a logfilename
  // line then opens no log file.
  bool openLogFile = true;
  // Added to every registry access of the runtime search: 0 reads the
  // running program's own view; a program that searches on behalf of a
  // launcher of the other architecture names that launcher's view.
  REGSAM runtimeSearchView = 0;
  std::unique_ptr<ArgumentTable> appArgs;
  OptionList vmOptions;
};

// The one record of the process.
LaunchSettings& settings();
// Back to the initial values (for tests, which run many launches in one process).
void resetLaunchSettings();

void addOption(std::string text);
void setConfigFileName(const std::string& name);
void createArgumentTable();

// Reads the configuration file `prefix` + its name; the number of lines handed
// to the line parser, 0 when the file does not open.
int readConfig(const std::string& prefix);

}  // namespace zen
