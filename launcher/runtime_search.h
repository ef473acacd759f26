// Finding a Java runtime: its home folder and the jvm.dll to load. Nothing is
// loaded here; every step says what it tried on the launcher's trace lines.
#pragma once

#include <string>

namespace zen {

// Where a runtime was found: its home folder and the jvm.dll chosen in it.
struct RuntimeLocation {
  std::string home;
  std::string library;
};

// A runtime home's layout: its bin folder holds java.dll, the mark of a
// runtime, and the libraries the VM needs; the VM library is bin\<kind>\jvm.dll,
// or bin\jvm.dll for an empty kind.
std::string runtimeBinFolder(const std::string& home);
std::string javaDllPath(const std::string& home);
std::string jvmLibraryPath(const std::string& home, const std::string& kind);

// The whole search for the launcher whose application home is `appHome`:
// first the home, then the jvm.dll candidates. False when either finds none.
bool findRuntime(const std::string& appHome, const std::string& requiredRelease,
                 RuntimeLocation& found);

// The running launcher's application home; applicationHomeOf does the same
// for the launcher at `launcherPath`.
std::string applicationHome();
std::string applicationHomeOf(const std::string& launcherPath);

}  // namespace zen
