#include "launcher/java_runtime.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/launcher_main.h"
#include "launcher/output.h"
#include "launcher/pe_machine.h"
#include "platform/os.h"
#include "platform/registry_value.h"

namespace zen {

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

// Whether `home` holds bin\java.dll, the mark of a runtime.
bool hasJavaDll(const std::string& home) {
  const std::string probe = home + "\\bin\\java.dll";
  return withinPathLimit(probe) && fileExists(probe);
}

// Whether `home` holds a runtime; traces the probe that failed.
bool holdsRuntime(const std::string& home) {
  const std::string probe = home + "\\bin\\java.dll";
  if (!withinPathLimit(probe)) return false;
  if (fileExists(probe)) return true;
  trace("no java.dll found at %s\n", probe.c_str());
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
    HKEY key = nullptr;
    if (os().RegOpenKeyExA(familyKey, buffer, 0, KEY_READ, &key) == ERROR_SUCCESS) {
      os().RegCloseKey(key);
      return buffer;
    }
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

// The system's text of an error code, without its line end; empty when the
// system has none.
std::string systemMessage(DWORD error) {
  char text[512];
  const DWORD length =
      os().FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                          error, 0, text, sizeof text, nullptr);
  std::string message(text, length < sizeof text ? length : 0);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.'))
    message.pop_back();
  return message;
}

// The first bytes of a file, as many as it has up to `limit`.
std::vector<unsigned char> fileHead(const std::string& path, size_t limit) {
  std::vector<unsigned char> head;
  FILE* file = os().OpenStream(path.c_str(), "rb");
  if (file == nullptr) return head;
  head.resize(limit);
  head.resize(std::fread(head.data(), 1, limit, file));
  std::fclose(file);
  return head;
}

jclass findClassOrClear(JNIEnv* env, const char* name) {
  jclass found = env->FindClass(name);
  if (found == nullptr && env->ExceptionOccurred() != nullptr) env->ExceptionClear();
  return found;
}

void describeOr(JNIEnv* env, const char* line) {
  if (env->ExceptionOccurred() != nullptr)
    env->ExceptionDescribe();
  else
    errorLine("%s", line);
}

}  // namespace

