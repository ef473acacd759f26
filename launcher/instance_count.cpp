// The instance count: the performance-data walk on Windows NT, the toolhelp snapshot on Windows 95.
#include "launcher/instance_count.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/block_cursor.h"
#include "launcher/instance_count_detail.h"
#include "launcher/output.h"
#include "platform/os.h"
#include "platform/registry_key.h"
#include "platform/registry_value.h"
#include "platform/text.h"
#include "resources/product.h"

namespace zen {

namespace {

// The largest performance-data buffer the count asks for.
constexpr size_t kPerfDataCeiling = 4u << 20;

// Whether `filter` takes the process `pid`. One whose session cannot be read
// is taken: a process the system will not tell about is still a copy.
bool takes(const CopyFilter& filter, DWORD pid) {
  if (!filter.sessionOnly) return true;
  DWORD session = 0;
  if (!os().ProcessIdToSessionId(pid, &session)) return true;
  return session == filter.session;
}

// Where an instance's process id lies in its counter block.
struct IdField {
  bool present = false;
  DWORD offset = 0;
  DWORD size = 0;
};

// The counter definition titled `idCounter` among those that start at
// `definitions`; false when they run outside the block.
template <typename Offset>
bool findIdField(BasicBlockCursor<Offset> definitions, DWORD counters, DWORD idCounter,
                 IdField& field) {
  BasicBlockCursor<Offset>& at = definitions;
  for (DWORD i = 0; i < counters; ++i) {
    DWORD length = 0;
    DWORD title = 0;
    if (!at.has(0, sizeof(PERF_COUNTER_DEFINITION)) ||
        !at.read(offsetof(PERF_COUNTER_DEFINITION, ByteLength), length) ||
        !at.read(offsetof(PERF_COUNTER_DEFINITION, CounterNameTitleIndex), title))
      return false;
    if (length < sizeof(PERF_COUNTER_DEFINITION)) return false;
    if (idCounter != 0 && title == idCounter) {
      at.read(offsetof(PERF_COUNTER_DEFINITION, CounterOffset), field.offset);
      at.read(offsetof(PERF_COUNTER_DEFINITION, CounterSize), field.size);
      // A process id is a 32-bit or a 64-bit raw count; any other size is
      // no process id, and the instance is taken as its session were unknown.
      field.present = field.size == 4 || field.size == 8;
      return true;
    }
    // The last definition may run to the block's end or past it; one that
    // another follows may not.
    if (!at.skip(length)) return i + 1 == counters;
  }
  return true;
}

}  // namespace

namespace detail {

template <typename Offset>
int countPerfInstancesWith(const unsigned char* block, Offset size, const std::string& imageName,
                           const CopyFilter& filter, DWORD idCounter) {
  if (block == nullptr) return -1;
  // Each piece is reached by a step forward from the one before it, and each
  // step is checked before it is taken (block_cursor.h).
  BasicBlockCursor<Offset> object(block, size);
  DWORD headerLength = 0;
  if (!object.has(0, sizeof(PERF_DATA_BLOCK)) ||
      !object.read(offsetof(PERF_DATA_BLOCK, HeaderLength), headerLength) ||
      !object.skip(headerLength) || !object.has(0, sizeof(PERF_OBJECT_TYPE)))
    return -1;
  LONG instances = 0;
  DWORD objectHeaderLength = 0, counters = 0, definitionLength = 0;
  object.read(offsetof(PERF_OBJECT_TYPE, NumInstances), instances);
  object.read(offsetof(PERF_OBJECT_TYPE, HeaderLength), objectHeaderLength);
  object.read(offsetof(PERF_OBJECT_TYPE, NumCounters), counters);
  object.read(offsetof(PERF_OBJECT_TYPE, DefinitionLength), definitionLength);
  if (instances == 0 || instances == PERF_NO_INSTANCES) return 0;
  if (instances < 0) return -1;
  IdField id;
  if (filter.sessionOnly) {
    BasicBlockCursor<Offset> definitions = object;
    if (!definitions.skip(objectHeaderLength) || !findIdField(definitions, counters, idCounter, id))
      return -1;
  }

  BasicBlockCursor<Offset> instance = object;
  if (!instance.skip(definitionLength)) return -1;
  int count = 0;
  std::u16string name;
  for (LONG i = 0; i < instances; ++i) {
    DWORD byteLength = 0;
    DWORD nameOffset = 0;
    if (!instance.has(0, sizeof(PERF_INSTANCE_DEFINITION))) return -1;
    instance.read(offsetof(PERF_INSTANCE_DEFINITION, ByteLength), byteLength);
    instance.read(offsetof(PERF_INSTANCE_DEFINITION, NameOffset), nameOffset);

    // The name runs to its NUL, which must lie inside the block.
    name.clear();
    BasicBlockCursor<Offset> at = instance;
    if (!at.skip(nameOffset)) return -1;
    for (;;) {
      char16_t unit = 0;
      if (!at.read(0, unit)) return -1;
      if (unit == 0) break;
      name += unit;
      at.skip(sizeof unit);
    }

    char converted[MAX_PATH];
    const int written = os().WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWCH>(name.c_str()),
                                                 -1, converted, sizeof converted, nullptr, nullptr);
    std::string candidate = "unknown";
    if (written > 0 && std::strlen(converted) <= 256) candidate = std::string(converted) + ".exe";
    const bool named = equalsIgnoringAsciiCase(candidate, imageName);

    // Each step must move forward, or a crafted block could hold us forever.
    if (byteLength < sizeof(PERF_INSTANCE_DEFINITION)) return -1;
    BasicBlockCursor<Offset> countersBlock = instance;
    DWORD countersLength = 0;
    if (!countersBlock.skip(byteLength) || !countersBlock.read(0, countersLength)) return -1;
    if (countersLength < sizeof(PERF_COUNTER_BLOCK)) return -1;

    if (named) {
      bool taken = true;
      if (filter.sessionOnly && id.present) {
        // The id must lie inside this instance's own counter block.
        if (id.offset > countersLength || id.size > countersLength - id.offset ||
            !countersBlock.has(id.offset, id.size))
          return -1;
        unsigned long long pid = 0;
        if (id.size == 4) {
          DWORD small = 0;
          countersBlock.read(id.offset, small);
          pid = small;
        } else {
          countersBlock.read(id.offset, pid);
        }
        // An id beyond 32 bits names no process that the system can tell of.
        taken = pid > 0xFFFFFFFFull || takes(filter, static_cast<DWORD>(pid));
      }
      if (taken) ++count;
    }
    // The next instance follows this one's counters; after the last one the
    // counters may run to the block's end or past it.
    instance = countersBlock;
    if (!instance.skip(countersLength) && i + 1 < instances) return -1;
  }
  return count;
}

// Both widths, whichever of them size_t is.
template int countPerfInstancesWith<uint32_t>(const unsigned char*, uint32_t, const std::string&,
                                              const CopyFilter&, DWORD);
template int countPerfInstancesWith<uint64_t>(const unsigned char*, uint64_t, const std::string&,
                                              const CopyFilter&, DWORD);

}  // namespace detail

