// The small application framework the starter is built on: an application
// object whose start-up phases run in a fixed order, message boxes with texts
// from the string table, and COM/OLE initialisation.
#pragma once

#include <string>

#include "platform/win32.h"

namespace zen {

class CWinApp {
 public:
  // Without a name the display name is the program file's base name.
  explicit CWinApp(LPCSTR appName = nullptr);
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  virtual BOOL InitApplication();
  virtual BOOL InitInstance();
  // The program's exit status.
  virtual int ExitInstance();
  // The message loop; this framework's programs have no window, so it only
  // ends the instance.
  virtual int Run();

  // The caption of every message box.
  const char* displayName() const { return displayName_.c_str(); }
  void setDisplayName(const std::string& name) { displayName_ = name; }

 private:
  std::string displayName_;
};

// The one application object of the process, or null.
CWinApp* AfxGetApp();

// A message box owned by no window, captioned with the display name. A box
// with a single OK button (or OK and Cancel) and no icon gets the
// exclamation icon. Texts by number come from the string table.
int AfxMessageBox(LPCSTR text, UINT type = MB_OK);
int AfxMessageBox(UINT stringId, UINT type = MB_OK);

// Initialises COM and OLE for the calling thread.
BOOL AfxOleInit();

// The file name of the program without folder and extension.
std::string programBaseName();

// The start-up sequence: the framework's own initialisation, then
// InitApplication, InitInstance and ExitInstance or Run; the exit status.
int AfxWinMain();

}  // namespace zen
