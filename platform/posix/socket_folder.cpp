// A folder of Unix domain sockets that only its owner can reach (see
// socket_folder.h).
#include "platform/posix/socket_folder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/posix/codepage.h"

namespace zen::posix {

namespace {

// How long we wait for another process's hold on the folder's lock (it holds
// it for a few system calls only).
constexpr auto kFolderLockTime = std::chrono::seconds(5);
// Long names become a shortened name and a hash, so that the socket's path
// through /proc/self/fd stays within sun_path.
constexpr std::size_t kMaxFileName = 80;

uint64_t fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Makes a folder, if missing, as its owner's alone: mkdir applies the umask,
// so the mode we mean is set after it (until then it is at most 0700 anyway).
bool makeOwnFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return chmod(path.c_str(), 0700) == 0;
  return errno == EEXIST;
}

bool makeParents(const std::string& path) {
  std::string part;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    part = path.substr(0, pos);
    if (part.empty()) continue;
    if (!makeOwnFolder(part)) return false;
  }
  return true;
}

// The folder, opened, if it is fit to use: a folder owned by us that nobody
// else may enter. A server creates it (and its missing parents); a client
// only opens it. -1 when it is missing or unfit. `uid` is our effective uid,
// read once by the caller for this check and the peer's.
int openFolder(const std::string& folder, bool create, uid_t uid) {
  // Only the folder itself is checked: whoever may write its parent can
  // move it away, but cannot put a folder of ours in its place.
  if (create && !makeParents(folder)) return -1;
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != uid ||
      (info.st_mode & 077) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether this process reaches its descriptors through /proc/self/fd; asked
// once, as it does not change while we run.
bool procFdWorks(int dirFd) {
  // 0 not asked yet, 1 yes, 2 no.
  static std::atomic<int> known{0};
  int state = known.load(std::memory_order_relaxed);
  if (state == 0) {
    char viaFd[40];
    std::snprintf(viaFd, sizeof viaFd, "/proc/self/fd/%d", dirFd);
    struct stat info {};
    state = stat(viaFd, &info) == 0 ? 1 : 2;
    known.store(state, std::memory_order_relaxed);
  }
  return state == 1;
}

// The address of a file in the opened folder. Through /proc/self/fd the path
// is short whatever the folder's, and names the folder we checked, not
// whatever the path leads to by now; without /proc, the plain path if it fits.
bool socketAddress(const std::string& folder, int dirFd, const std::string& fileName,
                   sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string path;
  if (procFdWorks(dirFd)) {
    char viaFd[40];
    std::snprintf(viaFd, sizeof viaFd, "/proc/self/fd/%d/", dirFd);
    path = viaFd;
  } else {
    path = folder + "/";
  }
  path += fileName;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Whether the peer of a connected socket runs as `uid`, our effective uid.
bool peerIsUs(int fd, uid_t uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == uid;
}

// flock with a bound: a stopped process must not stop us for good.
bool lockFolder(int dirFd) {
  const auto deadline = Clock::now() + kFolderLockTime;
  for (;;) {
    if (flock(dirFd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
    poll(nullptr, 0, 10);
  }
}

enum class Probe { Listening, Stale, Unknown };

// Whether a server listens on the socket file: a stale file (its server was
// killed) refuses the connection.
Probe probeSocket(const sockaddr_un& addr) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Probe::Unknown;
  Probe result = Probe::Unknown;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN ||
      errno == EINPROGRESS) {
    result = Probe::Listening;  // connected, or a full backlog: someone is there
  } else if (errno == ECONNREFUSED) {
    result = Probe::Stale;
  }
  close(fd);
  return result;
}

}  // namespace

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  // Round up, so that a wait does not end a moment before its deadline.
  return left.count() >= INT_MAX - 1 ? INT_MAX : static_cast<int>(left.count()) + 1;
}

