// The launcher's count of running copies of itself, by performance data or toolhelp snapshot.
#pragma once

#include <cstddef>
#include <string>

#include "platform/win32.h"

namespace zen {

// Where the running copies are counted: over the whole machine, the rule of a
// single workstation, or in the launcher's own session only, so that each
// agent of a shared server may run one copy.
enum class CopyScope { Machine, Session };

// The value of the product's registry key that chooses the scope, in the
// registry view that the installer writes.
inline constexpr char kRunningCopiesValue[] = "RunningCopies";

// The scope the administrator set: "session" (any letter case) gives Session;
// an absent value, "machine" or anything else gives Machine, anything else
// with a trace line.
CopyScope runningCopyScope();

// Which of the processes of the launcher's name a count takes: all of them,
// or only those of one session. countRunning reads the sessions from the
// server's process list; the walks that ask each process for its session
// (the performance data and the snapshot, alone) take one that will not tell,
// as the machine-wide count takes it.
struct CopyFilter {
  bool sessionOnly = false;
  DWORD session = 0;
};

// The filter for `scope` in this process: Machine's, also when Session is
// asked for but the launcher's own session cannot be read (with a trace line).
CopyFilter copyFilterFor(CopyScope scope);

// Running processes whose executable file name equals imageName, ignoring the
// case of A to Z, of those that `filter` takes: -1 when the Windows NT way
// fails, 0 when the Windows 95 way fails, 1 on any other platform. On Windows
// NT a count over the machine reads the performance data, a count in one
// session the server's process list (countInSession).
int countRunning(const std::string& imageName, const CopyFilter& filter = {});
// The Windows NT way for one session: the server's process list
// (WTSEnumerateProcessesW), which gives each process's session and image name
// without opening the process, so that a standard user, who may not open
// another user's processes, still counts every copy of their own session and
// never one of another. -1, with a trace line, when the list cannot be had.
int countInSession(const std::string& imageName, DWORD session);
// The Windows NT way alone: the performance data's process object.
int countByPerfData(const std::string& imageName, const CopyFilter& filter = {});

// The instances of the first object of a performance-data block whose
// "<name>.exe" equals imageName and that `filter` takes; -1 when the block is
// malformed. `idCounter` is the title index of the process id counter ("ID
// Process"), 0 when the names list has none: a session filter then takes
// every instance. Every offset and length is checked against `size` before it
// is used.
int countPerfInstances(const unsigned char* block, size_t size, const std::string& imageName,
                       const CopyFilter& filter = {}, DWORD idCounter = 0);

}  // namespace zen
