// DDE and thread messages of the Linux stand-in: string and data handles and
// the message loop in this process; conversations against peer_dde, a second
// process, and against raw sockets that break the rules.

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/dde_frame.h"
#include "platform/win32.h"
#include "tests/support/test_support.h"

using namespace std::string_literals;
using namespace std::chrono_literals;

namespace {

namespace wire = zen::posix::dde;
using Clock = std::chrono::steady_clock;
using zen::test::ScopedEnv;
using zen::test::TempDir;

// A user other than root, for a folder's owner and for peers. It is used only where the tests
// themselves run as root, since giving files away and changing user need that.
constexpr uid_t kNobody = 65534;

// A peer_dde process, killed at the end of the scope if it still runs.
class Peer {
 public:
  // The counter is shared by all peers of the test program, so two peers in one log folder never
  // write to the same output file.
  Peer(const std::string& logDir, const std::vector<std::string>& args) {
    static int count = 0;
    out_ = logDir + "/peer" + std::to_string(++count) + ".out";
    pid_ = zen::test::spawn(zen::test::binDir() + "/peer_dde", args, {}, out_, out_ + ".err");
  }
  ~Peer() {
    // After wait() the id is -1: the process has been reaped and its number may belong to another
    // one, so it must not be signalled again.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      zen::test::waitFor(pid_, 10);
    }
  }
  // A copy would hold the same process id, and both destructors would kill and reap it.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Whether the line appears in its output within 20 s.
  bool waitForLine(const std::string& line) const {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      // The added newline lets the first line match like the others. The search takes whole lines
      // only: "ready" is not found in "already", nor before its own newline has been written.
      const std::string out = "\n" + output();
      if (out.find("\n" + line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::string output() const { return zen::test::readFile(out_); }
  void signal(int sig) const { kill(pid_, sig); }
  int wait() {
    const int status = zen::test::waitFor(pid_, 20);
    // From here on the destructor has nothing left to kill.
    pid_ = -1;
    return status;
  }

 private:
  int pid_ = -1;
  std::string out_;
};

// The result of one transaction, gathered at once, since the instance's last error can be read
// only once and the data handle is freed before the outcome is returned.
struct Outcome {
  bool ok = false;
  std::string data;  // the data's whole bytes (a text's NUL included)
  UINT error = 0;    // DdeGetLastError right after
  DWORD status = 0;  // pdwResult
  Clock::duration took{};
};

// Connects below the DDE layer, so that a test can send bytes a real client would not. Returns -1
// if nobody listens; otherwise the caller closes the descriptor.
int rawConnect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most size - 1 bytes are copied into a zeroed structure, so the path keeps its terminating
  // NUL.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the other end closes the connection (within 20 s), whatever it
// sends before.
bool closedByPeer(int fd) {
  const auto deadline = Clock::now() + 20s;
  char buffer[256];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Polling in slices of 100 ms brings the loop back to its deadline when nothing arrives.
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // End of stream (0) and an error such as a reset (-1) both count as closed.
    if (n <= 0) return true;
  }
  return false;
}

// Builds only the 20-byte header, so the announced payload can be missing or too large, which
// encodeFrame is not asked to produce. Just the low byte of the kind is written, so kinds must
// stay below 256.
std::vector<uint8_t> header(uint16_t kind, uint32_t length) {
  std::vector<uint8_t> h = {'Z', 'D', 'E', 2, static_cast<uint8_t>(kind), 0, 1, 0, 1, 0, 0, 0,
                            1,   0,   0,   0};
  // The length goes out with its lowest byte first: 0x0102 becomes 02 01 00 00.
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(length >> (8 * i)));
  return h;
}

class DdeTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Initialised after tmp, whose path it takes, and before SetUp runs, so the instance and every
  // peer started later see the test's own prefix.
  ScopedEnv prefix{"ZENTRAK_PREFIX", tmp.path()};
  DWORD inst = 0;

  void SetUp() override {
    ASSERT_EQ(DdeInitializeA(&inst, nullptr, APPCMD_CLIENTONLY, 0),
              static_cast<UINT>(DMLERR_NO_ERROR));
    ASSERT_NE(inst, 0u);
    zen::test::makeDirs(logs());
  }
  // Ends the conversations and string handles a test leaves behind. It runs before the members are
  // destroyed, so the prefix is still in force.
  void TearDown() override { DdeUninitialize(inst); }

  std::string logs() const { return tmp / "logs"; }
  // The folder of this process's session's services.
  std::string ddeDir() const {
    return tmp / ("dde/" + std::to_string(geteuid()) + "/" + std::to_string(getsid(0)));
  }
  // Makes it, as a server would, for the fakes that listen there.
  void makeDdeDir() const {
    // mkdir makes one level at a time, each open to its owner only, because the client refuses a
    // folder that others may enter. It fails if a level exists, so call this once for a prefix and
    // before any real server registers there.
    ASSERT_EQ(mkdir((tmp / "dde").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tmp / ("dde/" + std::to_string(geteuid()))).c_str(), 0700), 0);
    ASSERT_EQ(mkdir(ddeDir().c_str(), 0700), 0);
  }

  // Each call takes one more reference, even for a string already known. The callers mostly leave
  // it to the end of the instance.
  HSZ hsz(const std::string& s) const {
    return DdeCreateStringHandleA(inst, s.c_str(), CP_WINANSI);
  }

  std::unique_ptr<Peer> server(const std::string& service = "Lumen") {
    auto peer = std::make_unique<Peer>(logs(), std::vector<std::string>{"serve", service});
    // The peer says "ready" when it can be reached. Connecting without this wait would race with
    // its start.
    EXPECT_TRUE(peer->waitForLine("ready")) << peer->output();
    return peer;
  }

  HCONV connect(const std::string& service = "Lumen", const std::string& topic = "Agent") const {
    return connectAs(inst, service, topic);
  }
  static HCONV connectAs(DWORD instance, const std::string& service,
                         const std::string& topic = "Agent") {
    // The string handles are made in the instance that connects, since they belong to the instance
    // and not to the thread.
    return DdeConnect(instance, DdeCreateStringHandleA(instance, service.c_str(), CP_WINANSI),
                      DdeCreateStringHandleA(instance, topic.c_str(), CP_WINANSI), nullptr);
  }
  // Another client instance on the test's thread.
  static DWORD newClient() {
    DWORD instance = 0;
    EXPECT_EQ(DdeInitializeA(&instance, nullptr, APPCMD_CLIENTONLY, 0),
              static_cast<UINT>(DMLERR_NO_ERROR));
    return instance;
  }

  Outcome transact(HCONV conv, UINT type, const std::string& item, const std::string& poked,
                   DWORD timeout) const {
    Outcome r;
    const auto start = Clock::now();
    // Only a poke passes data; a request must go with a null pointer and size 0, whatever the
    // caller gave as poked.
    HDDEDATA h = DdeClientTransaction(
        type == XTYP_POKE ? reinterpret_cast<LPBYTE>(const_cast<char*>(poked.data())) : nullptr,
        type == XTYP_POKE ? static_cast<DWORD>(poked.size()) : 0, conv, hsz(item), CF_TEXT, type,
        timeout, &r.status);
    r.took = Clock::now() - start;
    // Read before any other DDE call, because a later call on this instance could change the
    // error. Only the fixture's own instance is asked, so conv has to belong to it.
    r.error = DdeGetLastError(inst);
    r.ok = h != nullptr;
    // Only a request returns a data handle. The result of a poke merely says that it succeeded and
    // must not be accessed or freed.
    if (h != nullptr && type == XTYP_REQUEST) {
      DWORD size = 0;
      const BYTE* p = DdeAccessData(h, &size);
      // The bytes are copied out while the handle is still held; the pointer is not used after the
      // free.
      if (p != nullptr) r.data.assign(reinterpret_cast<const char*>(p), size);
      DdeUnaccessData(h);
      EXPECT_TRUE(DdeFreeDataHandle(h));
    }
    return r;
  }
  Outcome request(HCONV conv, const std::string& item, DWORD timeout = 20000) const {
    return transact(conv, XTYP_REQUEST, item, "", timeout);
  }
  Outcome poke(HCONV conv, const std::string& item, const std::string& data,
               DWORD timeout = 20000) const {
    return transact(conv, XTYP_POKE, item, data, timeout);
  }
};

