#include "terminal/host_dialog.h"

#include <algorithm>
#include <cstring>

#include "platform/os.h"
#include "platform/text.h"

namespace zen {

namespace {

constexpr size_t kWidth = TerminalLink::kScreenWidth;
constexpr char CR = '\r';
constexpr char LF = '\n';
constexpr char kBreak = static_cast<char>(0xAC);

// The line without its trailing blanks is exactly `text`.
bool readsAs(const std::string& line, const char* text) {
  const size_t end = line.find_last_not_of(' ');
  return line.compare(0, end == std::string::npos ? 0 : end + 1, text) == 0;
}

// The text before the first blank is one character long.
bool singleCharacterWord(const std::string& line) {
  const size_t blank = line.find(' ');
  return (blank == std::string::npos ? line.size() : blank) == 1;
}

bool hasContinuationMark(const std::string& line) {
  const size_t last = line.find_last_not_of(' ');
  return last != std::string::npos && last >= 1 && line[last] == '>' && line[last - 1] == ')';
}

// The length of the longest block that ends right before the prompt line at
// `prompt`, starts no earlier than `first`, and repeats line for line right
// after the prompt line. Pages of thousands of equal lines (a host may fill
// a page with blank lines) must not make this quadratic, so it runs as one
// string search over lines: the lines after the prompt are the pattern, the
// block before it the text, and the state that the search ends in is the
// longest end of the text that begins the pattern. It makes at most about two
// line comparisons per line. A block longer than the lines after the
// prompt cannot repeat whole: there is no line past the last one.
size_t longestRepeat(const std::vector<std::string>& lines, size_t first, size_t prompt) {
  const size_t after = lines.size() - prompt - 1;
  const size_t length = std::min(prompt - first, after);
  if (length == 0) return 0;
  const std::string* pattern = &lines[prompt + 1];
  // fallback[q]: the longest proper border of the pattern's first q + 1 lines.
  std::vector<size_t> fallback(length, 0);
  for (size_t i = 1, q = 0; i < length; ++i) {
    while (q > 0 && pattern[i] != pattern[q]) q = fallback[q - 1];
    if (pattern[i] == pattern[q]) ++q;
    fallback[i] = q;
  }
  // Only the last `length` lines of the block can be part of a repeat.
  size_t q = 0;
  for (size_t k = prompt - length; k < prompt; ++k) {
    if (q == length) q = fallback[q - 1];
    while (q > 0 && lines[k] != pattern[q]) q = fallback[q - 1];
    if (lines[k] == pattern[q]) ++q;
  }
  return q;
}

}  // namespace

ResponseLines::~ResponseLines() = default;

void ResponseLines::Clear() { lines_.clear(); }

ResponseLines& ResponseLines::Append(const std::string& text) {
  lines_.push_back(text);
  return *this;
}

void ResponseLines::Tidy() {
  const size_t n = lines_.size();
  // The last prompt line, neither the first nor the last line.
  size_t prompt = 0;
  for (size_t i = n >= 2 ? n - 2 : 0; i >= 1 && i < n; --i) {
    if (startsWith(lines_[i], ")>")) {
      prompt = i;
      break;
    }
  }
  if (prompt != 0) {
    // The page before the prompt starts behind its own prompt line, if any.
    size_t first = prompt;
    while (first > 0 && !startsWith(lines_[first - 1], ")>")) --first;
    const size_t repeated = longestRepeat(lines_, first, prompt);
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(prompt - repeated),
                 lines_.begin() + static_cast<std::ptrdiff_t>(prompt));
  }
  std::vector<std::string> kept;
  kept.reserve(lines_.size());
  for (std::string& line : lines_)
    if (!readsAs(line, ">") && !readsAs(line, ")>")) kept.push_back(std::move(line));
  lines_ = std::move(kept);
}

HostDialog::HostDialog() : TerminalLink(kTimeoutSeconds) {}

HostDialog::~HostDialog() = default;

char* HostDialog::GetText(char* buffer, int size) {
  static const char kText[] = "Not yet implemented...";
  const size_t room = static_cast<size_t>(size);
  const size_t n = std::min(room, sizeof kText - 1);
  std::memcpy(buffer, kText, n);
  std::memset(buffer + n, 0, room - n);
  buffer[room - 1] = '\0';
  return buffer;
}

