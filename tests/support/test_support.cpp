#include "tests/support/test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zen::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "zentrak-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
  const char* old = std::getenv(name.c_str());
  had_ = old != nullptr;
  if (had_) old_ = old;
  setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

namespace {

std::string tempFileName() {
  std::string pattern = (fs::temp_directory_path() / "zentrak-capture-XXXXXX").string();
  const int fd = mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  return pattern;
}

int redirect(int target, const std::string& path) {
  const int saved = dup(target);
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  dup2(fd, target);
  close(fd);
  return saved;
}

}  // namespace

CapturedOutput::CapturedOutput() : outPath_(tempFileName()), errPath_(tempFileName()) {
  std::fflush(stdout);
  std::fflush(stderr);
  savedOut_ = redirect(1, outPath_);
  savedErr_ = redirect(2, errPath_);
}

CapturedOutput::~CapturedOutput() {
  finish();
  std::remove(outPath_.c_str());
  std::remove(errPath_.c_str());
}

void CapturedOutput::finish() {
  if (finished_) return;
  finished_ = true;
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(savedOut_, 1);
  dup2(savedErr_, 2);
  close(savedOut_);
  close(savedErr_);
  out_ = readFile(outPath_);
  err_ = readFile(errPath_);
}

std::string CapturedOutput::out() {
  finish();
  return out_;
}

std::string CapturedOutput::err() {
  finish();
  return err_;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& content) {
  makeDirs(fs::path(path).parent_path().string());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void makeDirs(const std::string& path) {
  if (path.empty()) return;
  std::error_code ignored;
  fs::create_directories(path, ignored);
}

std::string peImage(uint16_t machine) {
  std::string bytes(0x100, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  bytes[0x3c] = static_cast<char>(0x80);
  bytes.replace(0x80, 4, std::string("PE\0\0", 4));
  bytes[0x84] = static_cast<char>(machine & 0xff);
  bytes[0x85] = static_cast<char>(machine >> 8);
  return bytes;
}

std::string bmpImage(int32_t width, int32_t height, long pixelBytes) {
  const uint32_t stride = (static_cast<uint32_t>(width) * 24 + 31) / 32 * 4;
  const uint32_t pixels = stride * static_cast<uint32_t>(height < 0 ? -height : height);
  std::string bytes(54, '\0');
  auto put32 = [&bytes](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
  };
  bytes[0] = 'B';
  bytes[1] = 'M';
  put32(2, 54 + pixels);
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(width));
  put32(22, static_cast<uint32_t>(height));
  bytes[26] = 1;   // planes
  bytes[28] = 24;  // bits per pixel
  bytes += std::string(pixelBytes < 0 ? pixels : static_cast<uint32_t>(pixelBytes), '\x7f');
  return bytes;
}

std::vector<std::string> filesBelow(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dir, error); !error && it != fs::end(it);
       it.increment(error)) {
    if (!it->is_directory() || it->is_symlink())
      files.push_back(it->path().lexically_relative(dir).string());
  }
  EXPECT_FALSE(error) << dir << ": " << error.message();
  std::sort(files.begin(), files.end());
  return files;
}

ScopedCwd::ScopedCwd(const std::string& dir) {
  char cwd[PATH_MAX];
  previous_ = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  EXPECT_EQ(chdir(dir.c_str()), 0) << dir;
}

ScopedCwd::~ScopedCwd() { EXPECT_EQ(chdir(previous_.c_str()), 0) << previous_; }

namespace {

// Forks and execs the program with its streams on the descriptors given, or
// else on the files named; the pid.
pid_t launch(const std::string& program, const std::vector<std::string>& args,
             const RunOptions& options, const std::string& outPath, const std::string& errPath,
             int outFd, int errFd) {
  std::vector<std::string> argvText;
  argvText.push_back(options.argv0.empty() ? program : options.argv0);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> envMap;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr) envMap[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [name, value] : options.env) envMap[name] = value;
  std::vector<std::string> envText;
  for (const auto& [name, value] : envMap) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls from here to the exec.
    const int in = open("/dev/null", O_RDONLY);
    const int out = outFd >= 0 ? outFd : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = errFd >= 0 ? errFd : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (options.newSession && setsid() < 0) _exit(124);
    if (options.uid >= 0 &&
        (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(options.gid)) != 0 ||
         setuid(static_cast<uid_t>(options.uid)) != 0))
      _exit(123);
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0)
      _exit(125);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

int statusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

int spawn(const std::string& program, const std::vector<std::string>& args,
          const RunOptions& options, const std::string& outPath, const std::string& errPath) {
  return launch(program, args, options, outPath, errPath, -1, -1);
}

Child start(const std::string& program, const std::vector<std::string>& args,
            const RunOptions& options, const std::string& outPath, const std::string& errPath) {
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (outPath.empty() && pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (errPath.empty() && pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  Child child;
  child.pid = launch(program, args, options, outPath, errPath, outPipe[1], errPipe[1]);
  for (const int fd : {outPipe[1], errPipe[1]})
    if (fd >= 0) close(fd);
  child.out = outPipe[0];
  child.err = errPipe[0];
  child.pidfd = static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0));
  if (child.pidfd < 0) throw std::runtime_error("pidfd_open failed");
  return child;
}

void reap(Child& child) {
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  child.exited = true;
  child.status = statusOf(status);
}

bool waitEnd(Child& child, double seconds) {
  if (child.exited) return true;
  pollfd p{child.pidfd, POLLIN, 0};
  int r;
  while ((r = poll(&p, 1, static_cast<int>(seconds * 1000))) < 0 && errno == EINTR) {
  }
  if (r <= 0) return false;
  child.exitTime = std::chrono::steady_clock::now();
  reap(child);
  return true;
}

void release(Child& child) {
  for (int* fd : {&child.pidfd, &child.out, &child.err}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

int waitFor(int pid, int timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return statusOf(status);
}

int startSim(const std::string& dir, const std::string& scenario, const RunOptions& options) {
  static int starts = 0;
  const std::string name = dir + "/sim" + std::to_string(++starts);
  std::vector<std::string> args;
  if (!scenario.empty()) {
    writeFile(name + ".scn", scenario);
    args = {"--scenario", name + ".scn"};
  }
  const int pid = spawn(binDir() + "/lumenpost-sim", args, options, name + ".out", name + ".err");
  for (int i = 0; i < 400; ++i) {
    if (readFile(name + ".out").find('\n') != std::string::npos) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ADD_FAILURE() << "lumenpost-sim did not start: " << readFile(name + ".err");
  kill(pid, SIGKILL);
  waitFor(pid, 10);
  return -1;
}

void stopSim(int& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitFor(pid, 10);
  pid = -1;
}

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options) {
  const std::string outPath = tempFileName();
  const std::string errPath = tempFileName();
  RunResult result;
  const int pid = spawn(program, args, options, outPath, errPath);
  result.status = waitFor(pid, options.timeoutSeconds);
  result.timedOut = result.status == -2;
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  return result;
}

RunResult zenprefix(const std::string& prefix, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-p", prefix};
  all.insert(all.end(), args.begin(), args.end());
  return run(binDir() + "/zenprefix", all);
}

std::string binDir() { return ZEN_BIN_DIR; }
std::string sourceDir() { return ZEN_SOURCE_DIR; }

}  // namespace zen::test