// A server in this process, on the test's thread: it answers every request
// with "Local" and counts what it saw.
struct LocalServer {
  // Static because the callback is a plain function without a pointer to its server. Servers that
  // exist side by side therefore share the counts.
  static inline int connects = 0;
  static inline int disconnects = 0;
  DWORD inst = 0;

  static HDDEDATA CALLBACK callback(UINT type, UINT, HCONV, HSZ, HSZ item, HDDEDATA, ULONG_PTR,
                                    ULONG_PTR) {
    static char text[] = "Local";
    switch (type) {
      // Accepts a conversation on whatever topic is asked for, by returning TRUE in the form of a
      // handle.
      case XTYP_CONNECT: ++connects; return reinterpret_cast<HDDEDATA>(TRUE);
      case XTYP_DISCONNECT: ++disconnects; return nullptr;
      case XTYP_REQUEST:
        // sizeof counts the NUL, so a client receives the six bytes "Local" and NUL.
        return DdeCreateDataHandle(current, reinterpret_cast<LPBYTE>(text), sizeof text, 0, item,
                                   CF_TEXT, 0);
      // Null means not processed, so a poke is refused.
      default: return nullptr;
    }
  }
  // A callback is not told which instance it serves, but making a data handle needs one.
  static inline DWORD current = 0;  // the instance that makes the answers

  LocalServer() {
    // The counts outlive the object, so each new server starts them again from zero.
    connects = disconnects = 0;
    EXPECT_EQ(DdeInitializeA(&inst, callback, APPCLASS_STANDARD, 0),
              static_cast<UINT>(DMLERR_NO_ERROR));
    current = inst;
  }
  ~LocalServer() { DdeUninitialize(inst); }
  // Tells whether the name service accepted the command. With DNS_UNREGISTER it withdraws the name
  // instead of adding it.
  bool serve(const std::string& name, UINT command = DNS_REGISTER) const {
    HSZ service = DdeCreateStringHandleA(inst, name.c_str(), CP_WINANSI);
    return DdeNameService(inst, service, nullptr, command) != nullptr;
  }
  // Dispatches the thread's messages until the condition holds (at most 20 s).
  static bool pumpUntil(const std::function<bool()>& done) {
    // Callbacks of a server on this thread run only when its messages are dispatched, so waiting
    // for an effect of one means running the loop. The condition is tested before each message;
    // what is queued after it holds stays there.
    const auto deadline = Clock::now() + 20s;
    MSG msg;
    while (!done() && Clock::now() < deadline) {
      if (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageA(&msg);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return done();
  }
};

// ---------------------------------------------------------------------------
// Handles

TEST_F(DdeTest, StringHandlesIgnoreCaseKeepTheFirstSpellingAndCountReferences) {
  HSZ first = hsz("Agent");
  ASSERT_NE(first, nullptr);
  // The same handle comes back, not just an equal one, and it keeps the spelling it was first made
  // with, as the query below shows.
  EXPECT_EQ(hsz("AGENT"), first);
  EXPECT_EQ(DdeCmpStringHandles(first, hsz("agent")), 0);
  EXPECT_NE(DdeCmpStringHandles(first, hsz("Agents")), 0);
  // Windows-1252 letters beyond ASCII fold too.
  EXPECT_EQ(hsz("\xC9T\xC9"), hsz("\xE9t\xE9"));

  char text[16];
  // Without a buffer the call returns the length, not counting the NUL.
  EXPECT_EQ(DdeQueryStringA(inst, first, nullptr, 0, CP_WINANSI), 5u);
  EXPECT_EQ(DdeQueryStringA(inst, first, text, sizeof text, CP_WINANSI), 5u);
  EXPECT_STREQ(text, "Agent");
  // A buffer of 3 takes two characters and the NUL, and the count returned is that of the
  // characters copied.
  EXPECT_EQ(DdeQueryStringA(inst, first, text, 3, CP_WINANSI), 2u);
  EXPECT_STREQ(text, "Ag");

  // Three references from this instance (Agent, AGENT, agent); another
  // instance cannot free them.
  DWORD other = 0;
  ASSERT_EQ(DdeInitializeA(&other, nullptr, APPCMD_CLIENTONLY, 0),
            static_cast<UINT>(DMLERR_NO_ERROR));
  EXPECT_FALSE(DdeFreeStringHandle(other, first));
  EXPECT_EQ(DdeGetLastError(other), static_cast<UINT>(DMLERR_INVALIDPARAMETER));
  DdeUninitialize(other);
  // Two of the three references go here. The string must survive that and end with the third,
  // after which the handle is unknown.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(DdeFreeStringHandle(inst, first)) << i;
  EXPECT_EQ(DdeQueryStringA(inst, first, text, sizeof text, CP_WINANSI), 5u);
  EXPECT_TRUE(DdeFreeStringHandle(inst, first));
  EXPECT_FALSE(DdeFreeStringHandle(inst, first));
  EXPECT_EQ(DdeGetLastError(inst), static_cast<UINT>(DMLERR_INVALIDPARAMETER));
  // Reading the error has reset it, so the second read finds none.
  EXPECT_EQ(DdeGetLastError(inst), static_cast<UINT>(DMLERR_NO_ERROR));
  EXPECT_EQ(DdeQueryStringA(inst, first, text, sizeof text, CP_WINANSI), 0u);
}

TEST_F(DdeTest, DataHandlesHoldACopyOfTheBytesFromTheOffset) {
  BYTE source[] = {'x', 'y', 'A', 'B', 0, 'z'};
  // Three bytes from offset 2 are 'A', 'B' and the NUL. The 'x', 'y' before and the 'z' after must
  // not be included.
  HDDEDATA h = DdeCreateDataHandle(inst, source, 3, 2, nullptr, CF_TEXT, 0);
  ASSERT_NE(h, nullptr);
  // Changed after the handle was made: the data must still read "AB".
  source[2] = '!';

  DWORD size = 0;
  const BYTE* p = DdeAccessData(h, &size);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), size), "AB\0"s);
  EXPECT_TRUE(DdeUnaccessData(h));

  BYTE out[8] = {};
  // Without a buffer this returns the size, 3. With one, the count is the smaller of the room and
  // what is left: from offset 1 two bytes remain although there is room for eight.
  EXPECT_EQ(DdeGetData(h, nullptr, 0, 0), 3u);
  EXPECT_EQ(DdeGetData(h, out, 8, 1), 2u);
  EXPECT_EQ(out[0], 'B');
  EXPECT_EQ(DdeGetData(h, out, 1, 0), 1u);
  // Offset 4 lies beyond the three bytes, which is an error and not merely an empty read.
  EXPECT_EQ(DdeGetData(h, out, 8, 4), 0u);
  EXPECT_EQ(DdeGetLastError(inst), static_cast<UINT>(DMLERR_INVALIDPARAMETER));

  EXPECT_TRUE(DdeFreeDataHandle(h));
  EXPECT_FALSE(DdeFreeDataHandle(h));
  EXPECT_EQ(DdeAccessData(h, &size), nullptr);
  EXPECT_EQ(DdeGetLastError(inst), static_cast<UINT>(DMLERR_INVALIDPARAMETER));
}

