// The stand-in's process list, both ways a program sees it (the toolhelp
// snapshot and the performance data), checked against /proc and against
// processes the tests start under chosen file names; and the toolhelp
// functions themselves.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/handles.h"
#include "platform/posix/modules.h"
#include "platform/posix/processes.h"
#include "platform/win32.h"
#include "tests/support/perfdata_reader.h"
#include "tests/support/test_support.h"

namespace zen::posix {
namespace {

namespace fs = std::filesystem;

using zen::test::Instance;
using zen::test::queryAndWalk;
using zen::test::Walked;
using zen::test::widenAscii;

// ---------------------------------------------------------------------------
// The toolhelp snapshot, read whole.

std::vector<PROCESSENTRY32> snapshotEntries() {
  std::vector<PROCESSENTRY32> entries;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  EXPECT_NE(snapshot, INVALID_HANDLE_VALUE);
  if (snapshot == INVALID_HANDLE_VALUE) return entries;
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32First(snapshot, &entry); ok; ok = Process32Next(snapshot, &entry))
    entries.push_back(entry);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(CloseHandle(snapshot));
  return entries;
}

template <typename List, typename Pid>
auto findPid(const List& list, DWORD pid, Pid pidOf) -> decltype(&list[0]) {
  for (const auto& item : list)
    if (pidOf(item) == pid) return &item;
  return nullptr;
}

const ProcessInfo* findProcess(const std::vector<ProcessInfo>& list, DWORD pid) {
  return findPid(list, pid, [](const ProcessInfo& p) { return p.pid; });
}
const Instance* findInstance(const std::vector<Instance>& list, DWORD pid) {
  return findPid(list, pid, [](const Instance& i) { return i.pid; });
}
const PROCESSENTRY32* findEntry(const std::vector<PROCESSENTRY32>& list, DWORD pid) {
  return findPid(list, pid, [](const PROCESSENTRY32& e) { return e.th32ProcessID; });
}

// ---------------------------------------------------------------------------
// A copy of /bin/sleep running under a chosen file name. The constructor
// returns once the copy has been executed, so /proc already shows it.

class Child {
 public:
  Child(const zen::test::TempDir& dir, const std::string& fileName) : path_(dir / fileName) {
    fs::copy_file("/bin/sleep", path_);
    fs::permissions(path_, fs::perms::owner_all);
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(gate[0]);
      execl(path_.c_str(), fileName.c_str(), "600", static_cast<char*>(nullptr));
      const int error = errno;
      (void)!write(gate[1], &error, sizeof error);
      _exit(127);
    }
    close(gate[1]);
    // The close-on-exec end closes when the exec succeeds: EOF means started.
    int error = 0;
    ssize_t n;
    do n = read(gate[0], &error, sizeof error);
    while (n < 0 && errno == EINTR);
    close(gate[0]);
    started_ = pid_ > 0 && n == 0;
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return started_; }
  DWORD pid() const { return static_cast<DWORD>(pid_); }
  const std::string& path() const { return path_; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string path_;
  pid_t pid_ = -1;
  bool started_ = false;
};

// ---------------------------------------------------------------------------
// Both ways of listing, with processes of known names and parents.

TEST(ProcessList, OwnProcessWithItsImageNameParentAndThreads) {
  // One more thread than the test runner has on its own.
  std::promise<void> release;
  std::thread worker([done = release.get_future()] { done.wait(); });
  DWORD threads = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) threads += task.exists();
  ASSERT_GE(threads, 2u);
  const std::string image = fs::read_symlink("/proc/self/exe").filename().string() + ".exe";
  const DWORD self = static_cast<DWORD>(getpid());

  const std::vector<ProcessInfo> processes = listProcesses();
  Walked walked;
  ASSERT_NO_FATAL_FAILURE(queryAndWalk("230", walked));
  const std::vector<PROCESSENTRY32> entries = snapshotEntries();
  release.set_value();
  worker.join();

  const ProcessInfo* process = findProcess(processes, self);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->imageName, image);
  EXPECT_EQ(process->parentPid, static_cast<DWORD>(getppid()));
  EXPECT_EQ(process->threads, threads);

  const Instance* instance = findInstance(walked.instances, self);
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance->name, widenAscii(image.substr(0, image.size() - 4)));

  const PROCESSENTRY32* entry = findEntry(entries, self);
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->szExeFile, image.c_str());
  EXPECT_EQ(entry->th32ParentProcessID, static_cast<DWORD>(getppid()));
  EXPECT_EQ(entry->cntThreads, threads);
}

