// HKEY_PERFORMANCE_DATA of the stand-in: the Process object and the perflib names leading to it.
//
// The Process object is built from one scan of /proc per query.
//
// The block has the layout of 64-bit Windows: a PERF_DATA_BLOCK with the
// system name, then the object with its counter definitions, then one
// instance per process (definition, UTF-16 name, counter block). Every piece
// starts on an 8-byte boundary, as readers of the real thing may assume.
#include <sys/utsname.h>
#include <time.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/posix/codepage.h"
#include "platform/posix/perfdata.h"
#include "platform/posix/processes.h"
#include "platform/text.h"
#include "platform/win32.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the performance data is little-endian and written from host structures");

namespace zen::posix {

namespace {

// Title indexes, as the Counters list below names them.
constexpr DWORD kProcessObject = 230;
constexpr DWORD kProcessHelp = 231;
constexpr DWORD kIdProcess = 784;

// The counters of each instance, in the order of their values in its
// counter block. Only the process id: anything more would cost a read of
// every process's stat file on each query, and a count of running copies is
// asked for at every launch.
constexpr DWORD kCounters[] = {kIdProcess};
constexpr DWORD kNumCounters = sizeof kCounters / sizeof kCounters[0];
constexpr DWORD kCounterBlockLength = (sizeof(PERF_COUNTER_BLOCK) + kNumCounters * 4 + 7) & ~7u;

// As on Windows, the list opens with "1" and the highest index in use.
constexpr const char* kCounterNames[] = {
    "1",   "1847",       "2",    "System",
    "4",   "Memory",     "6",    "% Processor Time",
    "230", "Process",    "232",  "Thread",
    "238", "Processor",  "680",  "Thread Count",
    "784", "ID Process", "1410", "Creating Process ID",
};

constexpr size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }

// 100-nanosecond units between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;

enum class Selection { unknown, noObjects, processes };

// The value name is a blank-separated list of object indexes, or the words
// Global (every object) and Costly (the objects that are costly to collect;
// the Process object is not one of them). An absent or empty name asks for
// Global data.
Selection selectObjects(LPCSTR valueName) {
  if (valueName == nullptr) return Selection::processes;
  bool any = false, processes = false;
  for (const char* p = valueName; *p != '\0';) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    const char* start = p;
    bool digits = true;
    unsigned long index = 0;
    for (; *p != '\0' && *p != ' '; ++p) {
      if (*p < '0' || *p > '9') {
        digits = false;
      } else if (index <= 0xFFFFFFFFul) {
        index = index * 10 + static_cast<unsigned long>(*p - '0');
      }
    }
    const size_t length = static_cast<size_t>(p - start);
    any = true;
    if (digits) {
      processes = processes || index == kProcessObject;
    } else if (equalsIgnoringAsciiCase(std::string_view(start, length), "Global")) {
      processes = true;
    } else if (!equalsIgnoringAsciiCase(std::string_view(start, length), "Costly")) {
      return Selection::unknown;
    }
  }
  return processes || !any ? Selection::processes : Selection::noObjects;
}

// The block grows in zero-filled 8-byte-aligned pieces; a piece is filled
// through its offset, since growing moves the bytes.
class BlockWriter {
 public:
  explicit BlockWriter(size_t expected) { bytes_.reserve(expected); }
  size_t append(size_t length) {
    const size_t at = bytes_.size();
    bytes_.resize(at + align8(length));
    return at;
  }
  template <typename T>
  void put(size_t at, const T& value) {
    std::memcpy(bytes_.data() + at, &value, sizeof value);
  }
  void putName(size_t at, const std::u16string& name) {
    std::memcpy(bytes_.data() + at, name.data(), name.size() * sizeof(char16_t));
  }
  size_t size() const { return bytes_.size(); }
  std::vector<BYTE>& bytes() { return bytes_; }

 private:
  std::vector<BYTE> bytes_;
};

SYSTEMTIME systemTime(const timespec& now) {
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  SYSTEMTIME st;
  st.wYear = static_cast<WORD>(utc.tm_year + 1900);
  st.wMonth = static_cast<WORD>(utc.tm_mon + 1);
  st.wDayOfWeek = static_cast<WORD>(utc.tm_wday);
  st.wDay = static_cast<WORD>(utc.tm_mday);
  st.wHour = static_cast<WORD>(utc.tm_hour);
  st.wMinute = static_cast<WORD>(utc.tm_min);
  st.wSecond = static_cast<WORD>(utc.tm_sec);
  st.wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
  return st;
}

int64_t in100ns(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 10000000 + t.tv_nsec / 100;
}