// ---------------------------------------------------------------------------
// Messages

TEST(DdeMessages, AQuitEndsTheLoopAndPeekingWithoutRemovingKeepsIt) {
  // A new thread starts with an empty message queue, and whatever a failed check leaves in it
  // cannot reach the other tests.
  std::thread([] {
    MSG msg;
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    PostQuitMessage(7);
    // The quit is seen here but stays, so GetMessageA still finds it. GetMessageA removes it, and
    // the last peek finds nothing.
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(GetMessageA(&msg, nullptr, 0, 0), FALSE);
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  }).join();
}

// Posts to the thread the handler runs on, so the signal must be sent to the thread that waits for
// messages and not to the whole process.
void quitFromSignal(int) { PostQuitMessage(9); }

TEST(DdeMessages, AQuitPostedFromASignalHandlerWakesGetMessage) {
  struct sigaction action {
  }, old{};
  action.sa_handler = quitFromSignal;
  sigaction(SIGUSR1, &action, &old);
  std::atomic<bool> started{false};
  MSG msg{};
  // Neither TRUE nor FALSE, so the check after the join shows that GetMessageA has returned a
  // result.
  BOOL got = -1;
  std::thread loop([&] {
    started = true;
    got = GetMessageA(&msg, nullptr, 0, 0);
  });
  while (!started) std::this_thread::yield();
  // Delivered to the waiting thread whether it waits yet or not.
  pthread_kill(loop.native_handle(), SIGUSR1);
  loop.join();
  // The handler applies to the whole process, so the earlier one is put back for the tests that
  // follow.
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(got, FALSE);
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(msg.wParam, 9u);
}

// ---------------------------------------------------------------------------
// Conversations with a peer process

TEST_F(DdeTest, RequestsAndPokesCarryTheWholeDataWithItsNul) {
  auto peer = server();
  HCONV conv = connect();
  ASSERT_NE(conv, nullptr);

  // The expected strings are built with the s suffix, which keeps the written NUL; from a plain
  // literal it would be lost. Even the "empty" answer is one byte long.
  const struct {
    const char* item;
    std::string data;
  } requests[] = {{"greeting", "Hello\0"s},
                  {"one", "A\0"s},
                  {"empty", "\0"s},
                  {"owned", "Owned\0"s},
                  {"owned", "Owned\0"s}};  // an application-owned handle is sent again
  for (const auto& c : requests) {
    const Outcome r = request(conv, c.item);
    EXPECT_TRUE(r.ok) << c.item << " " << std::hex << r.error;
    EXPECT_EQ(r.data, c.data) << c.item;
    EXPECT_EQ(r.status, static_cast<DWORD>(DDE_FACK)) << c.item;
  }

  // What is poked into "echo" is returned by the next request for it, so each value is checked on
  // its way out and back.
  for (const std::string& value : {"B\0"s, "Zentrak agent 42\0"s, "\0"s}) {
    const Outcome p = poke(conv, "echo", value);
    EXPECT_TRUE(p.ok) << std::hex << p.error;
    EXPECT_EQ(p.status, static_cast<DWORD>(DDE_FACK));
    EXPECT_EQ(request(conv, "echo").data, value);
  }

  // A data handle as the poked data (cbData -1) is used up by the poke.
  BYTE handleText[] = "by handle";
  HDDEDATA h = DdeCreateDataHandle(inst, handleText, sizeof handleText, 0, hsz("echo"), CF_TEXT, 0);
  // With the size given as 0xFFFFFFFF the pointer is taken for a data handle and not for bytes.
  EXPECT_NE(DdeClientTransaction(reinterpret_cast<LPBYTE>(h), 0xFFFFFFFF, conv, hsz("echo"),
                                 CF_TEXT, XTYP_POKE, 20000, nullptr),
            nullptr);
  EXPECT_EQ(request(conv, "echo").data, "by handle\0"s);
  // The poke has consumed the handle, so freeing it again must fail.
  EXPECT_FALSE(DdeFreeDataHandle(h));
  EXPECT_TRUE(DdeDisconnect(conv));
}

TEST_F(DdeTest, RefusedItemsFailWithoutEndingTheConversation) {
  auto peer = server();
  HCONV conv = connect();
  ASSERT_NE(conv, nullptr);
  const struct {
    UINT type;
    const char* item;
    UINT error;
  } cases[] = {
      {XTYP_REQUEST, "missing", DMLERR_NOTPROCESSED},
      {XTYP_REQUEST, "huge", DMLERR_NOTPROCESSED},  // more than one frame can carry
      {XTYP_POKE, "greeting", DMLERR_NOTPROCESSED},
      {XTYP_POKE, "busy", DMLERR_BUSY},
  };
  for (const auto& c : cases) {
    // The data matters to the pokes only; transact leaves it out of a request.
    const Outcome r = transact(conv, c.type, c.item, "x\0"s, 20000);
    EXPECT_FALSE(r.ok) << c.item;
    EXPECT_EQ(r.error, c.error) << c.item;
  }
  // The same conversation has to answer normally after all the refusals.
  EXPECT_EQ(request(conv, "greeting").data, "Hello\0"s);
}

