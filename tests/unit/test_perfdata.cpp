// The stand-in's performance data: HKEY_PERFORMANCE_DATA walked back as the
// launcher reads it, and the perflib names that lead to the Process object,
// checked against /proc.
#include <strings.h>
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "platform/posix/perfdata.h"
#include "platform/posix/processes.h"
#include "platform/win32.h"
#include "tests/support/perfdata_reader.h"

namespace zen::posix {
namespace {

using zen::test::Instance;
using zen::test::isAscii;
using zen::test::query;
using zen::test::queryAndWalk;
using zen::test::walk;
using zen::test::Walked;
using zen::test::widenAscii;

// ---------------------------------------------------------------------------
// Performance data.

TEST(PerformanceData, ProcessObjectListsWhatProcShows) {
  // Other processes come and go on a shared machine: compare a query with the
  // list taken just before and just after it, once those two agree.
  auto same = [](const std::vector<ProcessInfo>& a, const std::vector<ProcessInfo>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].pid != b[i].pid || a[i].parentPid != b[i].parentPid ||
          a[i].imageName != b[i].imageName)
        return false;
    return true;
  };
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::vector<ProcessInfo> before = listProcesses();
    Walked walked;
    ASSERT_NO_FATAL_FAILURE(queryAndWalk("230", walked));
    const std::vector<ProcessInfo> after = listProcesses();
    if (!same(before, after)) continue;
    // A process that started and ended between the lists is in the query
    // alone: that query saw a moving list too. A query that never matches a
    // still list ends in the failure below.
    bool sameProcesses = walked.instances.size() == before.size();
    for (size_t i = 0; sameProcesses && i < before.size(); ++i)
      sameProcesses = walked.instances[i].pid == before[i].pid;
    if (!sameProcesses) continue;

    ASSERT_EQ(walked.instances.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
      const ProcessInfo& process = before[i];
      const Instance& instance = walked.instances[i];
      SCOPED_TRACE(process.imageName);
      EXPECT_EQ(instance.pid, process.pid);
      ASSERT_GE(process.imageName.size(), 4u);
      // Names beyond ASCII are checked with processes of known names below.
      const std::string stem = process.imageName.substr(0, process.imageName.size() - 4);
      if (isAscii(stem)) {
        EXPECT_EQ(instance.name, widenAscii(stem));
      }
    }
    return;
  }
  FAIL() << "the process list never held still around one query, or the query never listed it";
}

TEST(PerformanceData, ValueNamesSelectTheObjects) {
  struct Case {
    const char* valueName;
    LONG result;
    DWORD objects;
  };
  const Case cases[] = {
      {"230", ERROR_SUCCESS, 1},
      {"Global", ERROR_SUCCESS, 1},
      {"global", ERROR_SUCCESS, 1},
      {"238 230", ERROR_SUCCESS, 1},
      {"  230 ", ERROR_SUCCESS, 1},
      {"0230", ERROR_SUCCESS, 1},
      {"", ERROR_SUCCESS, 1},
      {nullptr, ERROR_SUCCESS, 1},
      {"Costly", ERROR_SUCCESS, 0},
      {"2", ERROR_SUCCESS, 0},
      {"238 232", ERROR_SUCCESS, 0},
      // Numbers beyond 32 or 64 bits must not wrap round to 230.
      {"4294967526", ERROR_SUCCESS, 0},
      {"18446744073709551846", ERROR_SUCCESS, 0},
      {"Process", ERROR_FILE_NOT_FOUND, 0},
      {"230x", ERROR_FILE_NOT_FOUND, 0},
      {"-230", ERROR_FILE_NOT_FOUND, 0},
      {"230 Foreign", ERROR_FILE_NOT_FOUND, 0},
      {"Counter 009", ERROR_FILE_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.valueName ? std::string("\"") + c.valueName + "\"" : "null");
    std::vector<BYTE> block;
    ASSERT_EQ(query(c.valueName, block), c.result);
    if (c.result != ERROR_SUCCESS) continue;
    Walked walked;
    ASSERT_NO_FATAL_FAILURE(walk(block, walked));
    EXPECT_EQ(walked.objects, c.objects);
    if (c.objects == 1) {
      EXPECT_FALSE(walked.instances.empty());
    }
  }
}