std::vector<BYTE> buildBlock(bool withProcesses) {
  timespec now{}, ticks{};
  clock_gettime(CLOCK_REALTIME, &now);
  clock_gettime(CLOCK_MONOTONIC, &ticks);

  std::u16string systemName;
  utsname host{};
  if (uname(&host) == 0) appendFileNameUtf16(host.nodename, std::strlen(host.nodename), systemName);
  systemName += u'\0';

  std::vector<ProcessInfo> processes;
  if (withProcesses) processes = listProcesses(ProcessDetail::NamesOnly);

  BlockWriter block(sizeof(PERF_DATA_BLOCK) + 64 + sizeof(PERF_OBJECT_TYPE) +
                    kNumCounters * sizeof(PERF_COUNTER_DEFINITION) +
                    processes.size() *
                        (sizeof(PERF_INSTANCE_DEFINITION) + 48 + kCounterBlockLength));

  PERF_DATA_BLOCK header;
  std::memset(&header, 0, sizeof header);
  std::memcpy(header.Signature, u"PERF", sizeof header.Signature);
  header.LittleEndian = 1;
  header.Version = 1;
  header.Revision = 1;
  header.NumObjectTypes = withProcesses ? 1 : 0;
  header.DefaultObject = kProcessObject;
  header.SystemTime = systemTime(now);
  header.PerfTime.QuadPart = in100ns(ticks);
  header.PerfFreq.QuadPart = 10000000;
  header.PerfTime100nSec.QuadPart = in100ns(now) + kUnixEpochIn100ns;
  header.SystemNameLength = static_cast<DWORD>(systemName.size() * sizeof(char16_t));
  header.SystemNameOffset = sizeof(PERF_DATA_BLOCK);
  const size_t headerAt = block.append(sizeof header);
  block.putName(block.append(header.SystemNameLength), systemName);
  header.HeaderLength = static_cast<DWORD>(block.size());

  if (withProcesses) {
    PERF_OBJECT_TYPE object;
    std::memset(&object, 0, sizeof object);
    object.HeaderLength = sizeof(PERF_OBJECT_TYPE);
    object.DefinitionLength =
        sizeof(PERF_OBJECT_TYPE) + kNumCounters * sizeof(PERF_COUNTER_DEFINITION);
    object.ObjectNameTitleIndex = kProcessObject;
    object.ObjectHelpTitleIndex = kProcessHelp;
    object.DetailLevel = PERF_DETAIL_NOVICE;
    object.NumCounters = kNumCounters;
    object.DefaultCounter = 0;
    object.NumInstances = static_cast<LONG>(processes.size());
    object.CodePage = 0;  // instance names are UTF-16
    object.PerfTime = header.PerfTime100nSec;
    object.PerfFreq.QuadPart = 10000000;
    const size_t objectAt = block.append(sizeof object);

    for (DWORD i = 0; i < kNumCounters; ++i) {
      PERF_COUNTER_DEFINITION counter;
      std::memset(&counter, 0, sizeof counter);
      counter.ByteLength = sizeof counter;
      counter.CounterNameTitleIndex = kCounters[i];
      counter.CounterHelpTitleIndex = kCounters[i] + 1;
      counter.DetailLevel = PERF_DETAIL_NOVICE;
      counter.CounterType = PERF_COUNTER_RAWCOUNT;
      counter.CounterSize = 4;
      counter.CounterOffset = sizeof(PERF_COUNTER_BLOCK) + i * 4;
      block.put(block.append(sizeof counter), counter);
    }

    std::u16string name;
    for (const ProcessInfo& process : processes) {
      // Windows names a process instance by its image name without ".exe";
      // every image name of the list has that ending.
      const size_t nameLength = process.imageName.size() >= 4 ? process.imageName.size() - 4 : 0;
      name.clear();
      appendFileNameUtf16(process.imageName.data(), nameLength, name);
      name += u'\0';

      PERF_INSTANCE_DEFINITION instance;
      std::memset(&instance, 0, sizeof instance);
      instance.NameOffset = sizeof instance;
      instance.NameLength = static_cast<DWORD>(name.size() * sizeof(char16_t));
      instance.ByteLength = static_cast<DWORD>(align8(instance.NameOffset + instance.NameLength));
      instance.ParentObjectTitleIndex = 0;
      instance.UniqueID = PERF_NO_INSTANCES;
      block.put(block.append(sizeof instance), instance);
      block.putName(block.append(instance.NameLength), name);

      const size_t countersAt = block.append(kCounterBlockLength);
      block.put(countersAt, PERF_COUNTER_BLOCK{kCounterBlockLength});
      const DWORD values[kNumCounters] = {process.pid};
      block.put(countersAt + sizeof(PERF_COUNTER_BLOCK), values);
    }
    object.TotalByteLength = static_cast<DWORD>(block.size() - objectAt);
    block.put(objectAt, object);
  }

  header.TotalByteLength = static_cast<DWORD>(block.size());
  block.put(headerAt, header);
  return std::move(block.bytes());
}

}  // namespace

std::string perflibCounterNames() {
  std::string list;
  for (const char* text : kCounterNames) {
    list += text;
    list += '\0';
  }
  list += '\0';
  return list;
}

LONG queryPerformanceData(LPCSTR valueName, LPDWORD type, LPBYTE data, LPDWORD size) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  const Selection selection = selectObjects(valueName);
  if (selection == Selection::unknown) return ERROR_FILE_NOT_FOUND;
  if (type != nullptr) *type = REG_BINARY;
  // Without a buffer there is nothing to fill, and the size is not told
  // either: performance data changes from one query to the next.
  if (data == nullptr) return ERROR_MORE_DATA;
  std::vector<BYTE> block;
  try {
    block = buildBlock(selection == Selection::processes);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (*size < block.size()) return ERROR_MORE_DATA;
  std::memcpy(data, block.data(), block.size());
  *size = static_cast<DWORD>(block.size());
  return ERROR_SUCCESS;
}

}  // namespace zen::posix
