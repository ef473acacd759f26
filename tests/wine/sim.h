// lumenpost-sim.exe under Wine for a test's scope, the one-screen scenarios
// the suite gives it, and the rest of the workstation that the starter's
// cases share: the emulator's WIN.INI and a registered runtime.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "tests/wine/wine_prefix.h"

namespace zen::winetest {

// A scenario whose work-area answer fits on one screen, for the cases that
// vary one line of it (the shipped scenarios take two screens).
inline std::string oneScreen(const std::string& host, const std::string& activeLine) {
  return "host " + host +
         "\n"
         "command OP/W*\n"
         "  |AREA  PCC  SIGN   STATE\n"
         "  |AGT02 ABC1 PL     IDLE\n"
         "  |" +
         activeLine +
         "\n"
         "  |END OF DISPLAY\n"
         "command +J\n"
         "  |The Terminal Identifier is 7F3D21\n";
}

// The emulator's WIN.INI: its data folder and the agent signed in to it.
inline constexpr char kEmulatorWinIni[] =
    "[windows]\r\n\r\n[Lumenpost]\r\ndatadir=C:\\LumenPost\r\nusername=jsmith\r\n";

// Our recording jvm.dll in C:\jre\bin\client, registered as release 1.3 in
// the registry view of this architecture's programs.
inline void installRecordingRuntime(WinePrefix& prefix) {
  prefix.install(windowsBinDir() + "/wine/jvm.dll", "C:\\jre\\bin\\client\\jvm.dll");
  prefix.importRegistry(
      "[HKEY_LOCAL_MACHINE\\Software\\JavaSoft\\Java Runtime Environment]\r\n"
      "\"CurrentVersion\"=\"1.3\"\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\JavaSoft\\Java Runtime Environment\\1.3]\r\n"
      "\"JavaHome\"=\"C:\\\\jre\"\r\n"
      "\"RuntimeLib\"=\"C:\\\\jre\\\\bin\\\\client\\\\jvm.dll\"\r\n",
      programView());
}

// lumenpost-sim.exe for the scope, serving once its ready line is out: of
// this test program's architecture, or the one named (a host path).
class Sim {
 public:
  Sim(WinePrefix& prefix, const std::string& scenario,
      const std::string& program = windowsBinDir() + "/lumenpost-sim.exe") {
    // Streams of its own: a file that an earlier sim wrote could show its
    // ready line before this one has even started.
    static std::atomic<int> started{0};
    const std::string name = prefix.path() + "-sim" + std::to_string(++started);
    outPath_ = name + ".out";
    errPath_ = name + ".err";
    prefix.write("C:\\scenario.scn", scenario);
    test::RunOptions options;
    options.env = prefix.environment();
    // Started by the loader of its own architecture, so that the process
    // started is the sim's, and Ctrl-C reaches it.
    pid_ =
        test::spawn("/usr/bin/env", {loaderFor(program), program, "--scenario", "C:\\scenario.scn"},
                    options, outPath_, errPath_);
    // The line comes once the service is registered; the guard only ends a
    // sim that never serves.
    for (int i = 0; i < 6000 && out().find("lumenpost-sim: serving") == std::string::npos; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = "ended before serving, status " + std::to_string(status);
        pid_ = -1;
        break;
      }
      usleep(10000);
    }
  }
  ~Sim() { stop(); }
  bool serving() const {
    return pid_ > 0 && out().find("lumenpost-sim: serving") != std::string::npos;
  }
  std::string out() const {
    return ended_ + "\n" + test::readFile(outPath_) + test::readFile(errPath_);
  }
  // The Wine process that runs it.
  int pid() const { return pid_; }
  // Ctrl-C for the console program; its exit status (-2: still running after
  // `timeoutSeconds`, then killed).
  int stop(int timeoutSeconds = 30) {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGINT);
    const int status = test::waitFor(pid_, timeoutSeconds);
    pid_ = -1;
    return status;
  }

 private:
  std::string outPath_;
  std::string errPath_;
  int pid_ = -1;
  std::string ended_;
};

}  // namespace zen::winetest
