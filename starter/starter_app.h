// The starter: reads the agent's identity from the terminal and either shows
// one message or starts the launcher with the identity on its command line.
#pragma once

#include <string>

#include "platform/app/app.h"
#include "terminal/identity_queries.h"

namespace zen {

// The application base of the agency's programs: keeps the per-user settings
// file's path and initialises COM and OLE.
class AgencyAppBase : public CWinApp {
 public:
  explicit AgencyAppBase(const char* settingsFileName);

  int ExitInstance() override;
  BOOL InitApplication() override;

  std::string settingsPath;
};

class StarterApp : public AgencyAppBase {
 public:
  StarterApp();

  BOOL InitInstance() override;
  // Reads the installation folder from the registry and starts the launcher
  // there; shows message 8 or 7 when that fails.
  void StartLauncher();

  AgentIdentity identity;
  std::string pseudoCity;
  std::string agentSign;
  std::string terminalId;
  bool helionHost = false;
};

// The settings file the starter's framework locates (below the emulator's
// data directory), and the launcher it starts: "zenjrun" on its command line,
// its program file zenjrun.exe in the installation folder.
inline constexpr char kSettingsFileName[] = "Zentrak.ini";
inline constexpr char kLauncherName[] = "zenjrun";
inline std::string launcherProgram() { return std::string(kLauncherName) + ".exe"; }

// The installation folder, the "Home" value of the installation's registry
// key in the 32-bit view; false when the key does not open or the value does
// not fit. Shows nothing.
bool ReadInstallationHome(std::string& home);

// The message for an identity result code, or 0 when the launcher is started.
UINT messageForResult(ResultCode resultCode);

// The host code on the launcher's command line: "1V" for the host Helion, "1K"
// for the other host.
const char* hostCodeFor(bool helionHost);

// "zenjrun" and the four values, each behind one blank, joined as they are.
std::string LauncherCommandLine(const std::string& pseudoCity, const std::string& agentSign,
                                const std::string& hostCode, const std::string& terminalId);

}  // namespace zen