int countPerfInstances(const unsigned char* block, size_t size, const std::string& imageName,
                       const CopyFilter& filter, DWORD idCounter) {
  return detail::countPerfInstancesWith<size_t>(block, size, imageName, filter, idCounter);
}

int countByPerfData(const std::string& imageName, const CopyFilter& filter) {
  // Closes the performance-data key whichever way the count ends.
  const RegistryKey performanceData(HKEY_PERFORMANCE_DATA);
  char keyName[128];
  std::snprintf(keyName, sizeof keyName, "%s\\%03x",
                "software\\microsoft\\windows nt\\currentversion\\perflib", 9);
  RegistryKey perflib;
  if (perflib.open(HKEY_LOCAL_MACHINE, keyName, KEY_READ) != ERROR_SUCCESS) return -1;

  // The counter names: index and name texts in turn, ended by an empty text.
  DWORD namesSize = 0;
  if (os().RegQueryValueExA(perflib.get(), "Counters", nullptr, nullptr, nullptr, &namesSize) !=
          ERROR_SUCCESS ||
      namesSize == 0 || namesSize > kPerfDataCeiling)
    return -1;
  // Two zero bytes more than reported, so that a list without its final NUL
  // still ends inside the buffer.
  std::vector<char> names(static_cast<size_t>(namesSize) + 2, '\0');
  DWORD got = namesSize;
  if (os().RegQueryValueExA(perflib.get(), "Counters", nullptr, nullptr,
                            reinterpret_cast<LPBYTE>(names.data()), &got) != ERROR_SUCCESS ||
      got > namesSize)
    return -1;

  std::string index;
  std::string idIndex;
  const char* previous = nullptr;
  for (size_t at = 0; at < got;) {
    const char* text = names.data() + at;
    const size_t length = strnlen(text, got - at);
    if (length == 0) break;
    if (previous != nullptr && equalsIgnoringAsciiCase(text, "process")) index = previous;
    if (previous != nullptr && equalsIgnoringAsciiCase(text, "id process")) idIndex = previous;
    previous = text;
    at += length + 1;
  }
  // The process id counter's title index; 0, which titles nothing, when the
  // list has none or a malformed one.
  DWORD idCounter = 0;
  if (!idIndex.empty() && idIndex.size() <= 9 &&
      idIndex.find_first_not_of("0123456789") == std::string::npos)
    idCounter = static_cast<DWORD>(std::stoul(idIndex));
  names.clear();
  names.shrink_to_fit();
  if (index.empty()) return -1;

  std::vector<unsigned char> data(51200, 0);
  for (;;) {
    DWORD returned = static_cast<DWORD>(data.size());
    const LONG result = os().RegQueryValueExA(HKEY_PERFORMANCE_DATA, index.c_str(), nullptr,
                                              nullptr, data.data(), &returned);
    if (result == ERROR_MORE_DATA) {
      if (data.size() + 25600 > kPerfDataCeiling) return -1;
      data.assign(data.size() + 25600, 0);
      continue;
    }
    if (result != ERROR_SUCCESS || returned == 0 || returned > data.size()) return -1;
    static const unsigned char kSignature[8] = {'P', 0, 'E', 0, 'R', 0, 'F', 0};
    if (returned < sizeof kSignature ||
        std::memcmp(data.data(), kSignature, sizeof kSignature) != 0)
      return -1;
    return countPerfInstances(data.data(), returned, imageName, filter, idCounter);
  }
}

