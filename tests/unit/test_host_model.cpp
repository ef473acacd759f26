// The host and the terminal as plain code: paging with MD, commands in host
// characters, sign-on, the keyboard lock, clearing the window, the DDE items
// and the faults; and that the default scenario gives the client what it reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/host_model.h"
#include "emulator/scenario.h"

namespace zen::emulator {
namespace {

Scenario scenario(const std::string& text) {
  const ParseResult r = parseScenario(text, "t.scn");
  EXPECT_TRUE(r.ok) << r.error;
  return r.scenario;
}

std::vector<std::string> linesOf(const std::string& screen) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t cr = screen.find('\r'); cr != std::string::npos; cr = screen.find('\r', start)) {
    lines.push_back(screen.substr(start, cr - start));
    start = cr + 1;
  }
  EXPECT_EQ(start, screen.size()) << "every line ends with a CR";
  return lines;
}

std::string answer(HostModel& host, const std::string& command) {
  EXPECT_TRUE(host.transmit(command)) << command;
  return host.lastReceive();
}

const char kPaged[] =
    "command A\n"
    "|a1\n"
    "|a2 )>\n"
    "page\n"
    "|a2\n"
    "|b1 )>\n"
    "page\n"
    "|b1\n"
    "|c1\n"
    "command B\n"
    "|only\n";

TEST(HostModel, PagesWithMdAndRepeatsTheLastPage) {
  struct Step {
    const char* command;
    const char* screen;
  };
  const Step steps[] = {
      {"MD", "INVALID FORMAT\r"},  // nothing to page through yet
      {"A", "a1\ra2 )>\r"},
      {"MD", "a2\rb1 )>\r"},
      {"MD", "b1\rc1\r"},
      {"MD", "b1\rc1\r"},
      {"B", "only\r"},
      {"MD", "only\r"},
      {"A", "a1\ra2 )>\r"},  // a command starts its answer again
      {"NOPE", "INVALID FORMAT\r"},
      {"MD", "INVALID FORMAT\r"},
      {"md", "INVALID FORMAT\r"},
      {"A ", "INVALID FORMAT\r"},
      {"", "INVALID FORMAT\r"},
  };
  HostModel host(scenario(kPaged));
  EXPECT_EQ(host.lastReceive(), "");
  for (const Step& step : steps) EXPECT_EQ(answer(host, step.command), step.screen) << step.command;
}

TEST(HostModel, RecognisesCommandsInHostCharacters) {
  struct Case {
    HostKind kind;
    std::string sent;
    bool known;
  };
  const Case cases[] = {
      {HostKind::Helion, "OP/W*", true}, {HostKind::Other, "OP/W*", true},
      {HostKind::Helion, "\x8AJ", true}, {HostKind::Helion, "+J", false},
      {HostKind::Other, "+J", true},     {HostKind::Other, "\x8AJ", false},
      {HostKind::Helion, "\xA4X", true}, {HostKind::Other, "@X", true},
      {HostKind::Helion, "[X", false},   {HostKind::Helion, "Q*", true},
      {HostKind::Helion, "Q=", false},
  };
  for (const Case& c : cases) {
    const std::string host = c.kind == HostKind::Helion ? "helion" : "other";
    HostModel model(scenario(
        "host " + host + "\ncommand OP/W*\n|w\ncommand +J\n|j\ncommand [X\n|x\ncommand Q=\n|q\n"));
    const std::string screen = answer(model, c.sent);
    EXPECT_EQ(screen != "INVALID FORMAT\r", c.known) << host << " " << c.sent << " -> " << screen;
  }
}

TEST(HostModel, AnAgentNotSignedOnGetsTheSignOnScreenToEveryCommand) {
  const char* const variants[] = {"signed-off sign-in\n", "signed-off expired\n",
                                  "signed-off banner\n", "signed-off\n|PLEASE SIGN IN\n|AGAIN\n"};
  for (const char* variant : variants) {
    const Scenario s = scenario(std::string(kPaged) + variant);
    ASSERT_FALSE(s.signedOffScreen.empty());
    HostModel host(s);
    for (const char* command : {"A", "MD", "B", "NOPE", "MD"}) {
      EXPECT_EQ(linesOf(answer(host, command)), s.signedOffScreen) << variant << command;
    }
  }
}

TEST(HostModel, EveryCommandLocksTheKeyboardForTheScenariosPolls) {
  for (const long polls : {0L, 1L, 3L}) {
    Scenario s = scenario(kPaged);
    s.lockedPolls = polls;
    HostModel host(s);
    EXPECT_FALSE(host.pollKeyboard()) << "free before the first command";
    for (const auto& [command, screen] :
         {std::pair<const char*, const char*>{"A", "a1\ra2 )>\r"}, {"MD", "a2\rb1 )>\r"}}) {
      ASSERT_TRUE(host.transmit(command));
      EXPECT_EQ(host.lastReceive(), screen) << "the answer is there at once";
      for (long i = 0; i < polls; ++i) {
        EXPECT_FALSE(host.transmit("B")) << "typed while locked";
        EXPECT_TRUE(host.pollKeyboard()) << polls << " poll " << i;
      }
      EXPECT_FALSE(host.keyboardLocked());
      EXPECT_FALSE(host.pollKeyboard());
      EXPECT_EQ(host.lastReceive(), screen) << "a refused command changes nothing";
    }
  }
}

