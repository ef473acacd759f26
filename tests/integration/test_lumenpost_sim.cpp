// lumenpost-sim as a process, talked to by a plain DDEML client: the default
// conversation, the faults, and how it starts and ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "tests/support/test_support.h"

namespace zen {
namespace {

using test::RunResult;
using test::TempDir;

// Starts the lumenpost-sim program as a child process and checks it from outside, through its DDE
// service, its output files, its exit status and its trace. The fixture starts the sim under a
// temporary prefix and waits for its ready line; only then can a Client connect, poke and request.
// Test process and sim must share that prefix, and the socket path checked also depends on both
// being in one login session. The scenario text handed to the sim selects the faults and delays.
// Usage errors are tested without the fixture's start(), because those runs end by themselves.
const std::string kPage1 =
    "AREA  PCC  SIGN   STATE\rAGT04 ABC1 MK     IDLE\rAGT03 ABC1 RT     IDLE\r"
    "AGT02 ABC1 PL     IDLE\r)\x87\r";
// Opens with the AGT02 row that closed the first page, so the two pages overlap by one row.
const std::string kPage2 = "AGT02 ABC1 PL     IDLE\rAGT01 ABC1 JS     ACTIVE\rEND OF DISPLAY\r";
const std::string kIdentifier = "The Terminal Identifier is 7F3D21\r";

std::string sim() { return test::binDir() + "/lumenpost-sim"; }

// DDEML requires a callback, but these clients make only synchronous transactions, whose results
// come back from the call itself.
HDDEDATA CALLBACK ignore(UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, ULONG_PTR, ULONG_PTR) {
  return nullptr;
}

// A DDEML client of the test's own, in the test's prefix.
class Client {
 public:
  // Tests that provoke a hang pass a short timeout, since each blocked transaction costs the whole
  // of it.
  explicit Client(DWORD timeoutMs = 10000) : timeoutMs_(timeoutMs) {
    EXPECT_EQ(DdeInitializeA(&instance_, ignore, APPCMD_CLIENTONLY, 0),
              static_cast<UINT>(DMLERR_NO_ERROR));
  }
  // The conversation belongs to the DDEML instance, so it is closed before the instance is given
  // up.
  ~Client() {
    if (conversation_ != nullptr) DdeDisconnect(conversation_);
    DdeUninitialize(instance_);
  }

  // Call it once per Client: the destructor disconnects only the conversation stored last. The
  // string handles are freed whether or not the connection was made.
  bool connect(const char* topic = "0") {
    HSZ service = DdeCreateStringHandleA(instance_, "Orvexlink", CP_WINANSI);
    HSZ topicName = DdeCreateStringHandleA(instance_, topic, CP_WINANSI);
    conversation_ = DdeConnect(instance_, service, topicName, nullptr);
    DdeFreeStringHandle(instance_, service);
    DdeFreeStringHandle(instance_, topicName);
    return conversation_ != nullptr;
  }

  // The text requested (without its NUL), or none when the request failed.
  std::optional<std::string> request(const char* item) {
    HSZ name = DdeCreateStringHandleA(instance_, item, CP_WINANSI);
    // A request sends no data, hence the null pointer and zero length. The handle that comes back
    // is the client's to free.
    HDDEDATA data = DdeClientTransaction(nullptr, 0, conversation_, name, CF_TEXT, XTYP_REQUEST,
                                         timeoutMs_, nullptr);
    DdeFreeStringHandle(instance_, name);
    if (data == nullptr) return std::nullopt;
    DWORD size = 0;
    const LPBYTE bytes = DdeAccessData(data, &size);
    // Copies the bytes out, because the pointer is good only until DdeUnaccessData.
    std::string text(reinterpret_cast<const char*>(bytes), size);
    DdeUnaccessData(data);
    DdeFreeDataHandle(data);
    EXPECT_FALSE(text.empty());
    // An empty answer arrives as a lone NUL and becomes \"\", which keeps it distinct from
    // nullopt, a failed request.
    if (!text.empty() && text.back() == '\0') {
      text.pop_back();
    } else {
      ADD_FAILURE() << "no NUL at the end of " << item;
    }
    return text;
  }

