// The starter's decision, its command line, the lookup of the installation
// and the launch, against a fake terminal, registry and process start.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/debug_trace.h"
#include "starter/starter_app.h"
#include "tests/support/fake_terminal.h"

namespace zen {
namespace {

using test::FakeTerminal;
using test::sz;

// One CreateProcessA call kept as plain values. The strings are copies, so they do not depend on
// how long the caller's buffers live, and pointers that matter only as given or not given are
// reduced to a bool.
struct Launch {
  std::string application;
  std::string commandLine;
  std::string directory;
  BOOL inherit;
  DWORD flags;
  bool environment;
  // True when security attributes were given for the process or for the thread, so false proves
  // that both pointers were null.
  bool attributes;
  DWORD startupSize;
  // True when the STARTUPINFOA is all zero bytes apart from cb, which is kept on its own in
  // startupSize.
  bool startupZero;
};

// Answers the system calls the starter makes beyond the conversation with the terminal. Nothing is
// really started: CreateProcessA writes down what it was asked and hands out made-up handles.
// Tests script it through the public fields before the run and read the outcome from them
// afterwards.
class StarterOs : public FakeTerminal {
 public:
  HRESULT oleResult = S_OK;
  bool startFails = false;
  std::vector<Launch> launches;
  // Counts CloseHandle calls without looking at the handle. A successful start hands out two
  // handles, so 2 is the number expected after a launch.
  int closed = 0;
  std::string moduleName = "C:\\Tramvolo\\Zentrak.exe";

  std::vector<std::pair<std::string, REGSAM>> opened;  // key, access asked for

