#include "launcher/class_data.h"

#include <jni.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/java_conventions.h"
#include "launcher/launch_config.h"
#include "launcher/output.h"
#include "launcher/runtime_loading.h"
#include "platform/os.h"

namespace zen {

namespace {

// The first Java release whose runtime makes an archive of the application's
// classes at the end of a run (dynamic class-data sharing).
constexpr int kFirstRelease = 13;

// Below the agent's own local application data: the runtime trusts an archive
// as it trusts its own code, so it is never kept where another user can
// write, such as the installation folder.
const char kFolderBelowLocalData[] = "\\Tramvolo\\ClassData";

// Options of the configuration that already decide about class data: the
// launcher then leaves it to them.
const char* const kOwnOptions[] = {
    "-Xshare:",
    "-XX:SharedArchiveFile",
    "-XX:ArchiveClassesAtExit",
    "-XX:+AutoCreateSharedArchive",
    "-XX:-AutoCreateSharedArchive",
    "-XX:+UseSharedSpaces",
    "-XX:-UseSharedSpaces",
    "-XX:SharedClassListFile",
    "-XX:+DumpSharedSpaces",
};

// Sharing only where the runtime can map an archive (it goes on without one
// where it cannot: "auto" is also its default, but an environment's
// JAVA_TOOL_OPTIONS could have asked for "on", which fails a start on an
// archive that does not fit), and nothing of what the runtime says about its
// archives on the application's output.
const char* const kQuietOptions[] = {"-Xshare:auto", "-Xlog:cds*=off"};

const char kClassPathOption[] = "-Djava.class.path=";

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string hex64(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// A short name for a longer text (FNV-1a).
uint64_t nameHash(const std::string& text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The text of a whole small file; false when it does not open.
bool readSmallFile(const std::string& path, std::string& text) {
  FILE* file = os().OpenRegularStream(path.c_str(), "rb", nullptr);
  if (file == nullptr) return false;
  text.clear();
  char buffer[4096];
  size_t got;
  // Far beyond a release file or a record; a file past it is not one.
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() < (1u << 20))
    text.append(buffer, got);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  return !failed;
}

bool describe(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
  info = BY_HANDLE_FILE_INFORMATION{};
  return os().GetPathFileInformation(path.c_str(), &info) != FALSE;
}

uint64_t sizeOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

uint64_t timeOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
         info.ftLastWriteTime.dwLowDateTime;
}

bool isFolder(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// "name size time" of a file, or "name -" when it is not there.
std::string fileStamp(const std::string& name, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!describe(path, info)) return name + " -";
  return name + " " + std::to_string(sizeOf(info)) + " " + std::to_string(timeOf(info));
}

bool isAbsoluteWindowsPath(const std::string& path) {
  return (path.size() >= 2 && path[1] == ':') || (!path.empty() && (path[0] == '\\'));
}

// The runtime's own program, which writes an archive from a list of classes
// (the one without a console window first); empty when it has none, like a
// runtime that is only its libraries.
std::string dumpProgramOf(const std::string& home) {
  for (const char* name : {"\\bin\\javaw.exe", "\\bin\\java.exe"}) {
    BY_HANDLE_FILE_INFORMATION info;
    const std::string path = home + name;
    if (describe(path, info) && !isFolder(info)) return path;
  }
  return std::string();
}

// The options of the configuration that the program writing the archive
// takes too, as they decide what the archive holds or whether a run can map
// it (memory, collector, modules, boot class path): the virtual machine's
// own, but for its log, sharing and debugging agents, which would start
// with it.
bool sharedWithTheDump(const std::string& option) {
  if (startsWith(option, "--") || startsWith(option, "-XX:")) return true;
  if (!startsWith(option, "-X")) return false;
  for (const char* own : {"-Xlog", "-Xshare", "-Xrun", "-Xdebug", "-Xnoagent"})
    if (startsWith(option, own)) return false;
  return true;
}

// The class path the runtime takes: the last class-path option's.
std::vector<std::string> classPathEntries(const LaunchSettings& s) {
  std::string value;
  for (int i = 0; i < s.vmOptions.count(); ++i) {
    const char* option = s.vmOptions.optionText(i);
    if (startsWith(option, kClassPathOption)) value = option + std::strlen(kClassPathOption);
  }
  std::vector<std::string> entries;
  size_t start = 0;
  for (;;) {
    const size_t end = value.find(kJavaPathListSeparator, start);
    const std::string entry = value.substr(start, end == std::string::npos ? end : end - start);
    // The runtime passes over an empty entry.
    if (!entry.empty()) entries.push_back(entry);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return entries;
}

// Text of one line: an option or an environment value never breaks the
// record's lines.
std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

std::string environmentValue(const char* name) {
  char probe[1];
  const DWORD needed = os().GetEnvironmentVariableA(name, probe, sizeof probe);
  if (needed == 0) return std::string();
  std::string value(needed, '\0');
  const DWORD length = os().GetEnvironmentVariableA(name, value.data(), needed);
  if (length == 0 || length >= needed) return std::string();
  value.resize(length);
  return value;
}

// The agent's folder of archives, by a name that the runtime's option can
// hold: LOCALAPPDATA expanded through the wide environment (the ANSI one would
// give a look-alike of a name outside the code page: another folder), and
// refused when the code page cannot hold it.
bool archiveFolder(std::string& folder, std::string& why) {
  const WCHAR source[] = {'%', 'L', 'O', 'C', 'A', 'L', 'A', 'P', 'P', 'D', 'A', 'T', 'A', '%', 0};
  std::basic_string<WCHAR> wide(MAX_PATH, WCHAR(0));
  DWORD needed =
      os().ExpandEnvironmentStringsW(source, wide.data(), static_cast<DWORD>(wide.size()));
  if (needed > wide.size()) {
    wide.assign(needed, WCHAR(0));
    needed = os().ExpandEnvironmentStringsW(source, wide.data(), needed);
  }
  if (needed == 0 || needed > wide.size()) {
    why = "LOCALAPPDATA is not set";
    return false;
  }
  wide.resize(std::char_traits<WCHAR>::length(wide.c_str()));
  if (wide.empty() || wide == std::basic_string<WCHAR>(source)) {
    why = "LOCALAPPDATA is not set";
    return false;
  }
  const int size = static_cast<int>(wide.size());
  BOOL usedDefault = FALSE;
  const int length = os().WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), size,
                                              nullptr, 0, nullptr, &usedDefault);
  std::string local(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length <= 0 ||
      os().WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), size, local.data(),
                               length, nullptr, &usedDefault) != length ||
      usedDefault) {
    why = "the name of LOCALAPPDATA does not fit the ANSI code page";
    return false;
  }
  while (local.size() > 3 && (local.back() == '\\' || local.back() == '/')) local.pop_back();
  folder = local + kFolderBelowLocalData;
  return true;
}