  bool poke(const char* item, const std::string& text) {
    HSZ name = DdeCreateStringHandleA(instance_, item, CP_WINANSI);
    // Puts the terminator inside the string so that size() counts it: \"1\" goes out as two bytes.
    std::string bytes = text + '\0';
    // A synchronous poke returns a plain success value rather than a data handle, so there is
    // nothing to free.
    HDDEDATA done = DdeClientTransaction(reinterpret_cast<LPBYTE>(bytes.data()),
                                         static_cast<DWORD>(bytes.size()), conversation_, name,
                                         CF_TEXT, XTYP_POKE, timeoutMs_, nullptr);
    DdeFreeStringHandle(instance_, name);
    return done != nullptr;
  }

  // Sends a command the way the terminal's users do: waits for the keyboard,
  // clears the window, transmits, reads the screen.
  std::optional<std::string> command(const std::string& hostText) {
    // A failed request differs from \"0\" just as a locked keyboard does, so both are polled
    // again, without a pause, until the count passes 1000. The sim's trace counts these polls, so
    // an extra request here would change the numbers TracesEveryAcceptedCommand expects.
    for (int polls = 0; request("KeyboardLocked") != std::optional<std::string>("0"); ++polls) {
      if (polls > 1000) return std::nullopt;
    }
    if (!poke("ClearWindow", "1") || !poke("Transmit", hostText)) return std::nullopt;
    return request("LastReceive");
  }

 private:
  DWORD timeoutMs_;
  DWORD instance_ = 0;
  HCONV conversation_ = nullptr;
};

class LumenpostSim : public ::testing::Test {
 protected:
  LumenpostSim() : prefix_(dir_ / "prefix"), env_("ZENTRAK_PREFIX", prefix_) {
    test::makeDirs(prefix_);
  }
  // Matters when a failed assertion leaves a test before end(): the sim is killed and reaped here.
  ~LumenpostSim() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      test::waitFor(pid_, 30);
    }
  }