  HRESULT OleInitialize(LPVOID) override { return oleResult; }
  // The request is noted before the fake registry answers, so an open that fails is recorded too.
  // A null subkey becomes an empty string because std::string must not be built from a null
  // pointer.
  LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM sam, PHKEY result) override {
    opened.emplace_back(subKey != nullptr ? subKey : "", sam);
    return FakeTerminal::RegOpenKeyExA(key, subKey, options, sam, result);
  }
  DWORD GetModuleFileNameA(HMODULE, LPSTR name, DWORD size) override {
    std::snprintf(name, size, "%s", moduleName.c_str());
    return static_cast<DWORD>(moduleName.size());
  }
  BOOL CreateProcessA(LPCSTR application, LPSTR commandLine, LPSECURITY_ATTRIBUTES process,
                      LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags, LPVOID environment,
                      LPCSTR directory, LPSTARTUPINFOA startup,
                      LPPROCESS_INFORMATION info) override {
    // Only cb is copied into the zeroed structure, so the memcmp below gives 0 just when the rest
    // of the caller's structure is zero as well.
    STARTUPINFOA zero{};
    zero.cb = startup->cb;
    // The values follow the field order of Launch, so a field inserted there must be inserted here
    // at the same place. The three strings are built without a null check: the starter has to pass
    // all of them.
    launches.push_back({application, commandLine, directory, inherit, flags, environment != nullptr,
                        process != nullptr || thread != nullptr, startup->cb,
                        std::memcmp(&zero, startup, sizeof zero) == 0});
    // The refusal comes after the launch is noted, so a test can tell a failed start (one launch
    // and a message) from a starter that did not try.
    if (startFails) return FALSE;
    info->hProcess = reinterpret_cast<HANDLE>(1);
    info->hThread = reinterpret_cast<HANDLE>(2);
    return TRUE;
  }
  BOOL CloseHandle(HANDLE) override {
    ++closed;
    return TRUE;
  }
};

const std::string kIdentifier = "The Terminal Identifier is 7F3D21\r";

// Gives the tests a signed-on agent, a terminal identifier and an installation, so each test
// changes only what it is about. Tests that loop over a table call SetUp again themselves to get
// back to this state.
class Starter : public ::testing::Test {
 public:  // the case tables' lambdas reach in
  void SetUp() override {
    // The host kind is remembered after its first reading, beyond the life of one fake, so a kind
    // left by an earlier test would otherwise decide which character map is used here.
    forgetHostKind();
    fake_.answers["OP/W*"] = {"AGT01 ABC1 JS     ACTIVE\r"};
    // The + of the command +J goes out as 0x8A on a Helion host and unchanged on others. Both
    // spellings get the same answer, so the fixture works for either host.
    fake_.answers["\x8AJ"] = {kIdentifier};
    fake_.answers["+J"] = {kIdentifier};
    install("C:\\Program Files\\Tramvolo");
  }
  void TearDown() override { forgetHostKind(); }
  void install(const std::string& home) {
    fake_.key("SOFTWARE\\Sidereon International\\Tramvolo")["Home"] = sz(home);
  }
  void uninstall() { fake_.keys.clear(); }
  // The override comes first so that the application already meets the fake system when it is
  // constructed, and it outlives the application because locals are destroyed in reverse order.
  // AfxWinMain takes no argument: MFC finds the application through the object registered by its
  // constructor, so app must exist although nothing here uses it.
  int runStarter() {
    OsOverride use(fake_);
    StarterApp app;
    return AfxWinMain();
  }
  StarterOs fake_;
};

// The messages by their numbers in the string table: 5 no answer, 6 not
// signed on, 3 no agency.
TEST(StarterDecision, OnlyFourCodesShowAMessage) {
  // Pairs of result code and message number, where 0 means that no message is shown. The codes are
  // plain ints so that -1 can be tried too; the cast to ResultCode happens in the loop.
  const std::pair<int, UINT> cases[] = {
      {RC_NO_ANSWER, 5}, {RC_NOT_SIGNED_ON, 6}, {RC_NO_SIGN, 6},   {RC_NO_PSEUDO_CITY, 3},
      {RC_OK, 0},        {RC_NO_RESPONSE, 0},   {RC_NOT_FOUND, 0}, {RC_DDE_FAILURE, 0},
      {-1, 0},
  };
  for (const auto& [rc, message] : cases)
    EXPECT_EQ(messageForResult(static_cast<ResultCode>(rc)), message) << rc;
}

TEST(StarterCommandLine, ValuesJoinedAsTheyAre) {
  EXPECT_EQ(LauncherCommandLine("ABC1", "JS", "1V", "7F3D21"), "zenjrun ABC1 JS 1V 7F3D21");
  EXPECT_EQ(LauncherCommandLine("ABC1", "JS", "1K", "7F3D21"), "zenjrun ABC1 JS 1K 7F3D21");
  // An empty value keeps its separator: two empty values leave three spaces before 1V, and the
  // empty identifier leaves one space at the end. Each value therefore stays at the same position
  // when the line is split at single spaces.
  EXPECT_EQ(LauncherCommandLine("", "", "1V", ""), "zenjrun   1V ");
  EXPECT_EQ(LauncherCommandLine("ABC1", "JS", "1K", ""), "zenjrun ABC1 JS 1K ");
}

TEST_F(Starter, SignedOnAgentStartsTheLauncherInItsInstallation) {
  EXPECT_EQ(runStarter(), 0);
  ASSERT_EQ(fake_.launches.size(), 1u);
  const Launch& l = fake_.launches[0];
  EXPECT_EQ(l.application, "C:\\Program Files\\Tramvolo\\zenjrun.exe");
  EXPECT_EQ(l.commandLine, "zenjrun ABC1 JS 1V 7F3D21");
  EXPECT_EQ(l.directory, "C:\\Program Files\\Tramvolo");
  EXPECT_EQ(l.inherit, FALSE);
  EXPECT_EQ(l.flags, 0u);
  EXPECT_FALSE(l.environment);
  EXPECT_FALSE(l.attributes);
  EXPECT_EQ(l.startupSize, sizeof(STARTUPINFOA));
  EXPECT_TRUE(l.startupZero);
  // Both the process and the thread handle have to be closed; the starter does not wait on the
  // launcher through them.
  EXPECT_EQ(fake_.closed, 2);
  EXPECT_TRUE(fake_.boxes.empty());
}

TEST_F(Starter, ResultCodesThatStillLaunch) {
  struct Case {
    const char* what;
    const char* host;
    std::vector<std::string> agency;
    std::vector<std::string> terminal;
    const char* commandLine;
  };
  // The first row changes only the host, which turns 1V into 1K. The other two lose the identifier
  // or the agency values, and the launcher still starts with those places left empty.
  const Case cases[] = {
      {"other host",
       "Vesta",
       {"AGT01 ABC1 JS     ACTIVE\r"},
       {kIdentifier},
       "zenjrun ABC1 JS 1K 7F3D21"},
      {"no identifier (200)",
       "Helion",
       {"AGT01 ABC1 JS     ACTIVE\r"},
       {"NOTHING\r"},
       "zenjrun ABC1 JS 1V "},
      {"no value line (300)", "Helion", {"NO VALUES\r"}, {kIdentifier}, "zenjrun   1V "},
  };
  for (const Case& c : cases) {
    // One fake serves all rows, so the launches of the row before have to go or the size check
    // below would see two.
    fake_.launches.clear();
    fake_.profile["host"] = c.host;
    // Has to follow the change of the profile: without it the second row would still run with the
    // kind read for Vesta and give 1K.
    forgetHostKind();
    fake_.answers["OP/W*"] = c.agency;
    fake_.answers["\x8AJ"] = c.terminal;
    fake_.answers["+J"] = c.terminal;
    EXPECT_EQ(runStarter(), 0) << c.what;
    ASSERT_EQ(fake_.launches.size(), 1u) << c.what;
    EXPECT_EQ(fake_.launches[0].commandLine, c.commandLine) << c.what;
  }
}

TEST_F(Starter, MessagesInsteadOfTheLaunch) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; they get the fixture
    // as their argument.
    void (*script)(Starter&);
    const char* text;
  };
  const Case cases[] = {
      {"no emulator", [](Starter& t) { t.fake_.serverUp = false; }, "Keine Antwort von LumenPost"},
      {"no emulator and not installed",
       [](Starter& t) {
         // Both faults at once show the order of the steps: the conversation is judged before the
         // installation is looked up, so the missing emulator gives the message.
         t.fake_.serverUp = false;
         t.uninstall();
       },
       "Keine Antwort von LumenPost"},
      {"not signed on", [](Starter& t) { t.fake_.answers["OP/W*"] = {"SIGN IN\r"}; },
       "Fehler - Nutzer ist nicht auf LumenPost angemeldet"},
      {"bad sign", [](Starter& t) { t.fake_.answers["OP/W*"] = {"AGT01 ABC1 J-S ACTIVE\r"}; },
       "Fehler - Nutzer ist nicht auf LumenPost angemeldet"},
      {"bad pseudo city", [](Starter& t) { t.fake_.answers["OP/W*"] = {"AGT01 A1   JS ACTIVE\r"}; },
       "Fehler - keine Agenturnachbildung vorhanden"},
      {"not installed", [](Starter& t) { t.uninstall(); },
       "Die Tramvolo-Anwendung ist nicht installiert"},
      {"no Home value",
       [](Starter& t) { t.fake_.key("SOFTWARE\\Sidereon International\\Tramvolo").clear(); },
       "Die Tramvolo-Anwendung ist nicht installiert"},
      {"Home of 100 characters", [](Starter& t) { t.install("C:\\" + std::string(97, 'h')); },
       "Die Tramvolo-Anwendung ist nicht installiert"},
      {"Home of 100 bytes without its NUL",
       [](Starter& t) {
         // Stored directly instead of through sz, so the value has exactly 100 bytes and no NUL.
         // It is refused like the 100 characters above, whereas 99 characters and a NUL are
         // accepted in HomeAsReadMakesPathAndFolder.
         t.fake_.key("SOFTWARE\\Sidereon International\\Tramvolo")["Home"] = {
             REG_SZ, std::string(100, 'h')};
       },
       "Die Tramvolo-Anwendung ist nicht installiert"},
      {"launcher does not start", [](Starter& t) { t.fake_.startFails = true; },
       "Tramvolo kann nicht gestartet werden"},
  };
  for (const Case& c : cases) {
    // A new fake drops the boxes, launches and scripted faults of the row before. SetUp then fills
    // in the normal answers, and the script must come last because it changes or removes some of
    // them.
    fake_ = StarterOs();
    SetUp();
    c.script(*this);
    EXPECT_EQ(runStarter(), 0) << c.what;
    ASSERT_EQ(fake_.boxes.size(), 1u) << c.what;
    EXPECT_EQ(fake_.boxes[0].text, c.text) << c.what;
    EXPECT_EQ(fake_.boxes[0].caption, "Zentrak") << c.what;
    EXPECT_EQ(fake_.boxes[0].type, static_cast<UINT>(MB_ICONINFORMATION)) << c.what;
    // Only the last row gets as far as CreateProcessA, which notes the attempt before it fails.
    // Wrapping one side in std::string makes this a comparison of characters, not of pointers.
    EXPECT_EQ(fake_.launches.size(),
              c.text == std::string("Tramvolo kann nicht gestartet werden") ? 1u : 0u)
        << c.what;
  }
}

