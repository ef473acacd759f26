#include "platform/app/app.h"

#include "platform/os.h"

namespace zen {

namespace {

CWinApp* theApp = nullptr;

constexpr UINT kIconMask = 0x000000F0;
constexpr UINT kTypeMask = 0x0000000F;
constexpr UINT kOkCancel = 0x00000001;

}  // namespace

CWinApp::CWinApp(LPCSTR appName) {
  if (appName != nullptr) displayName_ = appName;
  theApp = this;
}

CWinApp::~CWinApp() {
  if (theApp == this) theApp = nullptr;
}

BOOL CWinApp::InitApplication() { return TRUE; }
BOOL CWinApp::InitInstance() { return TRUE; }
int CWinApp::ExitInstance() { return 0; }
int CWinApp::Run() { return ExitInstance(); }

CWinApp* AfxGetApp() { return theApp; }

std::string programBaseName() {
  char path[MAX_PATH];
  const DWORD length = os().GetModuleFileNameA(nullptr, path, sizeof path);
  std::string name(path, length < sizeof path ? length : 0);
  const size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

int AfxMessageBox(LPCSTR text, UINT type) {
  if ((type & kIconMask) == 0 && ((type & kTypeMask) == MB_OK || (type & kTypeMask) == kOkCancel))
    type |= MB_ICONEXCLAMATION;
  const char* caption = theApp != nullptr ? theApp->displayName() : "";
  return os().MessageBoxA(nullptr, text, caption, type);
}

int AfxMessageBox(UINT stringId, UINT type) {
  char text[512];
  if (os().LoadStringA(nullptr, stringId, text, sizeof text) <= 0) text[0] = '\0';
  return AfxMessageBox(text, type);
}

BOOL AfxOleInit() { return SUCCEEDED(os().OleInitialize(nullptr)) ? TRUE : FALSE; }

int AfxWinMain() {
  CWinApp* app = AfxGetApp();
  if (app == nullptr) return -1;
  if (*app->displayName() == '\0') app->setDisplayName(programBaseName());
  if (!app->InitApplication()) return -1;
  if (!app->InitInstance()) return app->ExitInstance();
  return app->Run();
}

}  // namespace zen
