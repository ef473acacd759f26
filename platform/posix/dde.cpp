// DDE (the DDEML functions) and thread messages of the Linux stand-in.
//
// A served service is a Unix domain socket <prefix>/dde/<service, folded>; a
// conversation is one connection to it, carrying the frames of dde_frame.h.
// The folder is the user's alone (0700, owned by them), and both ends check
// the peer's uid with SO_PEERCRED as well, so that a socket someone has made
// reachable still serves and trusts nobody else.
//
// As in DDEML an instance belongs to the thread that made it, and a server's
// callbacks run only on that thread, while it takes and dispatches messages:
// GetMessageA/PeekMessageA wait on the sockets of the thread's instances and
// return a message naming the socket that has input; DispatchMessageA reads
// it and makes the callbacks. A synchronous client transaction (and
// DdeConnect) waits the same way for its answer and meanwhile serves the
// thread's own services, so one thread can be client and server of itself.
//
// Every wait is bounded (the caller's time-out, or kHandshakeTime for a
// connection), sockets are non-blocking, and sends use MSG_NOSIGNAL so that a
// peer that has gone cannot raise SIGPIPE in our process.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/dde_frame.h"
#include "platform/posix/prefix.h"
#include "platform/win32.h"

namespace {

using zen::posix::dde::Decoded;
using zen::posix::dde::decodeFrame;
using zen::posix::dde::encodeFrame;
using zen::posix::dde::Frame;
using zen::posix::dde::FrameKind;
using zen::posix::dde::kHeaderSize;
using zen::posix::dde::kMaxName;
using zen::posix::dde::kMaxPayload;
using Clock = std::chrono::steady_clock;

// How long DdeConnect waits for a server to take the connection and answer
// it. The server answers from its message loop, so this is also how long a
// server may leave its messages untaken before clients give up on it.
constexpr auto kHandshakeTime = std::chrono::seconds(5);
// How long we wait for another process's hold on the service folder's lock
// (it holds it for a few system calls only).
constexpr auto kFolderLockTime = std::chrono::seconds(5);

// The message that announces DDE input on a socket: the first of the DDE
// message numbers, as DDEML's own windows receive the DDE messages. wParam is
// the instance, lParam the socket's endpoint; only DispatchMessageA reads it.
constexpr UINT kDdeInputMessage = 0x03E0;

// Flags of the full headers that the declared subset leaves out.
constexpr UINT kAppOwned = 0x0001;  // HDATA_APPOWNED
constexpr DWORD kFailSelfConnections = 0x00001000;
constexpr DWORD kFailConnections = 0x00002000;
constexpr DWORD kFailPokes = 0x00010000;
constexpr DWORD kFailRequests = 0x00020000;
constexpr DWORD kSkipConnectConfirms = 0x00040000;
constexpr DWORD kSkipDisconnects = 0x00200000;

constexpr std::size_t kReadChunk = 64 * 1024;
// A server keeps at most this much of answers a client does not read.
constexpr std::size_t kMaxPendingOutput = 4 * (kHeaderSize + kMaxPayload);
// Long file names of services become a shortened name and a hash, so that the
// socket's path through /proc/self/fd stays within sun_path.
constexpr std::size_t kMaxFileName = 80;

// ---------------------------------------------------------------------------
// State

struct Atom {
  std::string text;  // as first created; equal to others but for case
  long refs = 0;
};

struct DataObject {
  DWORD instance = 0;
  // One byte more than the data, always 0: a text without its NUL still ends
  // in our memory, and an empty object still has an address to hand out.
  std::vector<uint8_t> bytes;
  std::size_t size = 0;
  UINT format = 0;
  bool appOwned = false;
};

enum class Kind { Listener, ServerConversation, ClientConversation };

// One socket that an instance's thread watches.
struct Endpoint {
  uintptr_t id = 0;  // the HCONV of a conversation
  Kind kind = Kind::Listener;
  DWORD instance = 0;
  int fd = -1;
  bool busy = false;          // being served further up the stack: not again
  std::vector<uint8_t> in;    // received, not yet a whole frame
  std::vector<uint8_t> out;   // a server's answers the socket has not taken yet
  uintptr_t serviceAtom = 0;  // holds a reference
  uintptr_t topicAtom = 0;    // conversations; holds a reference
  // Listener: the service folder (kept open for unregistering) and the
  // socket file we made there, to remove only that one.
  int dirFd = -1;
  std::string fileName;
  dev_t dev = 0;
  ino_t ino = 0;
  // Conversations.
  bool established = false;  // server: the Connect was accepted
  bool dead = false;         // client: the server went away
  bool self = false;         // server: the client is the same instance
  uint32_t nextTransaction = 1;
};

struct Instance {
  std::thread::id thread;
  PFNCALLBACK callback = nullptr;
  DWORD flags = 0;
  UINT lastError = DMLERR_NO_ERROR;
  std::map<uintptr_t, long> strings;  // string handles it created, and how often
};

struct State {
  std::mutex lock;
  std::map<DWORD, Instance> instances;
  std::map<uintptr_t, Atom> atoms;
  std::map<std::string, uintptr_t> atomsByFolded;
  std::map<uintptr_t, DataObject> data;
  std::map<uintptr_t, std::shared_ptr<Endpoint>> endpoints;
  DWORD nextInstance = 1;
  uintptr_t nextAtom = 0xC000;
  // Data and conversation handles: far from the small numbers that callbacks
  // return (TRUE, DDE_FACK, ...) and from CBR_BLOCK.
  uintptr_t nextHandle = 0x10000;
};

// Never destroyed: destructors of static objects elsewhere may still call
// DdeUninitialize at exit.
State& st() {
  static State* state = new State;
  return *state;
}

using Guard = std::unique_lock<std::mutex>;

// Calls up the stack on this thread: DDEML refuses a synchronous transaction
// from within a callback or another transaction.
thread_local int tCallbackDepth = 0;
thread_local int tTransactionDepth = 0;

struct DepthGuard {
  explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  int& depth_;
};

// ---------------------------------------------------------------------------
// Strings

// Windows-1252 lower case, as the ANSI case-insensitive comparisons see it.
unsigned char foldChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<unsigned char>(c + 32);
  switch (c) {
    case 0x8A:
      return 0x9A;
    case 0x8C:
      return 0x9C;
    case 0x8E:
      return 0x9E;
    case 0x9F:
      return 0xFF;
    default:
      return c;
  }
}

std::string fold(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(foldChar(static_cast<unsigned char>(c)));
  return out;
}

uintptr_t addAtomLocked(const std::string& text) {
  State& s = st();
  const std::string key = fold(text);
  auto found = s.atomsByFolded.find(key);
  if (found != s.atomsByFolded.end()) {
    ++s.atoms[found->second].refs;
    return found->second;
  }
  const uintptr_t id = s.nextAtom++;
  s.atoms[id] = Atom{text, 1};
  s.atomsByFolded[key] = id;
  return id;
}

void releaseAtomLocked(uintptr_t id) {
  State& s = st();
  auto it = s.atoms.find(id);
  if (it == s.atoms.end()) return;
  if (--it->second.refs <= 0) {
    s.atomsByFolded.erase(fold(it->second.text));
    s.atoms.erase(it);
  }
}

