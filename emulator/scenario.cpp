// The scenario file: a line-based text, one directive a line, with the screen
// lines of the answers written as "|text".
#include "emulator/scenario.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/text.h"

namespace zen::emulator {

const char* hostKindName(HostKind kind) {
  return kind == HostKind::Helion ? "Helion" : "other host";
}

std::string toHostCharacters(std::string_view workstation, HostKind kind) {
  const bool helion = kind == HostKind::Helion;
  std::string host;
  host.reserve(workstation.size());
  for (const char c : workstation) {
    switch (c) {
      case '+': host += helion ? '\x8A' : '+'; break;
      case '=': host += '*'; break;
      case '>':
      case '`':
      case '~': host += '\x87'; break;
      case '[':
      case '{': host += helion ? '\xA4' : '@'; break;
      case '}': host += '$'; break;
      default: host += c;
    }
  }
  return host;
}

namespace {

struct ItemEntry {
  Item item;
  const char* name;
};
constexpr ItemEntry kItems[] = {
    {Item::KeyboardLocked, "KeyboardLocked"},
    {Item::ClearWindow, "ClearWindow"},
    {Item::Transmit, "Transmit"},
    {Item::LastReceive, "LastReceive"},
};

}  // namespace

const char* itemName(Item item) {
  for (const ItemEntry& e : kItems) {
    if (e.item == item) return e.name;
  }
  return "?";
}

std::optional<Item> itemFromName(std::string_view name) {
  for (const ItemEntry& e : kItems) {
    if (equalsIgnoringAsciiCase(name, e.name)) return e.item;
  }
  return std::nullopt;
}

Page signedOffScreen(SignedOffPreset preset) {
  switch (preset) {
    case SignedOffPreset::SignIn: return {"SIGN IN A"};
    case SignedOffPreset::Expired: return {"TIME EXPIRED SIGNED-OFF"};
    case SignedOffPreset::Banner: return {"7F3D21 SIGN-ON - NO AGENT SIGNED ON"};
  }
  return {};
}

namespace {

constexpr long kMaxLockedPolls = 1000;
constexpr long kMaxLockedForMs = 3600000;  // an hour: longer than any client waits
constexpr long kMaxCount = 1000000000;
constexpr long kMaxDelayMs = 60000;

// Bytes of a file as they can be shown in a message: printable ASCII as it
// is, anything else as \xHH.
std::string shown(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += ch;
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// Blanks and tabs part a directive's words (a line's CR LF end is gone by then).
constexpr Blanks kBlanks = Blanks::kSpaceTab;

class Parser {
 public:
  explicit Parser(std::string name) : name_(std::move(name)) {}

  ParseResult parse(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++lineNo_;
      if (!parseLine(line)) return failed();
      start = end + 1;
    }
    if (!closeBlock() || !checkCommands()) return failed();
    ParseResult result;
    result.ok = true;
    result.scenario = std::move(scenario_);
    return result;
  }

 private:
  enum class Block { None, Command, SignedOff, UnknownCommand };

  ParseResult failed() const {
    ParseResult result;
    result.error = name_ + ":" + std::to_string(errorLine_) + ": " + error_;
    return result;
  }
  bool fail(const std::string& message, int line = 0) {
    error_ = message;
    errorLine_ = line != 0 ? line : lineNo_;
    return false;
  }

  bool parseLine(std::string_view line) {
    if (line.find('\0') != std::string_view::npos) return fail("NUL byte in the line");
    const std::string_view rest = trimLeft(line, kBlanks);
    if (rest.empty() || rest.front() == '#') return true;
    if (rest.front() == '|') return textLine(rest.substr(1));

    const size_t blank = rest.find_first_of(" \t");
    const std::string_view word = rest.substr(0, blank);
    const std::string_view args =
        blank == std::string_view::npos ? "" : trim(rest.substr(blank), kBlanks);
    if (word == "page") return newPage(args);
    if (!closeBlock()) return false;
    if (word == "host") return host(args);
    if (word == "command") return command(args);
    if (word == "signed-off") return signedOff(args);
    if (word == "unknown-command") return unknownCommand(args);
    if (word == "locked-polls") {
      return once("locked-polls") &&
             number(args, "locked-polls", 0, kMaxLockedPolls, scenario_.lockedPolls);
    }
    if (word == "locked-for") {
      return once("locked-for") &&
             number(args, "locked-for", 0, kMaxLockedForMs, scenario_.lockedForMs);
    }
    if (word == "refuse-connections") {
      if (!once("refuse-connections")) return false;
      if (!args.empty()) return fail("refuse-connections takes no value");
      scenario_.faults.refuseConnections = true;
      return true;
    }
    if (word == "hang") return hang(args);
    if (word == "exit-after") {
      return once("exit-after") &&
             number(args, "exit-after", 1, kMaxCount, scenario_.faults.exitAfter);
    }
    if (word == "delay")
      return once("delay") && number(args, "delay", 0, kMaxDelayMs, scenario_.faults.delayMs);
    return fail("unknown directive '" + shown(word) + "'");
  }

  // The text of a screen line or a command: \\ is a backslash, \xHH a byte.
  bool unescape(std::string_view in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] != '\\') {
        out += in[i];
        continue;
      }
      if (i + 1 < in.size() && in[i + 1] == '\\') {
        out += '\\';
        ++i;
        continue;
      }
      if (i + 3 < in.size() && in[i + 1] == 'x' && hexDigit(in[i + 2]) >= 0 &&
          hexDigit(in[i + 3]) >= 0) {
        out += static_cast<char>(hexDigit(in[i + 2]) * 16 + hexDigit(in[i + 3]));
        i += 3;
        continue;
      }
      return fail("bad escape at '" + shown(in.substr(i, 4)) +
                  "' (write \\\\ for a backslash, \\xHH for a byte)");
    }
    if (out.find('\0') != std::string::npos)
      return fail("\\x00 is not allowed: the texts end at a NUL");
    if (out.find('\r') != std::string::npos)
      return fail("a carriage return is not allowed: it ends the screen lines");
    return true;
  }

  bool textLine(std::string_view raw) {
    if (block_ == Block::None)
      return fail("screen line outside a command, signed-off or unknown-command block");
    std::string text;
    if (!unescape(raw, text)) return false;
    page().push_back(std::move(text));
    return true;
  }

  Page& page() {
    switch (block_) {
      case Block::SignedOff: return scenario_.signedOffScreen;
      case Block::UnknownCommand: return scenario_.unknownCommandScreen;
      default: return scenario_.commands.back().pages.back();
    }
  }

  bool newPage(std::string_view args) {
    if (!args.empty()) return fail("page takes no value");
    if (block_ != Block::Command) return fail("page outside a command");
    if (page().empty()) return fail("empty page (a blank screen line is a lone |)", pageLine_);
    scenario_.commands.back().pages.emplace_back();
    pageLine_ = lineNo_;
    return true;
  }

  // Ends the open block at a directive or the end of the file.
  bool closeBlock() {
    if (block_ != Block::None && page().empty()) {
      return fail(block_ == Block::Command ? "empty page (a blank screen line is a lone |)"
                                           : "no screen lines follow",
                  pageLine_);
    }
    block_ = Block::None;
    return true;
  }

  bool open(Block block) {
    block_ = block;
    pageLine_ = lineNo_;
    return true;
  }

  bool once(const char* directive) {
    if (!seen_.insert(directive).second) return fail(std::string(directive) + " given twice");
    return true;
  }

  bool host(std::string_view args) {
    if (!once("host")) return false;
    if (args == "helion") {
      scenario_.host = HostKind::Helion;
    } else if (args == "other") {
      scenario_.host = HostKind::Other;
    } else {
      return fail("host is helion or other, not '" + shown(args) + "'");
    }
    return true;
  }

  bool command(std::string_view args) {
    CommandAnswer answer;
    if (!unescape(args, answer.command)) return false;
    if (answer.command.empty()) return fail("command without its text");
    if (answer.command == "MD") return fail("MD is the terminal's own paging command");
    answer.line = lineNo_;
    answer.pages.emplace_back();
    scenario_.commands.push_back(std::move(answer));
    return open(Block::Command);
  }

  bool signedOff(std::string_view args) {
    if (!once("signed-off")) return false;
    scenario_.signedOn = false;
    if (args.empty()) return open(Block::SignedOff);
    if (args == "sign-in") {
      scenario_.signedOffScreen = signedOffScreen(SignedOffPreset::SignIn);
    } else if (args == "expired") {
      scenario_.signedOffScreen = signedOffScreen(SignedOffPreset::Expired);
    } else if (args == "banner") {
      scenario_.signedOffScreen = signedOffScreen(SignedOffPreset::Banner);
    } else {
      return fail("signed-off is followed by sign-in, expired, banner or nothing, not '" +
                  shown(args) + "'");
    }
    return true;
  }

  bool unknownCommand(std::string_view args) {
    if (!once("unknown-command")) return false;
    if (!args.empty()) return fail("unknown-command takes no value (its screen lines follow)");
    scenario_.unknownCommandScreen.clear();
    return open(Block::UnknownCommand);
  }

  bool number(std::string_view args, const char* directive, long min, long max, long& out) {
    if (args.empty()) return fail(std::string(directive) + " needs a number");
    long value = 0;
    for (const char c : args) {
      if (c < '0' || c > '9')
        return fail(std::string(directive) + ": '" + shown(args) + "' is not a number");
      value = value * 10 + (c - '0');
      if (value > max) break;
    }
    if (value < min || value > max) {
      return fail(std::string(directive) + " is from " + std::to_string(min) + " to " +
                  std::to_string(max));
    }
    out = value;
    return true;
  }

  bool hang(std::string_view args) {
    // hang ITEM from N
    const size_t blank = args.find_first_of(" \t");
    const std::string_view itemText = args.substr(0, blank);
    std::string_view rest =
        blank == std::string_view::npos ? "" : trim(args.substr(blank), kBlanks);
    Hang h;
    if (itemText != "any") {
      h.item = itemFromName(itemText);
      if (!h.item) {
        return fail("hang: '" + shown(itemText) +
                    "' is not an item (KeyboardLocked, ClearWindow, Transmit, LastReceive or any)");
      }
    }
    if (rest.substr(0, 4) != "from" || (rest.size() > 4 && !isBlank(rest[4], kBlanks))) {
      return fail("hang is written: hang ITEM from N");
    }
    if (!number(trim(rest.substr(4), kBlanks), "hang", 1, kMaxCount, h.from)) return false;
    scenario_.faults.hangs.push_back(h);
    return true;
  }

  bool checkCommands() {
    // Distinct at the workstation is not enough: the host must tell them apart.
    for (size_t i = 0; i < scenario_.commands.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        const CommandAnswer& a = scenario_.commands[j];
        const CommandAnswer& b = scenario_.commands[i];
        if (toHostCharacters(a.command, scenario_.host) ==
            toHostCharacters(b.command, scenario_.host)) {
          return fail("command '" + shown(b.command) +
                          "' reaches the host as the command on line " + std::to_string(a.line),
                      b.line);
        }
      }
    }
    return true;
  }

  std::string name_;
  Scenario scenario_;
  int lineNo_ = 0;
  Block block_ = Block::None;
  int pageLine_ = 0;
  std::set<std::string> seen_;
  std::string error_;
  int errorLine_ = 0;
};

}  // namespace

