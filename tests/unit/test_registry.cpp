// The registry of the Linux stand-in: the parser of the registry files, and
// RegOpenKeyExA / RegQueryValueExA / RegCloseKey over a temporary prefix.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/codepage.h"
#include "platform/posix/perfdata.h"
#include "platform/posix/regfile.h"
#include "platform/win32.h"

using namespace std::string_literals;

namespace zen::posix {
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads have to stay in the
// namespace of the types they print. Elsewhere a failing comparison would fall back to the generic
// dump of the value.
void PrintTo(const RegValue& v, std::ostream* os) {
  *os << "{type " << v.type << ", data \"";
  // The loop variable is unsigned so that a byte such as 0xE9 prints as \xe9. A signed char would
  // reach %02x sign-extended, as ffffffe9, and be cut short in the buffer.
  for (unsigned char c : v.data) {
    // The backslash is escaped too, as \x5c, so that a literal backslash in the data can't be
    // mistaken for the start of an escaped byte.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      *os << c;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      *os << buf;
    }
  }
  *os << "\"}";
}
void PrintTo(const RegParseError& e, std::ostream* os) { *os << e.line << ": " << e.message; }
}  // namespace zen::posix

namespace {

using zen::posix::parseRegFile;
using zen::posix::regFoldCase;
using zen::posix::RegHive;
using zen::posix::RegParseError;
using zen::posix::RegValue;

constexpr const char* kV5 = "Windows Registry Editor Version 5.00";

// Version 5 files as the export writes them: UTF-16LE after a BOM.
std::string utf16File(std::u16string_view text) {
  // The units are written low byte first just as they stand, so a surrogate pair stays two units
  // and needs no special handling here, unlike in utf8File.
  std::string out = "\xFF\xFE";
  for (char16_t u : text) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

std::string utf8File(std::u16string_view text) {
  std::string out = "\xEF\xBB\xBF";
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // UTF-8 encodes whole code points, so a surrogate pair is joined first. For the emoji in
    // kUnicodeText, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The ++i consumes the
    // low half, which would otherwise be encoded a second time by the next pass.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size())
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    zen::posix::appendUtf8(cp, out);
  }
  return out;
}

// The value `name` of key `path` (any case, root names in full), if any.
std::optional<RegValue> valueOf(const RegHive& hive, const std::string& path,
                                const std::string& name) {
  // The hive is searched by folded names, so the path and the value name are folded before the
  // lookup. Short root names are not expanded here: the parser accepts HKLM in a file, but a test
  // has to ask for HKEY_LOCAL_MACHINE.
  const zen::posix::RegKey* key = hive.findKey(regFoldCase(path));
  if (key == nullptr) return std::nullopt;
  auto it = key->values.find(regFoldCase(name));
  if (it == key->values.end()) return std::nullopt;
  // A copy is returned, so the result stays usable after the hive is gone. An absent key and an
  // absent value both give nullopt, so tests that must tell them apart also call hasKey.
  return it->second;
}

bool hasKey(const RegHive& hive, const std::string& path) {
  return hive.findKey(regFoldCase(path)) != nullptr;
}

// ---------------------------------------------------------------------------
// The parser: value forms

struct ValueCase {
  // This also becomes the last part of the test's name through the INSTANTIATE call, so it may
  // hold only ASCII letters, digits and underscores and must be unique within its table. The same
  // goes for the other case tables.
  const char* what;
  bool v5;
  std::string line;  // the value's line(s), in key HKEY_LOCAL_MACHINE\K
  std::string name;  // looked up as
  RegValue expected;
};

// A failing case shows its name and its input.
void PrintTo(const ValueCase& c, std::ostream* os) {
  *os << c.what << ": " << testing::PrintToString(c.line);
}

class RegFileValue : public testing::TestWithParam<ValueCase> {};

TEST_P(RegFileValue, ParsesToAnsiBytes) {
  const ValueCase& c = GetParam();
  // The case's line sits between a key section and a second value. A parser that took too many or
  // too few lines for the first value would then lose "after" or report an error, even where the
  // first value itself came out right.
  std::string file = std::string(c.v5 ? kV5 : "REGEDIT4") + "\n\n[HKEY_LOCAL_MACHINE\\K]\n" +
                     c.line + "\n\"after\"=\"ok\"\n";
  RegHive hive = parseRegFile(file);
  EXPECT_TRUE(hive.errors.empty()) << testing::PrintToString(hive.errors);
  EXPECT_EQ(valueOf(hive, "HKEY_LOCAL_MACHINE\\K", c.name), c.expected);
  // Continuation lines are consumed by their value, not left to the next one.
  EXPECT_EQ(valueOf(hive, "HKEY_LOCAL_MACHINE\\K", "after"), (RegValue{REG_SZ, "ok\0"s}));
}

// Expected data with NULs in it uses the s suffix, which keeps the literal's full length:
// "text\0"s is five bytes, while a plain literal would stop at the first NUL. Quoted strings gain
// a terminating NUL, whereas hex data gets none that the file didn't give. In V5EuroAndUnmappable
// the pairs ac,20 and 2d,4e and e9,00 are U+20AC, U+4E2D and U+00E9, hence 0x80, '?' and 0xE9.
// Dwords are stored low byte first, so ABC becomes bc 0a 00 00.
const ValueCase kValueCases[] = {
    {"String", false, R"("a"="text")", "a", {REG_SZ, "text\0"s}},
    {"StringEscapes", false, R"("a"="q\"uo\\te")", "a", {REG_SZ, "q\"uo\\te\0"s}},
    {"EmptyString", false, R"("a"="")", "a", {REG_SZ, "\0"s}},
    {"EightBitTextAsItStands", false, "\"a\"=\"caf\xE9\"", "a", {REG_SZ, "caf\xE9\0"s}},
    {"DefaultValue", false, R"(@="d")", "", {REG_SZ, "d\0"s}},
    {"NameEscapes", false, R"("a\\b\"c"="x")", "a\\b\"c", {REG_SZ, "x\0"s}},
    {"NameWithoutCase", false, R"("MiXed"="x")", "MIXED", {REG_SZ, "x\0"s}},
    {"BlanksAroundEquals", false, "\"a\" =\t\"x\"  ", "a", {REG_SZ, "x\0"s}},
    {"Dword", false, R"("a"=dword:0000002a)", "a", {REG_DWORD, "\x2a\0\0\0"s}},
    {"DwordShortUpperCase", false, R"("a"=DWORD:ABC)", "a", {REG_DWORD, "\xbc\x0a\0\0"s}},
    {"DwordMax", false, R"("a"=dword:ffffffff)", "a", {REG_DWORD, "\xff\xff\xff\xff"s}},
    {"Binary", false, R"("a"=hex:de,ad,BE,ef)", "a", {REG_BINARY, "\xde\xad\xbe\xef"s}},
    {"EmptyBinary", false, R"("a"=hex:)", "a", {REG_BINARY, ""}},
    {"None", false, R"("a"=hex(0):01)", "a", {REG_NONE, "\x01"s}},
    {"Qword",
     false,
     R"("a"=hex(b):01,02,03,04,05,06,07,08)",
     "a",
     {REG_QWORD, "\1\2\3\4\5\6\7\x8"s}},
    {"AnyOtherType", false, R"("a"=hex(12345678):ff)", "a", {0x12345678, "\xff"s}},
    {"V4ExpandIsAnsi", false, R"("a"=hex(2):25,50,25,00)", "a", {REG_EXPAND_SZ, "%P%\0"s}},
    {"V4MultiIsAnsi", false, R"("a"=hex(7):61,00,62,00,00)", "a", {REG_MULTI_SZ, "a\0b\0\0"s}},
    {"Continuation", false, "\"a\"=hex:01,02,\\\n  03,\\\n\t04", "a", {REG_BINARY, "\1\2\3\4"s}},
    {"ContinuationCrLf", false, "\"a\"=hex:01,\\\r\n  02\r", "a", {REG_BINARY, "\1\2"s}},
    {"V5String", true, R"("a"="x")", "a", {REG_SZ, "x\0"s}},
    {"V5ExpandToAnsi",
     true,
     R"("a"=hex(2):25,00,50,00,25,00,00,00)",
     "a",
     {REG_EXPAND_SZ, "%P%\0"s}},
    {"V5SzWithoutNulKeepsNone", true, R"("a"=hex(1):61,00,62,00)", "a", {REG_SZ, "ab"}},
    {"V5MultiToAnsi",
     true,
     R"("a"=hex(7):61,00,00,00,62,00,00,00,00,00)",
     "a",
     {REG_MULTI_SZ, "a\0b\0\0"s}},
    {"V5EuroAndUnmappable", true, R"("a"=hex(1):ac,20,2d,4e,e9,00)", "a", {REG_SZ, "\x80?\xE9"}},
    {"V5OddByteDropped", true, R"("a"=hex(1):61,00,62)", "a", {REG_SZ, "a"}},
    {"V5BinaryUntouched", true, R"("a"=hex:61,00)", "a", {REG_BINARY, "a\0"s}},
    {"V5ContinuedString", true, "\"a\"=hex(2):41,00,\\\n  42,00", "a", {REG_EXPAND_SZ, "AB"}},
};