const std::string* atomTextLocked(uintptr_t id) {
  auto it = st().atoms.find(id);
  return it == st().atoms.end() ? nullptr : &it->second.text;
}

uintptr_t atomOf(HSZ hsz) { return reinterpret_cast<uintptr_t>(hsz); }
HSZ hszOf(uintptr_t atom) { return reinterpret_cast<HSZ>(atom); }

// ---------------------------------------------------------------------------
// Instances and errors

Instance* findInstanceLocked(DWORD id) {
  auto it = st().instances.find(id);
  return it == st().instances.end() ? nullptr : &it->second;
}

// The instance if it belongs to the calling thread. Another thread's use is
// refused as DDEML refuses one object used by two instances.
Instance* ownInstanceLocked(DWORD id) {
  Instance* in = findInstanceLocked(id);
  if (in == nullptr) return nullptr;
  if (in->thread != std::this_thread::get_id()) {
    in->lastError = DMLERR_INVALIDPARAMETER;
    return nullptr;
  }
  return in;
}

void failLocked(DWORD instance, UINT error) {
  if (Instance* in = findInstanceLocked(instance)) in->lastError = error;
}

// For a failure that names no instance (a null or unknown handle): every
// instance of the calling thread gets the error, so whichever the caller asks
// has it.
void failThreadLocked(UINT error) {
  const auto me = std::this_thread::get_id();
  for (auto& entry : st().instances)
    if (entry.second.thread == me) entry.second.lastError = error;
}

// ---------------------------------------------------------------------------
// Data handles

uintptr_t newDataLocked(DWORD instance, const uint8_t* bytes, std::size_t size, UINT format,
                        bool appOwned) {
  State& s = st();
  DataObject d;
  d.instance = instance;
  d.bytes.assign(size + 1, 0);
  if (bytes != nullptr && size > 0) std::memcpy(d.bytes.data(), bytes, size);
  d.size = size;
  d.format = format;
  d.appOwned = appOwned;
  const uintptr_t id = s.nextHandle;
  s.nextHandle += 4;
  s.data.emplace(id, std::move(d));
  return id;
}

DataObject* findDataLocked(HDDEDATA h) {
  auto it = st().data.find(reinterpret_cast<uintptr_t>(h));
  return it == st().data.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------
// The service folder and its sockets

uint64_t fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The socket's file name: the folded service name with every byte but
// [a-z0-9_-] written %xx. A name too long for sun_path keeps its start and
// gets a hash of the whole; the server still compares the full name it is
// asked for, so two names sharing a file can never be confused.
std::string socketFileName(const std::string& service) {
  static const char hex[] = "0123456789abcdef";
  const std::string folded = fold(service);
  std::string name;
  for (unsigned char c : folded) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += hex[c >> 4];
      name += hex[c & 15];
    }
  }
  if (name.size() > kMaxFileName) {
    const uint64_t h = fnv1a(folded);
    name.resize(kMaxFileName - 17);
    name += '~';
    for (int i = 15; i >= 0; --i) name += hex[(h >> (4 * i)) & 15];
  }
  return name;
}