std::string applicationHome() {
  char path[MAX_PATH];
  const DWORD length = os().GetModuleFileNameA(nullptr, path, sizeof path);
  if (length == 0 || length >= sizeof path) {
    errorLine("Error: the launcher's own path is unknown or longer than %u characters\n",
              static_cast<unsigned>(kMaxPathChars));
    return std::string();
  }
  std::string home(path, length);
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

bool queryStringValue(HKEY key, const char* valueName, char* buffer, DWORD bufferSize) {
  DWORD type = REG_NONE;
  DWORD size = 0;
  if (os().RegQueryValueExA(key, valueName, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ || size >= bufferSize)
    return false;
  // One byte is kept back for the NUL: a stored text need not end with one.
  DWORD room = bufferSize - 1;
  if (os().RegQueryValueExA(key, valueName, nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer),
                            &room) != ERROR_SUCCESS)
    return false;
  // The count stays below bufferSize, so the text always gets its NUL.
  return endRegistryText(buffer, bufferSize, room < bufferSize ? room : bufferSize - 1);
}

HKEY lookupRegisteredJre(const std::string& requiredRelease, std::string& javaHome) {
  HKEY jreKey = nullptr;
  if (os().RegOpenKeyExA(HKEY_LOCAL_MACHINE, kJreKey, 0, KEY_READ, &jreKey) != ERROR_SUCCESS) {
    errorLine("Error opening registry key '%s'\n", kJreKey);
    return nullptr;
  }

  char buffer[MAX_PATH];
  std::string release;
  if (queryStringValue(jreKey, "CurrentVersion", buffer, sizeof buffer)) {
    release = buffer;
  } else {
    errorLine("Failed reading value of registry key:\n\t%s\\CurrentVersion\n", kJreKey);
    errorLine("Trying version %s instead.\n", requiredRelease.c_str());
    release = requiredRelease;
  }

  const int order = std::strcmp(release.c_str(), requiredRelease.c_str());
  if (order < 0) {
    errorLine("Registry key '%s\\CurrentVersion'\nhas value '%s', but '%s' or greater is required.\n",
              kJreKey, release.c_str(), requiredRelease.c_str());
    release = requiredRelease;
    errorLine("Trying to find %s nevertheless.\n", release.c_str());
  } else if (order > 0) {
    trace("Registry key '%s\\CurrentVersion'\nhas value '%s', but '%s' is expected.\n", kJreKey,
          release.c_str(), requiredRelease.c_str());
    trace("Trying to use '%s'.\n", release.c_str());
  }

  HKEY releaseKey = nullptr;
  if (os().RegOpenKeyExA(jreKey, release.c_str(), 0, KEY_READ, &releaseKey) != ERROR_SUCCESS) {
    errorLine("Error opening registry key '%s\\%s'\n", kJreKey, release.c_str());
    os().RegCloseKey(jreKey);
    return nullptr;
  }

  if (!queryStringValue(releaseKey, "JavaHome", buffer, sizeof buffer)) {
    errorLine("Failed reading value of registry key:\n\t%s\\%s\\JavaHome\n", kJreKey,
              release.c_str());
    os().RegCloseKey(releaseKey);
    os().RegCloseKey(jreKey);
    return nullptr;
  }
  javaHome = buffer;

  std::string micro;
  if (queryStringValue(releaseKey, "MicroVersion", buffer, sizeof buffer))
    micro = buffer;
  else
    trace("Warning: Can't read MicroVersion\n");
  trace("Version major.minor.micro = %s.%s\n", release.c_str(), micro.c_str());

  os().RegCloseKey(jreKey);
  return releaseKey;
}

bool locateJre(const std::string& requiredRelease, std::string& javaHome,
               std::string& runtimeLibrary) {
  javaHome = applicationHome();
  trace("Application Home is %s\n", javaHome.c_str());
  runtimeLibrary.clear();

  // A private runtime beside the launcher comes first; without a known home
  // there is nothing beside us to look at.
  if (!javaHome.empty() && hasJavaDll(javaHome)) {
    // The application home is the runtime's home.
  } else if (!javaHome.empty() && hasJavaDll(javaHome + "\\jre")) {
    javaHome += "\\jre";
  } else {
    HKEY releaseKey = lookupRegisteredJre(requiredRelease, javaHome);
    if (releaseKey != nullptr) {
      char buffer[MAX_PATH];
      if (queryStringValue(releaseKey, "RuntimeLib", buffer, sizeof buffer)) {
        runtimeLibrary = buffer;
        trace("Found RuntimeLib path in registry: %s\n", runtimeLibrary.c_str());
      }
      os().RegCloseKey(releaseKey);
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

const RegistryFamily* registryFamilies(size_t& count) {
  count = sizeof kRegistryFamilies / sizeof kRegistryFamilies[0];
  return kRegistryFamilies;
}

int compareReleases(const std::string& a, const std::string& b) {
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

bool lookupRegistryFamily(const RegistryFamily& family, const std::string& requiredRelease,
                          std::string& javaHome, std::string& runtimeLibrary) {
  HKEY familyKey = nullptr;
  if (os().RegOpenKeyExA(HKEY_LOCAL_MACHINE, family.key, 0, KEY_READ, &familyKey) !=
      ERROR_SUCCESS) {
    trace("no registry key '%s'\n", family.key);
    return false;
  }
  const std::string release = chooseRelease(familyKey, requiredRelease);
  if (release.empty()) {
    trace("no release %s or greater in registry key '%s'\n", requiredRelease.c_str(), family.key);
    os().RegCloseKey(familyKey);
    return false;
  }
  trace("Using release '%s' of registry key '%s'\n", release.c_str(), family.key);

  HKEY releaseKey = nullptr;
  std::string home;
  std::string library;
  char buffer[MAX_PATH];
  if (os().RegOpenKeyExA(familyKey, release.c_str(), 0, KEY_READ, &releaseKey) == ERROR_SUCCESS) {
    if (queryStringValue(releaseKey, "RuntimeLib", buffer, sizeof buffer)) library = buffer;
    // The key that holds the home value: the release's own, or one below it.
    HKEY valueKey = releaseKey;
    if (*family.homeKey != '\0' &&
        os().RegOpenKeyExA(releaseKey, family.homeKey, 0, KEY_READ, &valueKey) != ERROR_SUCCESS)
      valueKey = nullptr;
    if (valueKey != nullptr && queryStringValue(valueKey, family.homeValue, buffer, sizeof buffer))
      home = withoutTrailingBackslash(buffer);
    if (valueKey != nullptr && valueKey != releaseKey) os().RegCloseKey(valueKey);
    os().RegCloseKey(releaseKey);
  }
  os().RegCloseKey(familyKey);
  if (home.empty()) {
    trace("no %s in registry key '%s\\%s%s%s'\n", family.homeValue, family.key, release.c_str(),
          *family.homeKey == '\0' ? "" : "\\", family.homeKey);
    return false;
  }
  if (family.runtimeUnderJre && hasJavaDll(home + "\\jre")) home += "\\jre";
  if (!holdsRuntime(home)) return false;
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
  if (!holdsRuntime(home)) return false;
  javaHome = home;
  return true;
}

void reportLoadFailure(const std::string& library, DWORD error) {
  const std::vector<unsigned char> head = fileHead(library, kPeHeadBytes);
  const int bits = peMachineBits(peMachine(head.data(), head.size()));
  const int ownBits = static_cast<int>(sizeof(void*) * 8);
  if (bits != 0 && bits != ownBits) {
    errorLine("Error: %s is a %d-bit library; this launcher is %d-bit\n", library.c_str(), bits,
              ownBits);
    return;
  }
  const std::string message = systemMessage(error);
  if (message.empty())
    errorLine("Error %lu\n", static_cast<unsigned long>(error));
  else
    errorLine("Error %lu: %s\n", static_cast<unsigned long>(error), message.c_str());
}

bool jvmLibraryAt(const std::string& base, const std::string& subdirectory, std::string& result) {
  const size_t dll = base.find(".dll");
  if (base.size() > 4 && dll == base.size() - 4)
    result = base;
  else if (!subdirectory.empty())
    result = base + "\\bin\\" + subdirectory + "\\jvm.dll";
  else
    result = base + "\\bin\\jvm.dll";
  if (!withinPathLimit(result)) return false;
  if (fileExists(result)) {
    trace("JVM found at %s\n", result.c_str());
    return true;
  }
  trace("no JVM found at %s\n", result.c_str());
  return false;
}

jclass findMainClass(JNIEnv* env, const std::string& className) {
  std::string internal = className;
  for (char& c : internal)
    if (c == '.') c = '/';
  trace("Searching for class <%s>\n", internal.c_str());
  return env->FindClass(internal.c_str());
}

jobject ansiCharset(JNIEnv* env) {
  jstring name = nullptr;
  if (*kAnsiCodePageCharset != '\0') {
    name = env->NewStringUTF(kAnsiCodePageCharset);
  } else {
    // Java 17 and later say which charset the ANSI code page is; before 18 it
    // is also their default, and older runtimes decode with that default in
    // any case.
    jclass system = findClassOrClear(env, "java/lang/System");
    jmethodID getProperty =
        system == nullptr ? nullptr
                          : env->GetStaticMethodID(system, "getProperty",
                                                   "(Ljava/lang/String;)Ljava/lang/String;");
    jstring key = getProperty == nullptr ? nullptr : env->NewStringUTF("native.encoding");
    if (key != nullptr)
      name = static_cast<jstring>(env->CallStaticObjectMethod(system, getProperty, key));
  }
  jclass charsetClass = name == nullptr ? nullptr : findClassOrClear(env, "java/nio/charset/Charset");
  jmethodID forName =
      charsetClass == nullptr
          ? nullptr
          : env->GetStaticMethodID(charsetClass, "forName",
                                   "(Ljava/lang/String;)Ljava/nio/charset/Charset;");
  jobject charset =
      forName == nullptr ? nullptr : env->CallStaticObjectMethod(charsetClass, forName, name);
  // A runtime without the charset (or without the property) leaves the
  // arguments to its default one.
  if (env->ExceptionOccurred() != nullptr) {
    env->ExceptionClear();
    return nullptr;
  }
  return charset;
}

jstring newJavaString(JNIEnv* env, const std::string& bytes, jobject charset) {
  const jsize length = static_cast<jsize>(std::strlen(bytes.c_str()));
  jclass stringClass = env->FindClass("java/lang/String");
  if (stringClass == nullptr) return nullptr;
  jmethodID constructor =
      charset != nullptr
          ? env->GetMethodID(stringClass, "<init>", "([BLjava/nio/charset/Charset;)V")
          : env->GetMethodID(stringClass, "<init>", "([B)V");
  if (constructor == nullptr) return nullptr;
  jbyteArray array = env->NewByteArray(length);
  if (array == nullptr) return nullptr;
  env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(bytes.c_str()));
  jstring result = nullptr;
  if (env->ExceptionOccurred() == nullptr)
    result = static_cast<jstring>(charset != nullptr
                                      ? env->NewObject(stringClass, constructor, array, charset)
                                      : env->NewObject(stringClass, constructor, array));
  env->DeleteLocalRef(array);
  return result;
}

jobjectArray newJavaStringArray(JNIEnv* env, const ArgumentTable& table, jobject charset) {
  jclass stringClass = env->FindClass("java/lang/String");
  if (stringClass == nullptr) return nullptr;
  jobjectArray array =
      env->NewObjectArray(static_cast<jsize>(table.size()), stringClass, nullptr);
  if (array == nullptr) return nullptr;
  for (size_t i = 0; i < table.size(); ++i) {
    jstring text = newJavaString(env, table[i], charset);
    if (text == nullptr) return nullptr;
    env->SetObjectArrayElement(array, static_cast<jsize>(i), text);
    env->DeleteLocalRef(text);
  }
  return array;
}

int runJavaApplication() {
  using GetDefaultArgs = jint(JNICALL*)(void*);
  using CreateVm = jint(JNICALL*)(JavaVM**, void**, void*);
  LaunchSettings& s = settings();

  std::string javaHome;
  std::string runtimeLibrary;
  if (!locateJre(s.requiredRelease, javaHome, runtimeLibrary)) return ERR_NO_JRE;

  std::string library;
  const bool found = (!runtimeLibrary.empty() && jvmLibraryAt(runtimeLibrary, "", library)) ||
                     jvmLibraryAt(javaHome, "hotspot", library) ||
                     jvmLibraryAt(javaHome, "classic", library) ||
                     jvmLibraryAt(javaHome, "client", library) ||
                     jvmLibraryAt(javaHome, "", library) ||
                     // Where runtimes since Java 9 keep it.
                     jvmLibraryAt(javaHome, "server", library);
  if (!found) return ERR_NO_JRE;

  // jvm.dll needs the C runtime libraries in its runtime's bin folder, where
  // the search for a library's dependencies does not look by itself.
  os().SetDllDirectoryA((javaHome + "\\bin").c_str());
  HMODULE jvm = os().LoadLibraryA(library.c_str());
  if (jvm == nullptr) {
    const DWORD error = os().GetLastError();
    errorLine("Error loading: %s\n", library.c_str());
    reportLoadFailure(library, error);
    return ERR_LOAD_VM;
  }

  JavaVMInitArgs initArgs;
  std::memset(&initArgs, 0, sizeof initArgs);
  initArgs.version = JNI_VERSION_1_2;
  initArgs.nOptions = s.vmOptions.count();
  initArgs.options = s.vmOptions.data();
  initArgs.ignoreUnrecognized = JNI_TRUE;

  // A library without both entry points is no virtual machine of ours; it is
  // reported as one that does not load, never called.
  trace("JNI_GetDefaultJavaVMInitArgs from DLL\n");
  const FARPROC getDefaults = os().GetProcAddress(jvm, "JNI_GetDefaultJavaVMInitArgs");
  if (getDefaults == nullptr) {
    errorLine("Error: JNI_GetDefaultJavaVMInitArgs not found in %s\n", library.c_str());
    return ERR_LOAD_VM;
  }
  procedureAs<GetDefaultArgs>(getDefaults)(&initArgs);

  trace("JNI_CreateJavaVM from DLL\n");
  const FARPROC create = os().GetProcAddress(jvm, "JNI_CreateJavaVM");
  if (create == nullptr) {
    errorLine("Error: JNI_CreateJavaVM not found in %s\n", library.c_str());
    return ERR_LOAD_VM;
  }
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  const jint created =
      procedureAs<CreateVm>(create)(&vm, reinterpret_cast<void**>(&env), &initArgs);
  s.vmOptions.releaseArray();
  if (created != JNI_OK || vm == nullptr || env == nullptr) return ERR_INIT_VM;

  trace("FindClass\n");
  jclass mainClass = findMainClass(env, s.mainClass);
  if (mainClass == nullptr) {
    describeOr(env, "Can't find startup class!\n");
    return ERR_STARTUP_CLASS;
  }

  trace("GetStaticMethodID\n");
  jmethodID mainMethod = env->GetStaticMethodID(mainClass, "main", "([Ljava/lang/String;)V");
  if (mainMethod == nullptr) {
    describeOr(env, "Can't find startup method!\n");
    return ERR_STARTUP_METHOD;
  }

  const ArgumentTable noArguments;
  const ArgumentTable& table = s.appArgs ? *s.appArgs : noArguments;
  const size_t argumentCount = table.size();
  jobjectArray arguments = newJavaStringArray(env, table, ansiCharset(env));
  s.appArgs.reset();
  if (arguments == nullptr) {
    env->ExceptionDescribe();
    return ERR_CLASS_ARGUMENTS;
  }

  trace("CallStaticVoidMethod <%s> with %u arg(s)\n\n", "main",
        static_cast<unsigned>(argumentCount));
  trace("===========================================\n\n");
  env->CallStaticVoidMethod(mainClass, mainMethod, arguments);

  int result = ERR_NONE;
  if (env->ExceptionOccurred() != nullptr) {
    env->ExceptionDescribe();
    result = ERR_JAVA_EXCEPTION;
  }
  vm->DestroyJavaVM();
  return result;
}

}  // namespace zen