TEST_F(DdeTest, AnUnansweredTransactionTimesOutAndALateAnswerIsNotTakenForTheNext) {
  auto peer = server();
  HCONV conv = connect();
  ASSERT_NE(conv, nullptr);
  const struct {
    UINT type;
    const char* item;
    UINT error;
  } cases[] = {
      {XTYP_REQUEST, "block", DMLERR_DATAACKTIMEOUT},
      {XTYP_POKE, "block", DMLERR_POKEACKTIMEOUT},
      {XTYP_REQUEST, "slow", DMLERR_DATAACKTIMEOUT},  // answers after 600 ms
  };
  // Each wait ends after 300 ms. A request and a poke that time out give different codes, and the
  // time taken shows that the call did wait and did not fail at once.
  for (const auto& c : cases) {
    const Outcome r = transact(conv, c.type, c.item, "x\0"s, 300);
    EXPECT_FALSE(r.ok) << c.item;
    EXPECT_EQ(r.error, c.error) << c.item;
    EXPECT_GE(r.took, 300ms) << c.item;
  }
  // The answer "late" arrives while this request waits: dropped, not taken.
  EXPECT_EQ(request(conv, "greeting").data, "Hello\0"s);
  // Asked once more because an answer matched to the wrong request would shift the ones after it
  // too.
  EXPECT_EQ(request(conv, "one").data, "A\0"s);
}

TEST_F(DdeTest, AServerKilledMidTransactionFailsItPromptly) {
  auto peer = server();
  HCONV conv = connect();
  ASSERT_NE(conv, nullptr);
  std::thread killer([&] {
    // The peer prints "blocked" when it holds the request, so the kill falls in the middle of the
    // transaction and not before it.
    if (peer->waitForLine("blocked")) peer->signal(SIGKILL);
  });
  // The 60 s time-out lies well above the 30 s checked below, so a prompt failure cannot be
  // confused with a time-out.
  const Outcome r = request(conv, "block", 60000);
  killer.join();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, static_cast<UINT>(DMLERR_SERVER_DIED));
  EXPECT_LT(r.took, 30s);  // not the time-out
  // A conversation whose server has died stays dead: the next request fails too, without waiting.
  const Outcome again = request(conv, "greeting", 60000);
  EXPECT_EQ(again.error, static_cast<UINT>(DMLERR_SERVER_DIED));
  EXPECT_LT(again.took, 30s);
  // It still has to be ended by the client, and that succeeds without a server.
  EXPECT_TRUE(DdeDisconnect(conv));
}

TEST_F(DdeTest, WithoutAServerConnectingFailsAtOnceAndTheErrorIsReadOnce) {
  // No folder at all, then a socket file nobody listens on (a killed server's).
  HCONV conv = connect();
  EXPECT_EQ(conv, nullptr);
  EXPECT_EQ(DdeGetLastError(inst), 0x400Au);
  EXPECT_EQ(DdeGetLastError(inst), static_cast<UINT>(DMLERR_NO_ERROR));

  auto peer = server();
  // SIGKILL leaves the peer no chance to remove its socket file. wait() makes sure the process is
  // gone before the client tries the file.
  peer->signal(SIGKILL);
  peer->wait();
  struct stat info {};
  ASSERT_EQ(stat((ddeDir() + "/lumen").c_str(), &info), 0);
  const auto start = Clock::now();
  EXPECT_EQ(connect(), nullptr);
  // A refused connection is known at once. The handshake's time limit would only show if the
  // client waited for an answer.
  EXPECT_LT(Clock::now() - start, 3s);  // not the handshake's bound
  EXPECT_EQ(DdeGetLastError(inst), 0x400Au);
}

TEST_F(DdeTest, AConnectionTheServerRefusesFails) {
  auto peer = server();
  EXPECT_EQ(connect("Lumen", "Other"), nullptr);
  EXPECT_EQ(DdeGetLastError(inst), 0x400Au);
  // Both names match in another case, while the unknown topic above is turned down by the same
  // server.
  EXPECT_NE(connect("LUMEN", "aGeNt"), nullptr);  // names compare without case
}

TEST_F(DdeTest, BadParametersAreRefused) {
  auto peer = server();
  HCONV conv = connect();
  ASSERT_NE(conv, nullptr);
  HSZ item = hsz("greeting");
  BYTE text[] = "x";
  // Made only to be freed: its value was once a valid handle, which the last case passes as data.
  HDDEDATA freed = DdeCreateDataHandle(inst, text, 2, 0, nullptr, CF_TEXT, 0);
  DdeFreeDataHandle(freed);
  const struct {
    const char* what;
    std::function<HDDEDATA()> call;
  } cases[] = {
      {"null conversation",
       [&] {
         return DdeClientTransaction(nullptr, 0, nullptr, item, CF_TEXT, XTYP_REQUEST, 1000,
                                     nullptr);
       }},
      {"execute",
       [&] {
         return DdeClientTransaction(text, 2, conv, nullptr, 0, XTYP_EXECUTE, 1000, nullptr);
       }},
      {"advise",
       [&] {
         return DdeClientTransaction(nullptr, 0, conv, item, CF_TEXT, XTYP_ADVSTART, 1000, nullptr);
       }},
      {"null item",
       [&] {
         return DdeClientTransaction(nullptr, 0, conv, nullptr, CF_TEXT, XTYP_REQUEST, 1000,
                                     nullptr);
       }},
      {"no format",
       [&] {
         return DdeClientTransaction(nullptr, 0, conv, item, 0, XTYP_REQUEST, 1000, nullptr);
       }},
      {"asynchronous",
       [&] {
         return DdeClientTransaction(nullptr, 0, conv, item, CF_TEXT, XTYP_REQUEST, TIMEOUT_ASYNC,
                                     nullptr);
       }},
      {"poke without data",
       [&] {
         return DdeClientTransaction(nullptr, 5, conv, item, CF_TEXT, XTYP_POKE, 1000, nullptr);
       }},
      {"poke of a freed handle",
       [&] {
         return DdeClientTransaction(reinterpret_cast<LPBYTE>(freed), 0xFFFFFFFF, conv, item,
                                     CF_TEXT, XTYP_POKE, 1000, nullptr);
       }},
  };
  for (const auto& c : cases) {
    // Each call runs on its own, followed by a read of the error. That read resets it, so a case
    // that reported nothing would show DMLERR_NO_ERROR and not the previous code.
    EXPECT_EQ(c.call(), nullptr) << c.what;
    EXPECT_EQ(DdeGetLastError(inst), static_cast<UINT>(DMLERR_INVALIDPARAMETER)) << c.what;
  }
  // None of the refused calls may have harmed the open conversation.
  EXPECT_EQ(request(conv, "greeting").data, "Hello\0"s);
}