bool makeParents(const std::string& path) {
  std::string part;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    part = path.substr(0, pos);
    if (part.empty()) continue;
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// The service folder, opened, if it is fit to use: a folder owned by us that
// nobody else may enter. A server creates it (and a missing prefix); a client
// only opens it. -1 when it is missing or unfit. `uid` is our effective uid,
// read once by the caller for this check and the peer's.
int openServiceFolder(bool create, uid_t uid) {
  const std::string prefix = zen::posix::prefixDir();
  const std::string dir = prefix + "/dde";
  if (create) {
    if (!makeParents(prefix)) return -1;
    // mkdir applies the umask; set the mode we mean. Until then it is at
    // most 0700 anyway.
    if (mkdir(dir.c_str(), 0700) == 0) chmod(dir.c_str(), 0700);
  }
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != uid ||
      (info.st_mode & 077) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether this process reaches its descriptors through /proc/self/fd. Asked
// once: whether /proc is mounted does not change under a running program,
// and each connection would otherwise pay a stat for the same answer.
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
// is short whatever the prefix, and names the folder we checked, not whatever
// the path leads to by now; without /proc, the plain path if it fits.
bool socketAddress(int dirFd, const std::string& fileName, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string path;
  if (procFdWorks(dirFd)) {
    char viaFd[40];
    std::snprintf(viaFd, sizeof viaFd, "/proc/self/fd/%d/", dirFd);
    path = viaFd;
  } else {
    path = zen::posix::prefixDir() + "/dde/";
  }
  path += fileName;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The process id, asked of the kernel once per process: a forked child asks
// again (the fork handler forgets the parent's).
std::atomic<pid_t> gPid{0};

pid_t ourPid() {
  pid_t pid = gPid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static const bool forgetOnFork =
        pthread_atfork(nullptr, nullptr, [] { gPid.store(0, std::memory_order_relaxed); }) == 0;
    pid = getpid();
    // Without the fork handler a child could keep our id: ask every time.
    if (forgetOnFork) gPid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// Whether the peer of a connected socket runs as `uid`, our effective uid.
bool peerIsUs(int fd, uid_t uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == uid;
}

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  // Round up, so that a wait does not end a moment before its deadline.
  return left.count() >= INT_MAX - 1 ? INT_MAX : static_cast<int>(left.count()) + 1;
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

// Binds and listens on the service's socket, replacing a stale file. The
// folder lock keeps two starting servers from both taking a stale file for
// theirs. UINT error, or DMLERR_NO_ERROR with the endpoint's listener fields
// filled in.
UINT listenOnService(const std::string& service, Endpoint& ep) {
  const int dirFd = openServiceFolder(true, geteuid());
  if (dirFd < 0) return DMLERR_SYS_ERROR;
  const std::string file = socketFileName(service);
  sockaddr_un addr{};
  if (!socketAddress(dirFd, file, addr) || !lockFolder(dirFd)) {
    close(dirFd);
    return DMLERR_SYS_ERROR;
  }
  UINT error = DMLERR_SYS_ERROR;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (!bound && errno == EADDRINUSE) {
      struct stat info {};
      const bool isSocket =
          fstatat(dirFd, file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(info.st_mode);
      const Probe probe = isSocket ? probeSocket(addr) : Probe::Unknown;
      if (probe == Probe::Listening) {
        error = DMLERR_DLL_USAGE;  // another server has this service
      } else if (probe == Probe::Stale && unlinkat(dirFd, file.c_str(), 0) == 0) {
        bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
      }
    }
    struct stat info {};
    if (bound && listen(fd, SOMAXCONN) == 0 && fchmodat(dirFd, file.c_str(), 0600, 0) == 0 &&
        fstatat(dirFd, file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      ep.fd = fd;
      ep.dirFd = dirFd;
      ep.fileName = file;
      ep.dev = info.st_dev;
      ep.ino = info.st_ino;
      error = DMLERR_NO_ERROR;
    } else {
      if (bound) unlinkat(dirFd, file.c_str(), 0);
      close(fd);
    }
  }
  flock(dirFd, LOCK_UN);
  if (error != DMLERR_NO_ERROR) close(dirFd);
  return error;
}

// Closes a listener and removes its socket file, if the file is still ours.
void stopListening(Endpoint& ep) {
  if (ep.dirFd >= 0) {
    const bool locked = lockFolder(ep.dirFd);
    struct stat info {};
    if (fstatat(ep.dirFd, ep.fileName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        info.st_dev == ep.dev && info.st_ino == ep.ino)
      unlinkat(ep.dirFd, ep.fileName.c_str(), 0);
    if (locked) flock(ep.dirFd, LOCK_UN);
    close(ep.dirFd);
    ep.dirFd = -1;
  }
  if (ep.fd >= 0) close(ep.fd);
  ep.fd = -1;
}

// ---------------------------------------------------------------------------
// Endpoints

uintptr_t addEndpointLocked(const std::shared_ptr<Endpoint>& ep) {
  State& s = st();
  ep->id = s.nextHandle;
  s.nextHandle += 4;
  s.endpoints[ep->id] = ep;
  return ep->id;
}

// Takes an endpoint out of the tables and drops its string references; the
// socket is closed by closeDetached, outside the lock.
void detachLocked(Endpoint& ep) {
  st().endpoints.erase(ep.id);
  if (ep.serviceAtom != 0) releaseAtomLocked(ep.serviceAtom);
  if (ep.topicAtom != 0) releaseAtomLocked(ep.topicAtom);
  ep.serviceAtom = ep.topicAtom = 0;
}

void closeDetached(Endpoint& ep) {
  if (ep.kind == Kind::Listener) {
    stopListening(ep);
  } else if (ep.fd >= 0) {
    close(ep.fd);
    ep.fd = -1;
  }
  ep.in.clear();
  ep.out.clear();
}

std::shared_ptr<Endpoint> findEndpointLocked(uintptr_t id) {
  auto it = st().endpoints.find(id);
  return it == st().endpoints.end() ? nullptr : it->second;
}

bool ownedByThisThreadLocked(const Endpoint& ep) {
  const Instance* in = findInstanceLocked(ep.instance);
  return in != nullptr && in->thread == std::this_thread::get_id();
}

struct Watch {
  uintptr_t id;
  int fd;
  short events;
};

// The sockets the calling thread waits on: those of its instances, not being
// served further up the stack; with serversOnly, its services and their
// conversations only.
std::vector<Watch> watchesLocked(bool serversOnly) {
  std::vector<Watch> out;
  for (auto& entry : st().endpoints) {
    const Endpoint& ep = *entry.second;
    if (!ownedByThisThreadLocked(ep) || ep.busy || ep.fd < 0) continue;
    if (serversOnly && ep.kind == Kind::ClientConversation) continue;
    short events = POLLIN;
    if (!ep.out.empty()) events |= POLLOUT;
    out.push_back(Watch{ep.id, ep.fd, events});
  }
  return out;
}

enum class ReadResult { Data, Nothing, End };

// One read of what the socket holds.
ReadResult readSome(Endpoint& ep) {
  thread_local std::vector<uint8_t> chunk(kReadChunk);
  const ssize_t n = recv(ep.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
  if (n > 0) {
    ep.in.insert(ep.in.end(), chunk.data(), chunk.data() + n);
    return ReadResult::Data;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    return ReadResult::Nothing;
  return ReadResult::End;
}

// Sends what the socket takes now of bytes[sent...]; false when the peer is
// gone.
bool sendSome(int fd, const std::vector<uint8_t>& bytes, std::size_t& sent) {
  while (sent < bytes.size()) {
    const ssize_t n =
        send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  return true;
}

// Sends what the socket takes now of a server's answers; false when the peer
// is gone or leaves too much unread.
bool flushOutput(Endpoint& ep) {
  std::size_t sent = 0;
  const bool ok = sendSome(ep.fd, ep.out, sent);
  ep.out.erase(ep.out.begin(), ep.out.begin() + static_cast<std::ptrdiff_t>(sent));
  return ok && ep.out.size() <= kMaxPendingOutput;
}

HDDEDATA invokeCallback(DWORD instance, UINT type, UINT format, HCONV conv, HSZ hsz1, HSZ hsz2,
                        HDDEDATA data, ULONG_PTR data1, ULONG_PTR data2) {
  PFNCALLBACK callback = nullptr;
  {
    Guard g(st().lock);
    const Instance* in = findInstanceLocked(instance);
    if (in == nullptr) return nullptr;
    callback = in->callback;
  }
  if (callback == nullptr) return nullptr;
  DepthGuard depth(tCallbackDepth);
  return callback(type, format, conv, hsz1, hsz2, data, data1, data2);
}

DWORD instanceFlags(DWORD instance) {
  Guard g(st().lock);
  const Instance* in = findInstanceLocked(instance);
  return in != nullptr ? in->flags : 0;
}

HCONV hconvOf(const Endpoint& ep) { return reinterpret_cast<HCONV>(ep.id); }

// Ends a conversation from this side or after its peer left. A server's
// application hears of an established conversation's end.
void endServerConversation(const std::shared_ptr<Endpoint>& ep) {
  bool notify = false;
  {
    Guard g(st().lock);
    if (st().endpoints.count(ep->id) == 0) return;
    notify = ep->established;
    detachLocked(*ep);
  }
  closeDetached(*ep);
  if (notify && (instanceFlags(ep->instance) & kSkipDisconnects) == 0)
    invokeCallback(ep->instance, XTYP_DISCONNECT, 0, hconvOf(*ep), nullptr, nullptr, nullptr, 0,
                   ep->self ? TRUE : FALSE);
}

// The server went away: the conversation stays, dead, until DdeDisconnect,
// and a client with a callback hears of it.
void clientConversationDied(const std::shared_ptr<Endpoint>& ep) {
  if (ep->dead) return;
  ep->dead = true;
  if (ep->fd >= 0) close(ep->fd);
  ep->fd = -1;
  ep->in.clear();
  bool registered = false;
  {
    Guard g(st().lock);
    registered = st().endpoints.count(ep->id) != 0;
  }
  if (registered && (instanceFlags(ep->instance) & kSkipDisconnects) == 0)
    invokeCallback(ep->instance, XTYP_DISCONNECT, 0, hconvOf(*ep), nullptr, nullptr, nullptr, 0,
                   FALSE);
}

bool stillOpen(const std::shared_ptr<Endpoint>& ep) {
  Guard g(st().lock);
  return ep->fd >= 0 && st().endpoints.count(ep->id) != 0;
}

// Queues an answer and sends what the socket takes; the rest goes out as the
// message loop finds the socket writable.
bool sendAnswer(const std::shared_ptr<Endpoint>& ep, const Frame& frame) {
  const std::vector<uint8_t> bytes = encodeFrame(frame);
  if (bytes.empty()) return false;
  ep->out.insert(ep->out.end(), bytes.begin(), bytes.end());
  return flushOutput(*ep);
}

// A client asks for a conversation on our service.
void serveConnect(const std::shared_ptr<Endpoint>& ep, const Frame& frame) {
  uintptr_t topic = 0;
  bool serviceMatches = false;
  DWORD flags = 0;
  {
    Guard g(st().lock);
    const std::string* service = atomTextLocked(ep->serviceAtom);
    serviceMatches = service != nullptr && fold(*service) == fold(frame.service);
    if (!frame.topic.empty()) topic = addAtomLocked(frame.topic);
    if (const Instance* in = findInstanceLocked(ep->instance)) flags = in->flags;
  }
  ep->self = frame.pid == static_cast<uint32_t>(ourPid()) && frame.instance == ep->instance;
  bool accept = serviceMatches && (flags & kFailConnections) == 0 &&
                !(ep->self && (flags & kFailSelfConnections) != 0);
  if (accept) {
    CONVCONTEXT context{};
    context.cb = sizeof context;
    context.iCodePage = CP_WINANSI;
    accept = invokeCallback(ep->instance, XTYP_CONNECT, 0, nullptr, hszOf(topic),
                            hszOf(ep->serviceAtom), nullptr, reinterpret_cast<ULONG_PTR>(&context),
                            ep->self ? TRUE : FALSE) != nullptr;
  }
  if (!stillOpen(ep)) accept = false;
  {
    Guard g(st().lock);
    if (accept) {
      ep->topicAtom = topic;
      ep->established = true;
    } else if (topic != 0) {
      releaseAtomLocked(topic);
    }
  }
  if (!stillOpen(ep)) return;
  Frame answer;
  answer.kind = FrameKind::ConnectAck;
  answer.status = accept ? 1 : 0;
  answer.transaction = frame.transaction;
  if (!sendAnswer(ep, answer) || !accept) {
    // A refused client reads the refusal, or the end of the connection.
    endServerConversation(ep);
    return;
  }
  if ((flags & kSkipConnectConfirms) == 0)
    invokeCallback(ep->instance, XTYP_CONNECT_CONFIRM, 0, hconvOf(*ep), hszOf(ep->topicAtom),
                   hszOf(ep->serviceAtom), nullptr, 0, ep->self ? TRUE : FALSE);
}

void serveTransaction(const std::shared_ptr<Endpoint>& ep, const Frame& frame) {
  const bool request = frame.kind == FrameKind::Request;
  uintptr_t item = 0;
  uintptr_t poked = 0;
  DWORD flags = 0;
  {
    Guard g(st().lock);
    item = addAtomLocked(frame.item);
    if (!request)
      poked =
          newDataLocked(ep->instance, frame.data.data(), frame.data.size(), frame.status, false);
    if (const Instance* in = findInstanceLocked(ep->instance)) flags = in->flags;
  }
  const bool refused = (flags & (request ? kFailRequests : kFailPokes)) != 0;
  HDDEDATA result = nullptr;
  if (!refused)
    result =
        invokeCallback(ep->instance, request ? XTYP_REQUEST : XTYP_POKE, frame.status, hconvOf(*ep),
                       hszOf(ep->topicAtom), hszOf(item), reinterpret_cast<HDDEDATA>(poked), 0, 0);

  Frame answer;
  answer.transaction = frame.transaction;
  answer.kind = FrameKind::Ack;
  {
    Guard g(st().lock);
    releaseAtomLocked(item);
    // The poked data was the callback's to read during the call only.
    if (poked != 0) st().data.erase(poked);
    if (request && result != CBR_BLOCK && result != nullptr) {
      // The system sends the data and frees the handle (unless the
      // application owns it); too large a handle is a refusal.
      auto it = st().data.find(reinterpret_cast<uintptr_t>(result));
      if (it != st().data.end()) {
        if (it->second.size <= kMaxPayload) {
          answer.kind = FrameKind::Data;
          answer.status =
              static_cast<uint16_t>(it->second.format != 0 ? it->second.format : frame.status);
          answer.data.assign(
              it->second.bytes.begin(),
              it->second.bytes.begin() + static_cast<std::ptrdiff_t>(it->second.size));
        }
        if (!it->second.appOwned) st().data.erase(it);
      }
    } else if (!request) {
      const uintptr_t ack = reinterpret_cast<uintptr_t>(result);
      answer.status = (ack & DDE_FACK) != 0 ? DDE_FACK : (ack & DDE_FBUSY) != 0 ? DDE_FBUSY : 0;
    }
  }
  // CBR_BLOCK: the transaction is left unanswered; the client's time-out
  // ends it. Later transactions of the conversation are served as usual.
  if (result == CBR_BLOCK || !stillOpen(ep)) return;
  if (!sendAnswer(ep, answer)) endServerConversation(ep);
}

void serveFrame(const std::shared_ptr<Endpoint>& ep, const Frame& frame) {
  if (!ep->established) {
    if (frame.kind == FrameKind::Connect) {
      serveConnect(ep, frame);
    } else {
      endServerConversation(ep);
    }
  } else if (frame.kind == FrameKind::Request || frame.kind == FrameKind::Poke) {
    serveTransaction(ep, frame);
  } else {
    endServerConversation(ep);
  }
}

void serveServerConversation(const std::shared_ptr<Endpoint>& ep) {
  if (!ep->out.empty() && !flushOutput(*ep)) {
    endServerConversation(ep);
    return;
  }
  const ReadResult read = readSome(*ep);
  // The frames that are complete; whatever follows a malformed one is lost
  // with the conversation.
  while (stillOpen(ep)) {
    Frame frame;
    std::size_t used = 0;
    const Decoded d = decodeFrame(ep->in.data(), ep->in.size(), frame, used);
    if (d == Decoded::Incomplete) break;
    if (d == Decoded::Malformed) {
      endServerConversation(ep);
      return;
    }
    ep->in.erase(ep->in.begin(), ep->in.begin() + static_cast<std::ptrdiff_t>(used));
    serveFrame(ep, frame);
  }
  if (read == ReadResult::End) endServerConversation(ep);
}

// Takes one waiting connection. More waiting keep the listener readable, so
// the next round of the loop takes the next: no service holds the loop, and
// the usual single connection costs no further accept that finds none. A
// client sends its Connect as soon as it is connected, so the new
// conversation is served at once, without another round of the loop.
void acceptClients(const std::shared_ptr<Endpoint>& listener) {
  if (listener->fd < 0) return;
  const int fd = accept4(listener->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  if (!peerIsUs(fd, geteuid())) {
    close(fd);
    return;
  }
  auto conv = std::make_shared<Endpoint>();
  conv->kind = Kind::ServerConversation;
  conv->instance = listener->instance;
  conv->fd = fd;
  Guard g(st().lock);
  const std::string* service = atomTextLocked(listener->serviceAtom);
  if (service == nullptr) {
    close(fd);
    return;
  }
  conv->serviceAtom = addAtomLocked(*service);
  addEndpointLocked(conv);
  conv->busy = true;  // being served here, as serveEndpoint marks it
  g.unlock();
  serveServerConversation(conv);
  g.lock();
  conv->busy = false;
}

// A client conversation outside a transaction: late answers to transactions
// that timed out are dropped; anything else, or the end, means the server is
// gone.
void serveClientConversation(const std::shared_ptr<Endpoint>& ep) {
  const ReadResult read = readSome(*ep);
  for (;;) {
    Frame frame;
    std::size_t used = 0;
    const Decoded d = decodeFrame(ep->in.data(), ep->in.size(), frame, used);
    if (d == Decoded::Incomplete) break;
    if (d == Decoded::Malformed ||
        (frame.kind != FrameKind::Data && frame.kind != FrameKind::Ack)) {
      clientConversationDied(ep);
      return;
    }
    ep->in.erase(ep->in.begin(), ep->in.begin() + static_cast<std::ptrdiff_t>(used));
  }
  if (read == ReadResult::End) clientConversationDied(ep);
}

// Serves the input of one endpoint of the calling thread.
void serveEndpoint(uintptr_t id) {
  std::shared_ptr<Endpoint> ep;
  {
    Guard g(st().lock);
    ep = findEndpointLocked(id);
    if (ep == nullptr || !ownedByThisThreadLocked(*ep) || ep->busy || ep->fd < 0) return;
    ep->busy = true;
  }
  switch (ep->kind) {
    case Kind::Listener:
      acceptClients(ep);
      break;
    case Kind::ServerConversation:
      serveServerConversation(ep);
      break;
    case Kind::ClientConversation:
      serveClientConversation(ep);
      break;
  }
  Guard g(st().lock);
  ep->busy = false;
}

// Waits up to `ms` for input on the thread's services and serves it.
void serveOwnServices(int ms) {
  std::vector<Watch> watches;
  {
    Guard g(st().lock);
    watches = watchesLocked(true);
  }
  std::vector<pollfd> fds;
  for (const Watch& w : watches) fds.push_back(pollfd{w.fd, w.events, 0});
  if (poll(fds.data(), fds.size(), ms) <= 0) return;
  for (std::size_t i = 0; i < fds.size(); ++i)
    if (fds[i].revents != 0) serveEndpoint(watches[i].id);
}

// ---------------------------------------------------------------------------
// The client's side of an exchange

enum class Outcome { Answer, TimedOut, TimedOutSending, Died, Gone };

// Sends a frame on a client conversation and waits for its answer: the
// ConnectAck (connecting) or the frame of the same transaction; answers of
// earlier transactions that timed out are dropped. Serves the thread's own
// services while it waits.
// `sent` bytes of the frame have gone out already.
Outcome exchange(const std::shared_ptr<Endpoint>& ep, const std::vector<uint8_t>& bytes,
                 bool connecting, uint32_t transaction, Clock::time_point deadline, Frame& answer,
                 std::size_t sent = 0) {
  for (;;) {
    if (ep->dead) return Outcome::Died;
    if (ep->fd < 0) return Outcome::Gone;
    if (!sendSome(ep->fd, bytes, sent)) return Outcome::Died;
    for (;;) {
      Frame frame;
      std::size_t used = 0;
      const Decoded d = decodeFrame(ep->in.data(), ep->in.size(), frame, used);
      if (d == Decoded::Incomplete) break;
      if (d == Decoded::Malformed) return Outcome::Died;
      ep->in.erase(ep->in.begin(), ep->in.begin() + static_cast<std::ptrdiff_t>(used));
      if (connecting) {
        if (frame.kind != FrameKind::ConnectAck || sent < bytes.size()) return Outcome::Died;
        answer = std::move(frame);
        return Outcome::Answer;
      }
      if (frame.kind != FrameKind::Data && frame.kind != FrameKind::Ack) return Outcome::Died;
      if (frame.transaction == transaction) {
        // An answer to what the server cannot have read yet is no answer.
        if (sent < bytes.size()) return Outcome::Died;
        answer = std::move(frame);
        return Outcome::Answer;
      }
    }
    const int wait = remainingMs(deadline);
    if (wait == 0) return sent < bytes.size() ? Outcome::TimedOutSending : Outcome::TimedOut;

    std::vector<Watch> watches;
    {
      Guard g(st().lock);
      watches = watchesLocked(true);
    }
    std::vector<pollfd> fds;
    fds.push_back(
        pollfd{ep->fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0});
    for (const Watch& w : watches) fds.push_back(pollfd{w.fd, w.events, 0});
    const int n = poll(fds.data(), fds.size(), wait);
    if (n < 0 && errno != EINTR) return Outcome::Died;
    if (n <= 0) continue;

    // Sending goes on at the top of the loop. What arrived before the end
    // was decoded on the way round already (an answer followed by the
    // server's exit is still an answer).
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && readSome(*ep) == ReadResult::End)
      return Outcome::Died;
    for (std::size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents != 0) serveEndpoint(watches[i - 1].id);
  }
}

// Connects to the service's socket within the deadline. -1 when there is no
// server, or the folder or the server is not ours to trust. The opened folder
// is left in dirFd (or -1) for the caller to close once its first frame is
// on its way: the server, woken by the connection, then finds the frame
// sooner.
int connectToService(const std::string& service, Clock::time_point deadline, int& dirFd) {
  const uid_t uid = geteuid();
  dirFd = openServiceFolder(false, uid);
  if (dirFd < 0) return -1;
  sockaddr_un addr{};
  int fd = -1;
  if (socketAddress(dirFd, socketFileName(service), addr))
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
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
    // A full backlog: the server is there but behind. Try again shortly,
    // serving our own services meanwhile (we may be the server).
    if (errno != EAGAIN || Clock::now() >= deadline) break;
    serveOwnServices(10);
  }
  if (fd >= 0 && (!connected || !peerIsUs(fd, uid))) {
    close(fd);
    fd = -1;
  }
  return fd;
}

}  // namespace

// ---------------------------------------------------------------------------
// Thread messages

namespace {

// PostQuitMessage must be safe in a signal handler (a server quits its
// message loop on SIGTERM that way). So it touches nothing but these plain
// thread-local integers, which need no construction, and write(2) on a pipe
// made before: no lock, no allocation. The pipe is the thread's; the loop
// that waits in GetMessageA polls it.
thread_local int tQuitWriteFd = -1;
// A quit posted before the thread had a queue.
thread_local volatile sig_atomic_t tQuitPosted = 0;
thread_local volatile sig_atomic_t tQuitCode = 0;

struct ThreadQueue {
  int readFd = -1;
  int writeFd = -1;
  bool quitPending = false;  // read from the pipe, not yet removed
  int quitCode = 0;
  uintptr_t lastServed = 0;  // for taking ready sockets in turn

  ThreadQueue() {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      readFd = fds[0];
      writeFd = fds[1];
      tQuitWriteFd = writeFd;
    }
  }
  ~ThreadQueue() {
    tQuitWriteFd = -1;
    if (readFd >= 0) close(readFd);
    if (writeFd >= 0) close(writeFd);
  }
};

ThreadQueue& threadQueue() {
  thread_local ThreadQueue queue;
  return queue;
}

// A quit posted to the thread, if any. The pipe is read only when the caller
// has seen it readable (readPipe): an empty pipe needs no read to say so.
bool takeQuit(ThreadQueue& q, bool remove, bool readPipe, int& code) {
  if (!q.quitPending) {
    int32_t posted = 0;
    if (tQuitPosted != 0) {
      q.quitCode = tQuitCode;
      q.quitPending = true;
      tQuitPosted = 0;
    } else if (readPipe && q.readFd >= 0 &&
               read(q.readFd, &posted, sizeof posted) == sizeof posted) {
      q.quitCode = posted;
      q.quitPending = true;
    }
  }
  if (!q.quitPending) return false;
  code = q.quitCode;
  if (remove) q.quitPending = false;
  return true;
}

void fillMessage(MSG* msg, UINT message, WPARAM wParam, LPARAM lParam) {
  std::memset(msg, 0, sizeof *msg);
  msg->message = message;
  msg->wParam = wParam;
  msg->lParam = lParam;
  msg->time = static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
          .count());
}

enum class Taken { Message, Nothing, Quit };

// The next message of the thread: a quit first (so that a flood of DDE input
// cannot hold off the end), then the sockets with input, in turn. Nothing is
// consumed but a removed quit: a DDE message stays until its input is
// dispatched, so PM_NOREMOVE needs no more.
Taken nextMessage(MSG* msg, bool wait, bool remove, UINT first, UINT last) {
  ThreadQueue& q = threadQueue();
  const bool wantDde =
      (first == 0 && last == 0) || (kDdeInputMessage >= first && kDdeInputMessage <= last);
  // Whether poll found the quit pipe readable on the last round.
  bool pipeReadable = false;
  for (;;) {
    int code = 0;
    if (takeQuit(q, remove, pipeReadable, code)) {
      fillMessage(msg, WM_QUIT, static_cast<WPARAM>(code), 0);
      return Taken::Quit;
    }
    pipeReadable = false;
    std::vector<Watch> watches;
    if (wantDde) {
      Guard g(st().lock);
      watches = watchesLocked(false);
    }
    std::vector<pollfd> fds;
    fds.push_back(pollfd{q.readFd, POLLIN, 0});
    for (const Watch& w : watches) fds.push_back(pollfd{w.fd, w.events, 0});
    const int n = poll(fds.data(), fds.size(), wait ? -1 : 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!wait) return Taken::Nothing;
      poll(nullptr, 0, 10);  // a passing shortage; do not spin
      continue;
    }
    if (n == 0) return Taken::Nothing;
    if (fds[0].revents != 0) {
      pipeReadable = true;
      continue;
    }
    const Watch* pick = nullptr;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const Watch& w = watches[i - 1];
      if (pick == nullptr || (pick->id <= q.lastServed && w.id > q.lastServed)) pick = &w;
    }
    if (pick == nullptr) continue;
    DWORD instance = 0;
    {
      Guard g(st().lock);
      if (auto ep = findEndpointLocked(pick->id)) instance = ep->instance;
    }
    q.lastServed = pick->id;
    fillMessage(msg, kDdeInputMessage, instance, static_cast<LPARAM>(pick->id));
    return Taken::Message;
  }
}

}  // namespace

BOOL WINAPI PeekMessageA(LPMSG msg, HWND, UINT first, UINT last, UINT removeFlags) {
  if (msg == nullptr) return FALSE;
  return nextMessage(msg, false, (removeFlags & PM_REMOVE) != 0, first, last) != Taken::Nothing;
}

BOOL WINAPI GetMessageA(LPMSG msg, HWND, UINT first, UINT last) {
  if (msg == nullptr) return -1;
  return nextMessage(msg, true, true, first, last) == Taken::Message ? TRUE : FALSE;
}

// There are no keyboard messages to translate.
BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }

LRESULT WINAPI DispatchMessageA(const MSG* msg) {
  if (msg != nullptr && msg->message == kDdeInputMessage)
    serveEndpoint(static_cast<uintptr_t>(msg->lParam));
  return 0;
}

// Safe to call from a signal handler: see tQuitWriteFd above.
void WINAPI PostQuitMessage(int code) {
  const int savedErrno = errno;
  const int fd = tQuitWriteFd;
  if (fd >= 0) {
    const int32_t value = code;
    // A full pipe already holds a quit.
    [[maybe_unused]] const ssize_t written = write(fd, &value, sizeof value);
  } else {
    tQuitCode = code;
    tQuitPosted = 1;
  }
  errno = savedErrno;
}

// ---------------------------------------------------------------------------
// Instances

UINT WINAPI DdeInitializeA(LPDWORD pidInst, PFNCALLBACK callback, DWORD afCmd, DWORD) {
  if (pidInst == nullptr) return DMLERR_INVALIDPARAMETER;
  // The thread's queue, before a signal handler may want it.
  threadQueue();
  Guard g(st().lock);
  if (*pidInst != 0) {
    // Initializing again changes the callback and the filter flags.
    Instance* in = ownInstanceLocked(*pidInst);
    if (in == nullptr) return DMLERR_INVALIDPARAMETER;
    if (callback != nullptr) in->callback = callback;
    // Whether it is a client only stays as it was made.
    const DWORD clientOnly = APPCMD_CLIENTONLY;
    in->flags = (in->flags & clientOnly) | (afCmd & ~clientOnly);
    return DMLERR_NO_ERROR;
  }
  if (callback == nullptr && (afCmd & APPCMD_CLIENTONLY) == 0) return DMLERR_INVALIDPARAMETER;
  State& s = st();
  while (s.nextInstance == 0 || s.instances.count(s.nextInstance) != 0) ++s.nextInstance;
  const DWORD id = s.nextInstance++;
  Instance in;
  in.thread = std::this_thread::get_id();
  in.callback = callback;
  in.flags = afCmd;
  s.instances.emplace(id, std::move(in));
  *pidInst = id;
  return DMLERR_NO_ERROR;
}

BOOL WINAPI DdeUninitialize(DWORD idInst) {
  std::vector<std::shared_ptr<Endpoint>> closing;
  {
    Guard g(st().lock);
    State& s = st();
    Instance* in = ownInstanceLocked(idInst);
    if (in == nullptr) return FALSE;
    for (auto& entry : s.endpoints)
      if (entry.second->instance == idInst) closing.push_back(entry.second);
    for (auto& ep : closing) detachLocked(*ep);
    for (auto it = s.data.begin(); it != s.data.end();)
      it = it->second.instance == idInst ? s.data.erase(it) : std::next(it);
    for (const auto& [atom, count] : in->strings)
      for (long i = 0; i < count; ++i) releaseAtomLocked(atom);
    s.instances.erase(idInst);
  }
  // Conversations end (their partners see the connection close) and
  // services go, with their socket files.
  for (auto& ep : closing) closeDetached(*ep);
  return TRUE;
}

UINT WINAPI DdeGetLastError(DWORD idInst) {
  Guard g(st().lock);
  Instance* in = findInstanceLocked(idInst);
  if (in == nullptr) return DMLERR_DLL_NOT_INITIALIZED;
  const UINT error = in->lastError;
  in->lastError = DMLERR_NO_ERROR;
  return error;
}

// ---------------------------------------------------------------------------
// String handles

HSZ WINAPI DdeCreateStringHandleA(DWORD idInst, LPCSTR text, int codePage) {
  Guard g(st().lock);
  Instance* in = findInstanceLocked(idInst);
  if (in == nullptr) return nullptr;
  if (text == nullptr || (codePage != 0 && codePage != CP_WINANSI) ||
      std::strlen(text) > kMaxName) {
    in->lastError = DMLERR_INVALIDPARAMETER;
    return nullptr;
  }
  // The empty string is the null handle, which DDEML reads as "any".
  if (*text == '\0') return nullptr;
  const uintptr_t atom = addAtomLocked(text);
  ++in->strings[atom];
  return hszOf(atom);
}

BOOL WINAPI DdeFreeStringHandle(DWORD idInst, HSZ hsz) {
  Guard g(st().lock);
  Instance* in = findInstanceLocked(idInst);
  if (in == nullptr) return FALSE;
  auto it = in->strings.find(atomOf(hsz));
  if (it == in->strings.end()) {
    in->lastError = DMLERR_INVALIDPARAMETER;
    return FALSE;
  }
  if (--it->second == 0) in->strings.erase(it);
  releaseAtomLocked(atomOf(hsz));
  return TRUE;
}

DWORD WINAPI DdeQueryStringA(DWORD idInst, HSZ hsz, LPSTR buffer, DWORD cchMax, int codePage) {
  Guard g(st().lock);
  Instance* in = findInstanceLocked(idInst);
  if (in == nullptr) return 0;
  const std::string* text = atomTextLocked(atomOf(hsz));
  if (text == nullptr || (codePage != 0 && codePage != CP_WINANSI)) {
    in->lastError = DMLERR_INVALIDPARAMETER;
    return 0;
  }
  if (buffer == nullptr) return static_cast<DWORD>(text->size());
  if (cchMax == 0) return 0;
  const std::size_t n = text->size() < cchMax - 1 ? text->size() : cchMax - 1;
  std::memcpy(buffer, text->data(), n);
  buffer[n] = '\0';
  return static_cast<DWORD>(n);
}

// Equal strings but for case have one handle, so comparing the handles'
// values compares the strings without regard to case.
int WINAPI DdeCmpStringHandles(HSZ hsz1, HSZ hsz2) {
  const uintptr_t a = atomOf(hsz1);
  const uintptr_t b = atomOf(hsz2);
  return a < b ? -1 : a > b ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Conversations

HDDEDATA WINAPI DdeNameService(DWORD idInst, HSZ hsz1, HSZ, UINT afCmd) {
  std::string service;
  {
    Guard g(st().lock);
    Instance* in = ownInstanceLocked(idInst);
    if (in == nullptr) return nullptr;
    if ((in->flags & APPCMD_CLIENTONLY) != 0) {
      in->lastError = DMLERR_DLL_USAGE;
      return nullptr;
    }
    if ((afCmd & DNS_UNREGISTER) != 0) {
      std::vector<std::shared_ptr<Endpoint>> closing;
      for (auto& entry : st().endpoints) {
        Endpoint& ep = *entry.second;
        if (ep.kind == Kind::Listener && ep.instance == idInst &&
            (hsz1 == nullptr || ep.serviceAtom == atomOf(hsz1)))
          closing.push_back(entry.second);
      }
      if (closing.empty()) {
        in->lastError = DMLERR_INVALIDPARAMETER;
        return nullptr;
      }
      for (auto& ep : closing) detachLocked(*ep);
      g.unlock();
      // Conversations begun on the service go on, as in DDEML.
      for (auto& ep : closing) closeDetached(*ep);
      return reinterpret_cast<HDDEDATA>(TRUE);
    }
    if ((afCmd & DNS_REGISTER) == 0) return reinterpret_cast<HDDEDATA>(TRUE);  // filter flags
    const std::string* text = hsz1 != nullptr ? atomTextLocked(atomOf(hsz1)) : nullptr;
    if (text == nullptr) {
      in->lastError = DMLERR_INVALIDPARAMETER;
      return nullptr;
    }
    for (auto& entry : st().endpoints)
      if (entry.second->kind == Kind::Listener && entry.second->instance == idInst &&
          entry.second->serviceAtom == atomOf(hsz1))
        return reinterpret_cast<HDDEDATA>(TRUE);  // registered already
    service = *text;
  }
  auto ep = std::make_shared<Endpoint>();
  ep->kind = Kind::Listener;
  ep->instance = idInst;
  const UINT error = listenOnService(service, *ep);
  Guard g(st().lock);
  if (error != DMLERR_NO_ERROR || findInstanceLocked(idInst) == nullptr) {
    failLocked(idInst, error);
    g.unlock();
    closeDetached(*ep);
    return nullptr;
  }
  ep->serviceAtom = addAtomLocked(service);
  addEndpointLocked(ep);
  return reinterpret_cast<HDDEDATA>(TRUE);
}

HCONV WINAPI DdeConnect(DWORD idInst, HSZ hszService, HSZ hszTopic, PCONVCONTEXT) {
  Frame request;
  request.kind = FrameKind::Connect;
  request.pid = static_cast<uint32_t>(ourPid());
  request.instance = idInst;
  {
    Guard g(st().lock);
    Instance* in = ownInstanceLocked(idInst);
    if (in == nullptr) return nullptr;
    const std::string* service = atomTextLocked(atomOf(hszService));
    const std::string* topic = hszTopic != nullptr ? atomTextLocked(atomOf(hszTopic)) : nullptr;
    // Asking any server for the service (a null service) is not supported:
    // there is one socket per service, and it must be named.
    if (service == nullptr || (hszTopic != nullptr && topic == nullptr)) {
      in->lastError = DMLERR_INVALIDPARAMETER;
      return nullptr;
    }
    request.service = *service;
    if (topic != nullptr) request.topic = *topic;
  }
  const std::vector<uint8_t> bytes = encodeFrame(request);
  const auto deadline = Clock::now() + kHandshakeTime;
  auto ep = std::make_shared<Endpoint>();
  ep->kind = Kind::ClientConversation;
  ep->instance = idInst;
  int dirFd = -1;
  ep->fd = connectToService(request.service, deadline, dirFd);
  Frame answer;
  bool accepted = false;
  if (ep->fd >= 0 && !bytes.empty()) {
    // The frame goes out at once; the rest of the exchange waits for the
    // answer, by which time closing the folder costs nothing.
    std::size_t sent = 0;
    if (sendSome(ep->fd, bytes, sent) && sent == bytes.size()) {
      if (dirFd >= 0) close(dirFd);
      dirFd = -1;
    }
    accepted = exchange(ep, bytes, true, 0, deadline, answer, sent) == Outcome::Answer &&
               answer.status == 1;
  }
  if (dirFd >= 0) close(dirFd);
  Guard g(st().lock);
  if (!accepted || findInstanceLocked(idInst) == nullptr) {
    failLocked(idInst, DMLERR_NO_CONV_ESTABLISHED);
    g.unlock();
    closeDetached(*ep);
    return nullptr;
  }
  ep->serviceAtom = addAtomLocked(request.service);
  if (!request.topic.empty()) ep->topicAtom = addAtomLocked(request.topic);
  return reinterpret_cast<HCONV>(addEndpointLocked(ep));
}

BOOL WINAPI DdeDisconnect(HCONV hConv) {
  std::shared_ptr<Endpoint> ep;
  {
    Guard g(st().lock);
    ep = findEndpointLocked(reinterpret_cast<uintptr_t>(hConv));
    if (ep == nullptr || ep->kind == Kind::Listener) {
      failThreadLocked(DMLERR_INVALIDPARAMETER);
      return FALSE;
    }
    if (!ownInstanceLocked(ep->instance)) return FALSE;
    detachLocked(*ep);
  }
  // The partner sees the connection end; we make no callback of our own.
  closeDetached(*ep);
  return TRUE;
}

HDDEDATA WINAPI DdeClientTransaction(LPBYTE pData, DWORD cbData, HCONV hConv, HSZ hszItem,
                                     UINT wFmt, UINT wType, DWORD dwTimeout, LPDWORD pdwResult) {
  if (pdwResult != nullptr) *pdwResult = 0;
  std::shared_ptr<Endpoint> ep;
  Frame request;
  DWORD instance = 0;
  {
    Guard g(st().lock);
    ep = findEndpointLocked(reinterpret_cast<uintptr_t>(hConv));
    if (ep == nullptr || ep->kind != Kind::ClientConversation) {
      failThreadLocked(DMLERR_INVALIDPARAMETER);
      return nullptr;
    }
    instance = ep->instance;
    Instance* in = ownInstanceLocked(instance);
    if (in == nullptr) return nullptr;
    if (tCallbackDepth > 0 || tTransactionDepth > 0) {
      in->lastError = DMLERR_REENTRANCY;
      return nullptr;
    }
    const std::string* item = atomTextLocked(atomOf(hszItem));
    // Synchronous requests and pokes only.
    if ((wType != XTYP_REQUEST && wType != XTYP_POKE) || dwTimeout == TIMEOUT_ASYNC ||
        item == nullptr || wFmt == 0 || wFmt > 0xFFFF) {
      in->lastError = DMLERR_INVALIDPARAMETER;
      return nullptr;
    }
    request.kind = wType == XTYP_REQUEST ? FrameKind::Request : FrameKind::Poke;
    request.status = static_cast<uint16_t>(wFmt);
    request.item = *item;
    if (wType == XTYP_POKE) {
      if (cbData == 0xFFFFFFFF) {
        // pData is a data handle, which the transaction uses up unless the
        // application owns it.
        auto it = st().data.find(reinterpret_cast<uintptr_t>(pData));
        if (it == st().data.end()) {
          in->lastError = DMLERR_INVALIDPARAMETER;
          return nullptr;
        }
        request.data.assign(
            it->second.bytes.begin(),
            it->second.bytes.begin() + static_cast<std::ptrdiff_t>(it->second.size));
        if (!it->second.appOwned) st().data.erase(it);
      } else if (cbData > 0) {
        if (pData == nullptr || cbData > kMaxPayload) {
          in->lastError = DMLERR_INVALIDPARAMETER;
          return nullptr;
        }
        request.data.assign(pData, pData + cbData);
      }
    }
    if (ep->dead) {
      in->lastError = DMLERR_SERVER_DIED;
      return nullptr;
    }
    if (ep->busy) {
      in->lastError = DMLERR_REENTRANCY;
      return nullptr;
    }
    request.transaction = ep->nextTransaction++;
    if (ep->nextTransaction == 0) ep->nextTransaction = 1;
    ep->busy = true;
  }
  const std::vector<uint8_t> bytes = encodeFrame(request);
  Frame answer;
  Outcome outcome = Outcome::Died;
  if (bytes.empty()) {
    outcome = Outcome::Gone;  // too large for one frame
  } else {
    DepthGuard depth(tTransactionDepth);
    outcome = exchange(ep, bytes, false, request.transaction,
                       Clock::now() + std::chrono::milliseconds(dwTimeout), answer);
  }
  {
    Guard g(st().lock);
    ep->busy = false;
  }
  const bool isRequest = wType == XTYP_REQUEST;
  UINT error = DMLERR_NO_ERROR;
  HDDEDATA result = nullptr;
  switch (outcome) {
    case Outcome::Answer:
      if (isRequest && answer.kind == FrameKind::Data) {
        Guard g(st().lock);
        result = reinterpret_cast<HDDEDATA>(
            newDataLocked(instance, answer.data.data(), answer.data.size(), answer.status, false));
        if (pdwResult != nullptr) *pdwResult = DDE_FACK;
      } else if (answer.kind == FrameKind::Ack) {
        if (pdwResult != nullptr) *pdwResult = answer.status;
        if (!isRequest && answer.status == DDE_FACK) {
          result = reinterpret_cast<HDDEDATA>(TRUE);
        } else {
          error = answer.status == DDE_FBUSY ? DMLERR_BUSY : DMLERR_NOTPROCESSED;
        }
      } else {
        error = DMLERR_SERVER_DIED;  // data for a poke: the server is not sane
        clientConversationDied(ep);
      }
      break;
    case Outcome::TimedOutSending:
      // Part of a frame went out; the rest of the stream would be read as
      // its continuation. The conversation cannot go on.
      clientConversationDied(ep);
      [[fallthrough]];
    case Outcome::TimedOut:
      error = isRequest ? DMLERR_DATAACKTIMEOUT : DMLERR_POKEACKTIMEOUT;
      break;
    case Outcome::Died:
      error = DMLERR_SERVER_DIED;
      clientConversationDied(ep);
      break;
    case Outcome::Gone:
      error = DMLERR_INVALIDPARAMETER;
      break;
  }
  if (error != DMLERR_NO_ERROR) {
    Guard g(st().lock);
    failLocked(instance, error);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Data handles

HDDEDATA WINAPI DdeCreateDataHandle(DWORD idInst, LPBYTE pSrc, DWORD cb, DWORD cbOff, HSZ,
                                    UINT wFmt, UINT afCmd) {
  Guard g(st().lock);
  Instance* in = findInstanceLocked(idInst);
  if (in == nullptr) return nullptr;
  try {
    return reinterpret_cast<HDDEDATA>(newDataLocked(
        idInst, pSrc != nullptr ? pSrc + cbOff : nullptr, cb, wFmt, (afCmd & kAppOwned) != 0));
  } catch (const std::bad_alloc&) {
    in->lastError = DMLERR_MEMORY_ERROR;
    return nullptr;
  }
}

LPBYTE WINAPI DdeAccessData(HDDEDATA hData, LPDWORD pcbDataSize) {
  Guard g(st().lock);
  DataObject* d = findDataLocked(hData);
  if (d == nullptr) {
    failThreadLocked(DMLERR_INVALIDPARAMETER);
    return nullptr;
  }
  if (pcbDataSize != nullptr) *pcbDataSize = static_cast<DWORD>(d->size);
  return d->bytes.data();
}

BOOL WINAPI DdeUnaccessData(HDDEDATA hData) {
  Guard g(st().lock);
  if (findDataLocked(hData) != nullptr) return TRUE;
  failThreadLocked(DMLERR_INVALIDPARAMETER);
  return FALSE;
}

BOOL WINAPI DdeFreeDataHandle(HDDEDATA hData) {
  Guard g(st().lock);
  if (st().data.erase(reinterpret_cast<uintptr_t>(hData)) != 0) return TRUE;
  failThreadLocked(DMLERR_INVALIDPARAMETER);
  return FALSE;
}

DWORD WINAPI DdeGetData(HDDEDATA hData, LPBYTE pDst, DWORD cbMax, DWORD cbOff) {
  Guard g(st().lock);
  DataObject* d = findDataLocked(hData);
  if (d == nullptr || cbOff > d->size) {
    if (d != nullptr) {
      failLocked(d->instance, DMLERR_INVALIDPARAMETER);
    } else {
      failThreadLocked(DMLERR_INVALIDPARAMETER);
    }
    return 0;
  }
  if (pDst == nullptr) return static_cast<DWORD>(d->size);
  const std::size_t n = d->size - cbOff < cbMax ? d->size - cbOff : cbMax;
  if (n > 0) std::memcpy(pDst, d->bytes.data() + cbOff, n);
  return static_cast<DWORD>(n);
}
