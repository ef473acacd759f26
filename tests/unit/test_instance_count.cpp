// The launcher's count of running copies of itself: the performance-data walk and both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "launcher/block_cursor.h"
#include "launcher/instance_count.h"
#include "launcher/instance_count_detail.h"
#include "tests/support/fake_os.h"
#include "tests/support/test_support.h"

namespace zen {
namespace {

using detail::countBySnapshot;
using test::CapturedOutput;
using test::FakeOs;
using test::FakeValue;

// A performance-data block assembled from its parts, with every field
// reachable for spoiling.
struct PerfBlock {
  std::vector<unsigned char> bytes;

  // Each instance's process id from `pids` (1234 where none is given), in
  // the object's one counter, "ID Process" (title 784).
  explicit PerfBlock(const std::vector<std::u16string>& names, LONG numInstances = -2,
                     const std::vector<DWORD>& pids = {}) {
    PERF_DATA_BLOCK header{};
    std::memcpy(header.Signature, u"PERF", 8);
    header.HeaderLength = sizeof header;
    put(header);
    PERF_OBJECT_TYPE object{};
    object.HeaderLength = sizeof object;
    object.DefinitionLength = sizeof object + sizeof(PERF_COUNTER_DEFINITION);
    object.NumInstances = numInstances == -2 ? static_cast<LONG>(names.size()) : numInstances;
    object.NumCounters = 1;
    put(object);
    PERF_COUNTER_DEFINITION id{};
    id.ByteLength = sizeof id;
    id.CounterNameTitleIndex = 784;
    id.CounterSize = 4;
    id.CounterOffset = sizeof(PERF_COUNTER_BLOCK);
    put(id);
    for (size_t i = 0; i < names.size(); ++i) {
      const std::u16string& name = names[i];
      PERF_INSTANCE_DEFINITION instance{};
      instance.NameOffset = sizeof instance;
      instance.NameLength = static_cast<DWORD>((name.size() + 1) * 2);
      instance.ByteLength = (sizeof instance + instance.NameLength + 7) / 8 * 8;
      const size_t at = bytes.size();
      put(instance);
      bytes.insert(bytes.end(), reinterpret_cast<const unsigned char*>(name.c_str()),
                   reinterpret_cast<const unsigned char*>(name.c_str() + name.size() + 1));
      bytes.resize(at + instance.ByteLength, 0);
      PERF_COUNTER_BLOCK counters{8};
      put(counters);
      put(DWORD{i < pids.size() ? pids[i] : 1234});
    }
  }
  template <typename T>
  void put(const T& value) {
    const auto* p = reinterpret_cast<const unsigned char*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof value);
  }
  template <typename T>
  void set(size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
  }
  static constexpr size_t object = sizeof(PERF_DATA_BLOCK);
  static constexpr size_t idCounter = object + sizeof(PERF_OBJECT_TYPE);
  static constexpr size_t firstInstance = idCounter + sizeof(PERF_COUNTER_DEFINITION);
  int count(const std::string& image, const CopyFilter& filter = {}, DWORD idTitle = 784) {
    return countPerfInstances(bytes.data(), bytes.size(), image, filter, idTitle);
  }
};

// The launcher's copies on a shared server: pids 10 and 12 in session 1, 11
// in session 2, 14 of a session that cannot be read (the system refuses to
// tell), 13 another program in session 1.
class SessionsOfCopies : public ::testing::Test {
 protected:
  SessionsOfCopies() { fake_.sessions = {{10, 1}, {11, 2}, {12, 1}, {13, 1}}; }
  FakeOs fake_;
  OsOverride use_{fake_};
  PerfBlock block_{
      {u"zenjrun", u"zenjrun", u"ZENJRUN", u"bash", u"zenjrun"}, -2, {10, 11, 12, 13, 14}};
};

TEST_F(SessionsOfCopies, ASessionCountsItsOwnCopiesAndThoseOfUnknownSession) {
  struct Case {
    const char* what;
    CopyFilter filter;
    DWORD idTitle;  // the title index of "ID Process" in the names list; 0: not in it
    int expected;
  };
  const Case cases[] = {
      {"the whole machine", {}, 784, 4},
      {"session 1", {true, 1}, 784, 3},
      {"session 2", {true, 2}, 784, 2},
      {"a session without copies", {true, 9}, 784, 1},
      {"no process id counter in the names list", {true, 1}, 0, 4},
      {"the object has no counter of that title", {true, 1}, 785, 4},
  };
  for (const Case& c : cases)
    EXPECT_EQ(block_.count("zenjrun.exe", c.filter, c.idTitle), c.expected) << c.what;
}

TEST_F(SessionsOfCopies, AProcessIdOfNoKnownSizeIsTakenAndOneOutsideItsBlockIsMalformed) {
  const CopyFilter session2{true, 2};
  block_.set<DWORD>(PerfBlock::idCounter + offsetof(PERF_COUNTER_DEFINITION, CounterSize), 2);
  EXPECT_EQ(block_.count("zenjrun.exe", session2), 4);
  block_.set<DWORD>(PerfBlock::idCounter + offsetof(PERF_COUNTER_DEFINITION, CounterSize), 4);
  block_.set<DWORD>(PerfBlock::idCounter + offsetof(PERF_COUNTER_DEFINITION, CounterOffset), 8);
  EXPECT_EQ(block_.count("zenjrun.exe", session2), -1);  // past the counter block of 8 bytes
  EXPECT_EQ(block_.count("zenjrun.exe"), 4);             // the machine-wide count never reads it

  PerfBlock manyCounters = block_;
  manyCounters.set<DWORD>(PerfBlock::object + offsetof(PERF_OBJECT_TYPE, NumCounters), 0x10000000);
  manyCounters.set<DWORD>(
      PerfBlock::idCounter + offsetof(PERF_COUNTER_DEFINITION, CounterNameTitleIndex), 1);
  std::vector<unsigned char> exact(manyCounters.bytes);
  EXPECT_EQ(countPerfInstances(exact.data(), exact.size(), "zenjrun.exe", session2, 784), -1);
}

TEST(PerfDataWalk, CountsMatchingInstancesIgnoringCase) {
  PerfBlock block({u"zenjrun", u"explorer", u"ZenJRun", u"zenjrun2"});
  EXPECT_EQ(block.count("zenjrun.exe"), 2);
  EXPECT_EQ(block.count("ZENJRUN.EXE"), 2);
  EXPECT_EQ(block.count("explorer.exe"), 1);
  EXPECT_EQ(block.count("zenjrun"), 0);
  EXPECT_EQ(PerfBlock({}, 0).count("zenjrun.exe"), 0);
  EXPECT_EQ(PerfBlock({}, PERF_NO_INSTANCES).count("zenjrun.exe"), 0);
}

TEST(PerfDataWalk, OverlongNamesBecomeUnknown) {
  const std::u16string longest(256, u'a');
  const std::u16string tooLong(257, u'a');
  PerfBlock block({longest, tooLong});
  EXPECT_EQ(block.count(std::string(256, 'a') + ".exe"), 1);
  EXPECT_EQ(block.count(std::string(257, 'a') + ".exe"), 0);
  EXPECT_EQ(block.count("unknown"), 1);
}

TEST(PerfDataWalk, MalformedBlocksFailWithoutReadingOutside) {
  using Spoil = void (*)(PerfBlock&);
  const std::pair<const char*, Spoil> cases[] = {
      {"header length past the end",
       [](PerfBlock& b) { b.set<DWORD>(offsetof(PERF_DATA_BLOCK, HeaderLength), 0xFFFFFFF0u); }},
      {"definition length past the end",
       [](PerfBlock& b) {
         b.set<DWORD>(PerfBlock::object + offsetof(PERF_OBJECT_TYPE, DefinitionLength), 100000);
       }},
      {"more instances than present",
       [](PerfBlock& b) {
         b.set<LONG>(PerfBlock::object + offsetof(PERF_OBJECT_TYPE, NumInstances), 3);
       }},
      {"huge instance count",
       [](PerfBlock& b) {
         b.set<LONG>(PerfBlock::object + offsetof(PERF_OBJECT_TYPE, NumInstances), 0x7FFFFFFF);
       }},
      {"negative instance count",
       [](PerfBlock& b) {
         b.set<LONG>(PerfBlock::object + offsetof(PERF_OBJECT_TYPE, NumInstances), -5);
       }},
      {"name offset past the end",
       [](PerfBlock& b) {
         b.set<DWORD>(PerfBlock::firstInstance + offsetof(PERF_INSTANCE_DEFINITION, NameOffset),
                      0x7FFFFFF0u);
       }},
      {"instance that does not move on",
       [](PerfBlock& b) { b.set<DWORD>(PerfBlock::firstInstance, 0); }},
      {"counter block of length zero",
       [](PerfBlock& b) { b.set<DWORD>(PerfBlock::firstInstance + 40, 0); }},
      {"name without its NUL",
       [](PerfBlock& b) {
         b.bytes.resize(PerfBlock::firstInstance + sizeof(PERF_INSTANCE_DEFINITION) + 6);
       }},
      {"cut inside the header", [](PerfBlock& b) { b.bytes.resize(10); }},
  };
  for (const auto& [what, spoil] : cases) {
    PerfBlock block({u"zenjrun", u"zenjrun"});
    ASSERT_EQ(block.count("zenjrun.exe"), 2);
    spoil(block);
    // A copy of exactly the block's size, so that a read past it is caught.
    std::vector<unsigned char> exact(block.bytes);
    EXPECT_EQ(countPerfInstances(exact.data(), exact.size(), "zenjrun.exe"), -1) << what;
  }
}

// The cursor takes no step and no read that leaves its block, also where the
// sum of its place and a length would wrap a 32-bit offset to a place behind it.
TEST(BlockCursor, EveryStepAndReadStaysInsideAndMovesForward) {
  const std::vector<unsigned char> block(64, 0xAB);
  using Cursor32 = BasicBlockCursor<uint32_t>;
  struct Case {
    const char* what;
    uint32_t from;
    uint32_t step;
    bool moves;
  };
  const Case steps[] = {
      {"to the end", 16, 48, true},
      {"nothing", 16, 0, true},
      {"one past the end", 16, 49, false},
      {"back to the start by wrapping", 16, 0xFFFFFFF0u, false},
      {"back onto itself by wrapping", 16, 0u - 16u, false},
      {"the largest", 0, 0xFFFFFFFFu, false},
  };
  for (const Case& c : steps) {
    Cursor32 cursor(block.data(), static_cast<uint32_t>(block.size()));
    ASSERT_TRUE(cursor.skip(c.from));
    EXPECT_EQ(cursor.skip(c.step), c.moves) << c.what;
    EXPECT_EQ(cursor.at(), c.moves ? c.from + c.step : c.from) << c.what;
  }
  Cursor32 cursor(block.data(), static_cast<uint32_t>(block.size()));
  ASSERT_TRUE(cursor.skip(60u));
  uint32_t value = 7;
  EXPECT_TRUE(cursor.read(0u, value));
  EXPECT_EQ(value, 0xABABABABu);
  value = 7;
  EXPECT_FALSE(cursor.read(1u, value));
  EXPECT_FALSE(cursor.read(0xFFFFFFFCu, value));  // 60 + that wraps to 56
  EXPECT_FALSE(cursor.has(0u - 60u, 4u));         // the block's start, by wrapping
  EXPECT_EQ(value, 7u);
}

// Lengths in a block that, added to an offset of 32 bits, wrap it to a place
// behind it: the walk refuses the block at either width, and never counts an
// instance twice by walking back over it.
TEST(PerfDataWalk, LengthsThatWouldWrapA32BitOffsetAreRefused) {
  PerfBlock shape({u"zenjrun", u"zenjrun"});
  DWORD instanceLength = 0;
  std::memcpy(&instanceLength,
              shape.bytes.data() + PerfBlock::firstInstance +
                  offsetof(PERF_INSTANCE_DEFINITION, ByteLength),
              sizeof instanceLength);
  const size_t counters = PerfBlock::firstInstance + instanceLength;
  // What the offset at `from` needs to come out at `to` once it has wrapped.
  const auto wrapTo = [](size_t from, size_t to) {
    return static_cast<DWORD>(0x100000000ull - (from - to));
  };
  using Spoil = std::function<void(PerfBlock&)>;
  struct Case {
    const char* what;
    Spoil spoil;
    int machineWide = -1;  // the count of a walk that takes no counter definitions
  };
  const Case cases[] = {
      // More instances named than the block holds: a walk that went back
      // over the first would count it again and again.
      {"counter block back to its own instance",
       [&](PerfBlock& b) {
         b.set<DWORD>(counters, wrapTo(counters, PerfBlock::firstInstance));
         b.set<LONG>(PerfBlock::object + offsetof(PERF_OBJECT_TYPE, NumInstances), 5);
       }},
      {"instance length back to the block's start",
       [&](PerfBlock& b) {
         b.set<DWORD>(PerfBlock::firstInstance + offsetof(PERF_INSTANCE_DEFINITION, ByteLength),
                      wrapTo(PerfBlock::firstInstance, 0));
       }},
      {"name offset back into the counter definition",
       [&](PerfBlock& b) {
         b.set<DWORD>(PerfBlock::firstInstance + offsetof(PERF_INSTANCE_DEFINITION, NameOffset),
                      wrapTo(PerfBlock::firstInstance, PerfBlock::idCounter));
       }},
      {"definition length back to the block's start",
       [&](PerfBlock& b) {
         b.set<DWORD>(PerfBlock::object + offsetof(PERF_OBJECT_TYPE, DefinitionLength),
                      wrapTo(PerfBlock::object, 0));
       }},
      // A first counter definition that is not the id's, whose length leads
      // back to the block's start, and a second one.
      {"counter definition back to the block's start",
       [&](PerfBlock& b) {
         const size_t at = PerfBlock::idCounter;
         b.set<DWORD>(at + offsetof(PERF_COUNTER_DEFINITION, ByteLength), wrapTo(at, 0));
         b.set<DWORD>(at + offsetof(PERF_COUNTER_DEFINITION, CounterNameTitleIndex), 999);
         b.set<DWORD>(PerfBlock::object + offsetof(PERF_OBJECT_TYPE, NumCounters), 2);
       },
       2},
  };
  for (const Case& c : cases) {
    PerfBlock block({u"zenjrun", u"zenjrun"});
    c.spoil(block);
    const std::vector<unsigned char> exact(block.bytes);
    const CopyFilter session{true, 1};
    for (const CopyFilter& filter : {CopyFilter{}, session}) {
      const int expected = filter.sessionOnly ? -1 : c.machineWide;
      EXPECT_EQ(detail::countPerfInstancesWith<uint32_t>(
                    exact.data(), static_cast<uint32_t>(exact.size()), "zenjrun.exe", filter, 784),
                expected)
          << c.what << (filter.sessionOnly ? " (session)" : "");
      EXPECT_EQ(countPerfInstances(exact.data(), exact.size(), "zenjrun.exe", filter, 784),
                expected)
          << c.what << (filter.sessionOnly ? " (session)" : "");
    }
  }
}

// The Windows NT way against a fake registry.
class PerfDataCount : public ::testing::Test {
 public:  // the failure table's lambdas reach in
  void SetUp() override {
    static const char kList[] =
        "1\0"
        "1847\0"
        "230\0"
        "Process\0"
        "784\0"
        "ID Process\0";
    counters(std::string(kList, sizeof kList));
    fake_.perfData = [this](LPCSTR name, LPBYTE data, LPDWORD size) -> LONG {
      asked_.push_back(*size);
      queried_ = name;
      if (*size < needed_) return ERROR_MORE_DATA;
      std::memcpy(data, block_.bytes.data(), block_.bytes.size());
      *size = static_cast<DWORD>(block_.bytes.size());
      return ERROR_SUCCESS;
    };
  }
  void counters(const std::string& text) {
    fake_.key("software\\microsoft\\windows nt\\currentversion\\perflib\\009")["Counters"] =
        FakeValue{REG_MULTI_SZ, text};
  }
  int count() {
    OsOverride use(fake_);
    const int n = countByPerfData("zenjrun.exe");
    EXPECT_EQ(fake_.openKeys, 0) << "a key left open";
    EXPECT_EQ(fake_.perfDataCloses, 1);
    return n;
  }

