// The text helpers the readers of lines share: the sets of blanks, trimming,
// hex digits and prefixes.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/text.h"

namespace zen {
namespace {

TEST(Text, EachSetOfBlanksHoldsItsOwnCharacters) {
  struct Case {
    char c;
    bool space, spaceTab, spaceTabCr, whiteSpace;
  };
  // Each set contains the one before it and adds to it. Backspace and 0x0E lie just outside the
  // range from tab to CR, and 0xA0, negative where char is signed, must not be taken for a space.
  const Case cases[] = {
      {' ', true, true, true, true},        {'\t', false, true, true, true},
      {'\r', false, false, true, true},     {'\n', false, false, false, true},
      {'\v', false, false, false, true},    {'\f', false, false, false, true},
      {'\b', false, false, false, false},   {'\x0e', false, false, false, false},
      {'\0', false, false, false, false},   {'x', false, false, false, false},
      {'\xA0', false, false, false, false},
  };
  for (const Case& c : cases) {
    // Shown as a number because most of these characters cannot be printed; the step through
    // unsigned char makes 0xA0 appear as 160 and not as a negative value.
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.c)));
    EXPECT_EQ(isBlank(c.c, Blanks::kSpace), c.space);
    EXPECT_EQ(isBlank(c.c, Blanks::kSpaceTab), c.spaceTab);
    EXPECT_EQ(isBlank(c.c, Blanks::kSpaceTabCr), c.spaceTabCr);
    EXPECT_EQ(isBlank(c.c, Blanks::kWhiteSpace), c.whiteSpace);
  }
}

TEST(Text, TrimsOnlyTheBlanksOfTheSetAsked) {
  struct Case {
    std::string_view text;
    Blanks blanks;
    std::string_view left, right, both;
  };
  // Trimming stops at the first character outside the set, even if blanks of the set follow it.
  // With kSpaceTabCr the text CR LF space x loses only its CR, because the LF blocks the rest.
  // Blanks inside the text stay, and a text of blanks alone becomes empty.
  const Case cases[] = {
      {" \ta\t ", Blanks::kSpace, "\ta\t ", " \ta\t", "\ta\t"},
      {" \ta\t ", Blanks::kSpaceTab, "a\t ", " \ta", "a"},
      {" a b\r", Blanks::kSpaceTab, "a b\r", " a b\r", "a b\r"},
      {" a b\r", Blanks::kSpaceTabCr, "a b\r", " a b", "a b"},
      {"\r\n x \n", Blanks::kSpaceTabCr, "\n x \n", "\r\n x \n", "\n x \n"},
      {"\r\n x \n", Blanks::kWhiteSpace, "x \n", "\r\n x", "x"},
      {"   ", Blanks::kSpace, "", "", ""},
      {"", Blanks::kWhiteSpace, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    SCOPED_TRACE(static_cast<int>(c.blanks));
    EXPECT_EQ(trimLeft(c.text, c.blanks), c.left);
    EXPECT_EQ(trimRight(c.text, c.blanks), c.right);
    EXPECT_EQ(trim(c.text, c.blanks), c.both);
  }
}

TEST(Text, HexDigitsInEitherCase) {
  // Besides the ends of the three ranges, the table holds their direct neighbours, such as / and :
  // around the digits, where a wrong comparison would show. What is no hex digit gives -1, since 0
  // is a valid value.
  const std::pair<char, int> cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'/', -1},
      {':', -1}, {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1}, {' ', -1}, {'\xFF', -1},
  };
  for (const auto& [c, value] : cases) EXPECT_EQ(hexDigit(c), value) << c;
}

TEST(Text, StartsWith) {
  struct Case {
    std::string_view text, prefix;
    bool starts;
  };
  // An empty prefix fits any text, even an empty one. A prefix longer than the text, one found
  // only further in, and one in another case do not fit.
  const Case cases[] = {
      {")> x", ")>", true}, {"abc", "", true},   {"", "", true},
      {"ab", "abc", false}, {"abc", "b", false}, {"ABC", "ab", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(startsWith(c.text, c.prefix), c.starts) << c.text << " / " << c.prefix;
}

}  // namespace
}  // namespace zen