// The time lock runs on the model's clock, here the test's own; with polls
// counted as well, the keyboard is free when both have run out. Each command
// leaves a record of the polls before it and of the end of the lock before it.
TEST(HostModel, EveryCommandLocksTheKeyboardForTheScenariosTime) {
  std::int64_t now = 1000000;
  Scenario s = scenario(kPaged);
  s.lockedForMs = 50;
  s.lockedPolls = 3;
  HostModel host(s, [&now] { return now; });
  ASSERT_TRUE(host.transmit("A"));
  EXPECT_EQ(host.lastCommand().unlockedAt, -1);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(host.pollKeyboard()) << "poll " << i;  // the polls are spent, the time is not
    now += 9999;
  }
  EXPECT_FALSE(host.transmit("B")) << "typed while locked";
  now += 5;  // 50 ms after the command
  EXPECT_FALSE(host.keyboardLocked());
  EXPECT_FALSE(host.pollKeyboard());
  ASSERT_TRUE(host.transmit("MD"));
  EXPECT_EQ(host.lastCommand().at, 1050000);
  EXPECT_EQ(host.lastCommand().lockedPolls, 5);
  EXPECT_EQ(host.lastCommand().freePolls, 1);
  EXPECT_EQ(host.lastCommand().unlockedAt, 1050000);

  // Polls outlast the time: locked until the third poll.
  now += 60000;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(host.pollKeyboard()) << "poll " << i;
  EXPECT_FALSE(host.pollKeyboard());
  ASSERT_TRUE(host.transmit("B"));
  EXPECT_EQ(host.lastCommand().lockedPolls, 3);
  EXPECT_EQ(host.lastCommand().unlockedAt, 1100000);
}

TEST(HostModel, ClearingTheWindowEmptiesItUntilTheNextAnswer) {
  HostModel host(scenario(kPaged));
  answer(host, "A");
  host.clearWindow();
  EXPECT_TRUE(host.windowCleared());
  EXPECT_EQ(host.lastReceive(), "");
  EXPECT_EQ(answer(host, "MD"), "a2\rb1 )>\r") << "clearing keeps the place in the answer";
  EXPECT_FALSE(host.windowCleared());
}

// The default scenario against the way the client reads the answers.
TEST(HostModel, DefaultScenarioGivesTheClientItsValues) {
  HostModel host(defaultScenario());
  EXPECT_EQ(host.kind(), HostKind::Helion);
  const std::vector<std::string> page1 = linesOf(answer(host, "OP/W*"));
  const std::vector<std::string> page2 = linesOf(answer(host, "MD"));
  EXPECT_EQ(linesOf(answer(host, "MD")), page2);
  ASSERT_GE(page1.size(), 3u);
  ASSERT_GE(page2.size(), 2u);
  EXPECT_EQ(page1.back(), ")\x87") << "the prompt, ')>' at the workstation";
  EXPECT_EQ(page2.front(), page1[page1.size() - 2]) << "page 2 repeats the last data line";
  for (const std::string& line : page2) EXPECT_EQ(line.find(")\x87"), std::string::npos);

  std::vector<std::string> active;
  for (const auto* page : {&page1, &page2}) {
    for (const std::string& line : *page) {
      EXPECT_LE(line.size(), 64u);
      if (line.find("ACTIVE") != std::string::npos) active.push_back(line);
    }
  }
  ASSERT_EQ(active.size(), 1u);
  const std::string& line = active[0];
  EXPECT_EQ(line.substr(6, 5), "ABC1 ");
  EXPECT_EQ(line.substr(11, line.find(' ', 11) - 11), "JS");

  const std::vector<std::string> id = linesOf(answer(host, "\x8AJ"));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(id[0], "The Terminal Identifier is 7F3D21");
}

struct Step {
  bool poke;
  const char* item;
  std::string data;  // poked
  Reply::Kind kind;
  const char* text = "";  // for Data
};
constexpr bool kRequest = false;
constexpr bool kPoke = true;

void play(Terminal& terminal, const std::vector<Step>& steps) {
  int n = 0;
  for (const Step& step : steps) {
    ++n;
    const Reply reply =
        step.poke ? terminal.poke(step.item, step.data) : terminal.request(step.item);
    EXPECT_EQ(reply.kind, step.kind) << "transaction " << n << " on " << step.item;
    if (step.kind == Reply::Data) {
      EXPECT_EQ(reply.text, step.text) << "transaction " << n;
    }
  }
}

