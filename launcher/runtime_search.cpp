#include "launcher/runtime_search.h"

#include <cctype>
#include <cstring>
#include <string>

#include "launcher/launch_config.h"
#include "launcher/output.h"
#include "launcher/runtime_search_detail.h"
#include "platform/os.h"
#include "platform/registry_key.h"
#include "platform/registry_value.h"

namespace zen {

using detail::compareReleases;
using detail::lookupRegisteredJre;
using detail::queryStringValue;
using detail::registryFamilies;
using detail::RegistryFamily;

namespace {

const char kJreKey[] = "Software\\JavaSoft\\Java Runtime Environment";

// Composed paths longer than the platform's limit are refused with a line
// that says so, never cut.
bool withinPathLimit(const std::string& path) {
  if (path.size() <= kMaxPathChars) return true;
  errorLine("Error: path longer than %u characters: %s\n", static_cast<unsigned>(kMaxPathChars),
            path.c_str());
  return false;
}

REGSAM searchAccess() { return KEY_READ | settings().runtimeSearchView; }

bool fileExists(const std::string& path) {
  return os().GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Installers of today write no "Java Runtime Environment" key; these are the
// keys they write instead, in the order they are tried (docs/java-runtime.md
// names where each is documented). The "Java Development Kit" key of Java 8
// and before names the kit, whose runtime is its jre folder.
const RegistryFamily kRegistryFamilies[] = {
    {"Software\\JavaSoft\\JRE", "", "JavaHome", false},
    {"Software\\JavaSoft\\JDK", "", "JavaHome", false},
    {"Software\\JavaSoft\\Java Development Kit", "", "JavaHome", true},
    {"Software\\Eclipse Adoptium\\JRE", "hotspot\\MSI", "Path", false},
    {"Software\\Eclipse Adoptium\\JDK", "hotspot\\MSI", "Path", false},
    {"Software\\Microsoft\\JDK", "hotspot\\MSI", "Path", false},
};

// A home folder as installers write it may end with a backslash.
std::string withoutTrailingBackslash(std::string path) {
  while (path.size() > 3 && path.back() == '\\') path.pop_back();
  return path;
}

// Whether a probe that finds nothing says so on a trace line.
enum class Probe { Quiet, Traced };

// Whether `home` holds bin\java.dll, the mark of a runtime.
bool hasJavaDll(const std::string& home, Probe probe = Probe::Quiet) {
  const std::string path = javaDllPath(home);
  if (!withinPathLimit(path)) return false;
  if (fileExists(path)) return true;
  if (probe == Probe::Traced) trace("no java.dll found at %s\n", path.c_str());
  return false;
}

bool isRelease(const char* name) { return name[0] >= '0' && name[0] <= '9'; }

// The release of an open family key to use: CurrentVersion when it is not
// lower than the required release and has its key, else the highest release
// that is not lower. Empty when there is none.
std::string chooseRelease(HKEY familyKey, const std::string& requiredRelease) {
  char buffer[MAX_PATH];
  if (queryStringValue(familyKey, "CurrentVersion", buffer, sizeof buffer) && isRelease(buffer) &&
      compareReleases(buffer, requiredRelease) >= 0) {
    RegistryKey key;
    if (key.open(familyKey, buffer, searchAccess()) == ERROR_SUCCESS) return buffer;
  }
  std::string best;
  char name[256];
  for (DWORD index = 0;; ++index) {
    DWORD size = sizeof name;
    const LONG result =
        os().RegEnumKeyExA(familyKey, index, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (result == ERROR_MORE_DATA) continue;  // no release has so long a name
    if (result != ERROR_SUCCESS) break;
    if (isRelease(name) && compareReleases(name, requiredRelease) >= 0 &&
        (best.empty() || compareReleases(name, best) > 0))
      best = name;
  }
  return best;
}

}  // namespace

std::string runtimeBinFolder(const std::string& home) { return home + "\\bin"; }

std::string javaDllPath(const std::string& home) { return runtimeBinFolder(home) + "\\java.dll"; }

std::string jvmLibraryPath(const std::string& home, const std::string& kind) {
  return runtimeBinFolder(home) + (kind.empty() ? "" : "\\" + kind) + "\\jvm.dll";
}

std::string applicationHome() {
  char path[MAX_PATH];
  const DWORD length = os().GetModuleFileNameA(nullptr, path, sizeof path);
  if (length == 0 || length >= sizeof path) {
    errorLine("Error: the launcher's own path is unknown or longer than %u characters\n",
              static_cast<unsigned>(kMaxPathChars));
    return std::string();
  }
  return applicationHomeOf(std::string(path, length));
}

std::string applicationHomeOf(const std::string& launcherPath) {
  std::string home = launcherPath;
  const size_t backslash = home.rfind('\\');
  if (backslash != std::string::npos) home.resize(backslash);
  // The launcher may sit in the bin folder of its home; only a folder named
  // exactly that counts. A folder such as "binaries" is no bin folder, and
  // cutting there would make the home a folder that other users can write.
  size_t start = 0;
  for (;;) {
    const size_t end = home.find('\\', start);
    const size_t length = (end == std::string::npos ? home.size() : end) - start;
    if (start > 0 && length == 3 && std::tolower(static_cast<unsigned char>(home[start])) == 'b' &&
        std::tolower(static_cast<unsigned char>(home[start + 1])) == 'i' &&
        std::tolower(static_cast<unsigned char>(home[start + 2])) == 'n') {
      home.resize(start - 1);
      break;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return home;
}

namespace detail {

bool queryStringValue(HKEY key, const char* valueName, char* buffer, DWORD bufferSize) {
  // The search keeps one byte of its buffers back, as it always has: a value
  // that fills the buffer even with its NUL is refused.
  RegistryRead read;
  return readRegistryText(key, valueName, buffer, bufferSize, &read) && read.type == REG_SZ &&
         read.size < bufferSize;
}

RegistryKey lookupRegisteredJre(const std::string& requiredRelease, std::string& javaHome) {
  RegistryKey jreKey;
  if (jreKey.open(HKEY_LOCAL_MACHINE, kJreKey, searchAccess()) != ERROR_SUCCESS) {
    errorLine("Error opening registry key '%s'\n", kJreKey);
    return RegistryKey();
  }

  char buffer[MAX_PATH];
  std::string release;
  if (queryStringValue(jreKey.get(), "CurrentVersion", buffer, sizeof buffer)) {
    release = buffer;
  } else {
    errorLine("Failed reading value of registry key:\n\t%s\\CurrentVersion\n", kJreKey);
    errorLine("Trying version %s instead.\n", requiredRelease.c_str());
    release = requiredRelease;
  }

  // This key's releases compare as text, byte by byte, as launchers have always
  // read it: "1.10" counts as lower than "1.3", and installations rely on that.
  const int order = std::strcmp(release.c_str(), requiredRelease.c_str());
  if (order < 0) {
    errorLine(
        "Registry key '%s\\CurrentVersion'\nhas value '%s', but '%s' or greater is required.\n",
        kJreKey, release.c_str(), requiredRelease.c_str());
    release = requiredRelease;
    errorLine("Trying to find %s nevertheless.\n", release.c_str());
  } else if (order > 0) {
    trace("Registry key '%s\\CurrentVersion'\nhas value '%s', but '%s' is expected.\n", kJreKey,
          release.c_str(), requiredRelease.c_str());
    trace("Trying to use '%s'.\n", release.c_str());
  }

  RegistryKey releaseKey;
  if (releaseKey.open(jreKey.get(), release.c_str(), searchAccess()) != ERROR_SUCCESS) {
    errorLine("Error opening registry key '%s\\%s'\n", kJreKey, release.c_str());
    return RegistryKey();
  }

  if (!queryStringValue(releaseKey.get(), "JavaHome", buffer, sizeof buffer)) {
    errorLine("Failed reading value of registry key:\n\t%s\\%s\\JavaHome\n", kJreKey,
              release.c_str());
    return RegistryKey();
  }
  javaHome = buffer;

  std::string micro;
  if (queryStringValue(releaseKey.get(), "MicroVersion", buffer, sizeof buffer))
    micro = buffer;
  else
    trace("Warning: Can't read MicroVersion\n");
  trace("Version major.minor.micro = %s.%s\n", release.c_str(), micro.c_str());
  return releaseKey;
}

const RegistryFamily* registryFamilies(size_t& count) {
  count = sizeof kRegistryFamilies / sizeof kRegistryFamilies[0];
  return kRegistryFamilies;
}

int compareReleases(const std::string& a, const std::string& b) {
  // Today's keys name releases such as "11" and "17.0.2", which only a
  // numeric compare puts in order; no installation ever relied on the text order there.
  // Runs of digits are the parts; whatever else stands between them separates.
  size_t i = 0;
  size_t j = 0;
  for (;;) {
    while (i < a.size() && (a[i] < '0' || a[i] > '9')) ++i;
    while (j < b.size() && (b[j] < '0' || b[j] > '9')) ++j;
    if (i >= a.size() && j >= b.size()) return 0;
    // Leading zeros do not count; then the longer number is the greater.
    while (i + 1 < a.size() && a[i] == '0' && a[i + 1] >= '0' && a[i + 1] <= '9') ++i;
    while (j + 1 < b.size() && b[j] == '0' && b[j + 1] >= '0' && b[j + 1] <= '9') ++j;
    size_t endA = i;
    size_t endB = j;
    while (endA < a.size() && a[endA] >= '0' && a[endA] <= '9') ++endA;
    while (endB < b.size() && b[endB] >= '0' && b[endB] <= '9') ++endB;
    const std::string partA = i < a.size() ? a.substr(i, endA - i) : "0";
    const std::string partB = j < b.size() ? b.substr(j, endB - j) : "0";
    if (partA.size() != partB.size()) return partA.size() < partB.size() ? -1 : 1;
    const int order = partA.compare(partB);
    if (order != 0) return order < 0 ? -1 : 1;
    i = endA;
    j = endB;
  }
}

}  // namespace detail

namespace {

bool lookupRegistryFamily(const RegistryFamily& family, const std::string& requiredRelease,
                          std::string& javaHome, std::string& runtimeLibrary) {
  std::string release;
  std::string home;
  std::string library;
  {
    // The keys are closed again before the runtime's files are looked at.
    RegistryKey familyKey;
    if (familyKey.open(HKEY_LOCAL_MACHINE, family.key, searchAccess()) != ERROR_SUCCESS) {
      trace("no registry key '%s'\n", family.key);
      return false;
    }
    release = chooseRelease(familyKey.get(), requiredRelease);
    if (release.empty()) {
      trace("no release %s or greater in registry key '%s'\n", requiredRelease.c_str(), family.key);
      return false;
    }
    trace("Using release '%s' of registry key '%s'\n", release.c_str(), family.key);

    RegistryKey releaseKey;
    char buffer[MAX_PATH];
    if (releaseKey.open(familyKey.get(), release.c_str(), searchAccess()) == ERROR_SUCCESS) {
      if (queryStringValue(releaseKey.get(), "RuntimeLib", buffer, sizeof buffer)) library = buffer;
      // The key that holds the home value: the release's own, or one below it.
      RegistryKey below;
      HKEY valueKey = releaseKey.get();
      if (*family.homeKey != '\0')
        valueKey = below.open(releaseKey.get(), family.homeKey, searchAccess()) == ERROR_SUCCESS
                       ? below.get()
                       : nullptr;
      if (valueKey != nullptr &&
          queryStringValue(valueKey, family.homeValue, buffer, sizeof buffer))
        home = withoutTrailingBackslash(buffer);
    }
  }
  if (home.empty()) {
    trace("no %s in registry key '%s\\%s%s%s'\n", family.homeValue, family.key, release.c_str(),
          *family.homeKey == '\0' ? "" : "\\", family.homeKey);
    return false;
  }
  if (family.runtimeUnderJre && hasJavaDll(home + "\\jre")) home += "\\jre";
  if (!hasJavaDll(home, Probe::Traced)) return false;
  javaHome = home;
  runtimeLibrary = library;
  if (!runtimeLibrary.empty())
    trace("Found RuntimeLib path in registry: %s\n", runtimeLibrary.c_str());
  return true;
}

bool javaHomeFromEnvironment(std::string& javaHome) {
  char buffer[MAX_PATH];
  const DWORD length = os().GetEnvironmentVariableA("JAVA_HOME", buffer, sizeof buffer);
  if (length == 0) {
    trace("no JAVA_HOME in the environment\n");
    return false;
  }
  if (length >= sizeof buffer) {
    trace("JAVA_HOME is longer than %u characters\n", static_cast<unsigned>(kMaxPathChars));
    return false;
  }
  const std::string home = withoutTrailingBackslash(std::string(buffer, length));
  trace("JAVA_HOME is %s\n", home.c_str());
  if (!hasJavaDll(home, Probe::Traced)) return false;
  javaHome = home;
  return true;
}

bool locateJre(const std::string& appHome, const std::string& requiredRelease,
               std::string& javaHome, std::string& runtimeLibrary) {
  javaHome = appHome;
  trace("Application Home is %s\n", javaHome.c_str());
  runtimeLibrary.clear();

  // A private runtime beside the launcher comes first; without a known home
  // there is nothing beside us to look at.
  if (!javaHome.empty() && hasJavaDll(javaHome)) {
    // The application home is the runtime's home.
  } else if (!javaHome.empty() && hasJavaDll(javaHome + "\\jre")) {
    javaHome += "\\jre";
  } else {
    const RegistryKey releaseKey = lookupRegisteredJre(requiredRelease, javaHome);
    if (releaseKey.isOpen()) {
      char buffer[MAX_PATH];
      if (queryStringValue(releaseKey.get(), "RuntimeLib", buffer, sizeof buffer)) {
        runtimeLibrary = buffer;
        trace("Found RuntimeLib path in registry: %s\n", runtimeLibrary.c_str());
      }
    } else {
      // The places of today's installers, only where the key above gave no
      // runtime: each says what it tried.
      size_t count = 0;
      const RegistryFamily* families = registryFamilies(count);
      bool found = false;
      for (size_t i = 0; i < count && !found; ++i)
        found = lookupRegistryFamily(families[i], requiredRelease, javaHome, runtimeLibrary);
      if (!found) found = javaHomeFromEnvironment(javaHome);
      if (!found) {
        errorLine("Error: could not find java.dll\n");
        return false;
      }
    }
  }
  trace("JRE found at %s\n", javaHome.c_str());
  return true;
}

bool jvmLibraryAt(const std::string& base, const std::string& subdirectory, std::string& result) {
  const size_t dll = base.find(".dll");
  if (base.size() > 4 && dll == base.size() - 4)
    result = base;
  else
    result = jvmLibraryPath(base, subdirectory);
  if (!withinPathLimit(result)) return false;
  if (fileExists(result)) {
    trace("JVM found at %s\n", result.c_str());
    return true;
  }
  trace("no JVM found at %s\n", result.c_str());
  return false;
}

// The jvm.dll candidates of a runtime home in their order; false when none exists.
bool chooseJvmLibrary(const std::string& javaHome, const std::string& runtimeLibrary,
                      std::string& library) {
  return (!runtimeLibrary.empty() && jvmLibraryAt(runtimeLibrary, "", library)) ||
         jvmLibraryAt(javaHome, "hotspot", library) || jvmLibraryAt(javaHome, "classic", library) ||
         jvmLibraryAt(javaHome, "client", library) || jvmLibraryAt(javaHome, "", library) ||
         // Where runtimes since Java 9 keep it.
         jvmLibraryAt(javaHome, "server", library);
}

}  // namespace

bool findRuntime(const std::string& appHome, const std::string& requiredRelease,
                 RuntimeLocation& found) {
  std::string runtimeLibrary;
  found.library.clear();
  return locateJre(appHome, requiredRelease, found.home, runtimeLibrary) &&
         chooseJvmLibrary(found.home, runtimeLibrary, found.library);
}

}  // namespace zen