ParseResult parseScenario(std::string_view text, const std::string& name) {
  return Parser(name).parse(text);
}

ParseResult loadScenario(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    ParseResult result;
    result.error = path + ": cannot read: " + std::strerror(errno);
    return result;
  }
  return parseScenario(text.str(), path);
}

namespace {

void writeLines(const Page& lines, std::string& out) {
  for (const std::string& line : lines) out += "  |" + shown(line) + "\n";
}

// A directive's value is read without the blanks around it: blanks at its
// ends are written as bytes.
std::string shownValue(std::string_view value) {
  std::string out = shown(value);
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\x20");
  if (out.size() > 1 && out.back() == ' ') out.replace(out.size() - 1, 1, "\\x20");
  return out;
}

}  // namespace

std::string writeScenario(const Scenario& s) {
  std::string out = s.host == HostKind::Helion ? "host helion\n" : "host other\n";
  if (!s.signedOn) {
    out += "signed-off\n";
    writeLines(s.signedOffScreen, out);
  }
  if (s.unknownCommandScreen != Scenario().unknownCommandScreen) {
    out += "unknown-command\n";
    writeLines(s.unknownCommandScreen, out);
  }
  if (s.lockedPolls > 0) out += "locked-polls " + std::to_string(s.lockedPolls) + "\n";
  if (s.lockedForMs > 0) out += "locked-for " + std::to_string(s.lockedForMs) + "\n";
  if (s.faults.refuseConnections) out += "refuse-connections\n";
  if (s.faults.delayMs > 0) out += "delay " + std::to_string(s.faults.delayMs) + "\n";
  if (s.faults.exitAfter > 0) out += "exit-after " + std::to_string(s.faults.exitAfter) + "\n";
  for (const Hang& h : s.faults.hangs)
    out += std::string("hang ") + (h.item ? itemName(*h.item) : "any") + " from " +
           std::to_string(h.from) + "\n";
  for (const CommandAnswer& c : s.commands) {
    out += "command " + shownValue(c.command) + "\n";
    for (size_t p = 0; p < c.pages.size(); ++p) {
      if (p > 0) out += "page\n";
      writeLines(c.pages[p], out);
    }
  }
  return out;
}

bool sameValues(const Scenario& a, const Scenario& b) {
  const auto sameHangs = [](const std::vector<Hang>& x, const std::vector<Hang>& y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (x[i].item != y[i].item || x[i].from != y[i].from) return false;
    return true;
  };
  if (a.host != b.host || a.signedOn != b.signedOn || a.signedOffScreen != b.signedOffScreen ||
      a.unknownCommandScreen != b.unknownCommandScreen || a.lockedPolls != b.lockedPolls ||
      a.lockedForMs != b.lockedForMs || a.faults.refuseConnections != b.faults.refuseConnections ||
      a.faults.exitAfter != b.faults.exitAfter || a.faults.delayMs != b.faults.delayMs ||
      !sameHangs(a.faults.hangs, b.faults.hangs) || a.commands.size() != b.commands.size())
    return false;
  for (size_t i = 0; i < a.commands.size(); ++i)
    if (a.commands[i].command != b.commands[i].command ||
        a.commands[i].pages != b.commands[i].pages)
      return false;
  return true;
}

Scenario defaultScenario() {
  return parseScenario(defaultScenarioText(), "(default scenario)").scenario;
}

}  // namespace zen::emulator
