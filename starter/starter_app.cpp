#include "starter/starter_app.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/debug_trace.h"
#include "platform/os.h"
#include "platform/registry_key.h"
#include "platform/registry_value.h"
#include "resources/product.h"
#include "resources/resource_ids.h"
#include "starter/settings_file.h"

namespace zen {

namespace {

constexpr const char* kInstallationKey = product::kRegistryKey;
constexpr DWORD kHomeSize = 100;
constexpr size_t kMinCommandLineBuffer = 30;

}  // namespace

AgencyAppBase::AgencyAppBase(const char* settingsFileName)
    : settingsPath(LocateSettingsFile(settingsFileName)) {
  debugTrace("settings file: %s", settingsPath.c_str());
}

BOOL AgencyAppBase::InitApplication() {
  const BOOL result = CWinApp::InitApplication();
  if (!AfxOleInit()) {
    AfxMessageBox("Failed to initialize OLE", MB_OK);
    return FALSE;
  }
  return result;
}

int AgencyAppBase::ExitInstance() {
  CWinApp::ExitInstance();
  return 0;
}

StarterApp::StarterApp() : AgencyAppBase(kSettingsFileName) {}

UINT messageForResult(ResultCode resultCode) {
  switch (resultCode) {
    case RC_NO_ANSWER: return IDS_NO_ANSWER;
    case RC_NOT_SIGNED_ON: return IDS_NOT_SIGNED_ON;
    case RC_NO_SIGN: return IDS_NOT_SIGNED_ON;
    case RC_NO_PSEUDO_CITY: return IDS_NO_AGENCY;
    default: return 0;
  }
}

const char* hostCodeFor(bool helionHost) { return helionHost ? "1V" : "1K"; }

std::string LauncherCommandLine(const std::string& pseudoCity, const std::string& agentSign,
                                const std::string& hostCode, const std::string& terminalId) {
  return std::string(kLauncherName) + " " + pseudoCity + " " + agentSign + " " + hostCode + " " +
         terminalId;
}

BOOL StarterApp::InitInstance() {
  const ResultCode result = identity.Collect();
  if (const UINT message = messageForResult(result); message != 0) {
    debugTrace("identity: result %d; decision: message %u, first response line \"%s\"", result,
               message, identity.failureText.c_str());
    AfxMessageBox(message, MB_ICONINFORMATION);
    return FALSE;
  }
  debugTrace(
      "identity: result %d; decision: start the launcher (pseudo city \"%s\", sign "
      "\"%s\", terminal id \"%s\")",
      result, identity.pseudoCity.c_str(), identity.agentSign.c_str(), identity.terminalId.c_str());
  pseudoCity = identity.pseudoCity;
  agentSign = identity.agentSign;
  terminalId = identity.terminalId;
  helionHost = IsHelionHost();
  StartLauncher();
  return FALSE;
}

bool ReadInstallationHome(std::string& installHome) {
  // The installation is registered in the 32-bit view, where the 32-bit
  // installers write it; a 32-bit program sees that view anyway.
  RegistryKey key;
  if (const LONG opened =
          key.open(HKEY_LOCAL_MACHINE, kInstallationKey, KEY_QUERY_VALUE | KEY_WOW64_32KEY);
      opened != ERROR_SUCCESS) {
    debugTrace("Home: key HKLM\\%s not opened (error %ld)", kInstallationKey,
               static_cast<long>(opened));
    return false;
  }
  char home[kHomeSize];
  RegistryRead read;
  // A value of any type is taken; one that fills the whole buffer without its
  // NUL would need more room than there is.
  if (!readRegistryText(key.get(), "Home", home, sizeof home, &read)) {
    debugTrace("Home: not read (error %ld, %lu bytes)", static_cast<long>(read.result),
               static_cast<unsigned long>(read.size));
    return false;
  }
  debugTrace("Home: \"%s\"", home);
  installHome = home;
  return true;
}

void StarterApp::StartLauncher() {
  const std::string commandLine =
      LauncherCommandLine(pseudoCity, agentSign, hostCodeFor(helionHost), terminalId);

  std::string installHome;
  if (!ReadInstallationHome(installHome)) {
    AfxMessageBox(IDS_NOT_INSTALLED, MB_ICONINFORMATION);
    return;
  }
  const std::string programPath = installHome + "\\" + launcherProgram();
  debugTrace("CreateProcessA \"%s\", command line \"%s\", folder \"%s\"", programPath.c_str(),
             commandLine.c_str(), installHome.c_str());

  std::vector<char> writable(std::max(commandLine.size() + 1, kMinCommandLineBuffer), '\0');
  std::memcpy(writable.data(), commandLine.c_str(), commandLine.size() + 1);
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  std::memset(&process, 0, sizeof process);
  if (!os().CreateProcessA(programPath.c_str(), writable.data(), nullptr, nullptr, FALSE, 0,
                           nullptr, installHome.c_str(), &startup, &process)) {
    const DWORD error = os().GetLastError();
    debugTrace("CreateProcessA failed, GetLastError %lu", static_cast<unsigned long>(error));
    AfxMessageBox(IDS_CANNOT_START, MB_ICONINFORMATION);
    return;
  }
  debugTrace("CreateProcessA succeeded, process id %lu",
             static_cast<unsigned long>(process.dwProcessId));
  // Nothing waits for the launcher; its handles are let go at once.
  os().CloseHandle(process.hThread);
  os().CloseHandle(process.hProcess);
}

}  // namespace zen