// Makes the archive folder and the one above it, where missing; only ever
// below the agent's local application data, which is the agent's own.
bool makeFolder(const std::string& folder) {
  const size_t last = folder.rfind('\\');
  if (last != std::string::npos) os().CreateDirectoryA(folder.substr(0, last).c_str(), nullptr);
  os().CreateDirectoryA(folder.c_str(), nullptr);
  BY_HANDLE_FILE_INFORMATION info;
  return describe(folder, info) && isFolder(info);
}

// The record kept beside the archives of one application: the archive in
// use, its size and checksum, what it belongs to (key lines) and older
// archives still to be removed.
struct Record {
  std::string archive;
  uint64_t size = 0;
  std::string checksum;
  std::vector<std::string> key;
  std::vector<std::string> toRemove;
};

const char kArchiveField[] = "archive=";
const char kSizeField[] = "size=";
const char kChecksumField[] = "checksum=";
const char kRemoveField[] = "remove=";

bool readRecord(const std::string& path, Record& record) {
  std::string text;
  if (!readSmallFile(path, text)) return false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (startsWith(line, kArchiveField))
      record.archive = line.substr(std::strlen(kArchiveField));
    else if (startsWith(line, kSizeField))
      record.size = std::strtoull(line.c_str() + std::strlen(kSizeField), nullptr, 10);
    else if (startsWith(line, kChecksumField))
      record.checksum = line.substr(std::strlen(kChecksumField));
    else if (startsWith(line, kRemoveField))
      record.toRemove.push_back(line.substr(std::strlen(kRemoveField)));
    else if (!line.empty())
      record.key.push_back(line);
  }
  // An archive name is a plain name in the folder, never a path elsewhere.
  if (record.archive.find_first_of("\\/:") != std::string::npos) record.archive.clear();
  return true;
}