namespace detail {

int countBySnapshot(const std::string& imageName, const CopyFilter& filter) {
  using CreateSnapshot = HANDLE(WINAPI*)(DWORD, DWORD);
  using WalkProcesses = BOOL(WINAPI*)(HANDLE, LPPROCESSENTRY32);

  HMODULE kernel = os().GetModuleHandleA("KERNEL32.DLL");
  if (kernel == nullptr) return 0;
  const FARPROC create = os().GetProcAddress(kernel, "CreateToolhelp32Snapshot");
  const FARPROC first = os().GetProcAddress(kernel, "Process32First");
  const FARPROC next = os().GetProcAddress(kernel, "Process32Next");
  if (create == nullptr || first == nullptr || next == nullptr) return 0;

  HANDLE snapshot = procedureAs<CreateSnapshot>(create)(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;

  int count = 0;
  PROCESSENTRY32 entry;
  std::memset(&entry, 0, sizeof entry);
  // The structure's own size: 296 bytes on 32-bit Windows, more on 64-bit,
  // where a smaller size makes the walk fail at once.
  entry.dwSize = sizeof entry;
  for (BOOL more = procedureAs<WalkProcesses>(first)(snapshot, &entry); more;
       more = procedureAs<WalkProcesses>(next)(snapshot, &entry)) {
    entry.szExeFile[sizeof entry.szExeFile - 1] = '\0';
    const char* name = std::strrchr(entry.szExeFile, '\\');
    name = name != nullptr ? name + 1 : entry.szExeFile;
    if (equalsIgnoringAsciiCase(imageName, name) && takes(filter, entry.th32ProcessID)) ++count;
  }
  os().CloseHandle(snapshot);
  return count;
}

}  // namespace detail

int countInSession(const std::string& imageName, DWORD session) {
  PWTS_PROCESS_INFOW processes = nullptr;
  DWORD listed = 0;
  if (!os().WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &processes, &listed)) {
    trace(
        "The server's processes could not be listed (error %lu): running copies in this session "
        "not counted.\n",
        static_cast<unsigned long>(os().GetLastError()));
    return -1;
  }
  int count = 0;
  for (DWORD i = 0; i < listed; ++i) {
    const WTS_PROCESS_INFOW& process = processes[i];
    if (process.SessionId != session || process.pProcessName == nullptr) continue;
    // A name too long for a file name converts to nothing and names no copy.
    char name[MAX_PATH];
    if (os().WideCharToMultiByte(CP_ACP, 0, process.pProcessName, -1, name, sizeof name, nullptr,
                                 nullptr) > 0 &&
        equalsIgnoringAsciiCase(name, imageName))
      ++count;
  }
  os().WTSFreeMemory(processes);
  return count;
}