  FakeOs fake_;
  PerfBlock block_{{u"zenjrun", u"bash", u"zenjrun"}};
  DWORD needed_ = 0;
  std::vector<DWORD> asked_;
  std::string queried_;
};

TEST_F(PerfDataCount, AsksForTheProcessObjectAndGrowsInSteps) {
  needed_ = 120000;
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(queried_, "230");
  EXPECT_EQ(asked_, (std::vector<DWORD>{51200, 76800, 102400, 128000}));
}

TEST_F(PerfDataCount, FindsTheProcessIdCounterByNameForASessionCount) {
  fake_.sessions = {{21, 5}, {22, 6}, {23, 5}};
  block_ = PerfBlock({u"zenjrun", u"zenjrun", u"zenjrun"}, -2, {21, 22, 23});
  auto countIn = [this](DWORD session) {
    OsOverride use(fake_);
    const int n = countByPerfData("zenjrun.exe", CopyFilter{true, session});
    EXPECT_EQ(fake_.openKeys, 0) << "a key left open";
    return n;
  };
  EXPECT_EQ(countIn(5), 2);
  EXPECT_EQ(countIn(6), 1);
  // Without the counter's name the ids are not found: each copy counts, as
  // over the whole machine.
  counters(
      std::string("1\0"
                  "1847\0"
                  "230\0"
                  "Process\0\0",
                  20));
  EXPECT_EQ(countIn(6), 3);
}

TEST_F(PerfDataCount, TheLastProcessNameWins) {
  counters(
      std::string("230\0Process\0"
                  "999\0PROCESS\0\0",
                  26));
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(queried_, "999");
}

TEST_F(PerfDataCount, CounterListWithoutItsEndIsReadSafely) {
  counters(std::string("230\0Process", 11));  // no NUL at all after the name
  EXPECT_EQ(count(), 2);
}

TEST_F(PerfDataCount, FailuresGiveMinusOneAndCloseEverything) {
  struct Case {
    const char* what;
    std::function<void(PerfDataCount&)> spoil;
  };
  const Case cases[] = {
      {"no perflib key", [](PerfDataCount& t) { t.fake_.keys.clear(); }},
      {"no process name", [](PerfDataCount& t) { t.counters(std::string("1\0System\0\0", 10)); }},
      {"process name first",
       [](PerfDataCount& t) {
         t.counters(
             std::string("Process\0"
                         "1\0\0",
                         11));
       }},
      {"bad signature", [](PerfDataCount& t) { t.block_.bytes[0] = 'X'; }},
      {"query refused",
       [](PerfDataCount& t) {
         t.fake_.perfData = [](LPCSTR, LPBYTE, LPDWORD) -> LONG { return ERROR_ACCESS_DENIED; };
       }},
      {"nothing returned",
       [](PerfDataCount& t) {
         t.fake_.perfData = [](LPCSTR, LPBYTE, LPDWORD size) -> LONG {
           *size = 0;
           return ERROR_SUCCESS;
         };
       }},
      {"never enough room", [](PerfDataCount& t) { t.needed_ = 0xFFFFFFFF; }},
  };
  for (const Case& c : cases) {
    fake_ = FakeOs();
    SetUp();
    block_ = PerfBlock({u"zenjrun"});
    needed_ = 0;
    c.spoil(*this);
    EXPECT_EQ(count(), -1) << c.what;
  }
}

TEST(CountRunning, ChoosesItsWayByPlatform) {
  CapturedOutput captured;
  FakeOs fake;
  OsOverride use(fake);
  fake.version.dwPlatformId = 3;
  EXPECT_EQ(countRunning("zenjrun.exe"), 1);
  fake.versionFails = true;
  EXPECT_EQ(countRunning("zenjrun.exe"), 1);
  EXPECT_EQ(captured.out(),
            "countRunning requires Windows NT or Windows 95\n"
            "countRunning requires Windows NT or Windows 95\n");
  fake.versionFails = false;
  fake.version.dwPlatformId = VER_PLATFORM_WIN32_NT;
  EXPECT_EQ(countRunning("zenjrun.exe"), -1);  // the fake registry has no perflib key
  fake.version.dwPlatformId = VER_PLATFORM_WIN32_WINDOWS;
  EXPECT_EQ(countRunning("zenjrun.exe"), 0);  // and no KERNEL32.DLL
}

// A toolhelp snapshot of fixed names.
namespace toolhelp {
std::vector<std::string> names;
std::vector<DWORD> pids;  // by position in names; 0 past its end
size_t next = 0;
bool snapshotFails = false;
int closes = 0;
int badSizes = 0;
HANDLE WINAPI create(DWORD flags, DWORD pid) {
  if (snapshotFails || flags != TH32CS_SNAPPROCESS || pid != 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(&names);
}
BOOL WINAPI walk(HANDLE, LPPROCESSENTRY32 entry) {
  if (entry->dwSize != sizeof(PROCESSENTRY32)) ++badSizes;
  if (next >= names.size()) return FALSE;
  std::memset(entry->szExeFile, 'x', sizeof entry->szExeFile);  // no NUL unless written
  std::memcpy(entry->szExeFile, names[next].c_str(),
              std::min(names[next].size() + 1, sizeof entry->szExeFile));
  entry->th32ProcessID = next < pids.size() ? pids[next] : 0;
  ++next;
  return TRUE;
}
BOOL WINAPI first(HANDLE h, LPPROCESSENTRY32 entry) {
  next = 0;
  return walk(h, entry);
}
template <typename F>
FARPROC proc(F f) {
  FARPROC p;
  std::memcpy(&p, &f, sizeof p);
  return p;
}
}  // namespace toolhelp

class SnapshotCount : public FakeOs {
 public:
  SnapshotCount() {
    kernel32 = {{"CreateToolhelp32Snapshot", toolhelp::proc(&toolhelp::create)},
                {"Process32First", toolhelp::proc(&toolhelp::first)},
                {"Process32Next", toolhelp::proc(&toolhelp::walk)}};
    toolhelp::snapshotFails = false;
    toolhelp::closes = 0;
    toolhelp::badSizes = 0;
  }
  BOOL CloseHandle(HANDLE) override {
    ++toolhelp::closes;
    return TRUE;
  }
};

TEST(CountBySnapshot, ComparesTheFileNamePartIgnoringCase) {
  SnapshotCount fake;
  OsOverride use(fake);
  toolhelp::names = {"C:\\WINDOWS\\zenjrun.exe", "ZENJRUN.EXE", "zenjrun.exe.bak", "D:\\a\\zenjrun",
                     std::string(300, 'z')};
  EXPECT_EQ(countBySnapshot("zenjrun.exe"), 2);
  EXPECT_EQ(toolhelp::closes, 1);
  EXPECT_EQ(toolhelp::badSizes, 0);
}

TEST(CountBySnapshot, ASessionCountTakesTheSnapshotsProcessIds) {
  SnapshotCount fake;
  fake.sessions = {{31, 1}, {32, 2}};
  OsOverride use(fake);
  toolhelp::names = {"zenjrun.exe", "zenjrun.exe", "zenjrun.exe", "other.exe"};
  toolhelp::pids = {31, 32, 33, 31};
  EXPECT_EQ(countBySnapshot("zenjrun.exe", CopyFilter{true, 1}), 2);  // 33's session unknown
  EXPECT_EQ(countBySnapshot("zenjrun.exe", CopyFilter{true, 2}), 2);
  EXPECT_EQ(countBySnapshot("zenjrun.exe"), 3);
  toolhelp::pids.clear();
}

TEST(CountBySnapshot, EveryMissingPieceGivesZero) {
  SnapshotCount fake;
  OsOverride use(fake);
  toolhelp::names = {"zenjrun.exe"};
  toolhelp::snapshotFails = true;
  EXPECT_EQ(countBySnapshot("zenjrun.exe"), 0);
  toolhelp::snapshotFails = false;
  fake.kernel32.erase("Process32Next");
  EXPECT_EQ(countBySnapshot("zenjrun.exe"), 0);
  fake.kernel32.clear();
  EXPECT_EQ(countBySnapshot("zenjrun.exe"), 0);
  EXPECT_EQ(toolhelp::closes, 0);
}

// The administrator's choice, read from the product's key in the installer's
// (32-bit) view.
TEST(RunningCopyScope, OnlySessionCountsPerSessionAndAnythingUnknownIsTraced) {
  struct Case {
    const char* what;
    bool keyThere;
    bool valueThere;
    FakeValue value;
    CopyScope expected;
    const char* traced;
  };
  const Case cases[] = {
      {"no key", false, false, {}, CopyScope::Machine, ""},
      {"no value", true, false, {}, CopyScope::Machine, ""},
      {"session", true, true, test::sz("session"), CopyScope::Session, ""},
      {"Session, as an administrator may write it", true, true, test::sz("Session"),
       CopyScope::Session, ""},
      {"machine", true, true, test::sz("machine"), CopyScope::Machine, ""},
      {"a text without its NUL", true, true, {REG_SZ, "session"}, CopyScope::Session, ""},
      {"another word", true, true, test::sz("sessions"), CopyScope::Machine,
       "RunningCopies \"sessions\" is neither session nor machine: running copies counted over the "
       "whole machine.\n"},
      {"a number",
       true,
       true,
       {REG_DWORD, std::string("\1\0\0\0", 4)},
       CopyScope::Machine,
       "RunningCopies is not a short text: running copies counted over the whole machine.\n"},
      {"an overlong text", true, true, test::sz(std::string(40, 's')), CopyScope::Machine,
       "RunningCopies is not a short text: running copies counted over the whole machine.\n"},
  };
  for (const Case& c : cases) {
    CapturedOutput captured;
    FakeOs fake;
    if (c.keyThere)
      fake.key("SOFTWARE\\Sidereon International\\Tramvolo")["Home"] = test::sz("C:\\T");
    if (c.valueThere)
      fake.key("SOFTWARE\\Sidereon International\\Tramvolo")["RunningCopies"] = c.value;
    OsOverride use(fake);
    EXPECT_EQ(runningCopyScope(), c.expected) << c.what;
    EXPECT_EQ(captured.out(), c.traced) << c.what;
    EXPECT_EQ(fake.openKeys, 0) << c.what;
    for (REGSAM access : fake.openedWith) EXPECT_NE(access & KEY_WOW64_32KEY, 0u) << c.what;
  }
}

// A shared server where every agent is a standard user of their own: the
// launcher (4242, session 3) may open its own processes only, so the system
// will not tell it the session of any other agent's copy.
TEST(CountInSession, CountsTheSessionsOwnCopiesBesideOtherUsersOnes) {
  CapturedOutput captured;
  FakeOs fake;
  fake.sessions = {{4242, 3}, {60, 3}};
  fake.serverProcesses = {{4242, 3, u"zenjrun.exe"}, {50, 4, u"zenjrun.exe"},
                          {51, 5, u"ZENJRUN.EXE"},   {52, 3, u"bash.exe"},
                          {53, 6, u"zenjrun.exe"},   {54, 3, u"zenjrun.exe.old"}};
  OsOverride use(fake);
  const CopyFilter own = copyFilterFor(CopyScope::Session);
  ASSERT_TRUE(own.sessionOnly);
  EXPECT_EQ(countRunning("zenjrun.exe", own), 1);  // runs beside the other agents' copies
  fake.serverProcesses.push_back({60, 3, u"ZenJRun.exe"});
  EXPECT_EQ(countRunning("zenjrun.exe", own), 2);  // a second copy in its own session
  EXPECT_EQ(fake.serverListsOut, 0);
  EXPECT_EQ(captured.out(), "Running copies counted in session 3.\n");
}

TEST(CountInSession, AListThatCannotBeHadCountsNothingAndSaysSo) {
  CapturedOutput captured;
  FakeOs fake;
  fake.serverProcesses = {{4242, 3, u"zenjrun.exe"}, {50, 3, u"zenjrun.exe"}};
  fake.serverListRefusal = ERROR_ACCESS_DENIED;
  OsOverride use(fake);
  EXPECT_EQ(countRunning("zenjrun.exe", CopyFilter{true, 3}), -1);
  EXPECT_EQ(captured.out(),
            "The server's processes could not be listed (error 5): running copies in this "
            "session not counted.\n");
}

TEST(RunningCopyScope, ASessionCountNeedsTheLaunchersOwnSession) {
  CapturedOutput captured;
  FakeOs fake;
  fake.sessions = {{4242, 3}};
  OsOverride use(fake);
  const CopyFilter machine = copyFilterFor(CopyScope::Machine);
  EXPECT_FALSE(machine.sessionOnly);
  const CopyFilter own = copyFilterFor(CopyScope::Session);
  EXPECT_TRUE(own.sessionOnly);
  EXPECT_EQ(own.session, 3u);
  fake.sessions.clear();
  EXPECT_FALSE(copyFilterFor(CopyScope::Session).sessionOnly);
  EXPECT_EQ(
      captured.out(),
      "Running copies counted in session 3.\n"
      "The launcher's own session is unknown: running copies counted over the whole machine.\n");
}

}  // namespace
}  // namespace zen