INSTANTIATE_TEST_SUITE_P(Forms, RegFileValue, testing::ValuesIn(kValueCases),
                         [](const auto& info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------------
// The parser: encodings and line ends

struct EncodingCase {
  const char* what;
  std::string bytes;
};

void PrintTo(const EncodingCase& c, std::ostream* os) {
  *os << c.what << ": " << testing::PrintToString(c.bytes);
}

class RegFileEncoding : public testing::TestWithParam<EncodingCase> {};

// Key and value names and string data all end up in Windows-1252; what the code
// page lacks is '?', one per UTF-16 code unit.
TEST_P(RegFileEncoding, GivesWindows1252) {
  RegHive hive = parseRegFile(GetParam().bytes);
  // This has to be fatal: under a rejected header no key is loaded, and the checks below would
  // only add failures that hide the cause.
  ASSERT_TRUE(hive.headerOk);
  EXPECT_TRUE(hive.errors.empty()) << testing::PrintToString(hive.errors);
  // The lookup uses the capitals \xC9 and \xCF where the files have the small letters, so it
  // checks folding beyond ASCII as well. The expected data is the euro sign as 0x80, a space, one
  // '?' for the Chinese character and two for the emoji, which is two UTF-16 units.
  EXPECT_EQ(valueOf(hive, "HKEY_LOCAL_MACHINE\\CAF\xC9", "NA\xCFVE"),
            (RegValue{REG_SZ, "\x80 ???\0"s}));
}

// This must stay above kEncodingCases. Both are built at run time in the order of their
// definitions, so the table would otherwise copy from a string not yet constructed. kBody, kOk and
// kLongName are tied to their tables in the same way.
const std::u16string kUnicodeText =
    u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Café]\r\n"
    u"\"Naïve\"=\"€ 中😀\"\r\n";

std::u16string withLf(std::u16string text) {
  std::u16string out;
  for (char16_t c : text)
    if (c != u'\r') out += c;
  return out;
}

const EncodingCase kEncodingCases[] = {
    {"Utf16CrLf", utf16File(kUnicodeText)},
    {"Utf16Lf", utf16File(withLf(kUnicodeText))},
    {"Utf8WithBom", utf8File(kUnicodeText)},
    {"EightBitV5",
     "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Caf\xE9]\n\"Na\xEFve\"=\"\x80 "
     "???\"\n"},
    {"EightBitV4CrLf",
     "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Caf\xE9]\r\n\"Na\xEFve\"=\"\x80 ???\"\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Encodings, RegFileEncoding, testing::ValuesIn(kEncodingCases),
                         [](const auto& info) { return std::string(info.param.what); });

// Both files are UTF-16, so it is the header and not the file's encoding that decides how hex
// string bytes are read. Under version 5 the bytes 41,00 are one UTF-16 unit, "A"; under REGEDIT4
// they are two ANSI bytes, "A" and a NUL.
TEST(RegFile, UnicodeFileHexStringsAreUtf16ButV4OnesAreNot) {
  // The same hex(1) bytes under each header.
  const std::u16string body = u"\r\n[HKEY_LOCAL_MACHINE\\K]\r\n\"a\"=hex(1):41,00\r\n";
  RegHive v5 = parseRegFile(utf16File(u"Windows Registry Editor Version 5.00" + body));
  RegHive v4 = parseRegFile(utf16File(u"REGEDIT4" + body));
  EXPECT_EQ(valueOf(v5, "HKEY_LOCAL_MACHINE\\K", "a"), (RegValue{REG_SZ, "A"}));
  EXPECT_EQ(valueOf(v4, "HKEY_LOCAL_MACHINE\\K", "a"), (RegValue{REG_SZ, "A\0"s}));
}

// ---------------------------------------------------------------------------
// The parser: keys

TEST(RegFile, SectionsMakeParentsMergeAndCompareWithoutCase) {
  // Sections that name the same key in another case, or by a short root name, add to one key, and
  // a later value replaces an earlier one: "A"="3" wins over "a"="1" and "c" joins it. \xC4\x8A
  // and \xE4\x9A are the same two letters as capitals and as small letters, so "v" and "w" land in
  // one key.
  RegHive hive = parseRegFile(
      "REGEDIT4\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Zen\\Deep]\n"
      "\"a\"=\"1\"\n"
      "[HKLM\\SOFTWARE\\zen]\n"
      "\"b\"=\"2\"\n"
      "[hkey_local_machine\\software\\zen\\deep]\n"
      "\"A\"=\"3\"\n"
      "\"c\"=\"4\"\n"
      "[HKCU\\\xC4\x8A]\n"  // Windows-1252 capitals fold too
      "\"v\"=\"x\"\n"
      "[HKEY_CURRENT_USER\\\xE4\x9A]\n"
      "\"w\"=\"y\"\n"
      "[HKEY_CLASSES_ROOT\\.zen]\n"
      "@=\"cls\"\n"
      "[HKEY_USERS\\.DEFAULT]\n");
  EXPECT_TRUE(hive.errors.empty()) << testing::PrintToString(hive.errors);
  EXPECT_TRUE(hasKey(hive, "HKEY_LOCAL_MACHINE"));
  EXPECT_TRUE(hasKey(hive, "HKEY_LOCAL_MACHINE\\Software"));
  EXPECT_EQ(valueOf(hive, "HKEY_LOCAL_MACHINE\\Software\\Zen\\Deep", "a"),
            (RegValue{REG_SZ, "3\0"s}));
  EXPECT_EQ(valueOf(hive, "HKEY_LOCAL_MACHINE\\Software\\Zen\\Deep", "c"),
            (RegValue{REG_SZ, "4\0"s}));
  EXPECT_EQ(valueOf(hive, "HKEY_LOCAL_MACHINE\\Software\\Zen", "b"), (RegValue{REG_SZ, "2\0"s}));
  EXPECT_TRUE(valueOf(hive, "HKEY_CURRENT_USER\\\xE4\x9A", "v"));
  EXPECT_TRUE(valueOf(hive, "HKEY_CURRENT_USER\\\xC4\x8A", "w"));
  EXPECT_EQ(valueOf(hive, "HKEY_CLASSES_ROOT\\.zen", ""), (RegValue{REG_SZ, "cls\0"s}));
  EXPECT_TRUE(hasKey(hive, "HKEY_USERS\\.default"));
  // Parents and roots count as keys too: four under HKEY_LOCAL_MACHINE with the root itself, and
  // two each for HKEY_CURRENT_USER, HKEY_CLASSES_ROOT and HKEY_USERS. A key stored twice under
  // different spellings would raise the count.
  EXPECT_EQ(hive.keys.size(), 10u);
}

TEST(RegFile, DeletionsRemoveKeysWithTheirSubkeysAndValues) {
  // Deleting A\B must take the key itself and whatever starts with "A\B\", but not its siblings
  // A\BC and A\B!, which merely share its first letters. Deleting a value or key that doesn't
  // exist is no error. The last section creates A\B anew, so the missing "old" and A\B\C, rather
  // than a missing A\B, are the proof that the deletion took place.
  RegHive hive = parseRegFile(
      "REGEDIT4\n"
      "[HKEY_LOCAL_MACHINE\\A\\B\\C]\n"
      "[HKEY_LOCAL_MACHINE\\A\\B]\n"
      "\"old\"=\"1\"\n"
      "[HKEY_LOCAL_MACHINE\\A\\BC]\n"
      "[HKEY_LOCAL_MACHINE\\A\\B!]\n"  // sorts before "A\B\"; "A\BC" after it
      "[HKEY_LOCAL_MACHINE\\A]\n"
      "\"keep\"=\"1\"\n"
      "\"gone\"=\"2\"\n"
      "\"gone\"=-\n"
      "\"never\"=-\n"
      "[-HKEY_LOCAL_MACHINE\\a\\b]\n"
      "[-HKEY_LOCAL_MACHINE\\Missing]\n"
      "[HKEY_LOCAL_MACHINE\\A\\B]\n");
  EXPECT_TRUE(hive.errors.empty()) << testing::PrintToString(hive.errors);
  EXPECT_TRUE(hasKey(hive, "HKEY_LOCAL_MACHINE\\A\\B"));
  EXPECT_FALSE(valueOf(hive, "HKEY_LOCAL_MACHINE\\A\\B", "old"));
  EXPECT_FALSE(hasKey(hive, "HKEY_LOCAL_MACHINE\\A\\B\\C"));
  EXPECT_TRUE(hasKey(hive, "HKEY_LOCAL_MACHINE\\A\\BC"));
  EXPECT_TRUE(hasKey(hive, "HKEY_LOCAL_MACHINE\\A\\B!"));
  EXPECT_TRUE(valueOf(hive, "HKEY_LOCAL_MACHINE\\A", "keep"));
  EXPECT_FALSE(valueOf(hive, "HKEY_LOCAL_MACHINE\\A", "gone"));
}

TEST(RegFile, MergeLaysValuesOverAndKeepsBothKeySets) {
  // The argument of merge wins where both hives hold a value: "y" becomes 2, while "x", which only
  // the base has, stays. Loading the user's file over the system's relies on the same rule.
  RegHive base = parseRegFile("REGEDIT4\n[HKLM\\A]\n\"x\"=\"1\"\n\"y\"=\"1\"\n[HKLM\\B]\n");
  base.merge(parseRegFile("REGEDIT4\n[HKLM\\A]\n\"y\"=\"2\"\n[HKCU\\C]\n"));
  EXPECT_EQ(valueOf(base, "HKEY_LOCAL_MACHINE\\A", "x"), (RegValue{REG_SZ, "1\0"s}));
  EXPECT_EQ(valueOf(base, "HKEY_LOCAL_MACHINE\\A", "y"), (RegValue{REG_SZ, "2\0"s}));
  EXPECT_TRUE(hasKey(base, "HKEY_LOCAL_MACHINE\\B"));
  EXPECT_TRUE(hasKey(base, "HKEY_CURRENT_USER\\C"));
}

// ---------------------------------------------------------------------------
// The parser: headers and malformed lines

struct HeaderCase {
  const char* what;
  std::string bytes;
  bool ok;
  std::size_t errorLine;  // when not ok
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
  *os << c.what << ": " << testing::PrintToString(c.bytes);
}

class RegFileHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(RegFileHeader, DecidesWhetherAnythingLoads) {
  const HeaderCase& c = GetParam();
  RegHive hive = parseRegFile(c.bytes);
  EXPECT_EQ(hive.headerOk, c.ok);
  if (c.ok) {
    EXPECT_TRUE(hive.errors.empty()) << testing::PrintToString(hive.errors);
    EXPECT_TRUE(valueOf(hive, "HKEY_LOCAL_MACHINE\\K", "v"));
  } else {
    // A bad header gives exactly one error and an empty hive. The parser must not go on to the
    // body, since without a header it can't tell how hex strings are to be read.
    ASSERT_EQ(hive.errors.size(), 1u) << testing::PrintToString(hive.errors);
    EXPECT_EQ(hive.errors[0].line, c.errorLine);
    EXPECT_TRUE(hive.keys.empty());
  }
}

const std::string kBody = "\n[HKEY_LOCAL_MACHINE\\K]\n\"v\"=\"1\"\n";

const HeaderCase kHeaderCases[] = {
    {"V4", "REGEDIT4" + kBody, true, 0},
    {"V5", kV5 + kBody, true, 0},
    {"AfterBlankLinesWithBlanks", "\n \r\n\tREGEDIT4  \r" + kBody, true, 0},
    {"Empty", "", false, 1},
    {"OnlyBlankLines", "\n\n  \n", false, 1},
    {"Unknown", "\n\nREGEDIT5" + kBody, false, 3},
    {"WrongVersion", "Windows Registry Editor Version 5.0" + kBody, false, 1},
    {"CommentFirst", "; exported\nREGEDIT4" + kBody, false, 1},
    {"BodyOnly", kBody, false, 2},
    {"Utf16WithoutBom", utf16File(u"REGEDIT4\n").substr(2) + kBody, false, 1},
    {"BinaryJunk", "\xFF\xFE\x00"s, false, 1},
};

INSTANTIATE_TEST_SUITE_P(Headers, RegFileHeader, testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return std::string(info.param.what); });

struct BadLineCase {
  const char* what;
  std::string body;  // after "REGEDIT4\n[HKEY_LOCAL_MACHINE\K]\n", so line 3 onwards
  // The full list in file order. It is compared as a whole, so an extra error, a missing one or a
  // wrong line number fails the case.
  std::vector<RegParseError> errors;
};

void PrintTo(const BadLineCase& c, std::ostream* os) {
  *os << c.what << ": " << testing::PrintToString(c.body);
}

class RegFileBadLine : public testing::TestWithParam<BadLineCase> {};

// Each bad line is reported with its number and skipped; the rest of the file
// loads. Every body sets "ok" in HKEY_LOCAL_MACHINE\K after its bad lines.
TEST_P(RegFileBadLine, IsReportedAndSkipped) {
  const BadLineCase& c = GetParam();
  RegHive hive = parseRegFile("REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n" + c.body);
  EXPECT_TRUE(hive.headerOk);
  EXPECT_EQ(hive.errors, c.errors);
  EXPECT_EQ(valueOf(hive, "HKEY_LOCAL_MACHINE\\K", "ok"), (RegValue{REG_SZ, "1\0"s}));
  // The bad value must be dropped entirely and not kept with partial data, such as the 01 read
  // before a faulty item in a hex list.
  EXPECT_FALSE(valueOf(hive, "HKEY_LOCAL_MACHINE\\K", "bad"));
}

const std::string kOk = "[HKEY_LOCAL_MACHINE\\K]\n\"ok\"=\"1\"\n";
// One character more than a key name may have. LimitsThemselvesAreAllowed drops one to get the
// longest allowed name, 255.
const std::string kLongName(256, 'n');
// Builds a section line with the given number of keys below the root, which isn't counted itself.
std::string deepKey(std::size_t depth) {
  std::string key = "[HKEY_LOCAL_MACHINE";
  for (std::size_t i = 0; i < depth; ++i) key += "\\d";
  return key + "]\n";
}

const BadLineCase kBadLineCases[] = {
    {"Unterminated", "\"bad\"=\"text\n\"ok\"=\"1\"\n", {{3, "bad quoting in value"}}},
    {"TextAfterString", "\"bad\"=\"a\"b\n\"ok\"=\"1\"\n", {{3, "bad quoting in value"}}},
    {"UnknownEscape", "\"bad\"=\"a\\n\"\n\"ok\"=\"1\"\n", {{3, "bad quoting in value"}}},
    {"BadName", "\"b\\ad\"=\"a\"\n\"ok\"=\"1\"\n", {{3, "bad quoting in value name"}}},
    {"MissingEquals", "\"bad\" \"a\"\n@\n\"ok\"=\"1\"\n", {{3, "missing '='"}, {4, "missing '='"}}},
    {"MissingData", "\"bad\"=\n\"ok\"=\"1\"\n", {{3, "missing value data"}}},
    {"Dwords",
     "\"bad\"=dword:\n\"bad\"=dword:123456789\n\"bad\"=dword:12g\n\"bad\"=dword: 1\n\"ok\"=\"1\"\n",
     {{3, "bad dword"}, {4, "bad dword"}, {5, "bad dword"}, {6, "bad dword"}}},
    {"HexData",
     "\"bad\"=hex:1,zz\n\"bad\"=hex:123\n\"bad\"=hex:01,\n\"bad\"=hex:01,,02\n\"ok\"=\"1\"\n",
     {{3, "bad hex data"}, {4, "bad hex data"}, {5, "bad hex data"}, {6, "bad hex data"}}},
    {"HexType",
     "\"bad\"=hex(x):01\n\"bad\"=hex(2)01\n\"bad\"=hex():01\n\"bad\"=hex(123456789):01\n"
     "\"ok\"=\"1\"\n",
     {{3, "bad hex type"}, {4, "bad hex type"}, {5, "bad hex type"}, {6, "bad hex type"}}},
    {"UnknownForm", "\"bad\"=str(2):\"x\"\n\"ok\"=\"1\"\n", {{3, "unknown value type"}}},
    {"UnrecognisedLine", "junk\n\"ok\"=\"1\"\n", {{3, "unrecognised line"}}},
    // A bad list over several lines is one error, at its first line.
    {"BadContinuedList", "\"bad\"=hex:01,\\\n  zz,\\\n  02\n\"ok\"=\"1\"\n", {{3, "bad hex data"}}},
    // A list cut short before a section or a value costs that list only.
    {"TruncatedBeforeSection",
     "[HKEY_LOCAL_MACHINE\\Other]\n\"bad\"=hex:01,\\\n" + kOk,
     {{4, "bad hex data"}}},
    {"TruncatedBeforeValue", "\"bad\"=hex:01,\\\n\"ok\"=\"1\"\n", {{3, "bad hex data"}}},
    {"ValueAfterDeletion",
     "[-HKEY_LOCAL_MACHINE\\Gone]\n\"bad\"=\"1\"\n" + kOk,
     {{4, "value outside a key"}}},
    // After a bad section its values go quietly: the section was reported.
    {"MissingBracket", "[HKEY_LOCAL_MACHINE\\K\n\"bad\"=\"1\"\n" + kOk, {{3, "missing ']'"}}},
    {"UnknownRoot", "[HKEY_NOWHERE\\K]\n\"bad\"=\"1\"\n" + kOk, {{3, "unknown root key"}}},
    {"EmptyKeyName",
     "[HKEY_LOCAL_MACHINE\\\\K]\n\"bad\"=\"1\"\n[HKEY_LOCAL_MACHINE\\K\\]\n" + kOk,
     {{3, "empty key name"}, {5, "empty key name"}}},
    {"KeyNameTooLong",
     "[HKEY_LOCAL_MACHINE\\K\\" + kLongName + "]\n\"bad\"=\"1\"\n" + kOk,
     {{3, "key name too long"}}},
    {"KeyPathTooDeep", deepKey(513) + "\"bad\"=\"1\"\n" + kOk, {{3, "key path too deep"}}},
};

INSTANTIATE_TEST_SUITE_P(Malformed, RegFileBadLine, testing::ValuesIn(kBadLineCases),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(RegFile, ValueBeforeAnySectionIsReported) {
  // With no section seen yet, each value is reported, the default value too. That differs from
  // values after a section that was itself faulty, which are skipped silently.
  RegHive hive = parseRegFile("REGEDIT4\n\n\"bad\"=\"1\"\n@=\"2\"\n" + kOk);
  EXPECT_EQ(hive.errors,
            (std::vector<RegParseError>{{3, "value outside a key"}, {4, "value outside a key"}}));
  EXPECT_TRUE(valueOf(hive, "HKEY_LOCAL_MACHINE\\K", "ok"));
}

TEST(RegFile, LimitsThemselvesAreAllowed) {
  RegHive hive = parseRegFile("REGEDIT4\n" + deepKey(512) + "[HKEY_LOCAL_MACHINE\\" +
                              kLongName.substr(1) + "]\n");
  EXPECT_TRUE(hive.errors.empty()) << testing::PrintToString(hive.errors);
  // The root, its 512 nested keys and the one key with the long name. The exact count shows that
  // no level was dropped or cut off without an error.
  EXPECT_EQ(hive.keys.size(), 1u + 512u + 1u);
}

// ---------------------------------------------------------------------------
// The registry functions, over a temporary prefix

class Registry : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal. A directory of its own keeps each test off the user's real registry
    // files.
    char dir[] = "/tmp/zentrak-registry-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    prefix_ = dir;
    // The old value is saved so that TearDown can restore it. The optional tells a variable that
    // was unset from one that was set but empty.
    if (const char* old = getenv("ZENTRAK_PREFIX")) oldPrefix_ = old;
    setenv("ZENTRAK_PREFIX", prefix_.c_str(), 1);
  }

  void TearDown() override {
    // The files must go first, since rmdir removes only an empty directory. Results are ignored
    // because many tests write just one of the files, or none. A test that writes a file under any
    // other name has to delete it itself.
    std::remove((prefix_ + "/system.reg").c_str());
    std::remove((prefix_ + "/user.reg").c_str());
    rmdir(prefix_.c_str());
    if (oldPrefix_) {
      setenv("ZENTRAK_PREFIX", oldPrefix_->c_str(), 1);
    } else {
      unsetenv("ZENTRAK_PREFIX");
    }
  }

  // Written aside and renamed into place, as an editor saves: a new inode.
  void writeFile(const std::string& name, const std::string& text) {
    std::string path = prefix_ + "/" + name;
    {
      // The inner block closes the stream, and so flushes it, before the rename. Without it the
      // file could appear under its final name with its text still in the buffer. As rename
      // replaces the target in one step, a concurrent reader opens either the old file or the new
      // one, which ServesThreadsWhileReloading needs.
      std::ofstream out(path + ".new", std::ios::binary);
      out << text;
    }
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  }

  // A failure is recorded but doesn't stop the test, and the caller then goes on with a null
  // handle. Opened keys belong to the caller, who must close them.
  HKEY open(HKEY root, const char* path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(root, path, 0, KEY_READ, &key), ERROR_SUCCESS) << path;
    return key;
  }

  // The value's type and bytes, or the error.
  struct Read {
    LONG rc;
    DWORD type;
    std::string data;
  };
  static Read read(HKEY key, const char* name) {
    // A marker value, so a test can see whether a failing query wrote the type or left it alone.
    DWORD type = 0xDEAD;
    DWORD size = 0;
    // The first call asks only for the size, the second fetches that many bytes. This holds only
    // while no one changes the value in between. For an empty value the string's data pointer is
    // still not null, so the second call is a real read and not another size query.
    LONG rc = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return {rc, type, ""};
    std::string data(size, '\0');
    rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &size);
    data.resize(size);
    return {rc, type, data};
  }

  std::string prefix_;
  std::optional<std::string> oldPrefix_;
};