TEST(Terminal, ServesItsFourItems) {
  Scenario s = scenario(kPaged);
  s.lockedPolls = 1;
  Terminal terminal(s);
  play(terminal, {
                     {kRequest, "KeyboardLocked", "", Reply::Data, "0"},
                     {kRequest, "LastReceive", "", Reply::Data, ""},
                     {kPoke, "Transmit", std::string("A\0junk", 6), Reply::Ack},
                     {kRequest, "LastReceive", "", Reply::Data, "a1\ra2 )>\r"},
                     {kPoke, "Transmit", "B", Reply::NotProcessed},  // keyboard locked
                     {kRequest, "keyboardlocked", "", Reply::Data, "1"},
                     {kRequest, "KeyboardLocked", "", Reply::Data, "0"},
                     {kPoke, "ClearWindow", "1", Reply::Ack},
                     {kRequest, "LASTRECEIVE", "", Reply::Data, ""},
                     {kPoke, "ClearWindow", "0", Reply::NotProcessed},
                     {kPoke, "ClearWindow", "", Reply::NotProcessed},
                     {kRequest, "Transmit", "", Reply::NotServed},
                     {kRequest, "ClearWindow", "", Reply::NotServed},
                     {kRequest, "Status", "", Reply::NotServed},
                     {kPoke, "LastReceive", "x", Reply::NotProcessed},
                     {kPoke, "KeyboardLocked", "0", Reply::NotProcessed},
                     {kPoke, "Status", "x", Reply::NotProcessed},
                 });
}

TEST(Terminal, ReportsEveryCommandItsHostAccepts) {
  std::int64_t now = 0;
  Terminal terminal(scenario(std::string(kPaged) + "locked-for 20\n"), [&now] { return now; });
  std::vector<CommandRecord> seen;
  terminal.onCommand([&seen](const CommandRecord& r) { seen.push_back(r); });
  play(terminal, {{kPoke, "Transmit", "A", Reply::Ack},
                  {kRequest, "KeyboardLocked", "", Reply::Data, "1"},
                  {kPoke, "Transmit", "B", Reply::NotProcessed}});
  now = 25000;
  play(terminal,
       {{kRequest, "KeyboardLocked", "", Reply::Data, "0"}, {kPoke, "Transmit", "B", Reply::Ack}});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].at, 25000);
  EXPECT_EQ(seen[1].lockedPolls, 1);
  EXPECT_EQ(seen[1].freePolls, 1);
  EXPECT_EQ(seen[1].unlockedAt, 20000);
}

TEST(Terminal, AcceptsConversationsOnItsServiceAndTopicUnlessRefusing) {
  struct Case {
    const char* service;
    const char* topic;
    bool accepted;
  };
  const Case cases[] = {{"Orvexlink", "0", true},
                        {"ORVEXLINK", "0", true},
                        {"Orvexlink", "1", false},
                        {"Orvexlink", "", false},
                        {"Other", "0", false}};
  Terminal terminal(scenario(""));
  Terminal refusing(scenario("refuse-connections\n"));
  for (const Case& c : cases) {
    EXPECT_EQ(terminal.acceptConnection(c.service, c.topic), c.accepted)
        << c.service << "|" << c.topic;
    EXPECT_FALSE(refusing.acceptConnection(c.service, c.topic));
  }
}

TEST(Terminal, FaultsCountTransactions) {
  struct Case {
    const char* faults;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"hang LastReceive from 2\n",
       {{kRequest, "LastReceive", "", Reply::Data, ""},
        {kPoke, "Transmit", "B", Reply::Ack},
        {kRequest, "KeyboardLocked", "", Reply::Data, "0"},
        {kRequest, "LastReceive", "", Reply::NoAnswer},
        {kRequest, "LastReceive", "", Reply::NoAnswer},
        {kPoke, "Transmit", "A", Reply::Ack}}},
      {"hang Transmit from 1\n",  // a command never answered never reaches the host
       {{kPoke, "Transmit", "B", Reply::NoAnswer}, {kRequest, "LastReceive", "", Reply::Data, ""}}},
      {"hang any from 3\n",
       {{kRequest, "Status", "", Reply::NotServed},
        {kRequest, "KeyboardLocked", "", Reply::Data, "0"},
        {kRequest, "KeyboardLocked", "", Reply::NoAnswer},
        {kPoke, "ClearWindow", "1", Reply::NoAnswer}}},
      {"exit-after 3\nhang LastReceive from 1\n",
       {{kRequest, "Status", "", Reply::NotServed},
        {kRequest, "LastReceive", "", Reply::NoAnswer},
        {kPoke, "Transmit", "B", Reply::Ack},
        {kRequest, "KeyboardLocked", "", Reply::Exit}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    Terminal terminal(scenario(std::string(kPaged) + c.faults));
    play(terminal, c.steps);
  }
  EXPECT_EQ(Terminal(scenario("delay 40\n")).delayMs(), 40);
}

}  // namespace
}  // namespace zen::emulator
