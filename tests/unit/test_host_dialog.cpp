// The command dialog: cutting answers into lines, tidying pages and following
// them, and the small text helpers.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "terminal/host_dialog.h"
#include "tests/support/fake_terminal.h"

namespace zen {
namespace {

using test::FakeTerminal;
using Lines = std::vector<std::string>;

std::string pad(const std::string& text) { return text + std::string(64 - text.size(), ' '); }
Lines padded(const Lines& lines) {
  Lines out;
  for (const auto& l : lines) out.push_back(pad(l));
  return out;
}
Lines linesOf(const ResponseLines& list) {
  Lines out;
  for (size_t i = 0; i < list.GetCount(); ++i) out.push_back(list[i]);
  return out;
}

class Dialog : public ::testing::Test {
 protected:
  void host(const char* kind) {
    fake_.profile["host"] = kind;
    forgetHostKind();
  }
  void SetUp() override { forgetHostKind(); }
  void TearDown() override { forgetHostKind(); }
  FakeTerminal fake_;
};

TEST_F(Dialog, SplitResponseCutsLines) {
  struct Case {
    std::string text;
    Lines lines;
  };
  const std::string x64(64, 'x');
  const Case cases[] = {
      {"ABC\rDEF", {"ABC", "DEF"}},
      {std::string(70, 'a'), {std::string(64, 'a'), std::string(6, 'a')}},
      {x64 + "\rY", {x64, "Y"}},
      {"A\r\rB", {"A", "", "B"}},
      {"A\r\n", {"A", ""}},
      {"A\nB\rD", {"AB", "D"}},
      {"A\xAC\rB", {"A", "B"}},
      {std::string("A\0B", 3), {"A B"}},
      {x64 + "\xAC" + "Z", {x64, "", "Z"}},
  };
  OsOverride use(fake_);
  for (const Case& c : cases) {
    HostDialog dialog;
    EXPECT_EQ(dialog.SplitResponse(c.text.data(), static_cast<uint16_t>(c.text.size())), 0);
    EXPECT_EQ(linesOf(dialog.lines()), padded(c.lines)) << c.text;
  }
  HostDialog dialog;
  EXPECT_EQ(dialog.SplitResponse(nullptr, 5), -1);
  EXPECT_EQ(dialog.SplitResponse("A", 0), -1);
  EXPECT_EQ(dialog.lines().GetCount(), 0u);
}

TEST_F(Dialog, SplitPromptIsMergedOnTheOtherHostOnly) {
  for (bool helion : {true, false}) {
    host(helion ? "Helion" : "Vesta");
    OsOverride use(fake_);
    HostDialog dialog;
    const std::string text = "DATA\r)\r>";
    dialog.SplitResponse(text.data(), static_cast<uint16_t>(text.size()));
    EXPECT_EQ(linesOf(dialog.lines()),
              helion ? padded({"DATA", ")", ">"}) : padded({"DATA", ")>"}));
  }
  // Only a pair of one-character words is a split prompt.
  host("Vesta");
  OsOverride use(fake_);
  HostDialog dialog;
  const std::string text = ") X\r>>\r)\r> y";
  dialog.SplitResponse(text.data(), static_cast<uint16_t>(text.size()));
  EXPECT_EQ(linesOf(dialog.lines()), padded({") X", ">>", ")>"}));
}

TEST(ResponseLinesTidy, RemovesTheOverlapAtTheLastPromptAndThePrompts) {
  struct Case {
    Lines in;
    Lines out;
  };
  const Case cases[] = {
      {{"A", "B", "E", ")>", "B", "E", "D", ">"}, {"A", "B", "E", "D"}},
      {{"A", "B", ")>", "X", "Y", ")>", "Y", "Z", ">"}, {"A", "B", "X", "Y", "Z"}},
      {{"B", "E", ")>"}, {"B", "E"}},
      {{")>", "B", "E"}, {"B", "E"}},
      {{"A", ")> MORE", "A"}, {")> MORE", "A"}},
      // Blank lines repeated more often before the prompt than after it: the
      // comparison finds no line past the end, which matches nothing.
      {{"A", "", "", "", ")>", "", "B"}, {"A", "", "", "", "B"}},
      {{"A", "", "", ")>", ""}, {"A", "", ""}},
      {{}, {}},
      {{">", ")>  "}, {}},
  };
  for (const Case& c : cases) {
    ResponseLines lines;
    for (const auto& l : padded(c.in)) lines.Append(l);
    lines.Tidy();
    EXPECT_EQ(linesOf(lines), padded(c.out));
  }
}

// The overlap search as a plain pairwise comparison of every start, the
// model the linear search must agree with: it takes time in the product of
// the block's and the following run's lengths.
Lines tidiedByPairwiseSearch(Lines lines) {
  auto isPrompt = [](const std::string& l) { return l.compare(0, 2, ")>") == 0; };
  const size_t n = lines.size();
  size_t prompt = 0;
  for (size_t i = n >= 2 ? n - 2 : 0; i >= 1 && i < n; --i) {
    if (isPrompt(lines[i])) {
      prompt = i;
      break;
    }
  }
  if (prompt != 0) {
    size_t start = prompt;
    for (size_t k = prompt; k-- > 0;) {
      if (isPrompt(lines[k])) break;
      bool repeated = true;
      for (size_t t = 0; t < prompt - k && repeated; ++t)
        repeated = prompt + 1 + t < n && lines[k + t] == lines[prompt + 1 + t];
      if (repeated) start = k;
    }
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(start),
                lines.begin() + static_cast<std::ptrdiff_t>(prompt));
  }
  Lines kept;
  for (const std::string& l : lines) {
    const std::string text = l.substr(0, l.find_last_not_of(' ') + 1);
    if (text != ">" && text != ")>") kept.push_back(l);
  }
  return kept;
}

TEST(ResponseLinesTidy, AgreesWithThePairwiseSearchOnRandomPages) {
  // Few distinct lines, so that repeats, borders and prompt lines abound.
  const Lines alphabet = padded({"", "", "", "A", "A", "B", ")>", ")> X", ">"});
  std::mt19937 random(20);
  for (int round = 0; round < 20000; ++round) {
    Lines in(random() % 24);
    for (std::string& l : in) l = alphabet[random() % alphabet.size()];
    ResponseLines lines;
    for (const auto& l : in) lines.Append(l);
    lines.Tidy();
    ASSERT_EQ(linesOf(lines), tidiedByPairwiseSearch(in)) << "round " << round;
  }
}

TEST_F(Dialog, TextHelpers) {
  OsOverride use(fake_);
  HostDialog d;
  std::string t = std::string(70, 'a');
  EXPECT_EQ(d.PadToWidth(t, 64).size(), 70u);
  t = "ab";
  EXPECT_EQ(d.PadToWidth(t, 5), "ab   ");
  struct Trim {
    std::string text;
    char ch;
    BOOL keepOne;
    std::string trailing;
    std::string leading;
  };
  const Trim cases[] = {
      {"x", 'x', TRUE, "x", "x"},   {"x", 'x', FALSE, "", ""}, {"xxax", 'x', FALSE, "xxa", "ax"},
      {"xxx", 'x', TRUE, "x", "x"}, {"", 'x', TRUE, "", ""},   {"abc", 'x', FALSE, "abc", "abc"},
  };
  for (const Trim& c : cases) {
    std::string a = c.text, b = c.text;
    EXPECT_EQ(d.TrimTrailing(a, c.ch, c.keepOne), static_cast<int>(c.trailing.size()));
    EXPECT_EQ(a, c.trailing);
    EXPECT_EQ(d.TrimLeading(b, c.ch, c.keepOne), static_cast<int>(c.leading.size()));
    EXPECT_EQ(b, c.leading);
  }
  char big[30];
  std::memset(big, 'z', sizeof big);
  EXPECT_STREQ(d.GetText(big, sizeof big), "Not yet implemented...");
  EXPECT_EQ(big[29], '\0');
  EXPECT_EQ(big[22], '\0');
  char small[5];
  EXPECT_STREQ(d.GetText(small, sizeof small), "Not ");
  std::string command = "x";
  EXPECT_STREQ(d.CommandText(command), "");
  EXPECT_EQ(d.ParseResponse(), 0);
}

TEST_F(Dialog, OnResponseKeepsAnswersAndSkipsRepeats) {
  OsOverride use(fake_);
  HostDialog d;
  EXPECT_EQ(d.OnResponse("A\rB"), 1);
  EXPECT_EQ(d.lines().GetCount(), 2u);
  EXPECT_EQ(d.OnResponse("A\rB"), 1);
  EXPECT_EQ(d.lines().GetCount(), 2u);
  EXPECT_EQ(d.OnResponse(""), 0);  // a new, empty answer cuts into nothing
  // An answer longer than a 16-bit count is refused, not cut.
  const std::string huge(70000, 'h');
  EXPECT_EQ(d.OnResponse(huge.c_str()), 0);
  EXPECT_EQ(d.lines().GetCount(), 2u);
  EXPECT_EQ(d.OnResponse(std::string(65535, 'h').c_str()), 1);
  EXPECT_EQ(d.lines().GetCount(), 2u + 1024u);
}

// A dialog that records what its parser saw and answers as told.
class ScriptedDialog : public HostDialog {
 public:
  ResultCode ParseResponse() override {
    ++parses;
    return parseResult;
  }
  const char* CommandText(std::string& out) override {
    out = "OP/W*";
    return out.c_str();
  }
  int parses = 0;
  ResultCode parseResult = RC_OK;
};

TEST_F(Dialog, ExecuteFollowsPagesTidiesAndParses) {
  fake_.answers["OP/W*"] = {"L1\rL2\rL3\r)>", "L3\rL4\r>"};
  OsOverride use(fake_);
  ScriptedDialog d;
  HCONV conversation = nullptr;
  EXPECT_EQ(d.Execute(&conversation, TRUE), 1);
  EXPECT_EQ(fake_.commands, (Lines{"OP/W*", "MD"}));
  EXPECT_EQ(linesOf(d.lines()), padded({"L1", "L2", "L3", "L4"}));
  EXPECT_EQ(d.parses, 1);

  fake_.commands.clear();
  EXPECT_EQ(d.Execute(&conversation, FALSE), 1);  // no page following
  EXPECT_EQ(fake_.commands, (Lines{"OP/W*"}));
  EXPECT_EQ(linesOf(d.lines()), padded({"L1", "L2", "L3"}));

  d.parseResult = RC_NOT_FOUND;
  EXPECT_EQ(d.Execute(&conversation, TRUE), 0);
}

TEST_F(Dialog, ExecuteOutcomes) {
  struct Case {
    const char* what;
    std::vector<std::string> pages;
    int failAtTransaction;
    int result;
    int parses;
    Lines lines;
  };
  const Case cases[] = {
      // The "MD" answer repeats the page: following stops, the lines are parsed.
      {"identical continuation", {"P1\r)>", "P1\r)>"}, -1, 1, 1, {"P1"}},
      {"failed continuation", {"P1\r)>", "P2\r>"}, 5, -1, 0, {"P1", ")>"}},
      {"empty first answer", {""}, -1, 0, 0, {}},
      {"nothing left after tidying", {")>\r>"}, -1, 0, 0, {}},
      {"no emulator", {"P1"}, 0, 0, 0, {}},
      {"mark after other text", {"P1 )>", "P2"}, -1, 1, 1, {"P1 )>", "P2"}},
  };
  for (const Case& c : cases) {
    FakeTerminal fake;
    fake.answers["OP/W*"] = c.pages;
    fake.failAtTransaction = c.failAtTransaction;
    OsOverride use(fake);
    forgetHostKind();
    ScriptedDialog d;
    HCONV conversation = nullptr;
    EXPECT_EQ(d.Execute(&conversation, TRUE), c.result) << c.what;
    EXPECT_EQ(d.parses, c.parses) << c.what;
    EXPECT_EQ(linesOf(d.lines()), padded(c.lines)) << c.what;
  }
}

// Pages of 60,000 blank lines each, a continuation mark at the end of each
// (not a prompt line, so the search before the last prompt spans them all),
// a page of only the mark, then the last page. A pairwise search takes
// close to a minute on this; the whole dialog now takes a fraction of a second.
TEST_F(Dialog, PagesOfBlankLinesAreTidiedInLinearTime) {
  const std::string blanks(60000, '\r');
  struct Case {
    const char* what;
    std::string lastPage;
    size_t lines;  // after tidying
  };
  const Case cases[] = {
      {"no repeat", blanks + "END", 8 * 60001 + 60001},
      // The last page repeats the whole of page 8, which goes.
      {"page 8 repeated", blanks + "P8 )>\rEND", 7 * 60001 + 60002},
  };
  for (const Case& c : cases) {
    FakeTerminal fake;
    std::vector<std::string> pages;
    for (int page = 1; page <= 8; ++page)
      pages.push_back(blanks + "P" + std::to_string(page) + " )>");
    pages.push_back(")>");
    pages.push_back(c.lastPage);
    fake.answers["OP/W*"] = pages;
    OsOverride use(fake);
    forgetHostKind();
    ScriptedDialog d;
    HCONV conversation = nullptr;
    ASSERT_EQ(d.Execute(&conversation, TRUE), 1) << c.what;
    EXPECT_EQ(fake.commands.size(), 10u) << c.what;
    ASSERT_EQ(d.lines().GetCount(), c.lines) << c.what;
    EXPECT_EQ(d.lines()[60000], pad("P1 )>")) << c.what;
    EXPECT_EQ(d.lines()[c.lines - 1], pad("END")) << c.what;
  }
}

// A host that keeps sending new continuation pages. Each transmit is four
// transactions (keyboard, clear, send, read), and the fake's clock moves
// 250 ms with each: one second per page.
TEST_F(Dialog, DialogEndsAtTheTimeOutCountedFromTheFirstTransmit) {
  struct Case {
    const char* what;
    int pages;  // every page but the last carries the continuation mark
    int result;
    size_t transmits;
  };
  const Case cases[] = {
      {"done in time", 10, 1, 10},
      // The last page arrives at 40 s: the answer is complete, nothing more to ask.
      {"last page at the time-out", 40, 1, 40},
      // At 40 s one more page would have to be asked for.
      {"one page too many", 41, -1, 40},
      {"endless pages", 100000, -1, 40},
  };
  for (const Case& c : cases) {
    FakeTerminal fake;
    fake.ticksPerTransaction = 250;
    fake.tickCount = 0xFFFFFFFFu - 5000;  // the clock wraps round during the dialog
    std::vector<std::string> pages;
    for (int page = 1; page <= c.pages; ++page)
      pages.push_back("P" + std::to_string(page) + (page < c.pages ? "\r)>" : "\r>"));
    fake.answers["OP/W*"] = pages;
    OsOverride use(fake);
    forgetHostKind();
    ScriptedDialog d;
    HCONV conversation = nullptr;
    EXPECT_EQ(d.Execute(&conversation, TRUE), c.result) << c.what;
    EXPECT_EQ(fake.commands.size(), c.transmits) << c.what;
    EXPECT_EQ(d.parses, c.result == 1 ? 1 : 0) << c.what;
    // The pages that came stay, untidied when the dialog failed.
    ASSERT_EQ(d.lines().GetCount(), c.result == 1 ? c.transmits : 2 * c.transmits) << c.what;
    EXPECT_EQ(d.lines()[0], pad("P1")) << c.what;
    EXPECT_EQ(fake.liveData, 0) << c.what << ": a received text was not given back";
  }
}

TEST_F(Dialog, PlainDialogSendsTheEmptyCommand) {
  fake_.answers[""] = {"READY\r"};
  OsOverride use(fake_);
  HostDialog d;
  HCONV conversation = nullptr;
  EXPECT_EQ(d.Execute(&conversation, TRUE), 1);
  EXPECT_EQ(fake_.commands, (Lines{""}));
}

}  // namespace
}  // namespace zen
