// Finding a Java runtime: its home folder and the jvm.dll to load. Nothing is
// loaded here; every step says what it tried on the launcher's trace lines.
#pragma once

#include <cstddef>
#include <string>

#include "platform/registry_key.h"
#include "platform/win32.h"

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

bool locateJre(const std::string& appHome, const std::string& requiredRelease,
               std::string& javaHome, std::string& runtimeLibrary);
// The running launcher's application home; applicationHomeOf does the same
// for the launcher at `launcherPath`.
std::string applicationHome();
std::string applicationHomeOf(const std::string& launcherPath);
RegistryKey lookupRegisteredJre(const std::string& requiredRelease, std::string& javaHome);
bool queryStringValue(HKEY key, const char* valueName, char* buffer, DWORD bufferSize);
bool jvmLibraryAt(const std::string& base, const std::string& subdirectory, std::string& result);
// The jvm.dll candidates of a runtime home in their order; false when none exists.
bool chooseJvmLibrary(const std::string& javaHome, const std::string& runtimeLibrary,
                      std::string& library);

// Where the runtime is looked for when the launcher's folder and the old key hold none: a
// registry key family of today's installers, tried in the order of
// registryFamilies(), then JAVA_HOME.
struct RegistryFamily {
  const char* key;        // below HKEY_LOCAL_MACHINE; its subkeys are releases
  const char* homeKey;    // below a release's key, where the home value is; "" for the release key
  const char* homeValue;  // the value that holds the home folder
  bool runtimeUnderJre;   // a development kit whose runtime is in jre\ when it has one
};
const RegistryFamily* registryFamilies(size_t& count);
bool lookupRegistryFamily(const RegistryFamily& family, const std::string& requiredRelease,
                          std::string& javaHome, std::string& runtimeLibrary);
bool javaHomeFromEnvironment(std::string& javaHome);
// Releases compared as numbers part by part ("1.8" < "11" < "17.0.2"; a
// missing part counts as 0): negative, zero or positive.
int compareReleases(const std::string& a, const std::string& b);

}  // namespace zen
