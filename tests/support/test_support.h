// What the tests share: temporary folders, environment changes, captured
// streams and child processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zen::test {

// A fresh folder below the system's temporary folder, removed with its
// contents at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with unset, removes) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

// Everything written to standard output and standard error (by this process,
// through the C streams or directly) while it lives.
class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  // Stops capturing (once) and returns what was written.
  std::string out();
  std::string err();

 private:
  void finish();
  int savedOut_;
  int savedErr_;
  std::string outPath_;
  std::string errPath_;
  bool finished_ = false;
  std::string out_;
  std::string err_;
};

// Changes the current directory for the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string previous_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
void makeDirs(const std::string& path);
// The first bytes of a Windows image whose PE header names `machine`
// (IMAGE_FILE_MACHINE_I386, _AMD64, ...): what the launcher reads of a jvm.dll.
std::string peImage(uint16_t machine);
// A 24-bit BMP file of `width` x `height` pixels (a negative height: rows top
// down), its pixels cut to `pixelBytes` when that is given.
std::string bmpImage(int32_t width, int32_t height, long pixelBytes = -1);
// Every file below a folder (not the folders), by its path below it, sorted;
// links are listed, not followed.
std::vector<std::string> filesBelow(const std::string& dir);

struct RunOptions {
  std::string workingDirectory;            // empty: the test's own
  std::map<std::string, std::string> env;  // added to, or replacing, the test's own
  std::string argv0;                       // empty: the program path
  int timeoutSeconds = 90;
  bool newSession = false;  // in a session of its own, as after a new logon
  // Run as this user and group (and no other groups), as a standard user is
  // logged on; -1: as the test itself. Needs root.
  int uid = -1;
  int gid = -1;
};

struct RunResult {
  int status = -1;  // the exit status, or 128 + signal
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs a program to its end with its streams captured.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options = {});

// Starts a program without waiting; its pid.
int spawn(const std::string& program, const std::vector<std::string>& args,
          const RunOptions& options, const std::string& outPath, const std::string& errPath);
// Waits for a spawned program; its exit status as in RunResult.
int waitFor(int pid, int timeoutSeconds);

// Starts lumenpost-sim of this build (its default scenario when `scenario` is
// empty) with its scenario and streams in files of their own below `dir`, and
// waits for its ready line; the pid, or -1 with a test failure when it did not
// start. Each start has new files, so a stale ready line never counts.
int startSim(const std::string& dir, const std::string& scenario, const RunOptions& options);
// Ends a sim that startSim started (SIGTERM), if any; `pid` becomes -1.
void stopSim(int& pid);

// A started program watched through a descriptor of its process (pidfd): its
// end can be polled beside its streams, and is seen when it comes.
struct Child {
  int pid = -1;
  int pidfd = -1;
  int out = -1;  // read ends of its standard output and error, where piped
  int err = -1;
  bool exited = false;
  int status = -1;  // as in RunResult
  std::chrono::steady_clock::time_point exitTime;
};

// Starts a program as spawn does; an empty outPath or errPath pipes that
// stream to the Child's out or err.
Child start(const std::string& program, const std::vector<std::string>& args,
            const RunOptions& options, const std::string& outPath, const std::string& errPath);
// Collects the status of a child whose pidfd has become readable.
void reap(Child& child);
// Waits up to `seconds` for the child to end; true when it has.
bool waitEnd(Child& child, double seconds);
// Closes the child's descriptors.
void release(Child& child);

// Runs the prefix tool on `prefix` (zenprefix -p PREFIX ARGS...).
RunResult zenprefix(const std::string& prefix, const std::vector<std::string>& args);

// The folder of the built programs, and of the source tree.
std::string binDir();
std::string sourceDir();

}  // namespace zen::test