// The subkey comes before its parent, so the parent first exists only as an implied key and then
// gets its values from its own section.
const std::string kSystem =
    "REGEDIT4\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Zen\\Sub]\n"
    "\"v\"=\"sub\"\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Zen]\n"
    "@=\"default\"\n"
    "\"Name\"=\"Zentrak\"\n"
    "\"Count\"=dword:00000007\n"
    "\"Empty\"=hex:\n";

// One trailing backslash is accepted here, although the parser rejects it in a section line. A
// leading or doubled backslash finds nothing, and neither does the beginning of a key's name, such
// as "Software\Ze".
TEST_F(Registry, OpensPathsWithoutCase) {
  writeFile("system.reg", kSystem);
  struct Case {
    const char* path;
    LONG rc;
  } cases[] = {
      {"Software\\Zen", ERROR_SUCCESS},
      {"SOFTWARE\\zen\\SUB", ERROR_SUCCESS},
      {"Software\\Zen\\", ERROR_SUCCESS},
      {"Software\\Ze", ERROR_FILE_NOT_FOUND},
      {"Software\\Zen\\Sub\\None", ERROR_FILE_NOT_FOUND},
      {"\\Software", ERROR_FILE_NOT_FOUND},
      {"Software\\\\Zen", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // The handle starts as a non-null value so that the check below proves a failed open really
    // sets it to null.
    HKEY key = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, c.path, 0, KEY_READ, &key), c.rc) << c.path;
    if (c.rc == ERROR_SUCCESS) {
      EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    } else {
      EXPECT_EQ(key, nullptr) << c.path;
    }
  }
}