  // Starts the sim (with the scenario text, if any) and waits for its line.
  void start(const std::string& scenario = "", const std::vector<std::string>& more = {}) {
    std::vector<std::string> args;
    if (!scenario.empty()) {
      test::writeFile(dir_ / "s.scn", scenario);
      args = {"--scenario", dir_ / "s.scn"};
    }
    args.insert(args.end(), more.begin(), more.end());
    test::RunOptions options;
    options.env["ZENTRAK_PREFIX"] = prefix_;
    // Numbers the output files per run (out1, then out2), so a second start() cannot take the
    // ready line of the run before for its own.
    const std::string run = std::to_string(++runs_);
    out_ = dir_ / ("out" + run);
    err_ = dir_ / ("err" + run);
    pid_ = test::spawn(sim(), args, options, out_, err_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out().find('\n') == std::string::npos) {
      // A fatal failure here returns from start() only; the test that called it carries on.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never ready: " << err();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Its exit status, once it ended by itself or on the signal.
  int end(int signal = 0) {
    if (signal != 0) kill(pid_, signal);
    const int status = test::waitFor(pid_, 30);
    // Marks the process as reaped, so the destructor does not signal a pid that may since belong
    // to another process.
    pid_ = -1;
    return status;
  }
  std::string out() { return test::readFile(out_); }
  std::string err() { return test::readFile(err_); }

  TempDir dir_;
  // Must stay declared after dir_ and before socket_ and env_: members are initialised in
  // declaration order, and both of those are built from it.
  std::string prefix_;
  // Where the stand-in serves the service: in the folder of the sim's
  // session, ours.
  std::string socket_ = prefix_ + "/dde/" + std::to_string(geteuid()) + "/" +
                        std::to_string(getsid(0)) + "/orvexlink";
  test::ScopedEnv env_;
  int pid_ = -1;
  int runs_ = 0;
  std::string out_;
  std::string err_;
};

TEST_F(LumenpostSim, PlaysTheDefaultScenario) {
  start();
  EXPECT_EQ(out(), "lumenpost-sim: serving Orvexlink (Helion)\n");
  Client client;
  ASSERT_TRUE(client.connect());
  EXPECT_EQ(client.command("OP/W*"), kPage1);
  EXPECT_EQ(client.command("MD"), kPage2);
  // Paging past the last page shows that page again.
  EXPECT_EQ(client.command("MD"), kPage2);
  // The escape ends before J, which is no hex digit, so this is the byte 8A followed by a J. A
  // typed plus sign in its place is refused on the next line.
  EXPECT_EQ(client.command("\x8AJ"), kIdentifier);
  EXPECT_EQ(client.command("+J"), "INVALID FORMAT\r");

  // Another conversation sees the same terminal.
  Client other;
  ASSERT_TRUE(other.connect());
  EXPECT_EQ(other.request("LastReceive"), "INVALID FORMAT\r");
  EXPECT_TRUE(other.poke("ClearWindow", "1"));
  EXPECT_EQ(client.request("LastReceive"), "");

  // Items work in one direction: Transmit can be poked but not requested, LastReceive the reverse.
  EXPECT_EQ(client.request("Status"), std::nullopt);
  EXPECT_EQ(client.request("Transmit"), std::nullopt);
  EXPECT_FALSE(client.poke("LastReceive", "x"));
  EXPECT_FALSE(Client().connect("1"));
  EXPECT_EQ(end(SIGTERM), 0) << err();
}

TEST_F(LumenpostSim, EndsCleanlyOnSigtermAndSigint) {
  for (const int signal : {SIGTERM, SIGINT}) {
    start();
    // The temporary Client is gone at the end of the statement, so no conversation is open when
    // the signal arrives.
    ASSERT_TRUE(Client().connect());
    EXPECT_TRUE(std::filesystem::exists(socket_));
    EXPECT_EQ(end(signal), 0) << err();
    EXPECT_EQ(err(), "");
    EXPECT_FALSE(std::filesystem::exists(socket_));
    EXPECT_FALSE(Client().connect()) << "the service outlived the sim";
  }
}

TEST_F(LumenpostSim, Faults) {
  {
    SCOPED_TRACE("refuse-connections");
    start("refuse-connections\n");
    EXPECT_FALSE(Client().connect());
    EXPECT_EQ(end(SIGTERM), 0);
  }
  {
    SCOPED_TRACE("exit-after");
    start("host other\nexit-after 2\ncommand +J\n|The Terminal Identifier is 7F3D21\n");
    EXPECT_EQ(out(), "lumenpost-sim: serving Orvexlink (other host)\n");
    Client client;
    ASSERT_TRUE(client.connect());
    EXPECT_TRUE(client.poke("Transmit", "+J"));
    EXPECT_EQ(client.request("LastReceive"), kIdentifier);
    // The poke and the first request are answered; this third transaction finds the sim gone.
    // end() then sends no signal, so the 3 is the sim's own exit status.
    EXPECT_EQ(client.request("LastReceive"), std::nullopt);
    EXPECT_EQ(end(), 3);
  }
  {
    SCOPED_TRACE("hang");  // also: a sim starts again after one that died
    // The numbers count uses of an item: the first Transmit already blocks, while LastReceive
    // answers once and blocks the second time.
    start("hang LastReceive from 2\nhang Transmit from 1\n");
    Client client(300);
    ASSERT_TRUE(client.connect());
    EXPECT_FALSE(client.poke("Transmit", "OP/W*"));
    EXPECT_EQ(client.request("LastReceive"), "") << "the blocked command never reached the host";
    EXPECT_EQ(client.request("LastReceive"), std::nullopt);
    // A blocked transaction holds up its own conversation only.
    Client other(300);
    ASSERT_TRUE(other.connect());
    EXPECT_EQ(other.request("KeyboardLocked"), "0");
    EXPECT_EQ(end(SIGTERM), 0);
  }
}

// The trace has a line for every command the host accepts, with the polls
// of the keyboard before it and the end of the lock that the command before
// it set off.
TEST_F(LumenpostSim, TracesEveryAcceptedCommand) {
  const std::string trace = dir_ / "trace";
  start("locked-for 5\n", {"--trace", trace});
  Client client;
  ASSERT_TRUE(client.connect());
  EXPECT_EQ(client.command("X"), "INVALID FORMAT\r");
  EXPECT_EQ(client.command("Y"), "INVALID FORMAT\r");
  EXPECT_EQ(end(SIGTERM), 0) << err();

  const std::regex line(
      "command at=([0-9]+\\.[0-9]{6}) locked-polls=([0-9]+) free-polls=([0-9]+) "
      "unlocked=(-|[0-9]+\\.[0-9]{6})");
  std::vector<std::smatch> lines;
  // Has to outlive the matches, which hold iterators into it rather than copies.
  const std::string text = test::readFile(trace);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator();
       ++it)
    lines.push_back(*it);
  ASSERT_EQ(lines.size(), 2u) << text;
  // Two newlines for two matches rule out further lines that the pattern would have skipped
  // silently.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  // Nothing had locked the keyboard before the first command, so its single poll was free and
  // there is no unlock time to report.
  EXPECT_EQ(lines[0][2], "0");
  EXPECT_EQ(lines[0][3], "1");
  EXPECT_EQ(lines[0][4], "-");
  EXPECT_GE(std::stol(lines[1][2]), 1) << "the second command waited for the keyboard";
  EXPECT_EQ(lines[1][3], "1");
  const double first = std::stod(lines[0][1]), unlocked = std::stod(lines[1][4]),
               second = std::stod(lines[1][1]);
  // locked-for 5 means 5 milliseconds: a command at 10.000000 gives an unlock at 10.005000. The
  // tolerance is one unit of the last printed digit.
  EXPECT_NEAR(unlocked - first, 0.005, 1e-6);
  EXPECT_GE(second, unlocked);
}

TEST_F(LumenpostSim, RefusesBadUsageAndBadScenarios) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  test::writeFile(dir_ / "bad.scn", "host helion\nlocked-polls many\n");
  const Case cases[] = {
      {{"--scenario", dir_ / "bad.scn"},
       2,
       "lumenpost-sim: " + dir_ / "bad.scn" + ":2: locked-polls: 'many' is not a number\n"},
      {{"--scenario"}, 2, "lumenpost-sim: --scenario needs one FILE\n"},
      {{"--trace"}, 2, "lumenpost-sim: --trace needs one FILE\n"},
      {{"--trace", dir_ / "no/such/folder/trace"},
       2,
       "lumenpost-sim: cannot write the trace file " + dir_ / "no/such/folder/trace" + "\n"},
      {{"--port", "1"}, 2, "lumenpost-sim: unexpected argument '--port'\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = test::run(sim(), c.args);
    EXPECT_EQ(r.status, c.status);
    // Compares the first line only, newline included. Without any newline, npos + 1 wraps to 0 and
    // the empty text fails the comparison.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err);
    EXPECT_EQ(r.out, "");
  }
  const RunResult help = test::run(sim(), {"--help"});
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 can match only at the start, so this tests for a prefix and lets more
  // help text follow.
  EXPECT_EQ(help.out.rfind("usage: lumenpost-sim [--scenario FILE] [--trace FILE]\n", 0), 0u);
}

}  // namespace
}  // namespace zen