TEST(ProcessList, ChildrenAppearUnderTheirImageNamesAndDisappear) {
  struct Case {
    std::string file;         // the executable's file name
    std::string image;        // listProcesses
    std::u16string instance;  // the performance data's instance name
    std::string exeFile;      // szExeFile, in Windows-1252
    bool deleted;             // the file is removed while it runs
  };
  const Case cases[] = {
      {"fakeprog.exe", "fakeprog.exe", u"fakeprog", "fakeprog.exe", false},
      {"FakeProg.EXE", "FakeProg.EXE", u"FakeProg", "FakeProg.EXE", false},
      {"fakeprog", "fakeprog.exe", u"fakeprog", "fakeprog.exe", false},
      {"tool.exe.bak", "tool.exe.bak.exe", u"tool.exe.bak", "tool.exe.bak.exe", false},
      // The command name in /proc/<pid>/stat then holds blanks and parentheses.
      {"a) b (c) 1 2", "a) b (c) 1 2.exe", u"a) b (c) 1 2", "a) b (c) 1 2.exe", false},
      {"gone.exe", "gone.exe", u"gone", "gone.exe", true},
      {"caf\xc3\xa9", "caf\xc3\xa9.exe", u"caf\u00e9", "caf\xe9.exe", false},
      {"bar\xe9", "bar\xe9.exe", u"bar\u00e9", "bar\xe9.exe", false},            // not UTF-8
      {"x\xc1\xa1", "x\xc1\xa1.exe", u"x\u00c1\u00a1", "x\xc1\xa1.exe", false},  // overlong
      {"\xe2\x82\xacuro", "\xe2\x82\xacuro.exe", u"\u20acuro", "\x80uro.exe", false},
      {"\xce\xa9mega", "\xce\xa9mega.exe", u"\u03a9mega", "?mega.exe", false},
  };
  zen::test::TempDir dir;
  std::vector<std::unique_ptr<Child>> children;
  for (const Case& c : cases) {
    children.push_back(std::make_unique<Child>(dir, c.file));
    ASSERT_TRUE(children.back()->started()) << c.file;
    if (c.deleted) fs::remove(children.back()->path());
  }

  const DWORD self = static_cast<DWORD>(getpid());
  const std::vector<ProcessInfo> processes = listProcesses();
  Walked walked;
  ASSERT_NO_FATAL_FAILURE(queryAndWalk("230", walked));
  const std::vector<PROCESSENTRY32> entries = snapshotEntries();
  for (size_t i = 0; i < children.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.image);
    const DWORD pid = children[i]->pid();

    const ProcessInfo* process = findProcess(processes, pid);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->imageName, c.image);
    EXPECT_EQ(process->parentPid, self);
    EXPECT_EQ(process->threads, 1u);

    const Instance* instance = findInstance(walked.instances, pid);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->name, c.instance);

    const PROCESSENTRY32* entry = findEntry(entries, pid);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->szExeFile, c.exeFile.c_str());
    EXPECT_EQ(entry->th32ParentProcessID, self);
    EXPECT_EQ(entry->cntThreads, 1u);
  }

  std::vector<DWORD> pids;
  for (auto& child : children) {
    pids.push_back(child->pid());
    child->stop();
  }
  const std::vector<ProcessInfo> processesAfter = listProcesses();
  Walked walkedAfter;
  ASSERT_NO_FATAL_FAILURE(queryAndWalk("230", walkedAfter));
  const std::vector<PROCESSENTRY32> entriesAfter = snapshotEntries();
  for (DWORD pid : pids) {
    EXPECT_EQ(findProcess(processesAfter, pid), nullptr) << pid;
    EXPECT_EQ(findInstance(walkedAfter.instances, pid), nullptr) << pid;
    EXPECT_EQ(findEntry(entriesAfter, pid), nullptr) << pid;
  }
}

TEST(ProcessList, ZombiesAreNotListed) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(0);
  // Until it is reaped, the child is a zombie: wait for that without reaping.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  const std::vector<ProcessInfo> processes = listProcesses();
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(findProcess(processes, static_cast<DWORD>(pid)), nullptr);
}