TEST_F(Registry, OpensRelativeToOpenedKeysAndAgainWithEmptySubkey) {
  writeFile("system.reg", kSystem);
  HKEY same = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &same), ERROR_SUCCESS);
  // Opening a root with a null or empty path gives back the root handle itself. An opened key
  // behaves differently: an empty path gives a second handle, which has to be closed separately.
  EXPECT_EQ(same, HKEY_LOCAL_MACHINE);
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "", 0, KEY_READ, &same), ERROR_SUCCESS);
  EXPECT_EQ(same, HKEY_CURRENT_USER);

  HKEY software = open(HKEY_LOCAL_MACHINE, "software");
  HKEY zen = open(software, "ZEN");
  HKEY sub = open(zen, "sub");
  EXPECT_EQ(read(sub, "v").data, "sub\0"s);
  HKEY again = open(zen, "");
  EXPECT_NE(again, zen);
  EXPECT_EQ(RegCloseKey(zen), ERROR_SUCCESS);
  // The second handle lives on after the first is closed.
  EXPECT_EQ(read(again, "name").data, "Zentrak\0"s);
  for (HKEY key : {again, sub, software}) EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(Registry, QueriesFollowTheSizeProtocol) {
  writeFile("system.reg", kSystem);
  HKEY zen = open(HKEY_LOCAL_MACHINE, "Software\\Zen");
  DWORD type = 0;
  DWORD size = 0;

  // Size and type only.
  ASSERT_EQ(RegQueryValueExA(zen, "name", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // "Zentrak" is seven characters and the size counts the terminating NUL. The attempt with 7
  // further down is therefore short by exactly that one byte, and must still be refused rather
  // than filled with an unterminated string.
  EXPECT_EQ(size, 8u);
  // Existence only.
  EXPECT_EQ(RegQueryValueExA(zen, "NAME", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);

  // Too small: the size needed, the type, and not one byte written.
  char buf[16];
  std::fill(std::begin(buf), std::end(buf), '#');
  size = 7;
  type = 0;
  EXPECT_EQ(RegQueryValueExA(zen, "Name", nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(std::string(buf, sizeof buf), std::string(16, '#'));

  // Larger than needed: the bytes, the count, the rest of the buffer as it was.
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(zen, "Name", nullptr, nullptr, reinterpret_cast<LPBYTE>(buf), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 8u);
  // Eight bytes of value followed by eight untouched '#' marks: the function must not clear or pad
  // the rest of the buffer.
  EXPECT_EQ(std::string(buf, sizeof buf), "Zentrak\0########"s);

  // The default value by null or empty name; a dword; an empty value.
  EXPECT_EQ(read(zen, nullptr).data, "default\0"s);
  EXPECT_EQ(read(zen, "").data, "default\0"s);
  Read count = read(zen, "count");
  EXPECT_EQ(count.type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(count.data, "\7\0\0\0"s);
  Read empty = read(zen, "Empty");
  EXPECT_EQ(empty.rc, ERROR_SUCCESS);
  EXPECT_EQ(empty.data, "");
  EXPECT_EQ(RegCloseKey(zen), ERROR_SUCCESS);
}

TEST_F(Registry, RejectsBadQueryArguments) {
  writeFile("system.reg", kSystem);
  HKEY zen = open(HKEY_LOCAL_MACHINE, "Software\\Zen");
  DWORD reserved = 0;
  DWORD size = 64;
  DWORD type = 0xDEAD;
  BYTE buf[64];
  // The reserved argument must be null, and a buffer without a size is refused because there would
  // be no limit on what to write.
  EXPECT_EQ(RegQueryValueExA(zen, "Name", &reserved, nullptr, nullptr, &size),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExA(zen, "Name", nullptr, nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExA(zen, "Missing", nullptr, &type, buf, &size), ERROR_FILE_NOT_FOUND);
  // A value that isn't found leaves the type as it was, unlike a buffer that is too small, where
  // the type is filled in.
  EXPECT_EQ(type, 0xDEADu);
  EXPECT_EQ(RegQueryValueExA(HKEY_LOCAL_MACHINE, "Name", nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(zen), ERROR_SUCCESS);
}

TEST_F(Registry, StringWithoutNulIsReportedWithoutNul) {
  // The bytes 6f,00,6b,00 become "ok", size 2, with no NUL added. REG_SZ alone therefore doesn't
  // promise a terminated string, and a caller has to go by the size.
  writeFile("system.reg", std::string(kV5) +
                              "\n[HKEY_LOCAL_MACHINE\\Software\\Zen]\n"
                              "\"Bare\"=hex(1):6f,00,6b,00\n");
  HKEY zen = open(HKEY_LOCAL_MACHINE, "Software\\Zen");
  Read bare = read(zen, "Bare");
  EXPECT_EQ(bare.type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(bare.data, "ok");
  EXPECT_EQ(RegCloseKey(zen), ERROR_SUCCESS);
}

TEST_F(Registry, UserFileServesCurrentUserAndOverridesSystemValues) {
  writeFile("system.reg", kSystem);
  writeFile("user.reg",
            "REGEDIT4\n"
            "[HKEY_CURRENT_USER\\Software\\Zen]\n"
            "\"Mine\"=\"u\"\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Zen]\n"
            "\"Name\"=\"overridden\"\n");
  HKEY user = open(HKEY_CURRENT_USER, "Software\\Zen");
  EXPECT_EQ(read(user, "Mine").data, "u\0"s);
  // "Count" exists only under HKEY_LOCAL_MACHINE. The two roots stay separate, and a lookup in the
  // current user's key does not fall back to the machine's key of the same path.
  EXPECT_EQ(read(user, "Count").rc, ERROR_FILE_NOT_FOUND);
  HKEY machine = open(HKEY_LOCAL_MACHINE, "Software\\Zen");
  EXPECT_EQ(read(machine, "Name").data, "overridden\0"s);
  EXPECT_EQ(read(machine, "Count").data, "\7\0\0\0"s);
  EXPECT_EQ(RegCloseKey(user), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(machine), ERROR_SUCCESS);
}

constexpr const char* kPerflib = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib\\009";

TEST_F(Registry, PerflibCountersAreBuiltIn) {
  // No files at all.
  HKEY parent = open(HKEY_LOCAL_MACHINE, "software\\microsoft\\windows nt");
  HKEY perflib = open(HKEY_LOCAL_MACHINE, kPerflib);
  Read counters = read(perflib, "Counters");
  EXPECT_EQ(counters.rc, ERROR_SUCCESS);
  EXPECT_EQ(counters.type, static_cast<DWORD>(REG_MULTI_SZ));
  // The key and its parents exist without any file, and the data must match the built-in list byte
  // for byte, including the NULs that separate and end the strings.
  EXPECT_EQ(counters.data, zen::posix::perflibCounterNames());
  EXPECT_EQ(RegCloseKey(perflib), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(parent), ERROR_SUCCESS);
}

TEST_F(Registry, PerflibCountersFromTheFileWin) {
  // The file's data replaces the built-in list. Within the file, deleting the Microsoft key,
  // written in another case, also drops the first "Counters" and "Help" below it. The section that
  // follows starts afresh, which leaves the strings "1" and "B" and no "Help".
  writeFile("system.reg", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\" + std::string(kPerflib) +
                              "]\n\"Counters\"=hex(7):31,00,41,00,00\n\"Help\"=\"h\"\n"
                              "[-HKEY_LOCAL_MACHINE\\Software\\Microsoft]\n"
                              "[HKEY_LOCAL_MACHINE\\" +
                              std::string(kPerflib) + "]\n\"Counters\"=hex(7):31,00,42,00,00\n");
  HKEY perflib = open(HKEY_LOCAL_MACHINE, kPerflib);
  EXPECT_EQ(read(perflib, "Counters").data, "1\0B\0\0"s);
  EXPECT_EQ(read(perflib, "Help").rc, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(perflib), ERROR_SUCCESS);
}

TEST_F(Registry, ReloadsChangedFilesWhenARootIsOpened) {
  writeFile("system.reg", kSystem);
  HKEY sub = open(HKEY_LOCAL_MACHINE, "Software\\Zen\\Sub");
  HKEY zen = open(HKEY_LOCAL_MACHINE, "Software\\Zen");
  EXPECT_EQ(read(zen, "Name").data, "Zentrak\0"s);

  writeFile("system.reg", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Zen]\n\"Name\"=\"Two\"\n");
  // Nothing is looked at again until a root is opened.
  EXPECT_EQ(read(zen, "Name").data, "Zentrak\0"s);
  // Opening a root makes the registry look at the files again, and handles opened earlier then
  // show the new contents. They must therefore find their key again on use, as a handle tied to
  // data of the old hive would be left dangling by the reload.
  HKEY root = open(HKEY_LOCAL_MACHINE, nullptr);
  EXPECT_EQ(read(zen, "Name").data, "Two\0"s);
  // Handles stay valid; a key that is gone has no values.
  EXPECT_EQ(read(sub, "v").rc, ERROR_FILE_NOT_FOUND);
  HKEY none = nullptr;
  EXPECT_EQ(RegOpenKeyExA(zen, "Sub", 0, KEY_READ, &none), ERROR_FILE_NOT_FOUND);

  std::remove((prefix_ + "/system.reg").c_str());
  // With the file gone its keys vanish as well, rather than staying at their last state. The
  // returned handle is the root itself, so dropping it leaks nothing.
  open(HKEY_LOCAL_MACHINE, "");
  EXPECT_EQ(read(zen, "Name").rc, ERROR_FILE_NOT_FOUND);
  for (HKEY key : {root, sub, zen}) EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(Registry, ReportsSkippedLinesOncePerLoad) {
  writeFile("user.reg", "REGEDIT4\n[HKEY_CURRENT_USER\\K]\n\"bad\"=dword:xyz\n\"ok\"=\"1\"\n");
  const std::string report = "zentrak registry: " + prefix_ + "/user.reg:3: bad dword\n";

  // The capture has to begin before the first root is opened, since that is what loads the file
  // and writes the report. The second open finds the file unchanged and must add nothing.
  testing::internal::CaptureStderr();
  HKEY k = open(HKEY_CURRENT_USER, "K");
  open(HKEY_CURRENT_USER, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), report);
  EXPECT_EQ(read(k, "ok").data, "1\0"s);

  // The new text has the same length and the same bad line, so a change must be noticed even where
  // the size is equal, and the identical message is due once more.
  writeFile("user.reg", "REGEDIT4\n[HKEY_CURRENT_USER\\K]\n\"bad\"=dword:xyz\n\"ok\"=\"2\"\n");
  testing::internal::CaptureStderr();
  open(HKEY_CURRENT_USER, nullptr);
  open(HKEY_CURRENT_USER, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), report);
  EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
}

TEST_F(Registry, RejectsHandlesThatAreNotOpen) {
  writeFile("system.reg", kSystem);
  HKEY zen = open(HKEY_LOCAL_MACHINE, "Software\\Zen");
  ASSERT_EQ(RegCloseKey(zen), ERROR_SUCCESS);
  HKEY result = reinterpret_cast<HKEY>(1);
  int local = 0;
  // A closed handle, null, an address that was never a handle, and a value shaped like a
  // predefined root that is not supported. With a 32-bit LONG the cast makes the last one
  // negative, so it widens to a pointer by sign extension, as the predefined roots do. All four
  // must give an error instead of being dereferenced.
  for (HKEY bad : {zen, static_cast<HKEY>(nullptr), reinterpret_cast<HKEY>(&local),
                   reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000005)))}) {
    EXPECT_EQ(RegCloseKey(bad), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExA(bad, "Name", nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExA(bad, "Sub", 0, KEY_READ, &result), ERROR_INVALID_HANDLE);
    EXPECT_EQ(result, nullptr);
  }
  // Here the handle is valid and only the place for the result is missing, so the error is about
  // the parameter. Closing a predefined root below succeeds, which lets callers close whatever
  // RegOpenKeyExA returned.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, nullptr),
            ERROR_INVALID_PARAMETER);
  for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS,
                    HKEY_PERFORMANCE_DATA})
    EXPECT_EQ(RegCloseKey(root), ERROR_SUCCESS);
}

TEST_F(Registry, PerformanceDataOpensOnlyAsItself) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_PERFORMANCE_DATA, nullptr, 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(key, HKEY_PERFORMANCE_DATA);
  EXPECT_EQ(RegOpenKeyExA(HKEY_PERFORMANCE_DATA, "Global", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
}

// Readers on several threads while the file is replaced under them: every
// read sees one whole version or the other (and the sanitizers see no race on
// the hive or the handle table).
TEST_F(Registry, ServesThreadsWhileReloading) {
  const std::string versions[2] = {
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Zen]\n\"v\"=\"a\"\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Zen]\n\"v\"=\"bb\"\n\"w\"=\"x\"\n"};
  writeFile("system.reg", versions[0]);
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&bad] {
      for (int i = 0; i < 300; ++i) {
        HKEY key = nullptr;
        // Each pass opens from a root, so each one may trigger a reload while the other threads
        // are in the middle of a query. Failures are counted in the atomic and checked once at the
        // end.
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "zen", 0, KEY_READ, &key) != ERROR_SUCCESS) {
          ++bad;
          continue;
        }
        // One call: between a size query and a read the value may change.
        char buf[16];
        DWORD size = sizeof buf;
        LONG rc =
            RegQueryValueExA(key, "v", nullptr, nullptr, reinterpret_cast<LPBYTE>(buf), &size);
        // On failure the size may not describe the buffer, so no bytes are taken from it. On
        // success it must match the bytes: "a" with its NUL is 2 and "bb" with its NUL is 3, and a
        // mix of the two versions fits neither.
        std::string data(buf, rc == ERROR_SUCCESS ? size : 0);
        if (rc != ERROR_SUCCESS || (data != "a\0"s && data != "bb\0"s)) ++bad;
        if (RegCloseKey(key) != ERROR_SUCCESS) ++bad;
      }
    });
  }
  // The ASSERT inside writeFile returns from that helper only, so the threads are joined even if a
  // write fails. Placed directly in this loop it would leave the test early and destroy running
  // threads, which ends the program.
  for (int i = 0; i < 50; ++i) writeFile("system.reg", versions[i % 2]);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
