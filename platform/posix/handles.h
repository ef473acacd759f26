// The kernel objects behind the stand-in's HANDLEs, and the table from one to the other.
#pragma once

#include <memory>

#include "platform/win32.h"

namespace zen::posix {

// A snapshot, a started process, ...: whatever a HANDLE stands for. Each kind
// derives from this, and CloseHandle destroys it.
class KernelObject {
 public:
  virtual ~KernelObject() = default;
};

// A program that CreateProcessA started (both of its handles): waited for
// until it has ended, as a process handle is on Windows. Closing them neither
// ends nor waits for it: the program is not the caller's child (see
// CreateProcessA), so there is nothing to reap.
struct StartedProcess : KernelObject {
  explicit StartedProcess(int id) : pid(id) {}
  int pid;
};

// Takes the object into the table; its handle is the object's address.
HANDLE registerHandle(std::unique_ptr<KernelObject> object);
// The live object of a handle, or null (the handle is closed or was never one).
KernelObject* lookupHandle(HANDLE handle);

}  // namespace zen::posix