TEST(ProcessList, OtherUsersProcessesGoByTheirCommandName) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to look as another user";
  // What /proc shows that the list leaves out (kernel threads, zombies), seen
  // as root, where every executable can be read.
  auto procPids = [] {
    std::vector<DWORD> pids;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") == std::string::npos)
        pids.push_back(static_cast<DWORD>(std::stoul(name)));
    }
    return pids;
  };
  // /proc first, the list after it: a process that starts between the two
  // (ctest runs other tests beside this one) is then not taken for one that
  // the list leaves out.
  std::vector<DWORD> leftOut;
  const std::vector<DWORD> before = procPids();
  const std::vector<ProcessInfo> rootList = listProcesses();
  for (DWORD pid : before)
    if (findProcess(rootList, pid) == nullptr) leftOut.push_back(pid);

  // The same list taken by an unprivileged user, sent back as pid and name.
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(channel[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    // /proc mounted with hidepid hides root's processes from that user.
    const std::string self = "/proc/" + std::to_string(getppid()) + "/stat";
    std::string report = access(self.c_str(), R_OK) == 0 ? "visible\n" : "hidden\n";
    for (const ProcessInfo& p : listProcesses())
      report += std::to_string(p.pid) + ' ' + p.imageName + '\n';
    (void)!write(channel[1], report.data(), report.size());
    _exit(0);
  }
  close(channel[1]);
  std::string report;
  char chunk[4096];
  for (ssize_t n; (n = read(channel[0], chunk, sizeof chunk)) > 0;) report.append(chunk, n);
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  if (report.rfind("hidden\n", 0) == 0) GTEST_SKIP() << "/proc hides other users' processes";
  ASSERT_EQ(report.rfind("visible\n", 0), 0u);
  std::map<DWORD, std::string> seen;
  for (size_t at = report.find('\n') + 1, end; (end = report.find('\n', at)) != std::string::npos;
       at = end + 1) {
    const std::string line = report.substr(at, end - at);
    const size_t blank = line.find(' ');
    seen[static_cast<DWORD>(std::stoul(line.substr(0, blank)))] = line.substr(blank + 1);
  }
  // This process runs as root: its executable is hidden from that user.
  const std::string comm = zen::test::readFile("/proc/self/comm");
  ASSERT_EQ(seen.count(static_cast<DWORD>(getpid())), 1u);
  EXPECT_EQ(seen[static_cast<DWORD>(getpid())], comm.substr(0, comm.find('\n')) + ".exe");
  // The list first, /proc after it: a process that ends between the two is
  // not taken for one still left out.
  const std::vector<ProcessInfo> rootListAfter = listProcesses();
  const std::vector<DWORD> now = procPids();
  for (DWORD pid : leftOut) {
    // Still there and still left out: a kernel thread or a zombie.
    if (std::find(now.begin(), now.end(), pid) == now.end() ||
        findProcess(rootListAfter, pid) != nullptr)
      continue;
    EXPECT_EQ(seen.count(pid), 0u) << pid << " " << seen[pid];
  }
}

// ---------------------------------------------------------------------------
// Toolhelp.

TEST(Toolhelp, SnapshotNeedsTheProcessFlag) {
  struct Case {
    DWORD flags;
    bool taken;
  };
  const Case cases[] = {
      {0, false},
      {0x1 /* heap list */, false},
      {0x8 /* modules */, false},
      {TH32CS_SNAPPROCESS, true},
      {0xF /* all four lists */, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    SetLastError(ERROR_SUCCESS);
    HANDLE snapshot = CreateToolhelp32Snapshot(c.flags, 0);
    if (c.taken) {
      ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
      ASSERT_NE(snapshot, nullptr);
      EXPECT_TRUE(CloseHandle(snapshot));
    } else {
      EXPECT_EQ(snapshot, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
  }
}

TEST(Toolhelp, WalkEndsWithNoMoreFilesAndFirstRestarts) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof entry;
  ASSERT_TRUE(Process32First(snapshot, &entry));
  const PROCESSENTRY32 first = entry;
  size_t count = 1;
  while (Process32Next(snapshot, &entry)) ++count;
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(Process32Next(snapshot, &entry));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));

  // The snapshot holds still: a second walk gives the same entries.
  ASSERT_TRUE(Process32First(snapshot, &entry));
  EXPECT_EQ(std::memcmp(&entry, &first, sizeof entry), 0);
  size_t again = 1;
  while (Process32Next(snapshot, &entry)) ++again;
  EXPECT_EQ(again, count);
  EXPECT_TRUE(CloseHandle(snapshot));
}