TEST_F(Starter, HomeAsReadMakesPathAndFolder) {
  struct Case {
    std::string home;
    std::string application;
  };
  // Home is used as it was read: a backslash at its end is not removed, so the path gets two. The
  // second row is the longest value that is accepted, 3 + 96 characters and the NUL, 100 bytes in
  // all.
  const Case cases[] = {
      {"C:\\Tramvolo\\", "C:\\Tramvolo\\\\zenjrun.exe"},
      {"C:\\" + std::string(96, 'h'), "C:\\" + std::string(96, 'h') + "\\zenjrun.exe"},  // 99 + NUL
  };
  for (const Case& c : cases) {
    fake_.launches.clear();
    install(c.home);
    runStarter();
    ASSERT_EQ(fake_.launches.size(), 1u);
    EXPECT_EQ(fake_.launches[0].application, c.application);
    EXPECT_EQ(fake_.launches[0].directory, c.home);
  }
  // A shorter value stored without its NUL is ended where it stops.
  fake_.launches.clear();
  fake_.key("SOFTWARE\\Sidereon International\\Tramvolo")["Home"] = {REG_SZ, "C:\\T"};
  runStarter();
  ASSERT_EQ(fake_.launches.size(), 1u);
  EXPECT_EQ(fake_.launches[0].application, "C:\\T\\zenjrun.exe");
}