std::string recordText(const Record& record) {
  std::string text = kArchiveField + record.archive + "\n" + kSizeField +
                     std::to_string(record.size) + "\n" + kChecksumField + record.checksum + "\n";
  for (const std::string& line : record.key) text += line + "\n";
  for (const std::string& name : record.toRemove) text += kRemoveField + name + "\n";
  return text;
}

// The key lines of one kind ("runtime ", "entry ", "option ").
std::vector<std::string> keyLines(const std::vector<std::string>& key, const char* kind) {
  std::vector<std::string> lines;
  for (const std::string& line : key)
    if (startsWith(line, kind)) lines.push_back(line);
  return lines;
}

// Why an archive made for `old` does not fit `current`; empty when it does.
std::string keyDifference(const std::vector<std::string>& old,
                          const std::vector<std::string>& current) {
  if (keyLines(old, "runtime ") != keyLines(current, "runtime "))
    return "the runtime build changed";
  if (keyLines(old, "entry ") != keyLines(current, "entry ")) return "the class path changed";
  if (keyLines(old, "option ") != keyLines(current, "option ")) return "the options changed";
  if (old != current) return "the record does not match";
  return std::string();
}

ClassDataPlan notUsed(ClassDataPlan plan, const std::string& why) {
  plan.kind = ClassDataCase::NotUsed;
  plan.reason = why;
  plan.options.clear();
  return plan;
}

std::string recordPath(const ClassDataPlan& plan) {
  return plan.folder + "\\" + plan.appId + ".key";
}

// The archive of the start in progress that is still to be put in place.
struct Pending {
  bool active = false;
  ClassDataPlan plan;
};
Pending& pending() {
  static Pending* state = new Pending();  // reached from the runtime's exit hook
  return *state;
}

// The first bytes of an archive that the runtime's program wrote whole: it
// writes the header, which begins with them, once the rest is written.
constexpr unsigned char kStaticArchiveMagic[] = {0xa2, 0xab, 0x0b, 0xf0};

bool beginsWithStaticArchiveMagic(const std::string& path) {
  FILE* file = os().OpenRegularStream(path.c_str(), "rb", nullptr);
  if (file == nullptr) return false;
  unsigned char head[sizeof kStaticArchiveMagic] = {};
  const bool whole = std::fread(head, 1, sizeof head, file) == sizeof head;
  std::fclose(file);
  return whole && std::memcmp(head, kStaticArchiveMagic, sizeof head) == 0;
}

// How long the runtime's program may take for the archive: seconds for the
// classes of a large application; past that it is left to end by itself,
// and its archive is not used.
constexpr DWORD kDumpMilliseconds = 120000;

// After a run that listed its classes: the runtime's program writes their
// archive into the plan's temporary file, without a window and without a word
// on the application's output. Whatever goes wrong, the temporary file is
// left empty, so that no archive is put in place.
void writeArchiveFromList(const ClassDataPlan& plan) {
  BY_HANDLE_FILE_INFORMATION info;
  const bool listed = describe(plan.classList, info) && sizeOf(info) > 0;
  bool written = false;
  if (!listed) {
    trace("Class data: the runtime listed no classes\n");
  } else {
    std::string commandLine = plan.dumpCommand;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!os().CreateProcessA(plan.dumpProgram.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                             CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
      trace("Class data: %s cannot be started (error %lu)\n", plan.dumpProgram.c_str(),
            static_cast<unsigned long>(os().GetLastError()));
    } else {
      const DWORD waited = os().WaitForSingleObject(process.hProcess, kDumpMilliseconds);
      os().CloseHandle(process.hThread);
      os().CloseHandle(process.hProcess);
      if (waited != WAIT_OBJECT_0)
        trace("Class data: %s did not end within %lu s\n", plan.dumpProgram.c_str(),
              static_cast<unsigned long>(kDumpMilliseconds / 1000));
      else
        written = beginsWithStaticArchiveMagic(plan.temporary);
    }
  }
  os().DeleteFileA(plan.classList.c_str());
  if (!written) {
    // Left empty: putArchiveInPlace then says that none was made.
    FILE* empty = os().OpenStream(plan.temporary.c_str(), "wb");
    if (empty != nullptr) std::fclose(empty);
  }
}