TEST_F(DdeTest, AnInstanceBelongsToItsThreadAndOneThreadMayHoldSeveral) {
  auto peer = server();
  const DWORD second = newClient();
  HCONV first = connect();
  HCONV other = connectAs(second, "Lumen");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(request(first, "greeting").data, "Hello\0"s);

  HSZ item = hsz("greeting");
  // Connecting, asking and ending are all refused on a thread that did not make the instance. The
  // string handle serves as service and topic only to give the call valid arguments.
  std::thread([&] {
    EXPECT_EQ(DdeClientTransaction(nullptr, 0, first, item, CF_TEXT, XTYP_REQUEST, 1000, nullptr),
              nullptr);
    EXPECT_EQ(DdeConnect(inst, item, item, nullptr), nullptr);
    EXPECT_FALSE(DdeUninitialize(inst));
  }).join();
  // The error is stored with the instance and not with the calling thread, so it can be read here
  // after the join.
  EXPECT_EQ(DdeGetLastError(inst), static_cast<UINT>(DMLERR_INVALIDPARAMETER));

  // Ending one instance leaves the other's conversation alone.
  EXPECT_TRUE(DdeUninitialize(second));
  EXPECT_EQ(request(first, "one").data, "A\0"s);
}

// How often the line appears in the peer's output, once it has appeared
// `count` times (or 20 s have passed).
std::size_t linesSeen(const Peer& peer, const std::string& line, std::size_t count) {
  const auto deadline = Clock::now() + 20s;
  for (;;) {
    const std::string out = "\n" + peer.output();
    std::size_t seen = 0;
    // The search goes on one character further, not after the whole match, because neighbouring
    // lines share a newline: in "\nx\nx\n" the matches start at 0 and 2.
    for (std::size_t at = out.find("\n" + line + "\n"); at != std::string::npos;
         at = out.find("\n" + line + "\n", at + 1))
      ++seen;
    // Returns the number found, which may be larger than count, so a caller that compares for
    // equality also notices a line too many.
    if (seen >= count || Clock::now() >= deadline) return seen;
    std::this_thread::sleep_for(5ms);
  }
}

TEST_F(DdeTest, ConversationsSharingAConnectionEndEachOnTheirOwn) {
  auto peer = server();
  const DWORD second = newClient();
  // Two instances on one thread hold three conversations with the same service, all over one
  // connection.
  HCONV kept = connect();
  HCONV other = connectAs(second, "Lumen");
  HCONV ended = connect();
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_NE(ended, nullptr);

  // The server ends one conversation: that one is over, the others go on.
  EXPECT_EQ(request(ended, "hangup").error, static_cast<UINT>(DMLERR_SERVER_DIED));
  // The end is remembered: asking again does not revive the conversation.
  EXPECT_EQ(request(ended, "greeting").error, static_cast<UINT>(DMLERR_SERVER_DIED));
  EXPECT_EQ(request(kept, "greeting").data, "Hello\0"s);
  // A refused conversation leaves the others alone too.
  EXPECT_EQ(connect("Lumen", "Other"), nullptr);
  EXPECT_EQ(request(kept, "one").data, "A\0"s);

  // The server hears of each end the client makes: an ended instance's
  // conversation, then the last one, which takes the connection with it.
  EXPECT_TRUE(DdeUninitialize(second));
  // Only the ended instance's conversation is reported. The one the server hung up on itself adds
  // no line, here or when the client disconnects it below.
  EXPECT_EQ(linesSeen(*peer, "disconnected", 1), 1u);
  EXPECT_EQ(request(kept, "greeting").data, "Hello\0"s);
  EXPECT_TRUE(DdeDisconnect(ended));
  EXPECT_TRUE(DdeDisconnect(kept));
  EXPECT_EQ(linesSeen(*peer, "disconnected", 2), 2u);
  // With the last conversation the connection was closed, so this one must open another.
  HCONV again = connect();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(request(again, "greeting").data, "Hello\0"s);
}

// A client conversation is connected until the server ends it, terminated
// after that, and unknown once DdeDisconnect has forgotten it.
TEST_F(DdeTest, ConversationInfoTellsWhetherTheConversationIsConnected) {
  auto peer = server();
  HCONV conv = connect();
  ASSERT_NE(conv, nullptr);
  auto query = [&](DWORD transaction, CONVINFO& info) {
    std::memset(&info, 0, sizeof info);
    // The size has to be set before the call. The rest is zeroed so that nothing from an earlier
    // query is read again.
    info.cb = sizeof info;
    return DdeQueryConvInfo(conv, transaction, &info);
  };
  CONVINFO info;
  ASSERT_EQ(query(QID_SYNC, info), static_cast<UINT>(sizeof info));
  // The mask picks the three bits of interest; other status bits may be set.
  EXPECT_EQ(info.wStatus & (ST_CONNECTED | ST_CLIENT | ST_TERMINATED),
            static_cast<UINT>(ST_CONNECTED | ST_CLIENT));
  EXPECT_EQ(info.wConvst, static_cast<UINT>(XST_CONNECTED));
  EXPECT_EQ(DdeCmpStringHandles(info.hszTopic, hsz("agent")), 0);
  // Any id but QID_SYNC asks for an asynchronous transaction, so 1 is not found although the
  // conversation exists.
  EXPECT_EQ(query(1, info), 0u);  // no asynchronous transaction is kept
  EXPECT_EQ(DdeGetLastError(inst), static_cast<UINT>(DMLERR_UNFOUND_QUEUE_ID));

  EXPECT_EQ(request(conv, "hangup").error, static_cast<UINT>(DMLERR_SERVER_DIED));
  ASSERT_EQ(query(QID_SYNC, info), static_cast<UINT>(sizeof info));
  // Ended by the server but not yet disconnected by the client: the query still works and shows
  // the terminated bit in place of the connected one.
  EXPECT_EQ(info.wStatus & (ST_CONNECTED | ST_TERMINATED), static_cast<UINT>(ST_TERMINATED));

  EXPECT_TRUE(DdeDisconnect(conv));
  EXPECT_EQ(query(QID_SYNC, info), 0u);
  EXPECT_EQ(DdeGetLastError(inst), static_cast<UINT>(DMLERR_INVALIDPARAMETER));
}

