// The host answers commands from the scenario's table and pages through them
// with MD; the terminal serves its four items over that.
#include "emulator/host_model.h"

#include <chrono>
#include <utility>

#include "platform/text.h"

namespace zen::emulator {

std::int64_t steadyMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

HostModel::HostModel(Scenario scenario, Clock clock)
    : scenario_(std::move(scenario)), clock_(std::move(clock)) {
  for (const CommandAnswer& c : scenario_.commands) {
    hostCommands_.push_back(toHostCharacters(c.command, scenario_.host));
  }
}

const Page& HostModel::answer(std::string_view command) {
  if (!scenario_.signedOn) {
    pages_ = {scenario_.signedOffScreen};
    page_ = 0;
  } else if (command == "MD" && !pages_.empty()) {
    // Past the last page the host shows the last page again.
    if (page_ + 1 < pages_.size()) ++page_;
  } else {
    pages_ = {scenario_.unknownCommandScreen};
    for (size_t i = 0; i < hostCommands_.size(); ++i) {
      if (hostCommands_[i] == command) pages_ = scenario_.commands[i].pages;
    }
    page_ = 0;
  }
  return pages_[page_];
}

bool HostModel::transmit(std::string_view command) {
  const std::int64_t now = clock_();
  if (lockedAt(now)) return false;
  screen_ = answer(command);
  cleared_ = false;
  lastCommand_ = sinceCommand_;
  lastCommand_.at = now;
  lastCommand_.unlockedAt = lockedUntil_ > 0 ? lockedUntil_ : -1;
  sinceCommand_ = CommandRecord{};
  pollsLeft_ = scenario_.lockedPolls;
  lockedUntil_ = scenario_.lockedForMs > 0 ? now + scenario_.lockedForMs * 1000 : 0;
  return true;
}

bool HostModel::pollKeyboard() {
  const bool locked = keyboardLocked();
  if (!locked) {
    ++sinceCommand_.freePolls;
    return false;
  }
  ++sinceCommand_.lockedPolls;
  if (pollsLeft_ > 0) --pollsLeft_;
  return true;
}

void HostModel::clearWindow() { cleared_ = true; }

std::string HostModel::lastReceive() const {
  std::string text;
  if (cleared_) return text;
  for (const std::string& line : screen_) {
    text += line;
    text += '\r';
  }
  return text;
}

Terminal::Terminal(const Scenario& scenario, Clock clock)
    : host_(scenario, std::move(clock)), faults_(scenario.faults) {}

bool Terminal::acceptConnection(std::string_view service, std::string_view topic) const {
  return !faults_.refuseConnections && equalsIgnoringAsciiCase(service, kService) &&
         equalsIgnoringAsciiCase(topic, kTopic);
}

bool Terminal::faulted(std::string_view item, Reply& reply) {
  ++transactions_;
  if (faults_.exitAfter != 0 && transactions_ > faults_.exitAfter) {
    reply.kind = Reply::Exit;
    return true;
  }
  const std::optional<Item> served = itemFromName(item);
  const long onItem = served ? ++perItem_[static_cast<int>(*served)] : 0;
  for (const Hang& hang : faults_.hangs) {
    const bool hit =
        hang.item ? (served == hang.item && onItem >= hang.from) : transactions_ >= hang.from;
    if (hit) {
      reply.kind = Reply::NoAnswer;
      return true;
    }
  }
  return false;
}

Reply Terminal::request(std::string_view item) {
  Reply reply;
  if (faulted(item, reply)) return reply;
  const std::optional<Item> served = itemFromName(item);
  if (served == Item::KeyboardLocked) {
    reply.kind = Reply::Data;
    reply.text = host_.pollKeyboard() ? "1" : "0";
  } else if (served == Item::LastReceive) {
    reply.kind = Reply::Data;
    reply.text = host_.lastReceive();
  }
  return reply;
}

Reply Terminal::poke(std::string_view item, std::string_view data) {
  Reply reply;
  if (faulted(item, reply)) return reply;
  const std::string_view text = data.substr(0, data.find('\0'));
  const std::optional<Item> served = itemFromName(item);
  bool done = false;
  if (served == Item::ClearWindow && text == "1") {
    host_.clearWindow();
    done = true;
  } else if (served == Item::Transmit) {
    done = host_.transmit(text);
    if (done && onCommand_) onCommand_(host_.lastCommand());
  }
  reply.kind = done ? Reply::Ack : Reply::NotProcessed;
  return reply;
}

}  // namespace zen::emulator