void JNICALL exitHook(jint) {
  // The application ended the process (System.exit): a runtime that writes
  // the archive itself has written it by now, one that lists its classes has
  // listed them all; it ends the process after this returns.
  finishClassData();
}

}  // namespace

namespace detail {

int javaFeatureRelease(const std::string& version) {
  size_t at = 0;
  auto number = [&]() {
    int value = 0;
    bool any = false;
    while (at < version.size() && version[at] >= '0' && version[at] <= '9' && value < 100000) {
      value = value * 10 + (version[at] - '0');
      ++at;
      any = true;
    }
    return any ? value : -1;
  };
  const int first = number();
  if (first < 0) return 0;
  // "1.8.0": releases before 9 were numbered 1.x.
  if (first == 1 && at < version.size() && version[at] == '.') {
    ++at;
    const int second = number();
    return second < 0 ? 1 : second;
  }
  return first;
}

std::string releaseValue(const std::string& text, const std::string& key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 ||
        line[key.size()] != '=')
      continue;
    std::string value = line.substr(key.size() + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::string();
}

bool fileChecksum(const std::string& path, unsigned long long& size, unsigned long long& sum) {
  FILE* file = os().OpenRegularStream(path.c_str(), "rb", nullptr);
  if (file == nullptr) return false;
  // Eight bytes at a time, each mixed in by a multiply and a rotation, in
  // four lanes that the processor works on side by side: an archive of tens
  // of megabytes is checked in a few milliseconds. It finds a cut, a hole or
  // a damaged region, not a forgery: whoever can write the folder is the
  // agent.
  constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
  constexpr uint64_t kMixer = 0xBF58476D1CE4E5B9ULL;
  constexpr size_t kStride = 32;
  uint64_t lanes[4] = {0x243F6A8885A308D3ULL, 0x13198A2E03707344ULL, 0xA4093822299F31D0ULL,
                       0x082EFA98EC4E6C89ULL};
  uint64_t total = 0;
  std::vector<unsigned char> buffer(1 << 20);  // a multiple of the stride
  size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
    const size_t padded = (got + kStride - 1) / kStride * kStride;
    std::memset(buffer.data() + got, 0, padded - got);
    for (size_t i = 0; i < padded; i += kStride) {
      for (size_t lane = 0; lane < 4; ++lane) {
        uint64_t word;
        std::memcpy(&word, buffer.data() + i + lane * 8, 8);
        uint64_t h = lanes[lane] ^ (word * kMultiplier);
        lanes[lane] = ((h << 29) | (h >> 35)) * kMixer;
      }
    }
    total += got;
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return false;
  uint64_t hash = total;
  for (const uint64_t lane : lanes) {
    hash = (hash ^ lane) * kMultiplier;
    hash ^= hash >> 31;
  }
  size = total;
  sum = hash;
  return true;
}

std::string quoteArgument(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos)
    return argument;
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  // And doubled before the closing quote.
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

}  // namespace detail

