// The campaign's model of the expected outcome: a plan's conversation played
// transaction by transaction, as the starter's dialog pages through the
// answers and refuses them, and what the starter must end with.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "terminal/host_dialog.h"
#include "tests/campaign/plan.h"

namespace zen::campaign {

// The starter's DDE transaction time-out: a terminal that never answers costs
// this much, and the runs that meet one are bounded with it.
constexpr double kTransactionTimeout = zen::HostDialog::kTimeoutSeconds;
// A received text this long or longer is refused whole by the dialog.
constexpr size_t kRefusedLength = zen::HostDialog::kMaxResponseLength + 1;

// The agent the plain screens show, and the commands that ask for them.
inline constexpr char kAgencyCommand[] = "OP/W*";
inline constexpr char kTerminalCommand[] = "+J";
inline constexpr char kPseudoCity[] = "ABC1";
inline constexpr char kSign[] = "JS";
inline constexpr char kTerminalId[] = "7F3D21";
inline constexpr char kActiveLine[] = "AGT01 ABC1 JS     ACTIVE";
inline constexpr char kIdLine[] = "The Terminal Identifier is 7F3D21";
// The launcher's third argument: the host's code.
inline const char* hostCode(bool helion) { return helion ? "1V" : "1K"; }

// The conversation as far as the scenario determines it.
struct Played {
  Expect expect = Expect::Launch;
  unsigned message = 0;
  bool terminalIdRead = true;
  long transactions = 0;
  long perItem[4] = {};
  bool simDies = false;
  bool timeOut = false;
};

// Plays the plan's conversation; without faults, to know its length.
Played play(const Plan& plan, bool withFaults);

// Fills in what follows from a drawn plan (its outcome and bounds); `clean`
// is its conversation played without faults.
void expectOutcome(Plan& plan, const Played& clean, const Limits& limits);

// A launch whatever the screens were: the values the starter only ever passes
// on well formed, in one of its three shapes.
bool plausibleLaunch(const std::vector<std::string>& args, const std::string& host);

// The text of one of the starter's messages, from its string table.
std::string messageText(unsigned id);
// Whether a text is one of the messages the starter shows for its terminal
// (no answer, not signed on, no agency).
bool terminalMessage(const std::string& text);

}  // namespace zen::campaign
