// The Linux stand-in's process list from /proc, and the toolhelp snapshot over it.
//
// The list is on the launcher's start-up path (it counts running copies of
// itself), so a scan costs as few system calls as it can: one readlink per
// process, plus one read of its stat file for the processes that are kept.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/codepage.h"
#include "platform/posix/handles.h"
#include "platform/posix/processes.h"
#include "platform/text.h"
#include "platform/win32.h"

namespace zen::posix {

namespace {

// The kernel marks its own threads with this flag in the stat file.
constexpr unsigned long kKernelThreadFlag = 0x00200000;

constexpr char kDeletedSuffix[] = " (deleted)";

// Every ELF program stands for an .exe of its name.
std::string imageNameOf(const char* fileName, size_t length) {
  std::string image(fileName, length);
  if (!endsWithExe(std::string_view(fileName, length))) image += ".exe";
  return image;
}

// The fields of /proc/<pid>/stat that the list needs.
struct StatFields {
  const char* comm = nullptr;
  size_t commLength = 0;
  char state = 0;
  DWORD parentPid = 0;
  unsigned long flags = 0;
  DWORD threads = 0;
};

// The command name is the one free-form field: it may hold blanks and
// parentheses, so it runs from the first '(' to the last ')'; every field
// after it is a number or the state letter.
bool parseStat(const char* text, size_t length, StatFields& out) {
  const char* open = static_cast<const char*>(std::memchr(text, '(', length));
  const char* close = static_cast<const char*>(memrchr(text, ')', length));
  if (open == nullptr || close == nullptr || close < open) return false;
  out.comm = open + 1;
  out.commLength = static_cast<size_t>(close - open - 1);

  // Fields after the name, counted from 0: state, ppid, pgrp, session,
  // tty_nr, tpgid, flags, minflt, cminflt, majflt, cmajflt, utime, stime,
  // cutime, cstime, priority, nice, num_threads.
  constexpr int kState = 0, kParent = 1, kFlags = 6, kThreads = 17;
  const char* p = close + 1;
  const char* end = text + length;
  for (int field = 0; field <= kThreads; ++field) {
    while (p < end && *p == ' ') ++p;
    const char* start = p;
    while (p < end && *p != ' ' && *p != '\n') ++p;
    if (p == start) return false;
    if (field == kState) {
      out.state = *start;
      continue;
    }
    if (field != kParent && field != kFlags && field != kThreads) continue;
    unsigned long value = 0;
    for (const char* d = start; d < p; ++d) {
      if (*d < '0' || *d > '9' || value > 0xFFFFFFFFul) return false;
      value = value * 10 + static_cast<unsigned long>(*d - '0');
    }
    if (field == kFlags) {
      out.flags = value;
    } else if (value > 0xFFFFFFFFul) {
      return false;
    } else {
      (field == kParent ? out.parentPid : out.threads) = static_cast<DWORD>(value);
    }
  }
  return true;
}

// The image name of an executable's path as /proc/<pid>/exe gives it.
std::string imageNameFromLink(const char* target, size_t length) {
  // An executable removed while it runs keeps its name; the kernel marks it
  // with a suffix that is no part of the name.
  const size_t suffix = sizeof kDeletedSuffix - 1;
  if (length > suffix && std::memcmp(target + length - suffix, kDeletedSuffix, suffix) == 0)
    length -= suffix;
  size_t start = length;
  while (start > 0 && target[start - 1] != '/') --start;
  return imageNameOf(target + start, length - start);
}

// One /proc entry; false when it is no process to list (a kernel thread, a
// zombie, or a process that ended while we looked).
bool readProcess(int procDir, const char* pidText, size_t pidLength, ProcessDetail detail,
                 ProcessInfo& info) {
  char path[32];
  std::memcpy(path, pidText, pidLength);

  char target[4352];
  std::memcpy(path + pidLength, "/exe", 5);
  ssize_t targetLength = readlinkat(procDir, path, target, sizeof target);
  // Without a memory map (kernel threads, zombies, processes gone) the link
  // is ENOENT: nothing to list, and nothing more to read. Any other failure
  // (another user's process) still leaves the stat file readable.
  if (targetLength < 0 && errno == ENOENT) return false;
  // The kernel writes the target into one page; a full buffer would be a
  // cut-off name, so it counts as unreadable.
  if (targetLength >= static_cast<ssize_t>(sizeof target)) targetLength = -1;
  if (targetLength >= 0 && detail == ProcessDetail::NamesOnly) {
    info.imageName = imageNameFromLink(target, static_cast<size_t>(targetLength));
    return true;
  }

  // The fields we need sit in the first few hundred bytes; the kernel hands
  // the beginning of the line to a short read.
  char stat[1024];
  std::memcpy(path + pidLength, "/stat", 6);
  const int fd = openat(procDir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t statLength = read(fd, stat, sizeof stat);
  close(fd);
  StatFields fields;
  if (statLength <= 0 || !parseStat(stat, static_cast<size_t>(statLength), fields)) return false;

  if (targetLength >= 0) {
    info.imageName = imageNameFromLink(target, static_cast<size_t>(targetLength));
  } else {
    // The executable is hidden from us; its command name is what is left.
    // Kernel threads and zombies (no command line) are no processes to list.
    if ((fields.flags & kKernelThreadFlag) != 0 || fields.state == 'Z' || fields.state == 'X')
      return false;
    info.imageName = imageNameOf(fields.comm, fields.commLength);
  }
  info.parentPid = fields.parentPid;
  info.threads = fields.threads;
  return true;
}

// szExeFile is in the ANSI code page: the same characters the performance
// data gives in UTF-16, with '?' for each code unit Windows-1252 lacks (as
// WideCharToMultiByte gives them), so both ways of listing agree.
void copyAnsiImageName(const std::string& image, CHAR (&out)[MAX_PATH]) {
  std::string ansi;
  bool ascii = true;
  for (char c : image) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    ansi = image;
  } else {
    std::u16string wide;
    appendFileNameUtf16(image.data(), image.size(), wide);
    for (char16_t u : wide) {
      const unsigned char b = utf16ToCp1252(u);
      ansi += b == 0 ? '?' : static_cast<char>(b);
    }
  }
  const size_t length = ansi.size() < MAX_PATH ? ansi.size() : MAX_PATH - 1;
  std::memcpy(out, ansi.data(), length);
  out[length] = '\0';
}

class ProcessSnapshot final : public KernelObject {
 public:
  explicit ProcessSnapshot(std::vector<ProcessInfo> list) : processes(std::move(list)) {}
  std::vector<ProcessInfo> processes;
  size_t next = 0;
};

bool processEntry(HANDLE snapshotHandle, LPPROCESSENTRY32 entry, bool first) {
  auto* snapshot = dynamic_cast<ProcessSnapshot*>(lookupHandle(snapshotHandle));
  if (snapshot == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (entry == nullptr || entry->dwSize < sizeof(PROCESSENTRY32)) {
    SetLastError(ERROR_BAD_LENGTH);
    return false;
  }
  if (first) snapshot->next = 0;
  if (snapshot->next >= snapshot->processes.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return false;
  }
  const ProcessInfo& process = snapshot->processes[snapshot->next++];
  const DWORD size = entry->dwSize;
  std::memset(entry, 0, sizeof(PROCESSENTRY32));
  entry->dwSize = size;
  entry->th32ProcessID = process.pid;
  entry->th32ParentProcessID = process.parentPid;
  entry->cntThreads = process.threads;
  copyAnsiImageName(process.imageName, entry->szExeFile);
  return true;
}

// A /proc entry's name as a process id: 0 when it names no process.
DWORD pidOfEntry(const char* name, size_t& length) {
  unsigned long pid = 0;
  length = 0;
  while (name[length] >= '0' && name[length] <= '9' && length < 10)
    pid = pid * 10 + static_cast<unsigned long>(name[length++] - '0');
  if (length == 0 || name[length] != '\0' || pid > 0xFFFFFFFFul) return 0;
  return static_cast<DWORD>(pid);
}

// Root plays the administrator, who may open every process; a standard user
// may open their own. A process's owner is the owner of its /proc folder.
bool mayOpenProcess(uid_t owner) {
  const uid_t us = geteuid();
  return us == 0 || owner == us;
}

}  // namespace

std::vector<ProcessInfo> listProcesses(ProcessDetail detail) {
  std::vector<ProcessInfo> processes;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return processes;
  const int procDir = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    size_t length = 0;
    const DWORD pid = pidOfEntry(name, length);
    if (pid == 0) continue;
    ProcessInfo info;
    info.pid = pid;
    if (readProcess(procDir, name, length, detail, info)) processes.push_back(std::move(info));
  }
  closedir(dir);
  return processes;
}

}  // namespace zen::posix