// What support staff see in a debug-output viewer: one line per step, each
// naming the program; the DDE steps, the values read, the decision (with the
// first response line when it is a message), Home, the command line and what
// came of the start.
TEST_F(Starter, TracesItsStepsToTheDebugOutput) {
  struct Case {
    const char* what;
    void (*script)(Starter&);
    std::vector<std::string> lines;  // each found in this order, within one line
  };
  const Case cases[] = {
      {"launch",
       [](Starter&) {},
       {"Zentrak: settings file: ", "Zentrak: host kind: Helion",
        "Zentrak: connect Orvexlink|0: result 0, DDEML error 0x0000",
        "Zentrak: request KeyboardLocked: result 0, DDEML error 0x0000",
        "Zentrak: poke ClearWindow: result 0", "Zentrak: poke Transmit: result 0",
        "Zentrak: request LastReceive: result 0",
        "Zentrak: screen for OP/W*:", "Zentrak:    0|AGT01 ABC1 JS     ACTIVE",
        "Zentrak: OP/W*: result 0, pseudo city \"ABC1\", sign \"JS\"",
        "Zentrak: +J: result 0, terminal id \"7F3D21\"",
        "Zentrak: identity: result 0; decision: start the launcher",
        "Zentrak: Home: \"C:\\Program Files\\Tramvolo\"",
        "Zentrak: CreateProcessA \"C:\\Program Files\\Tramvolo\\zenjrun.exe\", command line "
        "\"zenjrun ABC1 JS 1V 7F3D21\", folder \"C:\\Program Files\\Tramvolo\"",
        "Zentrak: CreateProcessA succeeded"}},
      {"no emulator",
       [](Starter& t) { t.fake_.serverUp = false; },
       {"Zentrak: connect Orvexlink|0: result 102, DDEML error 0x400A",
        "Zentrak: identity: result 100; decision: message 5, first response line \"\""}},
      {"signed off",
       [](Starter& t) { t.fake_.answers["OP/W*"] = {"SIGN IN   \r"}; },
       {"Zentrak: OP/W*: result 301",
        "Zentrak: identity: result 301; decision: message 6, first response line \"SIGN IN\""}},
      {"not installed",
       [](Starter& t) { t.uninstall(); },
       {"decision: start the launcher",
        "Zentrak: Home: key HKLM\\SOFTWARE\\Sidereon "
        "International\\Tramvolo not opened (error 2)"}},
      {"launcher does not start",
       [](Starter& t) {
         // ERROR_FILE_NOT_FOUND is 2, the number expected at the end of the trace line.
         t.fake_.startFails = true;
         t.fake_.lastError = ERROR_FILE_NOT_FOUND;
       },
       {"Zentrak: CreateProcessA \"", "Zentrak: CreateProcessA failed, GetLastError 2"}},
      {"two pages where DDEML allows one conversation per instance",
       [](Starter& t) {
         // The active agent stands only in the second answer, so the starter has to transmit
         // again. That second connection is refused without an error, and the launch shows that
         // the open conversation was used instead.
         t.fake_.oneConversationPerInstance = true;
         t.fake_.answers["OP/W*"] = {"AGT02 ABC1 PL     IDLE\r)>\r", "AGT01 ABC1 JS     ACTIVE\r"};
       },
       {"Zentrak: connect Orvexlink|0: result 102, DDEML error 0x0000",
        "Zentrak: connection refused without an error; going on with the open conversation",
        "Zentrak: poke Transmit: result 0", "Zentrak:    0|AGT01 ABC1 JS     ACTIVE",
        "Zentrak: identity: result 0; decision: start the launcher",
        "command line \"zenjrun ABC1 JS 1V 7F3D21\""}},
  };
  // The program name is state outside the fixture, so it is set once for all rows and taken back
  // at the end of the test.
  setDebugTraceProgram("Zentrak");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_ = StarterOs();
    SetUp();
    c.script(*this);
    EXPECT_EQ(runStarter(), 0);
    // The position is not moved on after a match, so two expected texts may be found in the same
    // line, but none in a line before the last match. Once a text is missing, the position stays
    // at the end and the texts after it are reported too.
    size_t at = 0;
    for (const std::string& expected : c.lines) {
      while (at < fake_.debugLines.size() &&
             fake_.debugLines[at].find(expected) == std::string::npos)
        ++at;
      EXPECT_LT(at, fake_.debugLines.size()) << "no line \"" << expected << "\" (in order)";
    }
    for (const std::string& line : fake_.debugLines) {
      EXPECT_EQ(line.rfind("Zentrak: ", 0), 0u) << line;
      // The first CR or LF must be the last character, so a line has exactly one line end and no
      // break from the terminal's text gets into the middle. A line ending in CR and LF would
      // fail.
      EXPECT_EQ(line.find_first_of("\r\n"), line.size() - 1) << line;
    }
  }
  setDebugTraceProgram(nullptr);
}