TEST_F(DdeTest, TheServerHearsOfEndedConversationsAndQuitsOnSigterm) {
  auto peer = server();
  HCONV conv = connect();
  ASSERT_NE(conv, nullptr);
  EXPECT_TRUE(DdeDisconnect(conv));
  EXPECT_TRUE(peer->waitForLine("disconnected"));

  conv = connect();
  ASSERT_NE(conv, nullptr);
  peer->signal(SIGTERM);  // its handler posts the quit
  // An exit status of 0 shows that the peer left its message loop by itself and was not ended by
  // the signal.
  EXPECT_EQ(peer->wait(), 0);
  struct stat info {};
  EXPECT_NE(stat((ddeDir() + "/lumen").c_str(), &info), 0) << "socket file left behind";
  // The conversation was still open when the server quit, so the client learns of it at its next
  // request.
  EXPECT_EQ(request(conv, "greeting").error, static_cast<UINT>(DMLERR_SERVER_DIED));
}

// ---------------------------------------------------------------------------
// Registration and the service folder

TEST_F(DdeTest, AServerOnTheClientsThreadIsServedWhileTheClientWaits) {
  // Client and server share one thread here. Connecting and asking must therefore serve this
  // thread's own server while they wait, or they would wait for an answer nobody gives.
  LocalServer local;
  ASSERT_TRUE(local.serve("Local"));
  struct stat info {};
  ASSERT_EQ(lstat((ddeDir() + "/local").c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // 077 covers the rights of group and others, none of which the socket may grant.
  EXPECT_EQ(info.st_mode & 077, 0u);
  for (const std::string& folder : {ddeDir(), tmp / "dde"}) {
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }

  // The service is found in another case than it was registered in.
  HCONV conv = connect("local", "anything");
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(LocalServer::connects, 1);
  EXPECT_EQ(request(conv, "x").data, "Local\0"s);
  EXPECT_TRUE(DdeDisconnect(conv));
  // DdeDisconnect does not wait for an answer, so the server hears of the end only when the
  // thread's messages are dispatched.
  EXPECT_TRUE(LocalServer::pumpUntil([] { return LocalServer::disconnects == 1; }));

  // A client cannot serve; a second server of the same service is refused.
  EXPECT_EQ(DdeNameService(inst, hsz("Mine"), nullptr, DNS_REGISTER), nullptr);
  EXPECT_EQ(DdeGetLastError(inst), static_cast<UINT>(DMLERR_DLL_USAGE));
  DWORD rival = 0;
  ASSERT_EQ(DdeInitializeA(&rival, LocalServer::callback, APPCLASS_STANDARD, 0),
            static_cast<UINT>(DMLERR_NO_ERROR));
  // Differs from the registered name in case alone, so it is the same service and the same socket.
  EXPECT_EQ(DdeNameService(rival, DdeCreateStringHandleA(rival, "LOCAL", CP_WINANSI), nullptr,
                           DNS_REGISTER),
            nullptr);
  EXPECT_EQ(DdeGetLastError(rival), static_cast<UINT>(DMLERR_DLL_USAGE));
  DdeUninitialize(rival);

  // Unregistering and ending the instance both take the socket file away.
  ASSERT_TRUE(local.serve("Local", DNS_UNREGISTER));
  EXPECT_NE(lstat((ddeDir() + "/local").c_str(), &info), 0);
  EXPECT_EQ(connect("local", "anything"), nullptr);
  // Registered again after being withdrawn, so that ending the instance has a socket file to
  // remove.
  ASSERT_TRUE(local.serve("Local"));
  EXPECT_TRUE(DdeUninitialize(local.inst));
  EXPECT_NE(lstat((ddeDir() + "/local").c_str(), &info), 0);
}

TEST_F(DdeTest, AStaleSocketIsReplacedButALiveServerIsNot) {
  auto killed = server();
  HCONV old = connect();
  ASSERT_NE(old, nullptr);
  killed->signal(SIGKILL);
  killed->wait();

  // The connection to the killed server is still open on our side, unread:
  // the next conversation makes a new one to the new server.
  auto fresh = server();
  HCONV conv = connect();
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(request(conv, "greeting").data, "Hello\0"s);
  // The old conversation stays tied to the killed server and is not moved to the new one of the
  // same name.
  EXPECT_EQ(request(old, "greeting").error, static_cast<UINT>(DMLERR_SERVER_DIED));
  EXPECT_TRUE(DdeDisconnect(old));

  Peer rival(logs(), {"serve", "lumen"});
  // The rival gives up with its own exit status, 3, when the name is already served. The
  // lower-case name shows that case makes no difference.
  EXPECT_EQ(rival.wait(), 3);
  EXPECT_NE(rival.output().find("register failed"), std::string::npos);
  // The attempt must leave the running server and its conversation untouched.
  EXPECT_EQ(request(conv, "one").data, "A\0"s);
}

TEST_F(DdeTest, AServiceFolderOthersMayEnterOrOwnIsRefusedByBothSides) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> spoil;
  };
  std::vector<Case> cases;
  // Each mode gives group or others at least one right; 0701 is the smallest, letting others pass
  // through the folder without listing it.
  for (mode_t mode : {0750, 0705, 0770, 0701, 0777})
    cases.push_back({"mode", [mode](const std::string& d) { chmod(d.c_str(), mode); }});
  // Only root may give a folder to another user, so this case is left out otherwise.
  if (geteuid() == 0)
    cases.push_back(
        {"owner", [](const std::string& d) { EXPECT_EQ(chown(d.c_str(), kNobody, kNobody), 0); }});

  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A prefix of its own for each round, so a folder spoiled in one case never serves another.
    // The variable set below replaces the fixture's until the round ends.
    const std::string prefixDir = tmp / ("p" + std::to_string(i));
    ScopedEnv here("ZENTRAK_PREFIX", prefixDir);
    const std::string dir =
        prefixDir + "/dde/" + std::to_string(geteuid()) + "/" + std::to_string(getsid(0));
    LocalServer local;
    // Registering first creates the folder with the right mode. It is spoiled only once a live
    // server is listening in it.
    ASSERT_TRUE(local.serve("Local")) << i;

    cases[i].spoil(dir);
    EXPECT_EQ(connect("Local", "t"), nullptr) << cases[i].what << " " << i;
    EXPECT_EQ(DdeGetLastError(inst), 0x400Au) << i;
    // The server checks the folder at each registration, not just when it makes it.
    EXPECT_FALSE(local.serve("Other")) << i;

    // Made right again, the same server is reached.
    ASSERT_EQ(chown(dir.c_str(), geteuid(), getegid()), 0);
    chmod(dir.c_str(), 0700);
    HCONV conv = connect("Local", "t");
    EXPECT_NE(conv, nullptr) << i;
    EXPECT_TRUE(local.serve("Other")) << i;
    DdeDisconnect(conv);
  }
}

