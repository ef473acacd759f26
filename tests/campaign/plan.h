// The campaign's plan: from one seed, the screens and faults of one run,
// drawn as the emulator's own scenario values. What the starter must make of
// them is the model's (model.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulator/scenario.h"

namespace zen::campaign {

namespace emu = zen::emulator;

// The generator: splitmix64, so that a seed means the same runs on every
// machine and library.
struct Rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  long below(long n) { return n <= 0 ? 0 : static_cast<long>(next() % static_cast<uint64_t>(n)); }
  long range(long lo, long hi) { return lo + below(hi - lo + 1); }
  bool chance(double p) { return static_cast<double>(next() >> 11) * 0x1.0p-53 < p; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[static_cast<size_t>(below(static_cast<long>(v.size())))];
  }
};

// One screen of an answer, in host characters, as the generators build it.
// `tail` holds the page's end (the continuation prompt, one or two lines, or
// a closing line), which the decorations leave alone.
struct ScreenPage {
  std::vector<std::string> body;
  std::vector<std::string> tail;
  bool mark = false;  // ends with the continuation prompt: the dialog asks for the next page
  std::vector<std::string> lines() const;
  // The length of the text LastReceive hands out: every line ended by a CR.
  size_t received() const;
};

enum class Expect { Launch, Message, Either };

struct Plan {
  uint64_t seed = 0;
  int index = 0;
  std::vector<std::string> faults;   // the fault kinds injected, for the counts
  std::vector<std::string> screens;  // the screen kinds shown
  std::vector<ScreenPage> agency;    // the answer to OP/W*
  std::vector<ScreenPage> terminal;  // the answer to +J
  bool agencyPromptsOnly = false;    // the answer holds nothing but prompts
  bool terminalPromptsOnly = false;
  bool randomScreens = false;       // what the dialog reads is not known
  bool lockedForever = false;       // locked for longer than the starter waits
  bool delayBeyondTimeout = false;  // every answer comes after the transaction time-out
  // The scenario the sim plays: host, sign-on state, locks and faults, and
  // (at the end of the draw) the answers above as its commands.
  emu::Scenario scenario;
  std::string scenarioText;  // as written to the sim's file

  // What follows (the model's).
  Expect expect = Expect::Launch;
  unsigned message = 0;           // the starter's message number, for Expect::Message
  std::vector<std::string> args;  // the launcher's arguments behind its name
  bool knownConversation = true;  // the transactions are known one by one
  bool simDies = false;           // (known conversation) the sim meets its exit-after
  bool timeOut = false;           // a transaction time-out is certain
  bool mayTimeOut = false;        // ... or possible
  double bound = 0;               // seconds the starter may take
  double stopBound = 0;           // seconds the sim may take to stop

  bool helion() const { return scenario.host == emu::HostKind::Helion; }
  std::string describe() const;
};

// What the drawing may use.
struct Draws {
  bool lockedFor = true;      // locked-for among the faults
  bool lockedForever = true;  // ... now and then longer than the starter waits
};

// How long the sim keeps its keyboard locked "for ever": well past any wait
// of the starter.
constexpr long kLockedForeverMs = 600000;

// Seconds any run may take beyond its faults' own waiting.
struct Limits {
  double base;
};

Plan makePlan(uint64_t seed, int index, const Draws& draws, const Limits& limits);

}  // namespace zen::campaign