ClassDataPlan planClassData(const LaunchSettings& s, const RuntimeLocation& runtime,
                            const std::string& appHome, const std::string& baseFolder,
                            ClassDataMode mode) {
  ClassDataPlan plan;
  const std::string setting = lowerAscii(s.classData);
  if (setting.empty() || setting == "off") return plan;
  if (setting != "auto") return notUsed(plan, "classdata=" + s.classData + " is not auto or off");

  for (int i = 0; i < s.vmOptions.count(); ++i) {
    const std::string option = s.vmOptions.optionText(i);
    for (const char* own : kOwnOptions)
      if (startsWith(option, own))
        return notUsed(plan, "the configuration has its own option " + option);
  }

  // The runtime: HotSpot, Java 13 or later, 64-bit, as its release file says.
  const std::string releasePath = runtime.home + "\\release";
  std::string release;
  if (!readSmallFile(releasePath, release))
    return notUsed(plan, "the runtime has no release file " + releasePath);
  const std::string version = detail::releaseValue(release, "JAVA_VERSION");
  const int feature = detail::javaFeatureRelease(version);
  if (feature < kFirstRelease)
    return notUsed(plan, "the runtime is Java " + (version.empty() ? "of no version" : version) +
                             "; kept class data needs Java " + std::to_string(kFirstRelease) +
                             " or later");
  const std::string variant = detail::releaseValue(release, "JVM_VARIANT");
  if (!variant.empty() && lowerAscii(variant) != "hotspot")
    return notUsed(plan, "the runtime's virtual machine is " + variant + ", not HotSpot");
  // The library's own header first (a Windows runtime's jvm.dll), then what
  // the release file says, then the launcher's width, which a runtime it
  // loads has.
  const std::string arch = lowerAscii(detail::releaseValue(release, "OS_ARCH"));
  int bits = imageBits(runtime.library);
  if (bits == 0 && !arch.empty()) bits = arch.find("64") != std::string::npos ? 64 : 32;
  if (bits == 0) bits = static_cast<int>(sizeof(void*) * 8);
  if (bits != 64) return notUsed(plan, "the runtime is 32-bit");

  std::string runtimeBuild = detail::releaseValue(release, "JAVA_RUNTIME_VERSION");
  if (runtimeBuild.empty()) runtimeBuild = version;
  plan.key.push_back(
      oneLine("runtime " + runtimeBuild + " " + detail::releaseValue(release, "IMPLEMENTOR")));
  plan.key.push_back(oneLine("runtime " + fileStamp(runtime.library, runtime.library)));

  // The class path, entry by entry. A folder in it is refused by the runtime
  // when it writes the archive, which then ends the process with an error:
  // such a class path has no archive.
  for (const std::string& entry : classPathEntries(s)) {
    std::string path = windowsPathOfRuntimeFile(entry);
    if (!isAbsoluteWindowsPath(path) && !baseFolder.empty()) path = baseFolder + "\\" + path;
    BY_HANDLE_FILE_INFORMATION info;
    if (describe(path, info) && isFolder(info))
      return notUsed(plan, "the class path holds the folder " + entry);
    plan.key.push_back(oneLine("entry " + fileStamp(entry, path)));
  }
  // The options that change what is archived: all but the system properties,
  // which only the application reads, and those of the environment.
  for (int i = 0; i < s.vmOptions.count(); ++i) {
    const std::string option = s.vmOptions.optionText(i);
    if (!startsWith(option, "-D")) plan.key.push_back(oneLine("option " + option));
  }
  for (const char* variable : {"JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS"}) {
    const std::string value = environmentValue(variable);
    for (const char* own : kOwnOptions)
      if (value.find(own) != std::string::npos)
        return notUsed(plan, std::string(variable) + " has its own option " + own);
    if (!value.empty())
      plan.key.push_back(oneLine(std::string("option ") + variable + "=" + value));
  }

  std::string why;
  if (!archiveFolder(plan.folder, why)) return notUsed(plan, why);
  plan.appId = hex64(nameHash(lowerAscii(appHome) + "|" + lowerAscii(s.configFileName)));

  // The archive that the record names, when it is whole and made for this
  // runtime, class path and options.
  Record record;
  const bool recorded = readRecord(recordPath(plan), record) && !record.archive.empty();
  if (recorded) {
    plan.reason = keyDifference(record.key, plan.key);
    if (plan.reason.empty()) {
      const std::string archive = plan.folder + "\\" + record.archive;
      unsigned long long size = 0;
      unsigned long long sum = 0;
      BY_HANDLE_FILE_INFORMATION info;
      if (!describe(archive, info)) {
        plan.reason = "the archive " + archive + " is missing";
      } else if (sizeOf(info) != record.size) {
        plan.reason = "the archive " + archive + " is damaged (its size is " +
                      std::to_string(sizeOf(info)) + ", not " + std::to_string(record.size) + ")";
      } else if (!detail::fileChecksum(archive, size, sum) || size != record.size ||
                 hex64(sum) != record.checksum) {
        plan.reason = "the archive " + archive + " is damaged (its checksum does not match)";
      } else {
        plan.kind = ClassDataCase::Map;
        plan.archive = archive;
        // Older archives that a running copy still mapped when this one was
        // put in place: removed as soon as they can be.
        if (mode == ClassDataMode::Launch)
          for (const std::string& old : record.toRemove)
            os().DeleteFileA((plan.folder + "\\" + old).c_str());
        for (const char* option : kQuietOptions) plan.options.push_back(option);
        plan.options.push_back("-XX:SharedArchiveFile=" + runtimeFileName(archive));
        return plan;
      }
    }
  }

  plan.kind = ClassDataCase::Make;
  plan.temporary =
      plan.folder + "\\" + plan.appId + "-" + std::to_string(os().GetCurrentProcessId()) + ".tmp";
  if (mode == ClassDataMode::Launch) {
    // The runtime ends the process with an error when it cannot write the
    // archive: the folder is tried first, with the very file it will write.
    if (!makeFolder(plan.folder))
      return notUsed(plan, "the folder " + plan.folder + " cannot be made");
    FILE* probe = os().OpenStream(plan.temporary.c_str(), "wb");
    if (probe == nullptr || std::fclose(probe) != 0)
      return notUsed(plan, "the folder " + plan.folder + " cannot be written");
  }
  for (const char* option : kQuietOptions) plan.options.push_back(option);
  plan.dumpProgram = dumpProgramOf(runtime.home);
  if (plan.dumpProgram.empty()) {
    plan.options.push_back("-XX:ArchiveClassesAtExit=" + runtimeFileName(plan.temporary));
    return plan;
  }
  // Where the runtime has its own program, the archive is made from the list
  // of the classes that the run loaded, by that program after the run, as the
  // runtime's own archive is made: it then holds the runtime's classes and
  // the application's in one, with the run's method handles linked ahead, and
  // maps sooner than an archive of the application's classes on top of the
  // runtime's.
  plan.classList = plan.folder + "\\" + plan.appId + "-" +
                   std::to_string(os().GetCurrentProcessId()) + ".classes";
  plan.options.push_back("-XX:DumpLoadedClassList=" + runtimeFileName(plan.classList));
  std::vector<std::string> command = {plan.dumpProgram, "-Xshare:dump", "-Xlog:disable",
                                      "-XX:SharedClassListFile=" + runtimeFileName(plan.classList),
                                      "-XX:SharedArchiveFile=" + runtimeFileName(plan.temporary)};
  std::string classPath;
  for (int i = 0; i < s.vmOptions.count(); ++i) {
    const std::string option = s.vmOptions.optionText(i);
    if (startsWith(option, kClassPathOption))
      classPath = option;
    else if (sharedWithTheDump(option))
      command.push_back(option);
  }
  if (!classPath.empty()) command.push_back(classPath);
  for (const std::string& argument : command) {
    if (!plan.dumpCommand.empty()) plan.dumpCommand += ' ';
    plan.dumpCommand += detail::quoteArgument(argument);
  }
  return plan;
}

