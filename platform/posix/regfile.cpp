// The registry's export files read into an in-memory hive.
#include "platform/posix/regfile.h"

#include <cstdint>
#include <utility>

#include "platform/posix/codepage.h"
#include "platform/text.h"

namespace zen::posix {

namespace {

constexpr std::string_view kHeader4 = "REGEDIT4";
constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equalsIgnoringCp1252Case(text.substr(0, prefix.size()), prefix);
}

// A file written on Windows may end its lines in CR LF: the CR is a blank.
constexpr Blanks kBlanks = Blanks::kSpaceTabCr;

// 1 to `maxDigits` hex digits and nothing else.
bool parseHexNumber(std::string_view s, std::size_t maxDigits, uint32_t& out) {
  if (s.empty() || s.size() > maxDigits) return false;
  uint32_t n = 0;
  for (char c : s) {
    int d = hexDigit(c);
    if (d < 0) return false;
    n = (n << 4) | static_cast<uint32_t>(d);
  }
  out = n;
  return true;
}

// One UTF-16 code unit as the ANSI functions show it: its Windows-1252 byte,
// '?' when it has none. NUL stays NUL (the table's 0 means "no byte").
void appendAnsi(std::string& out, char16_t unit) {
  if (unit < 0x80) {
    out += static_cast<char>(unit);
    return;
  }
  unsigned char b = utf16ToCp1252(unit);
  out += b ? static_cast<char>(b) : '?';
}

std::string ansiFromUtf16(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  // An odd trailing byte is half a code unit: dropped.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto lo = static_cast<unsigned char>(bytes[i]);
    auto hi = static_cast<unsigned char>(bytes[i + 1]);
    appendAnsi(out, static_cast<char16_t>(lo | (hi << 8)));
  }
  return out;
}

// UTF-8 gives the same bytes as the same text in UTF-16 would: a character
// beyond the BMP is two code units, so "??". A byte that starts no valid
// sequence is one '?'.
std::string ansiFromUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t used = decodeUtf8Sequence(bytes + i, s.size() - i, cp);
    if (used == 0) {
      out += '?';
      ++i;
    } else if (cp >= 0x10000) {
      out += "??";
      i += used;
    } else {
      appendAnsi(out, static_cast<char16_t>(cp));
      i += used;
    }
  }
  return out;
}

// The file's text in Windows-1252, whatever its encoding.
std::string decodeText(std::string_view bytes) {
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE')
    return ansiFromUtf16(bytes.substr(2));
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
    return ansiFromUtf8(bytes.substr(3));
  return std::string(bytes);
}

// A quoted string at s[pos] ('"' expected there), with the escapes \\ and \".
// On success pos is just past the closing quote.
bool readQuoted(std::string_view s, std::size_t& pos, std::string& out) {
  if (pos >= s.size() || s[pos] != '"') return false;
  out.clear();
  for (std::size_t i = pos + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      pos = i + 1;
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) return false;
      c = s[++i];
    }
    out += c;
  }
  return false;  // no closing quote
}

// "aa,bb,cc": one or two hex digits a byte, blanks allowed around them; an
// empty list is zero bytes, an empty item (a trailing comma) is an error.
bool parseHexList(std::string_view list, std::string& out) {
  out.clear();
  std::string_view rest = trim(list, kBlanks);
  if (rest.empty()) return true;
  for (;;) {
    std::size_t comma = rest.find(',');
    uint32_t byte = 0;
    if (!parseHexNumber(trim(rest.substr(0, comma), kBlanks), 2, byte)) return false;
    out += static_cast<char>(byte);
    if (comma == std::string_view::npos) return true;
    rest = rest.substr(comma + 1);
  }
}

