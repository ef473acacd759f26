// The identity queries: the sign-on check, both parsers, the validity checks
// and Collect's order of decisions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/identity_queries.h"
#include "tests/support/fake_terminal.h"

namespace zen {
namespace {

using test::FakeTerminal;

// A 64-column line with texts at the given positions.
std::string lineWith(std::initializer_list<std::pair<size_t, std::string>> parts) {
  std::string line(64, ' ');
  for (const auto& [at, text] : parts) line.replace(at, text.size(), text);
  return line;
}

class Queries : public ::testing::Test {
 protected:
  void host(bool helion) {
    fake_.profile["host"] = helion ? "Helion" : "Vesta";
    forgetHostKind();
  }
  void SetUp() override { forgetHostKind(); }
  void TearDown() override { forgetHostKind(); }
  FakeTerminal fake_;
};

template <typename Query>
void fill(Query& q, const std::vector<std::string>& lines) {
  q.lines().Clear();
  for (const auto& l : lines) q.lines().Append(l);
}

TEST_F(Queries, SignedOnCheckLooksAtTheFirstLineOnly) {
  OsOverride use(fake_);
  struct Case {
    std::vector<std::string> lines;
    int rc;
  };
  const Case cases[] = {
      {{}, RC_NO_RESPONSE},
      {{"SIGN IN A"}, RC_NOT_SIGNED_ON},
      {{"AGENT SIGN-ON - NOT ACCEPTED"}, RC_NOT_SIGNED_ON},
      {{"TIME EXPIRED SIGNED-OFF"}, RC_NOT_SIGNED_ON},
      {{"12345TIME EXPIRED SIGNED-OFF"}, RC_OK},
      {{"SIGN-ON - X"}, RC_OK},
      {{" SIGN IN"}, RC_OK},
      {{"OK", "SIGN IN"}, RC_OK},
  };
  for (const Case& c : cases) {
    AgencySignQuery q;
    fill(q, c.lines);
    EXPECT_EQ(q.CheckSignedOn(), c.rc) << (c.lines.empty() ? "(none)" : c.lines[0]);
  }
}

struct AgencyCase {
  const char* what;
  std::vector<std::string> lines;
  bool helion;
  const char* pseudoCity;
  const char* sign;
  int rc;
};

TEST_F(Queries, AgencySignParser) {
  const AgencyCase cases[] = {
      {"plain", {"OP/W*", lineWith({{0, "AGT01 ABC1 JS     ACTIVE"}})}, true, "ABC1", "JS", RC_OK},
      {"three letters and two blanks",
       {lineWith({{0, "AGT01 ABC  JS ACTIVE"}})},
       true,
       "ABC",
       "JS",
       RC_OK},
      {"code field of blanks: pcc after a slash",
       {lineWith({{0, "AGT01"}, {11, "JS ACTIVE"}, {22, "/XY9"}})},
       true,
       "XY9",
       "JS",
       RC_OK},
      {"no blank at position 10",
       {lineWith({{0, "AGT01 ABCDE JS ACTIVE"}})},
       true,
       "",
       "ABCDE",
       RC_NO_PSEUDO_CITY},
      {"only the first ACTIVE line",
       {lineWith({{0, "XX    ABC1  ACTIVE"}}), lineWith({{0, "AGT01 QQQ1 JS ACTIVE"}})},
       true,
       "ABC1",
       "ACTIVE",
       RC_OK},
      {"value line of eleven", {"XXXXXACTIVE"}, true, "", "", RC_NO_SIGN},
      {"no sign", {lineWith({{0, "ACTIVEABC1"}})}, true, "ABC1", "", RC_NO_SIGN},
      {"code cut out, zeros on Helion",
       {lineWith({{0, "AGT01 ABC1 ABC1007 ACTIVE"}})},
       true,
       "ABC1",
       "7",
       RC_OK},
      {"code cut out, zeros elsewhere",
       {lineWith({{0, "AGT01 ABC1 ABC1007 ACTIVE"}})},
       false,
       "ABC1",
       "0",
       RC_OK},
      {"slashes removed", {lineWith({{0, "AGT01 ABC1 J/S/ ACTIVE"}})}, true, "ABC1", "JS", RC_OK},
      {"check digit dropped elsewhere",
       {lineWith({{0, "AGT01 ABC1 AB12 ACTIVE"}})},
       false,
       "ABC1",
       "AB1",
       RC_OK},
      {"one digit kept elsewhere",
       {lineWith({{0, "AGT01 ABC1 AB1 ACTIVE"}})},
       false,
       "ABC1",
       "AB1",
       RC_OK},
      {"Helion keeps digits",
       {lineWith({{0, "AGT01 ABC1 AB12 ACTIVE"}})},
       true,
       "ABC1",
       "AB12",
       RC_OK},
      {"zeros only", {lineWith({{0, "AGT01 ABC1 000 ACTIVE"}})}, true, "ABC1", "0", RC_OK},
      {"leading blanks of the code",
       {lineWith({{0, "AGT01  AB1 JS ACTIVE"}})},
       true,
       "AB1",
       "JS",
       RC_OK},
      {"not found", {"NO SUCH LINE"}, true, "", "", RC_NOT_FOUND},
      {"not signed on",
       {"SIGN IN", lineWith({{0, "AGT01 ABC1 JS ACTIVE"}})},
       true,
       "",
       "",
       RC_NOT_SIGNED_ON},
  };
  for (const AgencyCase& c : cases) {
    host(c.helion);
    OsOverride use(fake_);
    AgencySignQuery q;
    q.pseudoCity = "old";
    q.agentSign = "old";
    fill(q, c.lines);
    EXPECT_EQ(q.ParseResponse(), c.rc) << c.what;
    EXPECT_EQ(q.pseudoCity, c.pseudoCity) << c.what;
    EXPECT_EQ(q.agentSign, c.sign) << c.what;
  }
}

TEST_F(Queries, TerminalIdParser) {
  OsOverride use(fake_);
  struct Case {
    std::vector<std::string> lines;
    const char* id;
    int rc;
  };
  const Case cases[] = {
      {{lineWith({{0, "The Terminal Identifier is 7F3D21"}})}, "7F3D21", RC_OK},
      {{"The Terminal Identifier is 12"}, " is 12", RC_OK},
      {{"The Terminal Identifier is "}, "ier is", RC_OK},
      {{"OTHER", "The Terminal Identifier is 7F3D21"}, "", RC_NOT_FOUND},
      {{"TIME EXPIRED SIGNED-OFF The Terminal Identifier is 7F3D21"}, "", RC_NOT_SIGNED_ON},
      {{}, "", RC_NO_RESPONSE},
  };
  for (const Case& c : cases) {
    TerminalIdQuery q;
    fill(q, c.lines);
    EXPECT_EQ(q.ParseResponse(), c.rc);
    EXPECT_EQ(q.terminalId, c.id);
  }
}

TEST(Validity, FormOfTheThreeValues) {
  const std::pair<const char*, bool> pseudoCities[] = {
      {"ABC", true}, {"ab12", true}, {"AB", false}, {"ABCDE", false}, {"AB-1", false}, {"", false}};
  for (const auto& [text, ok] : pseudoCities)
    EXPECT_EQ(AgentIdentity::IsValidPseudoCity(text), ok) << text;
  const std::pair<const char*, bool> signs[] = {{"J", true},          {"JS/12", true},
                                                {"ABCDEFGHIJ", true}, {"ABCDEFGHIJK", false},
                                                {"J-S", false},       {"", false}};
  for (const auto& [text, ok] : signs) EXPECT_EQ(AgentIdentity::IsValidSign(text), ok) << text;
  const std::pair<const char*, bool> ids[] = {
      {"7F3D21", true}, {"7F3D2", false}, {"7F3D210", false}, {"7F.D21", false}};
  for (const auto& [text, ok] : ids) EXPECT_EQ(AgentIdentity::IsValidTerminalId(text), ok) << text;
}

struct CollectCase {
  const char* what;
  std::vector<std::string> agency;    // answer pages to "OP/W*"
  std::vector<std::string> terminal;  // answer pages to "+J"
  int failAtTransaction;
  int rc;
  const char* pseudoCity;
  const char* sign;
  const char* id;
  const char* failureText;
  size_t commands;
};

TEST_F(Queries, CollectDecidesInItsOrder) {
  const std::string id = "The Terminal Identifier is 7F3D21\r";
  const CollectCase cases[] = {
      {"all read",
       {"AGENTS\rAGT01 ABC1 JS  ACTIVE\r)>", "AGT01 ABC1 JS  ACTIVE\rEND\r>"},
       {id},
       -1,
       RC_OK,
       "ABC1",
       "JS",
       "7F3D21",
       "",
       3},
      {"no emulator", {}, {}, 0, RC_NO_ANSWER, "", "", "", "", 0},
      {"not signed on", {"SIGN IN   \r"}, {id}, -1, RC_NOT_SIGNED_ON, "", "", "", "SIGN IN", 1},
      {"no ACTIVE line",
       {"NOTHING HERE\t \r"},
       {id},
       -1,
       RC_NOT_FOUND,
       "",
       "",
       "",
       "NOTHING HERE",
       1},
      {"pseudo city malformed",
       {"AGT01 AB   JS ACTIVE\r"},
       {id},
       -1,
       RC_NO_PSEUDO_CITY,
       "",
       "JS",
       "",
       "AGT01 AB   JS ACTIVE",
       1},
      {"sign wins over pseudo city",
       {"AGT01 AB   J-S ACTIVE\r"},
       {id},
       -1,
       RC_NO_SIGN,
       "",
       "",
       "",
       "AGT01 AB   J-S ACTIVE",
       1},
      {"sign too long",
       {"AGT01 ABC1 ABCDEFGHIJK ACTIVE\r"},
       {id},
       -1,
       RC_NO_SIGN,
       "ABC1",
       "",
       "",
       "AGT01 ABC1 ABCDEFGHIJK ACTIVE",
       1},
      {"identifier malformed",
       {"AGT01 ABC1 JS ACTIVE\r"},
       {"The Terminal Identifier is 7F.D21\r"},
       -1,
       RC_NO_RESPONSE,
       "ABC1",
       "JS",
       "",
       "AGT01 ABC1 JS ACTIVE",
       2},
      {"identifier signed off",
       {"AGT01 ABC1 JS ACTIVE\r"},
       {"SIGN IN\r"},
       -1,
       RC_NO_RESPONSE,
       "ABC1",
       "JS",
       "",
       "AGT01 ABC1 JS ACTIVE",
       2},
      {"emulator gone after the first query",
       {"AGT01 ABC1 JS ACTIVE\r"},
       {id},
       5,
       RC_NO_RESPONSE,
       "ABC1",
       "JS",
       "",
       "AGT01 ABC1 JS ACTIVE",
       1},
  };
  for (const CollectCase& c : cases) {
    FakeTerminal fake;
    fake.answers["OP/W*"] = c.agency;
    fake.answers["\x8AJ"] = c.terminal;  // "+J" as the Helion host receives it
    fake.failAtTransaction = c.failAtTransaction;
    if (c.failAtTransaction == 0) fake.serverUp = false;
    OsOverride use(fake);
    forgetHostKind();
    AgentIdentity identity;
    EXPECT_EQ(identity.Collect(), c.rc) << c.what;
    EXPECT_EQ(identity.pseudoCity, c.pseudoCity) << c.what;
    EXPECT_EQ(identity.agentSign, c.sign) << c.what;
    EXPECT_EQ(identity.terminalId, c.id) << c.what;
    EXPECT_EQ(identity.failureText, c.failureText) << c.what;
    EXPECT_EQ(fake.commands.size(), c.commands) << c.what;
    EXPECT_EQ(fake.liveData, 0) << c.what;
  }
}

// The terminal never frees its keyboard: the first query gives up at the
// transaction time-out, and the starter shows that the terminal did not answer.
TEST_F(Queries, KeyboardLockedForEverGivesNoAnswer) {
  fake_.lockedForever = true;
  fake_.answers["OP/W*"] = {"AGT01 ABC1 JS ACTIVE\r"};
  OsOverride use(fake_);
  AgentIdentity identity;
  EXPECT_EQ(identity.Collect(), RC_NO_ANSWER);
  EXPECT_TRUE(fake_.commands.empty());
  EXPECT_EQ(fake_.tickCount, 40000u);
  EXPECT_EQ(fake_.liveData, 0);
}

TEST_F(Queries, PerformGivesNoAnswerWhenTheParserDidNotRun) {
  fake_.answers["OP/W*"] = {""};
  OsOverride use(fake_);
  AgencySignQuery q;
  HCONV conversation = nullptr;
  EXPECT_EQ(q.Perform(&conversation, TRUE), RC_NO_ANSWER);
  EXPECT_EQ(q.FirstLine(), nullptr);
}

}  // namespace
}  // namespace zen