void prepareClassData(const RuntimeLocation& runtime) {
  LaunchSettings& s = settings();
  const ClassDataPlan plan =
      planClassData(s, runtime, applicationHome(), "", ClassDataMode::Launch);
  switch (plan.kind) {
    case ClassDataCase::Off: return;
    case ClassDataCase::NotUsed: trace("Class data: not used: %s\n", plan.reason.c_str()); return;
    case ClassDataCase::Map: trace("Class data: mapped %s\n", plan.archive.c_str()); break;
    case ClassDataCase::Make:
      if (plan.reason.empty())
        trace("Class data: made at exit into %s\n", plan.folder.c_str());
      else
        trace("Class data: renewed because %s; made at exit into %s\n", plan.reason.c_str(),
              plan.folder.c_str());
      break;
  }
  for (const std::string& option : plan.options) addOption(option);
  if (plan.kind == ClassDataCase::Make) {
    pending().plan = plan;
    pending().active = true;
    // Called by the runtime as it ends the process for the application
    // (System.exit), after it has written the archive: the launcher's own
    // code after main never runs then.
    s.vmOptions.addHook("exit", reinterpret_cast<void*>(&exitHook));
  }
}

void finishClassData() {
  Pending& state = pending();
  if (!state.active) return;
  state.active = false;
  if (!state.plan.dumpProgram.empty()) writeArchiveFromList(state.plan);
  detail::putArchiveInPlace(state.plan);
}