class Parser {
 public:
  Parser(std::string_view text, RegHive& hive) : hive_(hive) {
    std::size_t start = 0;
    for (;;) {
      std::size_t end = text.find('\n', start);
      lines_.push_back(text.substr(start, end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }

  void run() {
    std::size_t i = 0;
    while (i < lines_.size() && trim(lines_[i], kBlanks).empty()) ++i;
    if (i == lines_.size()) {
      error(1, "missing header");
      return;
    }
    std::string_view header = trim(lines_[i], kBlanks);
    if (header == kHeader5) {
      unicode_ = true;
    } else if (header != kHeader4) {
      error(i + 1, "not a registry file (bad header)");
      return;
    }
    hive_.headerOk = true;

    for (++i; i < lines_.size(); ++i) {
      std::string_view line = trim(lines_[i], kBlanks);
      if (line.empty() || line[0] == ';') continue;
      if (line[0] == '[') {
        section(line, i + 1);
      } else if (line[0] == '"' || line[0] == '@') {
        value(i);
      } else {
        error(i + 1, "unrecognised line");
      }
    }
  }

 private:
  // Where the value lines go: the current key; nowhere, with an error each
  // (before the first section, after a deletion); or nowhere quietly, after a
  // section that was itself reported as bad.
  enum class Target { kNone, kKey, kSkipped };

  void error(std::size_t line, const char* message) {
    hive_.errors.push_back(RegParseError{line, message});
  }

  void section(std::string_view line, std::size_t lineNo) {
    target_ = Target::kSkipped;
    if (line.size() < 2 || line.back() != ']') {
      error(lineNo, "missing ']'");
      return;
    }
    std::string_view inner = line.substr(1, line.size() - 2);
    bool remove = !inner.empty() && inner[0] == '-';
    if (remove) inner.remove_prefix(1);

    std::size_t sep = inner.find('\\');
    std::string path = regRootName(inner.substr(0, sep));
    if (path.empty()) {
      error(lineNo, "unknown root key");
      return;
    }
    std::size_t depth = 0;
    while (sep != std::string_view::npos) {
      std::size_t start = sep + 1;
      sep = inner.find('\\', start);
      std::string_view name =
          inner.substr(start, sep == std::string_view::npos ? sep : sep - start);
      if (name.empty()) {
        error(lineNo, "empty key name");
        return;
      }
      if (name.size() > kRegMaxKeyNameLength) {
        error(lineNo, "key name too long");
        return;
      }
      if (++depth > kRegMaxKeyDepth) {
        error(lineNo, "key path too deep");
        return;
      }
      path += '\\';
      path += regFoldCase(name);
    }

    if (remove) {
      hive_.deleteKey(path);
      target_ = Target::kNone;
    } else {
      hive_.createKey(path);
      key_ = std::move(path);
      target_ = Target::kKey;
    }
  }

  // `index` is the value's line; it is left on the last line the value took.
  void value(std::size_t& index) {
    const std::size_t lineNo = index + 1;
    std::string_view line = trim(lines_[index], kBlanks);
    std::string name;
    std::size_t pos = 0;
    if (line[0] == '@') {
      pos = 1;
    } else if (!readQuoted(line, pos, name)) {
      error(lineNo, "bad quoting in value name");
      return;
    }
    while (pos < line.size() && isBlank(line[pos], kBlanks)) ++pos;
    if (pos >= line.size() || line[pos] != '=') {
      error(lineNo, "missing '='");
      return;
    }
    std::string data(trim(line.substr(pos + 1), kBlanks));

    // A hex list goes on over the following lines while a line ends in a
    // backslash. The continuation is taken even when the value turns out to
    // be unusable, so that its lines are not reported one by one. A line
    // that opens a section or a value is never a continuation: a truncated
    // list then costs its own value only.
    if (startsWithNoCase(data, "hex")) {
      while (!data.empty() && data.back() == '\\') {
        data.pop_back();
        if (index + 1 >= lines_.size()) break;
        std::string_view next = trim(lines_[index + 1], kBlanks);
        if (!next.empty() && (next[0] == '[' || next[0] == '"' || next[0] == '@')) break;
        ++index;
        data += next;
      }
    }

    if (target_ == Target::kSkipped) return;
    if (target_ == Target::kNone) {
      error(lineNo, "value outside a key");
      return;
    }

    RegValue parsed;
    bool remove = false;
    if (const char* message = parseData(data, parsed, remove)) {
      error(lineNo, message);
      return;
    }
    RegKey& key = hive_.keys[key_];
    std::string folded = regFoldCase(name);
    if (remove) {
      key.values.erase(folded);
    } else {
      key.values[folded] = std::move(parsed);
    }
  }

  // The data after '='; null on success, else the error's message.
  const char* parseData(std::string_view data, RegValue& out, bool& remove) const {
    if (data.empty()) return "missing value data";
    if (data[0] == '"') {
      std::size_t pos = 0;
      if (!readQuoted(data, pos, out.data) || pos != data.size()) return "bad quoting in value";
      out.type = REG_SZ;
      out.data += '\0';
      return nullptr;
    }
    if (data == "-") {
      remove = true;
      return nullptr;
    }
    if (startsWithNoCase(data, "dword:")) {
      uint32_t n = 0;
      if (!parseHexNumber(data.substr(6), 8, n)) return "bad dword";
      out.type = REG_DWORD;
      out.data.clear();
      for (int i = 0; i < 4; ++i) out.data += static_cast<char>((n >> (8 * i)) & 0xFF);
      return nullptr;
    }
    std::string_view list;
    if (startsWithNoCase(data, "hex:")) {
      out.type = REG_BINARY;
      list = data.substr(4);
    } else if (startsWithNoCase(data, "hex(")) {
      std::size_t close = data.find(')');
      uint32_t type = 0;
      if (close == std::string_view::npos || !parseHexNumber(data.substr(4, close - 4), 8, type) ||
          close + 1 >= data.size() || data[close + 1] != ':')
        return "bad hex type";
      out.type = type;
      list = data.substr(close + 2);
    } else {
      return "unknown value type";
    }
    if (!parseHexList(list, out.data)) return "bad hex data";
    // Version 5 files write the strings' bytes as UTF-16LE; the ANSI
    // functions see them in the code page.
    if (unicode_ && (out.type == REG_SZ || out.type == REG_EXPAND_SZ || out.type == REG_MULTI_SZ))
      out.data = ansiFromUtf16(out.data);
    return nullptr;
  }

  RegHive& hive_;
  std::vector<std::string_view> lines_;
  bool unicode_ = false;
  Target target_ = Target::kNone;
  std::string key_;
};

}  // namespace

const RegKey* RegHive::findKey(const std::string& foldedPath) const {
  auto it = keys.find(foldedPath);
  return it == keys.end() ? nullptr : &it->second;
}

RegKey& RegHive::createKey(const std::string& foldedPath) {
  for (std::size_t sep = foldedPath.find('\\'); sep != std::string::npos;
       sep = foldedPath.find('\\', sep + 1)) {
    keys.try_emplace(foldedPath.substr(0, sep));
  }
  return keys[foldedPath];
}

void RegHive::deleteKey(const std::string& foldedPath) {
  keys.erase(foldedPath);
  // The subkeys sort together right after "<path>\".
  std::string below = foldedPath + '\\';
  auto it = keys.lower_bound(below);
  while (it != keys.end() && it->first.compare(0, below.size(), below) == 0) it = keys.erase(it);
}

void RegHive::merge(const RegHive& other) {
  for (const auto& [path, key] : other.keys) {
    RegKey& mine = keys[path];
    for (const auto& [name, value] : key.values) mine.values[name] = value;
  }
}

RegHive parseRegFile(std::string_view bytes) {
  RegHive hive;
  std::string text = decodeText(bytes);
  Parser parser(text, hive);
  parser.run();
  if (!hive.headerOk) hive.keys.clear();
  return hive;
}

std::string regFoldCase(std::string_view name) { return cp1252LowerCase(name); }

std::string regRootName(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kRoots[] = {
      {"hkey_local_machine", "hkey_local_machine"},
      {"hklm", "hkey_local_machine"},
      {"hkey_current_user", "hkey_current_user"},
      {"hkcu", "hkey_current_user"},
      {"hkey_classes_root", "hkey_classes_root"},
      {"hkcr", "hkey_classes_root"},
      {"hkey_users", "hkey_users"},
      {"hku", "hkey_users"},
  };
  for (const auto& [spelling, root] : kRoots) {
    if (equalsIgnoringCp1252Case(name, spelling)) return std::string(root);
  }
  return {};
}

}  // namespace zen::posix