using namespace zen::posix;

// The process id is ignored: it only selects the process for heap and module
// lists, which this stand-in does not take.
HANDLE WINAPI CreateToolhelp32Snapshot(DWORD dwFlags, DWORD /*th32ProcessID*/) {
  if ((dwFlags & TH32CS_SNAPPROCESS) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  try {
    HANDLE handle = registerHandle(std::make_unique<ProcessSnapshot>(listProcesses()));
    return handle != nullptr ? handle : INVALID_HANDLE_VALUE;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

BOOL WINAPI Process32First(HANDLE hSnapshot, LPPROCESSENTRY32 lppe) {
  return processEntry(hSnapshot, lppe, true) ? TRUE : FALSE;
}

BOOL WINAPI Process32Next(HANDLE hSnapshot, LPPROCESSENTRY32 lppe) {
  return processEntry(hSnapshot, lppe, false) ? TRUE : FALSE;
}

BOOL WINAPI ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId) {
  if (pSessionId == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Linux tells anyone any process's session; Windows tells only who may
  // open the process, so another user's process is refused a standard user.
  if (dwProcessId != static_cast<DWORD>(getpid())) {
    const std::string folder = "/proc/" + std::to_string(dwProcessId);
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    if (!mayOpenProcess(info.st_uid)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  const pid_t session = getsid(static_cast<pid_t>(dwProcessId));
  if (session < 0) {
    SetLastError(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *pSessionId = static_cast<DWORD>(session);
  return TRUE;
}

DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

// The list is one block: the entries, then their names, so that one
// WTSFreeMemory frees it all. No process is opened: the owner and the session
// come from /proc as the system's own process list shows them to anyone.
BOOL WINAPI WTSEnumerateProcessesW(HANDLE hServer, DWORD Reserved, DWORD Version,
                                   PWTS_PROCESS_INFOW* ppProcessInfo, DWORD* pCount) {
  if (ppProcessInfo == nullptr || pCount == nullptr || Reserved != 0 || Version != 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *ppProcessInfo = nullptr;
  *pCount = 0;
  // The only server the stand-in knows is the local one.
  if (hServer != WTS_CURRENT_SERVER_HANDLE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  struct Listed {
    DWORD pid;
    DWORD session;
    std::u16string name;
  };
  std::vector<Listed> listed;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  try {
    const int procDir = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
      size_t length = 0;
      const DWORD pid = pidOfEntry(entry->d_name, length);
      struct stat owner {};
      if (pid == 0 || fstatat(procDir, entry->d_name, &owner, 0) != 0) continue;
      // Another user's processes are an administrator's to list.
      if (!mayOpenProcess(owner.st_uid)) continue;
      ProcessInfo info;
      const pid_t session = getsid(static_cast<pid_t>(pid));
      if (session < 0 ||
          !readProcess(procDir, entry->d_name, length, ProcessDetail::NamesOnly, info))
        continue;
      Listed item{pid, static_cast<DWORD>(session), {}};
      appendFileNameUtf16(info.imageName.data(), info.imageName.size(), item.name);
      listed.push_back(std::move(item));
    }
  } catch (const std::bad_alloc&) {
    closedir(dir);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  closedir(dir);

  size_t size = listed.size() * sizeof(WTS_PROCESS_INFOW);
  for (const Listed& item : listed) size += (item.name.size() + 1) * sizeof(WCHAR);
  auto* block = static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1));
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  auto* entries = reinterpret_cast<WTS_PROCESS_INFOW*>(block);
  auto* names = reinterpret_cast<WCHAR*>(block + listed.size() * sizeof(WTS_PROCESS_INFOW));
  for (size_t i = 0; i < listed.size(); ++i) {
    entries[i].SessionId = listed[i].session;
    entries[i].ProcessId = listed[i].pid;
    entries[i].pProcessName = names;
    entries[i].pUserSid = nullptr;
    std::memcpy(names, listed[i].name.data(), listed[i].name.size() * sizeof(WCHAR));
    names += listed[i].name.size();
    *names++ = 0;
  }
  *ppProcessInfo = entries;
  *pCount = static_cast<DWORD>(listed.size());
  return TRUE;
}

void WINAPI WTSFreeMemory(LPVOID pMemory) { std::free(pMemory); }
