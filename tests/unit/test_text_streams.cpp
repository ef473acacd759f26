// Text and binary streams of the Linux stand-in: the same bytes in the file
// as on Windows.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/os.h"
#include "tests/support/test_support.h"

namespace zen {
namespace {

class TextStreams : public ::testing::Test {
 protected:
  // Writes `text` with fputs through a stream opened with `mode`.
  void put(const char* mode, const std::string& text) {
    FILE* f = os().OpenStream(path_.c_str(), mode);
    ASSERT_NE(f, nullptr);
    EXPECT_GE(std::fputs(text.c_str(), f), 0);
    EXPECT_EQ(std::fclose(f), 0);
  }
  // Everything getc reads through a stream opened with `mode`.
  std::string get(const char* mode) {
    FILE* f = os().OpenStream(path_.c_str(), mode);
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return "(not opened)";
    std::string text;
    for (int c; (c = std::getc(f)) != EOF;) text += static_cast<char>(c);
    EXPECT_NE(std::feof(f), 0);
    EXPECT_EQ(std::getc(f), EOF) << "reading went on after the end";
    std::fclose(f);
    return text;
  }

  test::TempDir dir_;
  std::string path_ = dir_ / "file.txt";
};

TEST_F(TextStreams, WritingTurnsLineFeedsIntoCrLf) {
  const struct {
    const char* text;
    const char* bytes;
  } cases[] = {
      {"", ""},
      {"a\nb\n", "a\r\nb\r\n"},
      {"\n\n", "\r\n\r\n"},
      {"no end", "no end"},
      {"cr lf\r\n", "cr lf\r\r\n"},  // a CR of the caller's is a character like any other
      {"z\x1A\n", "z\x1A\r\n"},      // Ctrl-Z is only special when reading
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put("w", c.text);
    EXPECT_EQ(test::readFile(path_), c.bytes);
  }
}

TEST_F(TextStreams, ReadingTurnsCrLfIntoLineFeedsAndStopsAtCtrlZ) {
  const struct {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"a\r\nb\r\n", "a\nb\n"},
      {"unix\nends\n", "unix\nends\n"},
      {"lone\rcr", "lone\rcr"},
      {"end cr\r", "end cr\r"},
      {"two\r\r\n", "two\r\n"},
      {"lf cr\n\r", "lf cr\n\r"},
      {"stop\x1Ahere\r\n", "stop"},
      {"\x1A", ""},
      {"cr then stop\r\x1A\n", "cr then stop\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    test::writeFile(path_, c.bytes);
    EXPECT_EQ(get("r"), c.text);
  }
}

// A CR that ends one chunk of the file and the LF that begins the next still
// make one line end, wherever the stream's buffers happen to split them.
TEST_F(TextStreams, CrLfAcrossBufferBoundariesStillPairs) {
  for (size_t n : {4093, 4094, 4095, 4096, 8189, 8190, 8191, 8192, 65534, 65535, 65536}) {
    SCOPED_TRACE(n);
    const std::string filler(n, 'x');
    test::writeFile(path_, filler + "\r\ny\r\n" + filler + "\rz");
    EXPECT_EQ(get("r"), filler + "\ny\n" + filler + "\rz");
  }
}

TEST_F(TextStreams, BinaryModeIsUntouched) {
  const std::string bytes =
      "a\nb\r\nc\rd\x1A"
      "e\r\n";
  put("wb", bytes);
  EXPECT_EQ(test::readFile(path_), bytes);
  EXPECT_EQ(get("rb"), bytes);
}

TEST_F(TextStreams, FgetsCutsLongLinesIntoPieces) {
  test::writeFile(path_, std::string(300, 'x') + "\r\n" + std::string(255, 'y') + "\r\nlast");
  FILE* f = os().OpenStream(path_.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::vector<std::string> pieces;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, f) != nullptr) pieces.push_back(buffer);
  std::fclose(f);
  const std::vector<std::string> expected = {std::string(255, 'x'), std::string(45, 'x') + "\n",
                                             std::string(255, 'y'), "\n", "last"};
  EXPECT_EQ(pieces, expected);
}

TEST_F(TextStreams, FormattedWritingAppendingAndReadingBack) {
  FILE* f = os().OpenStream(path_.c_str(), "w+");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fprintf(f, "%s=%d\n", "n", 42), 5);
  std::rewind(f);
  char buffer[16];
  ASSERT_NE(std::fgets(buffer, sizeof buffer, f), nullptr);
  EXPECT_STREQ(buffer, "n=42\n");
  EXPECT_EQ(std::fclose(f), 0);

  put("a", "more\n");
  EXPECT_EQ(test::readFile(path_), "n=42\r\nmore\r\n");
  EXPECT_EQ(get("rt"), "n=42\nmore\n");
}

TEST_F(TextStreams, MissingFileDoesNotOpen) {
  errno = 0;
  EXPECT_EQ(os().OpenStream((dir_ / "absent.txt").c_str(), "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(os().OpenStream((dir_ / "no/folder.txt").c_str(), "w"), nullptr);
}

}  // namespace
}  // namespace zen
