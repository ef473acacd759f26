// Scenario files: what a good file sets, the escapes, every kind of bad line
// (named by file and line), the shipped scenarios and the character mapping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/scenario.h"
#include "tests/support/test_support.h"

namespace zen::emulator {
namespace {

// A failed parse is reported with the parser's own message but does not stop the caller, because
// EXPECT_TRUE cannot abort from a function that returns a value. The scenario comes back either
// way, so callers that index into it check sizes with ASSERT first.
Scenario parsed(const std::string& text) {
  const ParseResult r = parseScenario(text, "t.scn");
  EXPECT_TRUE(r.ok) << r.error;
  return r.scenario;
}

TEST(ScenarioFile, SetsEverythingItNames) {
  // The text mixes forms that must all be accepted: a comment, an empty line, a CR LF ending, and
  // blanks or a tab before a directive or a bar. The closing locked-for shows that a general
  // setting may still follow the commands.
  const Scenario s = parsed(
      "# a comment\n"
      "host other\r\n"
      "  signed-off\n"
      "  |SIGN IN  \n"
      "\n"
      "locked-polls 3\n"
      "refuse-connections\n"
      "hang LastReceive from 2\n"
      "hang any   from 7\n"
      "exit-after 9\n"
      "delay 250\n"
      "unknown-command\n"
      "|NO SUCH\n"
      "|FORMAT\n"
      "command OP/W*\n"
      "|one\n"
      "\t|  two\n"
      "   page\n"
      "|three\n"
      "command with blanks \n"
      "|x\n"
      "locked-for 2000\n");
  EXPECT_EQ(s.host, HostKind::Other);
  EXPECT_FALSE(s.signedOn);
  // Blanks before the bar are dropped, while everything behind it belongs to the screen, so the
  // two trailing blanks stay.
  EXPECT_EQ(s.signedOffScreen, Page({"SIGN IN  "}));
  EXPECT_EQ(s.unknownCommandScreen, Page({"NO SUCH", "FORMAT"}));
  EXPECT_EQ(s.lockedPolls, 3);
  EXPECT_EQ(s.lockedForMs, 2000);
  EXPECT_TRUE(s.faults.refuseConnections);
  ASSERT_EQ(s.faults.hangs.size(), 2u);
  EXPECT_EQ(s.faults.hangs[0].item, Item::LastReceive);
  EXPECT_EQ(s.faults.hangs[0].from, 2);
  // The word "any" is stored as an empty optional, not as an item of its own.
  EXPECT_FALSE(s.faults.hangs[1].item.has_value());
  EXPECT_EQ(s.faults.hangs[1].from, 7);
  EXPECT_EQ(s.faults.exitAfter, 9);
  EXPECT_EQ(s.faults.delayMs, 250);
  ASSERT_EQ(s.commands.size(), 2u);
  EXPECT_EQ(s.commands[0].command, "OP/W*");
  // Lines count from 1 and include comments and empty ones: "command OP/W*" is the fifteenth line
  // of the text above.
  EXPECT_EQ(s.commands[0].line, 15);
  // A page directive starts the next page, so lines one and two form the first page and three
  // stands alone. The tab before the bar goes, but the two blanks behind it stay.
  EXPECT_EQ(s.commands[0].pages, std::vector<Page>({{"one", "  two"}, {"three"}}));
  // Unlike a screen line, a directive's value loses its trailing blank.
  EXPECT_EQ(s.commands[1].command, "with blanks");
}

TEST(ScenarioFile, DefaultsWithoutDirectives) {
  const Scenario s = parsed("");
  EXPECT_EQ(s.host, HostKind::Helion);
  EXPECT_TRUE(s.signedOn);
  EXPECT_EQ(s.unknownCommandScreen, Page({"INVALID FORMAT"}));
  EXPECT_EQ(s.lockedPolls, 0);
  EXPECT_EQ(s.lockedForMs, 0);
  EXPECT_FALSE(s.faults.refuseConnections);
  EXPECT_TRUE(s.faults.hangs.empty());
  // Zero can stand for "not given" here, since the parser refuses "exit-after 0" and accepts
  // values from 1.
  EXPECT_EQ(s.faults.exitAfter, 0);
  EXPECT_EQ(s.faults.delayMs, 0);
}

TEST(ScenarioFile, EscapesInScreenLinesAndCommands) {
  struct Case {
    const char* written;
    std::string bytes;
  };
  // The C++ compiler halves the backslashes first. The third row is thus \\x41 in the file: the
  // first two characters give one backslash, and x41 stays plain text. In \x41 the escape is
  // decoded, giving "A". Hex digits may be in either case.
  const Case cases[] = {
      {"plain", "plain"},
      {"a\\\\b", "a\\b"},
      {"\\\\x41", "\\x41"},
      {"\\x8A\\xa4\\x87", "\x8A\xA4\x87"},
      {"\\x41\\x7e", "A~"},
      {"", ""},
      {"  lead and trail  ", "  lead and trail  "},
      {"raw \xB7 byte", "raw \xB7 byte"},
  };
  for (const Case& c : cases) {
    // The bar is put directly before the text, so leading blanks count as content and the empty
    // row gives a page with one empty line, which is not an empty page.
    const Scenario s = parsed(std::string("command X\n|") + c.written + "\n");
    ASSERT_EQ(s.commands.size(), 1u);
    EXPECT_EQ(s.commands[0].pages[0][0], c.bytes) << c.written;
  }
  // Commands are decoded like screen lines. An escape takes exactly two hex digits, so J is the
  // next character.
  EXPECT_EQ(parsed("command \\x8AJ\n|x\n").commands[0].command, "\x8AJ");
}

TEST(ScenarioFile, BadLinesNameFileAndLine) {
  // The message is a fragment to be found in the error, while the line number must match exactly.
  struct Case {
    std::string text;
    int line;
    const char* message;
  };
  const Case cases[] = {
      {"host helion\nfrobnicate 3\n", 2, "unknown directive 'frobnicate'"},
      {"\n|stray\n", 2, "screen line outside"},
      {"command X\n|a\nhost helion\n|late\n", 4, "screen line outside"},
      {"command X\n|a\\q\n", 2, "bad escape at '\\\\q'"},
      {"command X\n|a\\x4\n", 2, "bad escape"},
      {"command X\n|a\\xG1\n", 2, "bad escape"},
      {"command X\n|trailing\\\n", 2, "bad escape"},
      {"command X\n|a\\x00b\n", 2, "\\x00 is not allowed"},
      {"command X\n|a\\x0Db\n", 2, "carriage return"},
      {"command X\n|a\rb\n", 2, "carriage return"},
      {std::string("command X\n|a\0b\n", 15), 2, "NUL byte"},
      {"host\n", 1, "host is helion or other"},
      {"host Helion\n", 1, "host is helion or other"},
      {"host helion\nhost other\n", 2, "host given twice"},
      {"command\n", 1, "command without its text"},
      {"command MD\n|x\n", 1, "MD is the terminal's own paging command"},
      {"command X\n", 1, "empty page"},
      {"command X\n|a\npage\n\ncommand Y\n|b\n", 3, "empty page"},
      {"command X\npage\n|a\n", 1, "empty page"},
      {"page\n", 1, "page outside a command"},
      {"signed-off\n|a\npage\n", 3, "page outside a command"},
      {"command X\n|a\npage 2\n", 3, "page takes no value"},
      {"signed-off\nhost other\n", 1, "no screen lines follow"},
      {"unknown-command\n", 1, "no screen lines follow"},
      {"unknown-command X\n|a\n", 1, "takes no value"},
      {"signed-off later\n", 1, "signed-off is followed by"},
      {"signed-off sign-in\nsigned-off expired\n", 2, "signed-off given twice"},
      {"locked-polls\n", 1, "locked-polls needs a number"},
      {"locked-polls -1\n", 1, "not a number"},
      {"locked-polls 2x\n", 1, "not a number"},
      {"locked-polls 1001\n", 1, "locked-polls is from 0 to 1000"},
      {"locked-polls 99999999999999999999999999\n", 1, "from 0 to 1000"},
      {"locked-for 3600001\n", 1, "locked-for is from 0 to 3600000"},
      {"locked-for 1s\n", 1, "not a number"},
      {"locked-for 5\nlocked-for 5\n", 2, "locked-for given twice"},
      {"exit-after 0\n", 1, "exit-after is from 1"},
      {"delay 60001\n", 1, "delay is from 0 to 60000"},
      {"delay 5\ndelay 5\n", 2, "delay given twice"},
      {"refuse-connections now\n", 1, "takes no value"},
      {"hang Poke from 1\n", 1, "'Poke' is not an item"},
      {"hang LastReceive\n", 1, "hang is written: hang ITEM from N"},
      {"hang LastReceive fromage 2\n", 1, "hang is written"},
      {"hang LastReceive from 0\n", 1, "hang is from 1"},
      {"hang LastReceive from\n", 1, "hang needs a number"},
      {"command A>\n|a\ncommand A~\n|b\n", 3, "reaches the host as the command on line 1"},
      {"command +J\n|a\ncommand \\x8AJ\n|b\n", 3, "reaches the host as the command on line 1"},
      {"command \xFF\xFE\n|a\ncommand \xFF\xFE\n|b\n", 3, "command '\\xFF\\xFE' reaches the host"},
  };
  for (const Case& c : cases) {
    const ParseResult r = parseScenario(c.text, "dir/bad.scn");
    ASSERT_FALSE(r.ok) << c.text;
    const std::string prefix = "dir/bad.scn:" + std::to_string(c.line) + ": ";
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // error begins with the file and line.
    EXPECT_EQ(r.error.rfind(prefix, 0), 0u) << r.error;
    EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
  }
  // The same commands are distinct on the other host, where '+' stays '+'.
  EXPECT_TRUE(parseScenario("host other\ncommand +J\n|a\ncommand \\x8AJ\n|b\n", "t").ok);
}

TEST(ScenarioFile, LoadNamesAnUnreadableFile) {
  test::TempDir dir;
  const ParseResult missing = loadScenario(dir / "none.scn");
  EXPECT_FALSE(missing.ok);
  // The literal carries the file name and the start of the message together. No line number is
  // expected, as nothing was parsed.
  EXPECT_EQ(missing.error.rfind(dir / "none.scn: cannot read", 0), 0u) << missing.error;

  test::writeFile(dir / "one.scn", "command X\n|x\nbogus\n");
  // The whole error is compared: a loaded file is named by the path it was given, followed by the
  // line as in a direct parse.
  EXPECT_EQ(loadScenario(dir / "one.scn").error, dir / "one.scn:3: unknown directive 'bogus'");
}

// The writer: every directive, the escapes, and blanks at the ends of a
// command (which the parser trims from a directive's value) come back as the
// same values.
TEST(ScenarioFile, WrittenScenarioReadsBackAsTheSameValues) {
  // Holds 254 bytes: all but NUL and carriage return, which the parser refuses even when escaped.
  // The newline is among them, so the writer has to escape it or it would split the screen line.
  std::string everyByte;
  for (int c = 1; c < 256; ++c)
    if (c != '\r') everyByte += static_cast<char>(c);
  Scenario built;
  // Each value would change if written as it stands: blanks at the ends of a command would be
  // trimmed, a command of one blank would count as missing, and \x41 would come back as "A".
  // Screen texts that look like a bar, a comment or a directive must stay screen texts.
  built.commands = {{" lead", {{everyByte}, {"", "\\x41"}}},
                    {"trail ", {{"|"}}},
                    {"\tboth \\ ", {{"#not a comment"}}},
                    {" ", {{"page"}}}};
  built.faults.hangs = {{Item::Transmit, 3}, {std::nullopt, 1}};
  built.faults.exitAfter = 1;
  const std::string folder = test::sourceDir() + "/emulator/scenarios/";
  // The last scenario sets what the built one leaves at its defaults, such as the refused
  // connections, the delay and the unknown-command screen, so that each gets written and read
  // back.
  std::vector<Scenario> scenarios = {
      built, defaultScenario(), loadScenario(folder + "signed-off.scn").scenario,
      loadScenario(folder + "other-host.scn").scenario,
      parsed("host other\nsigned-off banner\nlocked-polls 2\nlocked-for 9\n"
             "refuse-connections\ndelay 5\nunknown-command\n|WHAT\n")};
  for (const Scenario& s : scenarios) {
    const std::string written = writeScenario(s);
    const ParseResult again = parseScenario(written, "written.scn");
    ASSERT_TRUE(again.ok) << again.error << "\n" << written;
    EXPECT_TRUE(sameValues(s, again.scenario)) << written;
    // Writing what was read back must give the same text, so the writer's output is stable from
    // the first pass on.
    EXPECT_EQ(writeScenario(again.scenario), written);
  }
  // sameValues sees a difference in any one value.
  Scenario other = built;
  other.commands[1].pages[0][0] = "||";
  EXPECT_FALSE(sameValues(built, other));
  // Starting again from the built scenario leaves the hang item as the sole difference; otherwise
  // the changed screen line would already explain a mismatch.
  other = built;
  other.faults.hangs[1].item = Item::LastReceive;
  EXPECT_FALSE(sameValues(built, other));
}

TEST(ScenarioFile, ShippedScenariosParseAndTheDefaultIsTheOneInCode) {
  const std::string folder = test::sourceDir() + "/emulator/scenarios/";
  // Compared byte for byte, so a change to the shipped default file or to the text in code has to
  // be made in both, and in the first example of the documentation too.
  EXPECT_EQ(test::readFile(folder + "default.scn"), std::string(defaultScenarioText()));
  for (const char* name : {"default.scn", "other-host.scn", "signed-off.scn"}) {
    const ParseResult r = loadScenario(folder + name);
    EXPECT_TRUE(r.ok) << r.error;
  }
  EXPECT_EQ(loadScenario(folder + "other-host.scn").scenario.host, HostKind::Other);
  EXPECT_FALSE(loadScenario(folder + "signed-off.scn").scenario.signedOn);

  // The examples of the documentation: the default first, then the others.
  const std::string doc = test::readFile(test::sourceDir() + "/docs/scenario.md");
  std::vector<std::string> examples;
  // Takes the text between pairs of plain fences. The 4 skips three backquotes and the newline:
  // with fences at 0 and 7, the example is the 3 characters from position 4.
  for (size_t at = doc.find("```\n"); at != std::string::npos; at = doc.find("```\n", at)) {
    const size_t end = doc.find("```", at + 4);
    ASSERT_NE(end, std::string::npos);
    examples.push_back(doc.substr(at + 4, end - at - 4));
    // Steps past the closing fence, which would otherwise be found as the opening of another
    // example.
    at = end + 4;
  }
  // Guards the index below and fixes the count, so adding an example to the document means raising
  // this number.
  ASSERT_EQ(examples.size(), 2u);
  EXPECT_EQ(examples[0], std::string(defaultScenarioText()));
  for (const std::string& example : examples) {
    const ParseResult r = parseScenario(example, "docs/scenario.md");
    EXPECT_TRUE(r.ok) << r.error;
  }
}

// What the client takes for "not signed on": a first line beginning with
// "SIGN IN" or "TIME EXPIRED SIGNED-OFF", or containing " SIGN-ON - ".
TEST(ScenarioFile, SignedOffPresetsAreWhatTheClientRecognises) {
  struct Case {
    const char* word;
    SignedOffPreset preset;
    // The lambdas capture nothing, which lets them convert to plain function pointers.
    bool (*recognised)(const std::string&);
  };
  const Case cases[] = {
      {"sign-in", SignedOffPreset::SignIn,
       [](const std::string& l) { return l.rfind("SIGN IN", 0) == 0; }},
      {"expired", SignedOffPreset::Expired,
       [](const std::string& l) { return l.rfind("TIME EXPIRED SIGNED-OFF", 0) == 0; }},
      {"banner", SignedOffPreset::Banner,
       [](const std::string& l) { return l.find(" SIGN-ON - ") != std::string::npos; }},
  };
  for (const Case& c : cases) {
    const Scenario s = parsed(std::string("signed-off ") + c.word + "\n");
    EXPECT_FALSE(s.signedOn);
    ASSERT_EQ(s.signedOffScreen, signedOffScreen(c.preset));
    ASSERT_FALSE(s.signedOffScreen.empty());
    EXPECT_TRUE(c.recognised(s.signedOffScreen[0])) << s.signedOffScreen[0];
    for (const Case& other : cases) {
      // This compares pointers, not text; it is enough to tell the rows apart because both sides
      // come from the same table. Each preset's first line must satisfy its own test and neither
      // of the others.
      if (other.word != c.word) {
        EXPECT_FALSE(other.recognised(s.signedOffScreen[0])) << other.word;
      }
    }
  }
}

TEST(HostCharacters, MapLikeTheWorkstationDoes) {
  struct Case {
    const char* workstation;
    std::string helion;
    std::string other;
  };
  // Several characters share one host byte, so different spellings can be the same command: a=b
  // and a*b both arrive as a*b. The hosts differ for '+', which becomes 0x8A on Helion and stays
  // on the other, and for the opening brackets, 0xA4 against '@'. The last row shows that bytes
  // already in host form pass unchanged.
  const Case cases[] = {
      {"OP/W*", "OP/W*", "OP/W*"},
      {"+J", "\x8AJ", "+J"},
      {"MD", "MD", "MD"},
      {"a=b", "a*b", "a*b"},
      {">`~", "\x87\x87\x87", "\x87\x87\x87"},
      {"[{", "\xA4\xA4", "@@"},
      {"}", "$", "$"},
      {"\x8A@", "\x8A@", "\x8A@"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toHostCharacters(c.workstation, HostKind::Helion), c.helion) << c.workstation;
    EXPECT_EQ(toHostCharacters(c.workstation, HostKind::Other), c.other) << c.workstation;
  }
}

}  // namespace
}  // namespace zen::emulator
