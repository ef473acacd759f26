// The terminal link: host kind, both character maps, the default screen
// handling and Transmit step by step against a fake terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "terminal/terminal_link.h"
#include "tests/support/fake_terminal.h"

namespace zen {
namespace {

using test::FakeTerminal;

// Builds a string from byte values given as ints. Values above 0x7F would be a narrowing error in
// a list of signed chars, so the cast is made here once.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// A link whose OnResponse records what it was handed.
class RecordingLink : public TerminalLink {
 public:
  RecordingLink() : TerminalLink(40) {}
  // Calls the base as well, so the screen lines are filled as usual. The base gives 1, so the sum
  // is 7, a value that Transmit can only return by handing on this result.
  int OnResponse(const char* text) override {
    seen.push_back(text);
    return TerminalLink::OnResponse(text) + 6;  // 7: Transmit passes it on
  }
  std::vector<std::string> seen;
};

// Forgets the host kind before and after each test, because it is remembered outside the link and
// the fake. Tests that change the host within a loop have to forget it themselves.
class TerminalLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { forgetHostKind(); }
  void TearDown() override { forgetHostKind(); }
  FakeTerminal fake_;
};

TEST_F(TerminalLinkTest, HostKindComesFromWinIniOnce) {
  struct Case {
    const char* value;  // null: key absent
    bool helion;
  };
  // A missing entry counts as Helion, but an empty one does not, and the comparison minds upper
  // and lower case.
  for (const Case& c : {Case{nullptr, true}, Case{"Helion", true}, Case{"helion", false},
                        Case{"HELION", false}, Case{"", false}, Case{"Vesta", false}}) {
    FakeTerminal fake;
    if (c.value != nullptr) fake.profile["host"] = c.value;
    OsOverride use(fake);
    forgetHostKind();
    EXPECT_EQ(IsHelionHost(), c.helion) << (c.value ? c.value : "(absent)");
    // Changes the setting to the opposite without forgetHostKind, so the same answer again proves
    // that the remembered kind is used.
    fake.profile["host"] = c.helion ? "other" : "Helion";  // not read again
    EXPECT_EQ(IsHelionHost(), c.helion);
  }
}

TEST_F(TerminalLinkTest, OutgoingMapOnBothHosts) {
  struct Case {
    std::string command;
    std::string helion;
    std::string other;
  };
  // Only + and the opening brackets depend on the host: + becomes 0x8A or stays 0x2B, and [ and {
  // become 0xA4 or 0x40. The = becomes 0x2A on both, > ` and ~ all become 0x87, } becomes 0x24,
  // and ] stays as it is.
  const Case cases[] = {
      {"X+Y=Z", bytes({0x58, 0x8A, 0x59, 0x2A, 0x5A}), bytes({0x58, 0x2B, 0x59, 0x2A, 0x5A})},
      {"[X]", bytes({0xA4, 0x58, 0x5D}), bytes({0x40, 0x58, 0x5D})},
      {"{>`~}", bytes({0xA4, 0x87, 0x87, 0x87, 0x24}), bytes({0x40, 0x87, 0x87, 0x87, 0x24})},
      {"OP/W*", "OP/W*", "OP/W*"},
  };
  for (bool helion : {true, false}) {
    for (const Case& c : cases) {
      FakeTerminal fake;
      fake.profile["host"] = helion ? "Helion" : "Vesta";
      OsOverride use(fake);
      forgetHostKind();
      TerminalLink link(40);
      HCONV conversation = nullptr;
      EXPECT_EQ(link.Transmit(&conversation, c.command.c_str(), 0, TRUE), 1);
      ASSERT_EQ(fake.commands.size(), 1u);
      EXPECT_EQ(fake.commands[0], helion ? c.helion : c.other) << c.command;
    }
  }
}

TEST_F(TerminalLinkTest, IncomingMapOnBothHosts) {
  // Of these bytes only 0xB7 depends on the host, giving @ on Helion and ^ elsewhere. Several
  // bytes share one result, such as 0x87 and 0xBB for >, so the map cannot be reversed. The last
  // two, A and 0x80, pass unchanged.
  const std::string received = bytes({0x87, 0xBB, 0xB7, '}', 0xA4, 0x8C, 0x8A, 0xAC, 'A', 0x80});
  for (bool helion : {true, false}) {
    fake_.profile["host"] = helion ? "Helion" : "Vesta";
    OsOverride use(fake_);
    forgetHostKind();
    TerminalLink link(40);
    std::string text = received;
    // The map works in place and replaces byte by byte, so the text keeps its length and the
    // caller has to pass a writable buffer.
    link.MapIncoming(text.data());
    EXPECT_EQ(text, helion ? std::string(">>@@[[+ A") + '\x80' : std::string(">>^@[[+ A") + '\x80');
    // A null text is accepted and must simply do nothing.
    link.MapIncoming(nullptr);
  }
}

TEST_F(TerminalLinkTest, DefaultScreenHasSixteenLinesOfAtLeast64) {
  OsOverride use(fake_);
  TerminalLink link(40);
  std::string twenty;
  // Four lines more than the screen holds; L16 to L19 are dropped, and L15 is the last one kept.
  for (int i = 0; i < 20; ++i) twenty += "L" + std::to_string(i) + "\r\n";
  EXPECT_EQ(link.OnResponse(twenty.c_str()), 1);
  EXPECT_EQ(link.screenLine(15), "L15" + std::string(61, ' '));
  // An empty response must blank all sixteen lines, or text of the screen before would be taken
  // for part of the new one.
  EXPECT_EQ(link.OnResponse(""), 1);
  for (int i = 0; i < TerminalLink::kScreenLines; ++i)
    EXPECT_EQ(link.screenLine(i), std::string(64, ' '));
  // 64 is the least width, not a limit: a line of 70 characters is kept whole, while B is padded
  // with 63 spaces. A bare LF ends a line just as CR LF does.
  const std::string seventy(70, 'x');
  EXPECT_EQ(link.OnResponse((seventy + "\nB").c_str()), 1);
  EXPECT_EQ(link.screenLine(0), seventy);
  EXPECT_EQ(link.screenLine(1), "B" + std::string(63, ' '));
  EXPECT_EQ(link.OnResponse(nullptr), 1);
  EXPECT_EQ(link.screenLine(0), std::string(64, ' '));
}

TEST_F(TerminalLinkTest, TransmitPokesClearThenCommandAndReadsTheScreen) {
  fake_.answers["OP/W*"] = {std::string("ANSWER ") + static_cast<char>(0x87) + "\r"};
  OsOverride use(fake_);
  RecordingLink link;
  HCONV conversation = nullptr;
  EXPECT_EQ(link.Transmit(&conversation, "OP/W*", 0, TRUE), 7);
  // The byte 0x87 arrives as >, so the incoming map has run before OnResponse is called. The CR is
  // still there, as splitting into lines is left to OnResponse.
  EXPECT_EQ(link.seen, (std::vector<std::string>{"ANSWER >\r"}));
  EXPECT_EQ(fake_.clears, 1);
  EXPECT_NE(conversation, nullptr);
  // Every call opens a conversation of its own.
  HCONV first = conversation;
  EXPECT_EQ(link.Transmit(&conversation, "OP/W*", 0, TRUE), 7);
  EXPECT_NE(conversation, first);
  EXPECT_EQ(fake_.connects, 2);
  EXPECT_EQ(fake_.liveData, 0);
}

TEST_F(TerminalLinkTest, EveryFailingStepGivesZero) {
  struct Case {
    const char* what;
    void (*script)(FakeTerminal&);
    int keyboardPolls;
  };
  // The rows follow the steps of Transmit. Transactions count from 0: the keyboard query is 0, the
  // clear 1, the command 2 and the reading of the screen 3. The first two rows end before a poll
  // is answered, so they count none.
  const Case cases[] = {
      {"no emulator", [](FakeTerminal& f) { f.serverUp = false; }, 0},
      {"keyboard query fails", [](FakeTerminal& f) { f.failAtTransaction = 0; }, 0},
      {"clear refused", [](FakeTerminal& f) { f.refuseClearWindow = true; }, 1},
      {"command refused", [](FakeTerminal& f) { f.failAtTransaction = 2; }, 1},
      {"screen not read", [](FakeTerminal& f) { f.failAtTransaction = 3; }, 1},
  };
  for (const Case& c : cases) {
    FakeTerminal fake;
    fake.answers["X"] = {"A\r"};
    c.script(fake);
    OsOverride use(fake);
    RecordingLink link;
    HCONV conversation = nullptr;
    EXPECT_EQ(link.Transmit(&conversation, "X", 0, TRUE), 0) << c.what;
    EXPECT_TRUE(link.seen.empty()) << c.what;
    EXPECT_EQ(fake.keyboardPolls, c.keyboardPolls) << c.what;
    EXPECT_EQ(fake.liveData, 0) << c.what;
  }
}

// A DDEML that refuses a client's second conversation with the service while
// its first is open (Wine's) ends a paged command unless Transmit goes on
// with the open one; only a refusal without an error and a conversation of
// this client that is still connected allow that.
TEST_F(TerminalLinkTest, ConnectionRefusedWithoutErrorGoesOnWithTheOpenConversation) {
  // What the handle passed to the second Transmit refers to: this client's open conversation, one
  // the server has ended, nothing, or a conversation of another link.
  enum class Earlier { Open, EndedByServer, None, OtherClients };
  struct Case {
    const char* what;
    Earlier earlier;
    UINT refusalError;
    int result;
  };
  // Only the first row meets both conditions for going on. Each of the others breaks one of them
  // and must fail.
  const Case cases[] = {
      {"open, no error", Earlier::Open, DMLERR_NO_ERROR, 1},
      {"ended by the server", Earlier::EndedByServer, DMLERR_NO_ERROR, 0},
      {"refused with an error", Earlier::Open, DMLERR_NO_CONV_ESTABLISHED, 0},
      {"no earlier conversation", Earlier::None, DMLERR_NO_ERROR, 0},
      {"another client's conversation", Earlier::OtherClients, DMLERR_NO_ERROR, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTerminal fake;
    fake.answers["OP/W*"] = {"PAGE ONE\r", "PAGE TWO\r"};
    fake.oneConversationPerInstance = true;
    fake.secondConnectError = c.refusalError;
    OsOverride use(fake);
    forgetHostKind();
    // A second client with a conversation of its own supplies the foreign handle for the last row.
    // It transmits in all rows, so the counts below are the same for each: two connections and two
    // commands before MD.
    TerminalLink other(40);
    HCONV othersConversation = nullptr;
    ASSERT_EQ(other.Transmit(&othersConversation, "OP/W*", 0, TRUE), 1);
    TerminalLink link(40);
    HCONV conversation = nullptr;
    ASSERT_EQ(link.Transmit(&conversation, "OP/W*", 0, TRUE), 1);
    const HCONV first = conversation;
    // The handle itself stays set, so the link cannot tell from a non-null handle alone that the
    // conversation is still usable.
    if (c.earlier == Earlier::EndedByServer) fake.ended.insert(reinterpret_cast<uintptr_t>(first));
    if (c.earlier == Earlier::None) conversation = nullptr;
    if (c.earlier == Earlier::OtherClients) conversation = othersConversation;
    // Drops the trace of the first transmits, so a line found below must come from the one under
    // test.
    fake.debugLines.clear();

    EXPECT_EQ(link.Transmit(&conversation, "MD", 0, TRUE), c.result);
    EXPECT_EQ(fake.connects, 2);  // the refused one is not counted
    if (c.result == 1) {
      EXPECT_EQ(conversation, first);
      EXPECT_EQ(fake.commands, (std::vector<std::string>{"OP/W*", "OP/W*", "MD"}));
      EXPECT_EQ(link.screenLine(0).substr(0, 8), "PAGE TWO");
      EXPECT_NE(std::find_if(fake.debugLines.begin(), fake.debugLines.end(),
                             [](const std::string& l) {
                               return l.find("going on with the open conversation") !=
                                      std::string::npos;
                             }),
                fake.debugLines.end());
    } else {
      EXPECT_EQ(conversation, nullptr);  // as Connect left it
      // Only the two OP/W* commands were typed; MD must not reach the terminal after a failed
      // connection.
      EXPECT_EQ(fake.commands.size(), 2u);
    }
  }
}

TEST_F(TerminalLinkTest, KeyboardWaitPollsAndLetsOneMessageThroughPerRound) {
  struct Case {
    const char* locked;
    bool waits;
  };
  // The first character decides: 10 counts as locked, 01 does not. An empty or unknown answer
  // counts as free, so it cannot hold up the transmit.
  for (const Case& c : {Case{"1", true}, Case{"10", true}, Case{"0", false}, Case{"", false},
                        Case{"01", false}, Case{"x", false}}) {
    FakeTerminal fake;
    fake.lockedText = c.locked;
    fake.lockedPolls = 3;
    // More messages than locked rounds, so a link that emptied the queue in one round would show 5
    // peeks instead of 3.
    fake.messagesWaiting = 5;
    fake.answers["X"] = {"A\r"};
    OsOverride use(fake);
    TerminalLink link(40);
    HCONV conversation = nullptr;
    // The first transmit arms the lock for the second.
    ASSERT_EQ(link.Transmit(&conversation, "X", 0, TRUE), 1);
    // The first transmit has polled too, so the counters start again to show the second one alone.
    fake.keyboardPolls = fake.peeks = fake.dispatches = 0;
    EXPECT_EQ(link.Transmit(&conversation, "X", 0, TRUE), 1);
    // Three polls find the keyboard locked and the fourth finds it free. Messages are let through
    // only after a locked poll, hence 3 below and not 4.
    EXPECT_EQ(fake.keyboardPolls, c.waits ? 4 : 1) << c.locked;
    EXPECT_EQ(fake.peeks, c.waits ? 3 : 0) << c.locked;
    EXPECT_EQ(fake.dispatches, c.waits ? 3 : 0) << c.locked;
  }
}

// Between two polls of a locked keyboard the link waits for the thread's
// messages: long enough to keep the polls few (at most 50 a second), short
// enough to notice the free keyboard soon (within 60 ms).
TEST_F(TerminalLinkTest, KeyboardWaitPausesBetweenPolls) {
  for (const int locked : {0, 1, 7, 200}) {
    FakeTerminal fake;
    fake.lockedPolls = locked;
    fake.answers["X"] = {"A\r"};
    OsOverride use(fake);
    TerminalLink link(40);
    HCONV conversation = nullptr;
    ASSERT_EQ(link.Transmit(&conversation, "X", 0, TRUE), 1);
    fake.keyboardPolls = 0;
    EXPECT_EQ(link.Transmit(&conversation, "X", 0, TRUE), 1) << locked;
    EXPECT_EQ(fake.keyboardPolls, locked + 1);
    ASSERT_EQ(fake.waits.size(), static_cast<size_t>(locked)) << "one pause after each locked poll";
    for (const DWORD wait : fake.waits) {
      // A pause of at least 20 ms gives at most 1000 / 20 = 50 polls a second. The upper bound of
      // 50 ms keeps the delay in noticing a free keyboard under the promised 60 ms.
      EXPECT_GE(wait, 20u) << locked;
      EXPECT_LE(wait, 50u) << locked;
    }
  }
}

// A keyboard that stays locked ends the wait at the transaction time-out:
// the transmit fails, and no command is typed.
TEST_F(TerminalLinkTest, KeyboardWaitEndsAtTheTimeOut) {
  for (const int seconds : {40, 1}) {
    FakeTerminal fake;
    fake.lockedForever = true;
    fake.tickCount = 0xFFFFFFFFu - 1000;  // the clock wraps during the wait
    fake.answers["X"] = {"A\r"};
    OsOverride use(fake);
    TerminalLink link(seconds);
    HCONV conversation = nullptr;
    EXPECT_EQ(link.Transmit(&conversation, "X", 0, TRUE), 0) << seconds;
    // Unsigned subtraction gives the elapsed time across the wrap: with 40 seconds the clock ends
    // at 38999 and the difference is still 40000. The equality also means that the last pause must
    // not run past the limit.
    EXPECT_EQ(fake.tickCount - (0xFFFFFFFFu - 1000), static_cast<DWORD>(seconds) * 1000) << seconds;
    EXPECT_TRUE(fake.commands.empty()) << seconds;
    EXPECT_EQ(fake.clears, 0) << seconds;
    // The keyboard is polled before the first pause and once more after the last, so a keyboard
    // freed during the final pause is still noticed.
    EXPECT_EQ(fake.keyboardPolls, static_cast<int>(fake.waits.size()) + 1) << seconds;
    EXPECT_EQ(fake.liveData, 0) << seconds;
  }
}

}  // namespace
}  // namespace zen