int countRunning(const std::string& imageName, const CopyFilter& filter) {
  OSVERSIONINFOA version;
  std::memset(&version, 0, sizeof version);
  version.dwOSVersionInfoSize = sizeof version;
  os().GetVersionExA(&version);
  if (version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS)
    return detail::countBySnapshot(imageName, filter);
  if (version.dwPlatformId == VER_PLATFORM_WIN32_NT)
    return filter.sessionOnly ? countInSession(imageName, filter.session)
                              : countByPerfData(imageName, filter);
  trace("countRunning requires Windows NT or Windows 95\n");
  return 1;
}

CopyScope runningCopyScope() {
  // The 32-bit view, where the installer writes the product's key for the
  // 32-bit starter; a 64-bit launcher reads the same value there.
  RegistryKey key;
  if (key.open(HKEY_LOCAL_MACHINE, product::kRegistryKey, KEY_QUERY_VALUE | KEY_WOW64_32KEY) !=
      ERROR_SUCCESS)
    return CopyScope::Machine;
  char text[32];
  RegistryRead read;
  const bool ended = readRegistryText(key.get(), kRunningCopiesValue, text, sizeof text, &read);
  if (read.result == ERROR_FILE_NOT_FOUND) return CopyScope::Machine;
  if (!ended || (read.type != REG_SZ && read.type != REG_EXPAND_SZ)) {
    trace("%s is not a short text: running copies counted over the whole machine.\n",
          kRunningCopiesValue);
    return CopyScope::Machine;
  }
  if (equalsIgnoringAsciiCase(text, "session")) return CopyScope::Session;
  if (!equalsIgnoringAsciiCase(text, "machine"))
    trace(
        "%s \"%s\" is neither session nor machine: running copies counted over the whole "
        "machine.\n",
        kRunningCopiesValue, text);
  return CopyScope::Machine;
}

CopyFilter copyFilterFor(CopyScope scope) {
  CopyFilter filter;
  if (scope != CopyScope::Session) return filter;
  if (!os().ProcessIdToSessionId(os().GetCurrentProcessId(), &filter.session)) {
    trace(
        "The launcher's own session is unknown: running copies counted over the whole "
        "machine.\n");
    return filter;
  }
  filter.sessionOnly = true;
  trace("Running copies counted in session %lu.\n", static_cast<unsigned long>(filter.session));
  return filter;
}

}  // namespace zen
