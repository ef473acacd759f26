// The model plays the dialog's side of a conversation: after each command it
// polls the keyboard until it is free (the first poll of all finds it free),
// clears the window, transmits and reads the screen; a screen that ends with
// the continuation prompt is followed by another page, and the last page is
// shown again when it too ends with the prompt. The terminal's faults count
// the same transactions the sim counts.
#include "tests/campaign/model.h"

#include <cctype>

#include "platform/win32.h"
#include "resources/resource_ids.h"

namespace zen::campaign {

namespace {

using emu::Item;

void failQuery(Played& out, int query) {
  if (query == 0) {
    out.expect = Expect::Message;
    out.message = IDS_NO_ANSWER;
  } else {
    out.expect = Expect::Launch;
    out.terminalIdRead = false;
  }
}

bool validToken(const std::string& s, size_t lo, size_t hi, bool slash) {
  if (s.size() < lo || s.size() > hi) return false;
  for (const char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && !(slash && c == '/')) return false;
  return true;
}

}  // namespace

Played play(const Plan& plan, bool withFaults) {
  Played out;
  const emu::Scenario& s = plan.scenario;
  for (int query = 0; query < 2; ++query) {
    std::vector<ScreenPage> pages = query == 0 ? plan.agency : plan.terminal;
    if (query == 0 && !s.signedOn) {
      ScreenPage screen;
      screen.body = s.signedOffScreen;
      pages = {screen};
    }
    // The pages in the order the dialog sees them: the last again when it
    // too ends with the prompt.
    std::vector<const ScreenPage*> shown;
    for (const ScreenPage& page : pages) shown.push_back(&page);
    if (pages.back().mark) shown.push_back(&pages.back());
    for (const ScreenPage* page : shown) {
      // The keyboard locks after a command: the first poll of all finds it free.
      const bool first = out.transactions == 0;
      std::vector<Item> items(static_cast<size_t>(first ? 1 : s.lockedPolls + 1),
                              Item::KeyboardLocked);
      items.insert(items.end(), {Item::ClearWindow, Item::Transmit, Item::LastReceive});
      for (const Item item : items) {
        ++out.transactions;
        const long onItem = ++out.perItem[static_cast<int>(item)];
        if (!withFaults) continue;
        if (s.faults.exitAfter > 0 && out.transactions > s.faults.exitAfter) {
          out.simDies = true;
          failQuery(out, query);
          return out;
        }
        for (const emu::Hang& hang : s.faults.hangs) {
          if (!hang.item ? out.transactions >= hang.from
                         : *hang.item == item && onItem >= hang.from) {
            out.timeOut = true;
            failQuery(out, query);
            return out;
          }
        }
      }
      if (page->received() >= kRefusedLength) {
        failQuery(out, query);
        return out;
      }
    }
    if (query == 0 && !s.signedOn) {
      out.expect = Expect::Message;
      out.message = IDS_NOT_SIGNED_ON;
      return out;
    }
    if (query == 0 && plan.agencyPromptsOnly) {
      failQuery(out, 0);  // nothing is left to parse: as no answer
      return out;
    }
    if (query == 1 && plan.terminalPromptsOnly) out.terminalIdRead = false;
  }
  return out;
}

void expectOutcome(Plan& plan, const Played& clean, const Limits& limits) {
  const emu::Scenario& s = plan.scenario;
  const bool refuse = s.faults.refuseConnections;
  plan.knownConversation = !plan.randomScreens;
  if (plan.lockedForever && !refuse && !plan.delayBeyondTimeout) {
    // The keyboard is free before the first command and locked for ever after
    // it: whichever wait comes first meets the bound and fails its query, so
    // the outcome depends on where the answers make the starter wait (a
    // continuation page of the first query: message 5; the second query:
    // a launch without the terminal identifier; none at all when the first
    // answer already decides).
    plan.expect = Expect::Either;
    plan.mayTimeOut = true;
    plan.knownConversation = false;
  } else if (refuse || plan.delayBeyondTimeout || plan.lockedForever) {
    plan.expect = Expect::Message;
    plan.message = IDS_NO_ANSWER;
    plan.timeOut = !refuse;
    plan.knownConversation = false;
  } else if (plan.randomScreens) {
    plan.expect = Expect::Either;
    plan.mayTimeOut = !s.faults.hangs.empty();
  } else {
    const Played played = play(plan, true);
    plan.expect = played.expect;
    plan.message = played.message;
    plan.simDies = played.simDies;
    plan.timeOut = played.timeOut;
    if (plan.expect == Expect::Launch) {
      plan.args = {kPseudoCity, kSign, hostCode(plan.helion())};
      if (played.terminalIdRead) plan.args.push_back(kTerminalId);
    }
  }

  // Bounds: the run's own work, its faults' waiting, and a transaction
  // time-out where one may come.
  const double transactions = plan.randomScreens ? 200.0 : static_cast<double>(clean.transactions);
  plan.bound = limits.base + static_cast<double>(s.faults.delayMs) * transactions / 1000.0 +
               static_cast<double>(s.lockedPolls) * 0.05 * 8;
  if (s.lockedForMs > 0) plan.bound += 8.0 * static_cast<double>(s.lockedForMs) / 1000.0;
  if (plan.timeOut || plan.mayTimeOut) plan.bound += kTransactionTimeout;
  if (plan.delayBeyondTimeout || plan.lockedForever) plan.bound = limits.base + kTransactionTimeout;
  plan.stopBound = limits.base + static_cast<double>(s.faults.delayMs) / 1000.0;
}

bool plausibleLaunch(const std::vector<std::string>& a, const std::string& host) {
  if (a.size() == 1) return a[0] == host;
  if (a.size() < 3 || a.size() > 4) return false;
  if (!validToken(a[0], 3, 4, false) || !validToken(a[1], 1, 10, true) || a[2] != host)
    return false;
  return a.size() == 3 || validToken(a[3], 6, 6, false);
}

std::string messageText(unsigned id) {
  char text[512];
  const int n = LoadStringA(nullptr, id, text, sizeof text);
  return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
}

bool terminalMessage(const std::string& text) {
  for (const unsigned id : {IDS_NO_ANSWER, IDS_NOT_SIGNED_ON, IDS_NO_AGENCY})
    if (text == messageText(id)) return true;
  return false;
}

}  // namespace zen::campaign