namespace detail {

void putArchiveInPlace(const ClassDataPlan& plan) {
  unsigned long long size = 0;
  unsigned long long sum = 0;
  // The runtime replaces the probe that was left empty; one that stays empty
  // (or cannot be read) is no archive.
  if (!detail::fileChecksum(plan.temporary, size, sum) || size == 0) {
    os().DeleteFileA(plan.temporary.c_str());
    trace("Class data: the runtime made no archive\n");
    return;
  }
  // Named after its checksum: two starts that made one each never write to
  // the same file, and a file of that name is that archive whole.
  const std::string name = plan.appId + "-" + hex64(sum) + ".jsa";
  const std::string archive = plan.folder + "\\" + name;
  if (!os().MoveFileA(plan.temporary.c_str(), archive.c_str())) {
    // A file of that name is the same archive, made by another start, unless
    // it was damaged since: then it is replaced.
    unsigned long long thereSize = 0;
    unsigned long long thereSum = 0;
    const bool whole =
        detail::fileChecksum(archive, thereSize, thereSum) && thereSize == size && thereSum == sum;
    if (!whole) os().DeleteFileA(archive.c_str());
    if (whole || !os().MoveFileA(plan.temporary.c_str(), archive.c_str())) {
      os().DeleteFileA(plan.temporary.c_str());
      if (!whole) {
        trace("Class data: the archive could not be put in place as %s\n", archive.c_str());
        return;
      }
    }
  }

  Record previous;
  readRecord(recordPath(plan), previous);
  Record record;
  record.archive = name;
  record.size = size;
  record.checksum = hex64(sum);
  record.key = plan.key;
  // Older archives are removed once the record names the new one; one that
  // a running copy still maps stays listed and is removed by a later start.
  for (const std::string& old : previous.toRemove) {
    BY_HANDLE_FILE_INFORMATION info;
    if (old != name && describe(plan.folder + "\\" + old, info)) record.toRemove.push_back(old);
  }
  if (!previous.archive.empty() && previous.archive != name)
    record.toRemove.push_back(previous.archive);

  // The record is written whole under a name of its own first; a start that
  // finds none in between makes an archive of its own, never uses this one.
  const std::string path = recordPath(plan);
  const std::string written =
      plan.folder + "\\" + plan.appId + "-" + std::to_string(os().GetCurrentProcessId()) + ".kt";
  FILE* file = os().OpenStream(written.c_str(), "wb");
  const std::string text = recordText(record);
  bool ok = file != nullptr;
  if (ok) ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (file != nullptr && std::fclose(file) != 0) ok = false;
  if (ok) {
    os().DeleteFileA(path.c_str());
    ok = os().MoveFileA(written.c_str(), path.c_str()) != FALSE;
  }
  if (!ok) {
    os().DeleteFileA(written.c_str());
    trace("Class data: the record %s could not be written\n", path.c_str());
    return;
  }
  for (const std::string& old : record.toRemove)
    os().DeleteFileA((plan.folder + "\\" + old).c_str());
  trace("Class data: archive %s put in place\n", archive.c_str());
}

}  // namespace detail

}  // namespace zen