std::string socketFileName(const std::string& name) {
  static const char hex[] = "0123456789abcdef";
  const std::string folded = cp1252LowerCase(name);
  std::string file;
  for (unsigned char c : folded) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      file += static_cast<char>(c);
    } else {
      file += '%';
      file += hex[c >> 4];
      file += hex[c & 15];
    }
  }
  if (file.size() > kMaxFileName) {
    const uint64_t h = fnv1a(folded);
    file.resize(kMaxFileName - 17);
    file += '~';
    for (int i = 15; i >= 0; --i) file += hex[(h >> (4 * i)) & 15];
  }
  return file;
}

// The folder lock keeps two starting servers from both taking a stale file
// for theirs.
ListenResult listenInFolder(const std::string& folder, const std::string& fileName,
                            ListeningSocket& socket) {
  const int dirFd = openFolder(folder, true, geteuid());
  if (dirFd < 0) return ListenResult::Failed;
  const char* file = fileName.c_str();
  sockaddr_un addr{};
  if (!socketAddress(folder, dirFd, fileName, addr) || !lockFolder(dirFd)) {
    close(dirFd);
    return ListenResult::Failed;
  }
  ListenResult result = ListenResult::Failed;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (!bound && errno == EADDRINUSE) {
      struct stat info {};
      const bool isSocket =
          fstatat(dirFd, file, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(info.st_mode);
      const Probe probe = isSocket ? probeSocket(addr) : Probe::Unknown;
      if (probe == Probe::Listening) {
        result = ListenResult::Taken;
      } else if (probe == Probe::Stale && unlinkat(dirFd, file, 0) == 0) {
        bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
      }
    }
    struct stat info {};
    if (bound && listen(fd, SOMAXCONN) == 0 && fchmodat(dirFd, file, 0600, 0) == 0 &&
        fstatat(dirFd, file, &info, AT_SYMLINK_NOFOLLOW) == 0) {
      socket.fd = fd;
      socket.dirFd = dirFd;
      socket.fileName = fileName;
      socket.dev = info.st_dev;
      socket.ino = info.st_ino;
      result = ListenResult::Listening;
    } else {
      if (bound) unlinkat(dirFd, file, 0);
      close(fd);
    }
  }
  flock(dirFd, LOCK_UN);
  if (result != ListenResult::Listening) close(dirFd);
  return result;
}

int acceptFromFolder(const ListeningSocket& socket) {
  if (socket.fd < 0) return -1;
  const int fd = accept4(socket.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return -1;
  if (!peerIsUs(fd, geteuid())) {
    close(fd);
    return -1;
  }
  return fd;
}

void stopListening(ListeningSocket& socket) {
  if (socket.dirFd >= 0) {
    const bool locked = lockFolder(socket.dirFd);
    struct stat info {};
    if (fstatat(socket.dirFd, socket.fileName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        info.st_dev == socket.dev && info.st_ino == socket.ino)
      unlinkat(socket.dirFd, socket.fileName.c_str(), 0);
    if (locked) flock(socket.dirFd, LOCK_UN);
    close(socket.dirFd);
    socket.dirFd = -1;
  }
  if (socket.fd >= 0) close(socket.fd);
  socket.fd = -1;
}

int connectInFolder(const std::string& folder, const std::string& fileName,
                    Clock::time_point deadline, void (*whileBehind)(int ms)) {
  const uid_t uid = geteuid();
  const int dirFd = openFolder(folder, false, uid);
  if (dirFd < 0) return -1;
  sockaddr_un addr{};
  int fd = -1;
  if (socketAddress(folder, dirFd, fileName, addr))
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  bool connected = false;
  while (fd >= 0) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
        errno == EISCONN) {
      connected = true;
      break;
    }
    if (errno == EINPROGRESS || errno == EALREADY || errno == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, remainingMs(deadline)) <= 0) break;
      int error = 0;
      socklen_t len = sizeof error;
      connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
      break;
    }
    if (errno != EAGAIN || Clock::now() >= deadline) break;
    whileBehind(10);
  }
  close(dirFd);
  if (fd >= 0 && (!connected || !peerIsUs(fd, uid))) {
    close(fd);
    fd = -1;
  }
  return fd;
}

}  // namespace zen::posix
