// The terminal and the host reservation system behind it, as plain code: what
// the terminal shows, how the host answers commands page by page, and the
// DDE items of the terminal with the faults of a scenario. The DDE front end
// only carries transactions to and from a Terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emulator/scenario.h"

namespace zen::emulator {

// The time as the model sees it: microseconds of a steady clock. A test
// passes a clock of its own to move the time itself.
using Clock = std::function<std::int64_t()>;
std::int64_t steadyMicroseconds();

// What the keyboard went through before a command was accepted, since the
// command before it: for a client's pacing while it waits for the keyboard.
struct CommandRecord {
  std::int64_t at = 0;           // when the command was accepted (on the model's clock)
  long lockedPolls = 0;          // polls that found the keyboard locked
  long freePolls = 0;            // polls that found it free
  std::int64_t unlockedAt = -1;  // when the time lock of the command before ran out; -1: none
};

// The host and the terminal's window.
//
// The host's answer to a command is on the screen as soon as the command is
// sent, and the command locks the keyboard: the next polls of the keyboard,
// as many as the scenario says, find it locked, and so does every poll for as
// many milliseconds as it says; the keyboard is free when both have run out.
// A command typed while it is locked is refused.
class HostModel {
 public:
  explicit HostModel(Scenario scenario, Clock clock = steadyMicroseconds);

  HostKind kind() const { return scenario_.host; }

  // A command as the terminal sends it, in host characters. False (and
  // nothing happens) while the keyboard is locked.
  bool transmit(std::string_view command);
  // One poll of the keyboard: true while it is locked. Each poll that finds
  // it locked brings the unlocking one poll nearer.
  bool pollKeyboard();
  bool keyboardLocked() const { return lockedAt(clock_()); }
  // The record of the last accepted command.
  const CommandRecord& lastCommand() const { return lastCommand_; }

  void clearWindow();
  bool windowCleared() const { return cleared_; }

  // The last screen received from the host, each line ended by a carriage
  // return; empty after the window was cleared until the next answer.
  std::string lastReceive() const;

 private:
  // Moves to the answer of a command; the page it shows first.
  const Page& answer(std::string_view command);
  // Whether the keyboard is locked at the time `now` of the model's clock.
  bool lockedAt(std::int64_t now) const { return pollsLeft_ > 0 || now < lockedUntil_; }

  Scenario scenario_;
  Clock clock_;
  std::vector<std::string> hostCommands_;  // scenario_.commands in host characters
  std::vector<Page> pages_;                // the answer being paged through
  size_t page_ = 0;
  long pollsLeft_ = 0;
  std::int64_t lockedUntil_ = 0;  // the time lock of the last command; 0: none
  CommandRecord sinceCommand_;    // the polls since the last command
  CommandRecord lastCommand_;
  Page screen_;  // the last received
  bool cleared_ = false;
};

// What the terminal does with one DDE transaction.
struct Reply {
  enum Kind {
    Data,          // a request answered with text (sent with its NUL)
    NotServed,     // a request refused
    Ack,           // a poke accepted
    NotProcessed,  // a poke refused
    NoAnswer,      // never answered
    Exit,          // the process dies here, without answering
  };
  Kind kind = NotServed;
  std::string text;
};

// The terminal's DDE service: its topic, its items and the scenario's faults.
// Transactions (requests and pokes on any item, served or not) are counted
// from 1 for the faults.
class Terminal {
 public:
  static constexpr const char* kService = "Orvexlink";
  static constexpr const char* kTopic = "0";

  explicit Terminal(const Scenario& scenario, Clock clock = steadyMicroseconds);

  // A conversation on the service and topic (names compared without regard
  // to case, as DDE does), unless the scenario refuses them all.
  bool acceptConnection(std::string_view service, std::string_view topic) const;
  Reply request(std::string_view item);
  // data: the poked bytes; the text ends at the first NUL.
  Reply poke(std::string_view item, std::string_view data);
  // How long to wait before answering each transaction.
  long delayMs() const { return faults_.delayMs; }

  // Called with the record of every command the host accepts.
  void onCommand(std::function<void(const CommandRecord&)> observer) {
    onCommand_ = std::move(observer);
  }

 private:
  // Counts the transaction; the fault it meets, if any (NoAnswer or Exit).
  bool faulted(std::string_view item, Reply& reply);

  HostModel host_;
  Faults faults_;
  long transactions_ = 0;
  long perItem_[4] = {};
  std::function<void(const CommandRecord&)> onCommand_;
};

}  // namespace zen::emulator
