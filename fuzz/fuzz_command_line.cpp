// The Windows command line of CreateProcessA on arbitrary bytes: split into
// argv. Beyond not reading past the line's NUL, the split must be the one the
// Windows rules give: without double quotes the pieces are the runs between
// blanks and tabs, every piece comes from characters of the line, and the
// pieces quoted back into a command line split into the same pieces again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/command_line.h"
#include "platform/text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

using zen::isBlank;
// Blanks and tabs part the pieces.
constexpr zen::Blanks kBlanks = zen::Blanks::kSpaceTab;

// The pieces of a line without double quotes: the program name up to the
// first blank (empty when the line starts with one), then each run of other
// characters.
std::vector<std::string> plainPieces(const std::string& line) {
  std::vector<std::string> pieces;
  size_t at = 0;
  while (at < line.size() && !isBlank(line[at], kBlanks)) ++at;
  pieces.push_back(line.substr(0, at));
  for (;;) {
    while (at < line.size() && isBlank(line[at], kBlanks)) ++at;
    if (at == line.size()) break;
    const size_t start = at;
    while (at < line.size() && !isBlank(line[at], kBlanks)) ++at;
    pieces.push_back(line.substr(start, at - start));
  }
  return pieces;
}

// An argument written so that the Windows rules give it back: as it is when
// it has no blank, tab or quote and is not empty; else in quotes, with a
// backslash before each quote and the backslashes in front of a quote or of
// the closing quote doubled.
std::string quoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    for (; i < arg.size() && arg[i] == '\\'; ++i) ++backslashes;
    if (i == arg.size()) {
      out.append(backslashes * 2, '\\');
      break;
    }
    if (arg[i] == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out += arg[i];
  }
  out += '"';
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zen::posix::splitCommandLine;
  // A copy of exactly the input and its NUL, so that a read past it is caught.
  std::vector<char> bytes(data, data + size);
  bytes.push_back('\0');
  const std::string line(bytes.data());  // up to the first NUL, as the caller's line ends
  const std::vector<std::string> pieces = splitCommandLine(bytes.data());

  check(!pieces.empty());
  size_t total = 0;
  for (const std::string& piece : pieces) {
    check(piece.find('\0') == std::string::npos);
    total += piece.size();
  }
  // Every character of a piece stands for at least one of the line.
  check(total <= line.size());
  check(pieces.size() <= 1 + (line.size() + 1) / 2);
  // The program name never keeps a quote: they only group.
  check(pieces[0].find('"') == std::string::npos);

  if (line.find('"') == std::string::npos) check(pieces == plainPieces(line));

  std::string again = "\"" + pieces[0] + "\"";
  for (size_t i = 1; i < pieces.size(); ++i) again += " " + quoteArgument(pieces[i]);
  check(splitCommandLine(again.c_str()) == pieces);
  return 0;
}