TEST(PerformanceData, ShortBufferIsRefusedAndLeftAlone) {
  std::vector<BYTE> buffer(512, 0xAB);
  DWORD size = 100;
  DWORD type = REG_NONE;
  EXPECT_EQ(queryPerformanceData("230", &type, buffer.data(), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  for (size_t i = 100; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xAB) << "byte " << i;

  EXPECT_EQ(queryPerformanceData("230", nullptr, nullptr, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(queryPerformanceData("230", nullptr, buffer.data(), nullptr), ERROR_INVALID_PARAMETER);

  // Without the Process object the size holds still: the exact size fits,
  // one byte less does not.
  std::vector<BYTE> block;
  ASSERT_EQ(query("2", block), ERROR_SUCCESS);
  size = static_cast<DWORD>(block.size() - 1);
  EXPECT_EQ(queryPerformanceData("2", nullptr, buffer.data(), &size), ERROR_MORE_DATA);
  size = static_cast<DWORD>(block.size());
  EXPECT_EQ(queryPerformanceData("2", nullptr, buffer.data(), &size), ERROR_SUCCESS);
  EXPECT_EQ(size, block.size());
}

// The seconds of the clock the header is read from: time() reads a coarser
// clock, which may still be in the second before it.
time_t realtimeSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

TEST(PerformanceData, HeaderNamesTheSystemAndTheTime) {
  const time_t before = realtimeSeconds();
  Walked walked;
  ASSERT_NO_FATAL_FAILURE(queryAndWalk("2", walked));
  const time_t after = realtimeSeconds();
  const PERF_DATA_BLOCK& header = walked.header;
  EXPECT_EQ(header.Version, 1u);
  EXPECT_EQ(header.Revision, 1u);
  EXPECT_EQ(header.DefaultObject, 230);
  EXPECT_GT(header.PerfFreq.QuadPart, 0);
  EXPECT_GT(header.PerfTime.QuadPart, 0);

  utsname host{};
  ASSERT_EQ(uname(&host), 0);
  if (isAscii(host.nodename)) {
    EXPECT_EQ(walked.systemName, widenAscii(host.nodename));
  }

  // PerfTime100nSec counts from 1601; SystemTime is the same instant in UTC.
  const int64_t ticks = header.PerfTime100nSec.QuadPart - 116444736000000000LL;
  const time_t seconds = static_cast<time_t>(ticks / 10000000);
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  tm utc{};
  gmtime_r(&seconds, &utc);
  const SYSTEMTIME& st = header.SystemTime;
  EXPECT_EQ(st.wYear, utc.tm_year + 1900);
  EXPECT_EQ(st.wMonth, utc.tm_mon + 1);
  EXPECT_EQ(st.wDay, utc.tm_mday);
  EXPECT_EQ(st.wDayOfWeek, utc.tm_wday);
  EXPECT_EQ(st.wHour, utc.tm_hour);
  EXPECT_EQ(st.wMinute, utc.tm_min);
  EXPECT_EQ(st.wSecond, utc.tm_sec);
  EXPECT_EQ(st.wMilliseconds, (ticks / 10000) % 1000);
}

TEST(PerflibCounterNames, PairIndexesWithNamesAndNameEveryIndexOfTheBlock) {
  const std::string list = perflibCounterNames();
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list.substr(list.size() - 2), std::string("\0\0", 2));
  std::vector<std::string> texts;
  for (size_t at = 0; at < list.size() - 1; at += texts.back().size() + 1) {
    texts.push_back(list.c_str() + at);
    ASSERT_FALSE(texts.back().empty()) << "an empty text before the end, at " << at;
  }
  ASSERT_EQ(texts.size() % 2, 0u);

  std::map<DWORD, std::string> names;
  int processNames = 0;
  for (size_t i = 0; i < texts.size(); i += 2) {
    ASSERT_EQ(texts[i].find_first_not_of("0123456789"), std::string::npos) << texts[i];
    names[static_cast<DWORD>(std::stoul(texts[i]))] = texts[i + 1];
    if (strcasecmp(texts[i + 1].c_str(), "process") == 0) {
      ++processNames;
      EXPECT_EQ(texts[i], "230");
    }
  }
  EXPECT_EQ(processNames, 1);

  Walked walked;
  ASSERT_NO_FATAL_FAILURE(queryAndWalk("230", walked));
  EXPECT_EQ(names[230], "Process");
  EXPECT_EQ(names[784], "ID Process");
  EXPECT_EQ(names[1410], "Creating Process ID");
  EXPECT_EQ(names[680], "Thread Count");
  for (DWORD index : walked.counterIndexes) EXPECT_EQ(names.count(index), 1u) << index;
}

}  // namespace
}  // namespace zen::posix