TEST_F(Starter, AsksForTheInstallationInThe32BitView) {
  // 32-bit installers write Home there; a 64-bit starter would otherwise read
  // its own view and find no installation.
  EXPECT_EQ(runStarter(), 0);
  // Exactly one open is expected, so a second try in another registry view would fail the test.
  ASSERT_EQ(fake_.opened.size(), 1u);
  EXPECT_EQ(fake_.opened[0].first, "SOFTWARE\\Sidereon International\\Tramvolo");
  // Compared for equality, so asking for more access than reading values fails as well.
  EXPECT_EQ(fake_.opened[0].second, static_cast<REGSAM>(KEY_QUERY_VALUE | KEY_WOW64_32KEY));
  EXPECT_EQ(fake_.launches.size(), 1u);
}

TEST_F(Starter, FailedOleEndsWithMinusOneBeforeAnyConversation) {
  // The set top bit makes the HRESULT negative, which is what marks it as a failure.
  fake_.oleResult = static_cast<HRESULT>(0x80004005);
  EXPECT_EQ(runStarter(), -1);
  ASSERT_EQ(fake_.boxes.size(), 1u);
  EXPECT_EQ(fake_.boxes[0].text, "Failed to initialize OLE");
  EXPECT_EQ(fake_.boxes[0].type, static_cast<UINT>(MB_ICONEXCLAMATION));
  EXPECT_EQ(fake_.connects, 0);
  EXPECT_TRUE(fake_.launches.empty());
}

}  // namespace
}  // namespace zen