TEST_F(DdeTest, LongPrefixesAndLongServiceNamesWork) {
  // Two parts of 70 characters already exceed what a socket address can hold, 108 bytes on Linux,
  // before the service folder is added. The assertion below makes sure of it for the short name as
  // well.
  const std::string deep = tmp / (std::string(70, 'p') + "/" + std::string(70, 'q'));
  ScopedEnv here("ZENTRAK_PREFIX", deep);
  // 8 + 240 + 2 = 250 characters.
  const std::string longName = "Service-" + std::string(240, 'n') + "-A";
  ASSERT_EQ(longName.size(), 250u);
  auto peer = server(longName);
  auto shortPeer = server("Lumen");
  ASSERT_GT(
      (deep + "/dde/" + std::to_string(geteuid()) + "/" + std::to_string(getsid(0)) + "/lumen")
          .size(),
      sizeof(sockaddr_un::sun_path));

  HCONV conv = connect(longName);
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(request(conv, "greeting").data, "Hello\0"s);
  EXPECT_NE(connect("Lumen"), nullptr);
  // A name that shares the long one's start is another service.
  EXPECT_EQ(connect(longName.substr(0, 249) + "B"), nullptr);
}

TEST_F(DdeTest, APeerOfAnotherUserIsRefusedInBothDirections) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  // Lets the other user pass through the test's folder; otherwise its peers would fail on file
  // permissions before the check of the user is reached.
  chmod(tmp.path().c_str(), 0755);
  const std::string peerDde = zen::test::binDir() + "/peer_dde";

  // A client of another user, at a socket someone made reachable: dropped
  // before its Connect reaches the server. The same client as us is served.
  auto peer = server();
  // Every level down to the socket is opened, so that only the server's look at who is connecting
  // can refuse the client.
  chmod((tmp / "dde").c_str(), 0711);
  chmod((tmp / ("dde/" + std::to_string(geteuid()))).c_str(), 0711);
  chmod(ddeDir().c_str(), 0711);
  chmod((ddeDir() + "/lumen").c_str(), 0666);
  const std::string sock = ddeDir() + "/lumen";
  EXPECT_EQ(zen::test::run(peerDde, {"raw-connect", sock, "Lumen", std::to_string(kNobody)}).out,
            "closed\n");
  EXPECT_EQ(zen::test::run(peerDde, {"raw-connect", sock, "Lumen"}).out, "accepted\n");

  // A server of another user in our folder: refused by our client, though it
  // would accept. The same server as us is reached.
  chmod(ddeDir().c_str(), 0777);
  Peer foreign(logs(), {"raw-serve", ddeDir() + "/foreign", std::to_string(kNobody)});
  Peer ours(logs(), {"raw-serve", ddeDir() + "/ours"});
  ASSERT_TRUE(foreign.waitForLine("ready")) << foreign.output();
  ASSERT_TRUE(ours.waitForLine("ready")) << ours.output();
  // Only after both peers are ready, as the foreign one could no longer enter. It has to be done
  // before connecting, because the client refuses an open folder whoever serves in it.
  chmod(ddeDir().c_str(), 0700);
  EXPECT_EQ(connect("Foreign"), nullptr);
  EXPECT_EQ(DdeGetLastError(inst), 0x400Au);
  HCONV conv = connect("Ours");
  ASSERT_NE(conv, nullptr);
  // The stand-alone peer under our own user is accepted, so the refusal of "Foreign" was due to
  // its user.
  EXPECT_EQ(request(conv, "anything").data, "fake\0"s);
  EXPECT_EQ(request(connect(), "greeting").data, "Hello\0"s);
}

// ---------------------------------------------------------------------------
// Frames that break the rules

TEST_F(DdeTest, FramesUpToTheCeilingPassAndLargerOnesAreNeverSent) {
  auto peer = server();
  HCONV conv = connect();
  ASSERT_NE(conv, nullptr);
  // A poke's payload holds the item's name and one more byte beside the data. With "sink" that
  // leaves kMaxPayload - 5 bytes, and one byte more no longer fits.
  const std::size_t most = wire::kMaxPayload - 1 - std::strlen("sink");
  EXPECT_TRUE(poke(conv, "sink", std::string(most, 's')).ok);
  const Outcome over = poke(conv, "sink", std::string(most + 1, 's'));
  EXPECT_FALSE(over.ok);
  // Refused on the client's side as a bad parameter, and the conversation goes on: the next
  // request uses it.
  EXPECT_EQ(over.error, static_cast<UINT>(DMLERR_INVALIDPARAMETER));
  const Outcome big = request(conv, "big");
  EXPECT_TRUE(big.ok);
  // An answer carries no item name, so its data may fill the whole payload.
  EXPECT_EQ(big.data.size(), wire::kMaxPayload);
}

TEST_F(DdeTest, AServerDropsAConnectionThatBreaksTheRulesAndServesOthers) {
  auto peer = server();
  HCONV conv = connect();
  ASSERT_NE(conv, nullptr);
  // Valid as a frame, but no Connect comes before it on its connection.
  wire::Frame early;
  early.kind = wire::FrameKind::Request;
  early.status = CF_TEXT;
  early.conversation = 1;
  early.item = "greeting";
  wire::Frame open;
  open.kind = wire::FrameKind::Connect;
  open.conversation = 1;
  open.service = "Lumen";
  open.topic = "Agent";
  std::vector<uint8_t> openTwice = wire::encodeFrame(open);
  openTwice.insert(openTwice.end(), openTwice.begin(), openTwice.end());
  // Also well formed; conversation 5 was never opened on the connection it is sent over.
  wire::Frame unopened;
  unopened.kind = wire::FrameKind::Disconnect;
  unopened.conversation = 5;
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"not a frame", {'G', 'E', 'T', ' ', '/', '\r', '\n', '\r', '\n'}},
      {"over the ceiling", header(4, wire::kMaxPayload + 1)},  // the payload never comes
      {"unknown kind", header(99, 0)},
      {"request before connect", wire::encodeFrame(early)},
      {"a conversation's number used again", openTwice},
      {"the end of a conversation never begun", wire::encodeFrame(unopened)},
  };
  for (const auto& c : cases) {
    // Each case gets a connection of its own, separate from the real client's, so the server can
    // drop it without touching conv.
    const int fd = rawConnect(ddeDir() + "/lumen");
    ASSERT_GE(fd, 0) << c.what;
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test program.
    ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    EXPECT_TRUE(closedByPeer(fd)) << c.what;
    close(fd);
  }
  EXPECT_EQ(request(conv, "greeting").data, "Hello\0"s);
  EXPECT_NE(connect(), nullptr);
}