TEST(Toolhelp, EntryOfTheWrongSizeIsRefused) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32 entry;
  // 296 is the size of the 32-bit structure; this one is larger.
  for (DWORD size : {0u, 296u, static_cast<DWORD>(sizeof entry - 1)}) {
    SCOPED_TRACE(size);
    entry.dwSize = size;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(Process32First(snapshot, &entry));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
    EXPECT_FALSE(Process32Next(snapshot, &entry));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
  }
  EXPECT_FALSE(Process32First(snapshot, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
  EXPECT_FALSE(Process32Next(snapshot, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));

  // The refusals moved nothing: the walk still starts at the first entry.
  entry.dwSize = sizeof entry;
  ASSERT_TRUE(Process32Next(snapshot, &entry));
  const DWORD firstPid = entry.th32ProcessID;
  ASSERT_TRUE(Process32First(snapshot, &entry));
  EXPECT_EQ(entry.th32ProcessID, firstPid);
  EXPECT_TRUE(CloseHandle(snapshot));
}

TEST(Toolhelp, EntryIsFilledWithinItsStructureAndZeroedElsewhere) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  // A caller's larger size is accepted, and the bytes beyond the structure
  // are not ours to write.
  alignas(PROCESSENTRY32) BYTE storage[sizeof(PROCESSENTRY32) + 16];
  std::memset(storage, 0xCD, sizeof storage);
  auto* entry = reinterpret_cast<PROCESSENTRY32*>(storage);
  entry->dwSize = sizeof storage;
  ASSERT_TRUE(Process32First(snapshot, entry));
  EXPECT_TRUE(CloseHandle(snapshot));

  EXPECT_EQ(entry->dwSize, sizeof storage);
  EXPECT_NE(entry->th32ProcessID, 0u);
  EXPECT_GE(entry->cntThreads, 1u);
  EXPECT_EQ(entry->cntUsage, 0u);
  EXPECT_EQ(entry->th32DefaultHeapID, 0u);
  EXPECT_EQ(entry->th32ModuleID, 0u);
  EXPECT_EQ(entry->pcPriClassBase, 0);
  EXPECT_EQ(entry->dwFlags, 0u);
  const size_t length = strnlen(entry->szExeFile, MAX_PATH);
  ASSERT_LT(length, static_cast<size_t>(MAX_PATH));
  EXPECT_GT(length, 4u);
  for (size_t i = length; i < MAX_PATH; ++i) ASSERT_EQ(entry->szExeFile[i], '\0') << i;
  for (size_t i = sizeof(PROCESSENTRY32); i < sizeof storage; ++i) ASSERT_EQ(storage[i], 0xCD) << i;
}

TEST(Toolhelp, OnlyLiveSnapshotHandlesAreAccepted) {
  struct Other : KernelObject {};
  HANDLE other = registerHandle(std::make_unique<Other>());
  HANDLE closed = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(closed, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(CloseHandle(closed));

  PROCESSENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (HANDLE handle : {closed, other, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(Process32First(handle, &entry));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(Process32Next(handle, &entry));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  EXPECT_TRUE(CloseHandle(other));
}

TEST(Toolhelp, Kernel32ExportsTheThreeFunctionsByExactName) {
  auto farProc = [](auto* function) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
  };
  EXPECT_EQ(kernel32Export("CreateToolhelp32Snapshot"), farProc(&CreateToolhelp32Snapshot));
  EXPECT_EQ(kernel32Export("Process32First"), farProc(&Process32First));
  EXPECT_EQ(kernel32Export("Process32Next"), farProc(&Process32Next));
  for (const char* name : {"process32first", "Process32FirstW", "Process32", "", "CloseHandle"})
    EXPECT_EQ(kernel32Export(name), nullptr) << name;
  EXPECT_EQ(kernel32Export(nullptr), nullptr);
  EXPECT_EQ(kernel32Export(reinterpret_cast<const char*>(uintptr_t{1})), nullptr);  // an ordinal

  // What a caller gets back is callable as the function it names.
  auto create = reinterpret_cast<decltype(&CreateToolhelp32Snapshot)>(
      reinterpret_cast<void (*)()>(kernel32Export("CreateToolhelp32Snapshot")));
  HANDLE snapshot = create(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(snapshot));
}

}  // namespace
}  // namespace zen::posix