int HostDialog::TrimTrailing(std::string& text, char ch, BOOL keepOne) {
  size_t end = text.size();
  const size_t stop = keepOne ? 1 : 0;
  while (end > stop && text[end - 1] == ch) --end;
  text.resize(end);
  return static_cast<int>(end);
}

int HostDialog::TrimLeading(std::string& text, char ch, BOOL keepOne) {
  size_t start = 0;
  const size_t limit = keepOne && !text.empty() ? text.size() - 1 : text.size();
  while (start < limit && text[start] == ch) ++start;
  text.erase(0, start);
  return static_cast<int>(text.size());
}

std::string& HostDialog::PadToWidth(std::string& text, int width) {
  while (text.size() < static_cast<size_t>(width < 0 ? 0 : width)) text += ' ';
  return text;
}

ResultCode HostDialog::ParseResponse() { return RC_OK; }

const char* HostDialog::DefaultCommand() { return ""; }

const char* HostDialog::CommandText(std::string& out) {
  out = DefaultCommand();
  return out.c_str();
}

int HostDialog::SplitResponse(const char* text, uint16_t length) {
  if (text == nullptr || length == 0) return -1;
  std::string line;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '\0')
      line += ' ';
    else if (c != CR && c != LF && c != kBreak)
      line += c;
    if (c == CR || c == kBreak || line.size() >= kWidth || i + 1 == length) {
      responseLines_.Append(PadToWidth(line, static_cast<int>(kWidth)));
      line.clear();
      // A CR right behind a line that ended otherwise leaves no empty line.
      if (i + 1 < length && c != CR && text[i + 1] == CR) ++i;
    }
  }
  if (!IsHelionHost()) {
    // The other host splits its prompt over two lines, ")" and ">".
    for (size_t j = responseLines_.GetCount(); j-- > 1;) {
      std::string& before = responseLines_[j - 1];
      const std::string& line = responseLines_[j];
      if (startsWith(line, ">") && startsWith(before, ")") && singleCharacterWord(line) &&
          singleCharacterWord(before)) {
        if (before.size() < 2) before.resize(2, ' ');
        before[1] = '>';
        responseLines_.RemoveAt(j);
        break;
      }
    }
  }
  return 0;
}

int HostDialog::OnResponse(const char* text) {
  // An answer too long for the 16-bit count is refused whole, never cut.
  const size_t length = text != nullptr ? std::strlen(text) : 0;
  if (length > kMaxResponseLength) return 0;
  previousResponse_ = currentResponse_;
  currentResponse_ = text != nullptr ? text : "";
  if (previousResponse_ == currentResponse_) return 1;
  return SplitResponse(text, static_cast<uint16_t>(length)) == 0 ? 1 : 0;
}

int HostDialog::Execute(HCONV* conversation, BOOL followPages) {
  previousResponse_.clear();
  currentResponse_.clear();
  responseLines_.Clear();

  std::string command;
  CommandText(command);
  // Each transmit is bounded by the transaction time-out, but a host that
  // keeps sending new continuation pages would hold the starter, which has
  // no window to show it is busy, for as long as it likes. So the dialog as
  // a whole gets the same time-out, counted from its first transmit; a page
  // it would still have to ask for after that fails as a lost page does.
  const DWORD started = os().GetTickCount();
  int transmitted = Transmit(conversation, command.c_str(), kQueryTopic, TRUE);
  for (;;) {
    if (previousResponse_ == currentResponse_) break;
    if (transmitted == 0 || responseLines_.GetCount() == 0) return -1;
    if (!followPages || !hasContinuationMark(responseLines_[responseLines_.GetCount() - 1])) break;
    if (os().GetTickCount() - started >= timeout()) return -1;
    transmitted = Transmit(conversation, "MD", kQueryTopic, TRUE);
  }
  if (transmitted == 0) return 0;
  responseLines_.Tidy();
  if (responseLines_.GetCount() == 0) return 0;
  return ParseResponse() == RC_OK ? 1 : 0;
}

}  // namespace zen
