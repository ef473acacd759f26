// What lumenpost-sim plays: the host behind the terminal (its kind, the
// answers to each command page by page, the agent's sign-on state, how long
// the keyboard stays locked) and the faults the terminal shows to its DDE
// clients. Scenario files are described in docs/scenario.md.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zen::emulator {

// Helion hosts and the others differ in a few characters of their character
// sets and in how they show the continuation prompt.
enum class HostKind { Helion, Other };
const char* hostKindName(HostKind kind);  // "Helion" or "other host"

// A text typed at the workstation as it reaches the host. Helion:
// '+' -> 0x8A, '=' -> '*', '>' '`' '~' -> 0x87, '[' '{' -> 0xA4, '}' -> '$';
// other hosts the same, except that '+' stays and '[' '{' -> '@'.
// The starter's terminal link has the same map (mapOutgoingByte in
// terminal/terminal_link.cpp). This one is written apart on purpose, as an
// independent check: the sim knows a scenario's commands only in this form,
// so a command that the link maps wrongly finds no answer and the tests see
// it. Change both together; never make the sim use the link's.
std::string toHostCharacters(std::string_view workstation, HostKind kind);

// One screen: its lines in host characters, without line ends.
using Page = std::vector<std::string>;

struct CommandAnswer {
  std::string command;      // as typed at the workstation (workstation characters)
  std::vector<Page> pages;  // at least one, each with at least one line
  int line = 0;             // where the scenario file defines it
};

// The DDE items the terminal serves.
enum class Item { KeyboardLocked, ClearWindow, Transmit, LastReceive };
const char* itemName(Item item);
// The item of a DDE item name (compared without regard to case, as DDE does).
std::optional<Item> itemFromName(std::string_view name);

// From the from-th transaction on (counted from 1, on that item alone or,
// with no item, on all of them), the terminal never answers.
struct Hang {
  std::optional<Item> item;  // none: every item
  long from = 1;
};

struct Faults {
  bool refuseConnections = false;
  std::vector<Hang> hangs;
  long exitAfter = 0;  // the process dies on the transaction after this many; 0: never
  long delayMs = 0;    // before every answer
};

struct Scenario {
  HostKind host = HostKind::Helion;
  std::vector<CommandAnswer> commands;
  bool signedOn = true;
  Page signedOffScreen;  // the answer to every command while not signed on
  Page unknownCommandScreen{"INVALID FORMAT"};
  long lockedPolls = 0;  // KeyboardLocked polls answered "1" after every Transmit
  long lockedForMs = 0;  // milliseconds the keyboard stays locked after every Transmit
  Faults faults;
};

// The preset answers of a host to an agent who is not signed on.
enum class SignedOffPreset { SignIn, Expired, Banner };
Page signedOffScreen(SignedOffPreset preset);

struct ParseResult {
  bool ok = false;
  Scenario scenario;
  std::string error;  // "NAME:LINE: what is wrong"
};

// A scenario from its text; name is the file name used in messages.
ParseResult parseScenario(std::string_view text, const std::string& name);
// A scenario from a file.
ParseResult loadScenario(const std::string& path);

// The text of a scenario, which parseScenario reads back as the same values
// (all but the lines where the commands were defined). The scenario is one the
// parser could give: every page and screen with at least one line, the
// counts within their bounds.
std::string writeScenario(const Scenario& scenario);
// Whether two scenarios hold the same values, where their commands were
// defined aside.
bool sameValues(const Scenario& a, const Scenario& b);

// The scenario played when none is given: the text of
// emulator/scenarios/default.scn, compiled in when the sim is built.
std::string_view defaultScenarioText();
Scenario defaultScenario();

}  // namespace zen::emulator