// A server in a thread of the test, on plain sockets, that answers as told.
class FakeServer {
 public:
  // How it replies to a frame. Silence sends nothing but keeps the connection open.
  enum class Answer { Accept, Garbage, Silence, Oversized, WrongKind };

  FakeServer(const std::string& path, Answer toConnect, Answer toRequest)
      : toConnect_(toConnect), toRequest_(toRequest) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listen_, 4), 0);
    EXPECT_EQ(pipe(stop_), 0);
    // Started last, when the socket already listens: a client may connect as soon as the
    // constructor returns, even before the thread has run.
    thread_ = std::thread([this] { run(); });
  }
  ~FakeServer() {
    // The byte is never read, so the pipe stays readable and every later wait() reports the stop.
    // The descriptors are closed only after the join, when the thread no longer uses them.
    EXPECT_EQ(write(stop_[1], "x", 1), 1);
    thread_.join();
    close(listen_);
    close(stop_[0]);
    close(stop_[1]);
  }

 private:
  // Waits for input on fd or the stop; false on the stop.
  bool wait(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    poll(p, 2, -1);
    // The stop wins even if input is there at the same time.
    return p[1].revents == 0;
  }
  void answer(int fd, Answer how, uint32_t conversation, uint32_t transaction) {
    std::vector<uint8_t> out;
    wire::Frame f;
    // The numbers of the received frame are sent back, so that the client can match the answer to
    // what it asked.
    f.conversation = conversation;
    f.transaction = transaction;
    switch (how) {
      case Answer::Accept:
        f.kind = wire::FrameKind::ConnectAck;
        f.status = 1;
        out = wire::encodeFrame(f);
        break;
      case Answer::Garbage: out = {'n', 'o', ' ', 'f', 'r', 'a', 'm', 'e'}; break;
      case Answer::Silence: return;
      // A header alone: the client has to fail on the announced length, as the payload never
      // follows.
      case Answer::Oversized: out = header(5, wire::kMaxPayload + 1); break;
      case Answer::WrongKind:  // a client's frame
        f.kind = wire::FrameKind::Connect;
        f.service = "x";
        out = wire::encodeFrame(f);
        break;
    }
    send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }
  void run() {
    if (!wait(listen_)) return;
    // Only one connection is ever accepted. Others would wait in the listen queue without an
    // answer.
    const int fd = accept(listen_, nullptr, nullptr);
    std::vector<uint8_t> in;
    while (wait(fd)) {
      uint8_t chunk[4096];
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      in.insert(in.end(), chunk, chunk + n);
      wire::Frame f;
      std::size_t used = 0;
      // One read may bring several frames or part of one. Complete frames are taken off the front
      // and an incomplete one stays for the next read.
      while (wire::decodeFrame(in.data(), in.size(), f, used) == wire::Decoded::Complete) {
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
        // Everything but a Connect, a Disconnect included, is answered in the way set for
        // requests.
        answer(fd, f.kind == wire::FrameKind::Connect ? toConnect_ : toRequest_, f.conversation,
               f.transaction);
      }
    }
    // Held open until the test ends: the client must fail on what it got,
    // not on the connection's end.
    while (wait(fd)) {
      char c;
      if (recv(fd, &c, 1, 0) <= 0) break;
    }
    close(fd);
  }

  Answer toConnect_;
  Answer toRequest_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

TEST_F(DdeTest, AClientFailsCleanlyOnAServerThatBreaksTheRules) {
  // No real server has run under this prefix, so the folder does not exist and the fake could not
  // bind its socket there.
  makeDdeDir();
  using A = FakeServer::Answer;
  const struct {
    const char* what;
    A toConnect;
    A toRequest;
  } handshakes[] = {
      {"garbage for the connect", A::Garbage, A::Silence},
      {"oversized answer to the connect", A::Oversized, A::Silence},
  };
  for (const auto& c : handshakes) {
    FakeServer fake(ddeDir() + "/fake", c.toConnect, c.toRequest);
    const auto start = Clock::now();
    EXPECT_EQ(connect("Fake"), nullptr) << c.what;
    EXPECT_LT(Clock::now() - start, 4s) << c.what;  // not the handshake's bound
    EXPECT_EQ(DdeGetLastError(inst), 0x400Au) << c.what;
    // Binding fails on an existing path, so the file must go before the next fake takes the same
    // name.
    unlink((ddeDir() + "/fake").c_str());
  }

  const struct {
    const char* what;
    A toRequest;
  } answers[] = {
      {"garbage", A::Garbage},
      {"over the ceiling", A::Oversized},
      {"a frame a server never sends", A::WrongKind},
  };
  for (const auto& c : answers) {
    // The handshake is answered properly here, so the failure can come only from the reply to the
    // request.
    FakeServer fake(ddeDir() + "/fake", A::Accept, c.toRequest);
    HCONV conv = connect("Fake");
    ASSERT_NE(conv, nullptr) << c.what;
    const Outcome r = request(conv, "item", 60000);
    EXPECT_FALSE(r.ok) << c.what;
    // A reply that breaks the rules ends the conversation as if the server had died, well before
    // the 60 s time-out.
    EXPECT_EQ(r.error, static_cast<UINT>(DMLERR_SERVER_DIED)) << c.what;
    EXPECT_LT(r.took, 30s) << c.what;
    DdeDisconnect(conv);
    unlink((ddeDir() + "/fake").c_str());
  }
}

TEST_F(DdeTest, AThreadHoldsItsConversationsWithAServiceOverOneConnection) {
  makeDdeDir();
  // It takes one connection only: a second would never be answered.
  FakeServer fake(ddeDir() + "/fake", FakeServer::Answer::Accept, FakeServer::Answer::Silence);
  const DWORD second = newClient();
  HCONV first = connect("Fake");
  // Neither another instance nor another spelling or topic may lead to a second connection.
  HCONV other = connectAs(second, "fake", "");
  HCONV third = connect("FAKE");
  EXPECT_NE(first, nullptr);
  EXPECT_NE(other, nullptr);
  EXPECT_NE(third, nullptr);
  // They share the connection but remain two conversations, each with its own handle.
  EXPECT_NE(first, third);
  DdeUninitialize(second);
}

TEST_F(DdeTest, ConnectingToAServerThatNeverAnswersEndsWithinTheHandshakeBound) {
  makeDdeDir();
  FakeServer fake(ddeDir() + "/fake", FakeServer::Answer::Silence, FakeServer::Answer::Silence);
  const auto start = Clock::now();
  EXPECT_EQ(connect("Fake"), nullptr);
  // The server accepts the connection and then says nothing, so only the client's own limit can
  // end the call.
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_EQ(DdeGetLastError(inst), 0x400Au);
}

}  // namespace
