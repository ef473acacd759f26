// The draws of one run. The order of the draws is what a seed means: a seed
// printed by an earlier campaign replays the same run only while every draw
// below is made in the same order with the same bounds.
#include "tests/campaign/plan.h"

#include <algorithm>

#include "tests/campaign/model.h"

namespace zen::campaign {

std::vector<std::string> ScreenPage::lines() const {
  std::vector<std::string> all = body;
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

size_t ScreenPage::received() const {
  size_t n = 0;
  for (const std::string& line : lines()) n += line.size() + 1;
  return n;
}

std::string Plan::describe() const {
  std::string d = emu::hostKindName(scenario.host);
  for (const std::string& s : screens) d += ", " + s;
  const emu::Faults& f = scenario.faults;
  if (f.refuseConnections) d += ", refuse-connections";
  if (f.exitAfter > 0) d += ", exit-after " + std::to_string(f.exitAfter);
  for (const emu::Hang& h : f.hangs)
    d += std::string(", hang ") + (h.item ? emu::itemName(*h.item) : "any") + " from " +
         std::to_string(h.from);
  if (f.delayMs > 0) d += ", delay " + std::to_string(f.delayMs);
  if (scenario.lockedPolls > 0) d += ", locked-polls " + std::to_string(scenario.lockedPolls);
  if (scenario.lockedForMs > 0) d += ", locked-for " + std::to_string(scenario.lockedForMs);
  return d;
}

namespace {

// ---------------------------------------------------------------------------
// The screen generators.

// Text that none of the dialog's searches can find: no A, E, I, S or T (no
// ACTIVE, no sign-on texts), no prompt characters, no slash.
const char kNeutral[] = "BCDFGHJKLMNOPQRUWXYZ0123456789";

std::string filler(Rng& rng, size_t length) {
  std::string s;
  while (s.size() < length) {
    if (!s.empty() && s.back() != ' ' && rng.chance(0.2))
      s += ' ';
    else
      s += kNeutral[rng.below(sizeof kNeutral - 1)];
  }
  return s;
}

std::vector<std::string> promptLines(Rng& rng, bool helion) {
  // The other host may split its prompt over a line ")" and a line ">".
  if (!helion && rng.chance(0.5)) return {")", ">"};
  return {")\x87"};
}

std::string idleLine(Rng& rng, int n) {
  static const std::vector<std::string> signs = {"MK", "RT", "PL", "BW", "GH"};
  return "AGT0" + std::to_string(n % 10) + " " + kPseudoCity + " " + rng.pick(signs) + "     IDLE";
}

// The work areas over 1 to 4 pages, the ACTIVE line on one of them; each page
// after the first repeats a few lines of the one before at its top.
std::vector<ScreenPage> agencyPages(Rng& rng, bool helion) {
  const int count = static_cast<int>(rng.range(1, 4));
  const int activePage = static_cast<int>(rng.below(count));
  std::vector<ScreenPage> pages;
  int area = 9;
  for (int p = 0; p < count; ++p) {
    ScreenPage page;
    if (p == 0) {
      page.body.push_back("AREA  PCC  SIGN   STATE");
    } else {
      const std::vector<std::string>& before = pages.back().body;
      const size_t repeat = std::min<size_t>(before.size() - 1, static_cast<size_t>(rng.below(3)));
      page.body.insert(page.body.end(), before.end() - static_cast<long>(repeat), before.end());
    }
    const long rows = rng.range(1, 4);
    for (long r = 0; r < rows; ++r) page.body.push_back(idleLine(rng, area--));
    if (p == activePage) {
      const size_t at =
          static_cast<size_t>(rng.range(p == 0 ? 1 : 0, static_cast<long>(page.body.size())));
      page.body.insert(page.body.begin() + static_cast<long>(at), kActiveLine);
    }
    if (p + 1 < count) {
      page.tail = promptLines(rng, helion);
      page.mark = true;
    } else if (rng.chance(0.15)) {
      // The last page ends with a prompt too: the host shows it again for MD.
      page.tail = promptLines(rng, helion);
      page.mark = true;
    } else if (rng.chance(0.5)) {
      page.tail = {"END OF DISPLAY"};
    }
    pages.push_back(std::move(page));
  }
  return pages;
}

std::vector<ScreenPage> terminalPages(Rng& rng, bool helion) {
  ScreenPage first;
  first.body.push_back(kIdLine);
  if (!rng.chance(0.2)) return {first};
  first.body.push_back(filler(rng, 30));
  first.tail = promptLines(rng, helion);
  first.mark = true;
  ScreenPage second;
  second.body.push_back(filler(rng, 40));
  return {first, second};
}

// Screen lines of random bytes (anything but NUL and CR, which the terminal's
// texts cannot carry inside a line), with the words the dialog looks for
// strewn in.
std::string randomLine(Rng& rng) {
  static const std::vector<std::string> words = {"ACTIVE",
                                                 "SIGN IN",
                                                 " SIGN-ON - ",
                                                 "TIME EXPIRED SIGNED-OFF",
                                                 ")\x87",
                                                 ">",
                                                 "\xAC",
                                                 "/",
                                                 "0",
                                                 "00",
                                                 "ABC1",
                                                 "JS",
                                                 " ",
                                                 "     ",
                                                 "The Terminal Identifier is ",
                                                 "7F3D21",
                                                 "\xBB",
                                                 "\x8A",
                                                 "AGT01 "};
  std::string line;
  const long length = rng.range(0, 90);
  while (static_cast<long>(line.size()) < length) {
    if (rng.chance(0.15)) {
      line += rng.pick(words);
    } else {
      char c = static_cast<char>(rng.range(1, 255));
      if (c == '\r') c = '\n';
      line += c;
    }
  }
  return line;
}

std::vector<ScreenPage> randomPages(Rng& rng, bool helion) {
  const long count = rng.range(1, 3);
  std::vector<ScreenPage> pages;
  for (long p = 0; p < count; ++p) {
    ScreenPage page;
    const long lines = rng.range(0, 30);
    for (long i = 0; i < lines; ++i) page.body.push_back(randomLine(rng));
    if (page.body.empty() || (p + 1 < count && rng.chance(0.7))) {
      page.tail = promptLines(rng, helion);
      page.mark = true;
    }
    pages.push_back(std::move(page));
  }
  return pages;
}

// The decorations that leave what the dialog reads unchanged. `keepFirst`
// keeps line 0 of the first page where it is (the +J answer is read there).
void linesOf70(Rng& rng, std::vector<ScreenPage>& pages, bool keepFirst) {
  for (size_t p = 0; p < pages.size(); ++p) {
    for (size_t i = 0; i < pages[p].body.size(); ++i) {
      std::string& line = pages[p].body[i];
      if (line.size() >= 70) continue;
      // The identifier is read from the end of line 0: blanks only there.
      if (keepFirst && p == 0 && i == 0)
        line.resize(70, ' ');
      else
        line += " " + filler(rng, 69 - line.size());
    }
  }
}

void linesOf25(Rng& rng, std::vector<ScreenPage>& pages) {
  ScreenPage& page = pages[static_cast<size_t>(rng.below(static_cast<long>(pages.size())))];
  while (page.body.size() + page.tail.size() < 25)
    page.body.push_back(filler(rng, static_cast<size_t>(rng.range(5, 60))));
}

void insertRuns(Rng& rng, std::vector<ScreenPage>& pages, bool keepFirst,
                const std::vector<std::vector<std::string>>& runs) {
  for (size_t p = 0; p < pages.size(); ++p) {
    std::vector<std::string>& body = pages[p].body;
    const long times = rng.range(1, 2);
    for (long t = 0; t < times; ++t) {
      const long lowest = keepFirst && p == 0 ? 1 : 0;
      const size_t at = static_cast<size_t>(rng.range(lowest, static_cast<long>(body.size())));
      const std::vector<std::string>& run = rng.pick(runs);
      body.insert(body.begin() + static_cast<long>(at), run.begin(), run.end());
    }
  }
}

void crRuns(Rng& rng, std::vector<ScreenPage>& pages, bool keepFirst) {
  std::vector<std::vector<std::string>> runs;
  for (size_t n = 2; n <= 6; ++n) runs.emplace_back(n, std::string());
  insertRuns(rng, pages, keepFirst, runs);
}

void lonePrompts(Rng& rng, std::vector<ScreenPage>& pages, bool helion, bool keepFirst) {
  // A prompt as a page's last line would ask for another page: pages end
  // with a closing line of their own first.
  for (ScreenPage& page : pages)
    if (page.tail.empty()) page.tail.push_back("END " + filler(rng, 10));
  std::vector<std::vector<std::string>> runs = {{">"}, {")\x87"}, {">", ">"}};
  if (!helion) runs.push_back({")", ">"});
  insertRuns(rng, pages, keepFirst, runs);
}

// Blanks become 0xAC (the terminal's blank) here and there, and lines get
// runs of it at their ends; lines of 0xAC alone join in.
void acRuns(Rng& rng, std::vector<ScreenPage>& pages, bool keepFirst) {
  for (ScreenPage& page : pages) {
    for (std::string& line : page.body) {
      for (char& c : line)
        if (c == ' ' && rng.chance(0.5)) c = '\xAC';
      if (rng.chance(0.3)) line += std::string(static_cast<size_t>(rng.range(1, 8)), '\xAC');
    }
  }
  insertRuns(rng, pages, keepFirst,
             {{std::string(3, '\xAC')}, {std::string(12, '\xAC'), std::string(2, '\xAC')}});
}

// Pads one page with neutral lines until LastReceive hands out exactly
// `length` characters.
void padTo(Rng& rng, ScreenPage& page, size_t length, bool keepFirst) {
  size_t need = length - page.received();
  const size_t at = keepFirst ? 1 : page.body.size();
  std::vector<std::string> lines;
  while (need > 64) {
    lines.push_back(filler(rng, 63));
    need -= 64;
  }
  lines.push_back(filler(rng, need - 1));
  page.body.insert(page.body.begin() + static_cast<long>(std::min(at, page.body.size())),
                   lines.begin(), lines.end());
}

// The screens: the plain answers, then one special kind or a few
// decorations.
void drawScreens(Rng& rng, Plan& plan) {
  const bool helion = plan.helion();
  plan.agency = agencyPages(rng, helion);
  plan.terminal = terminalPages(rng, helion);
  const double special = static_cast<double>(rng.below(1000)) / 1000.0;
  if (special < 0.14) {
    plan.screens.push_back("random-screens");
    plan.randomScreens = true;
    plan.agency = randomPages(rng, helion);
    if (rng.chance(0.5)) plan.terminal = randomPages(rng, helion);
  } else if (special < 0.18) {
    plan.screens.push_back("prompts-only");
    ScreenPage page;
    const std::vector<std::vector<std::string>> forms =
        helion ? std::vector<std::vector<std::string>>{{")\x87"}, {">"}, {")\x87", ">"}}
               : std::vector<std::vector<std::string>>{{")\x87"}, {">"}, {")", ">"}};
    page.tail = rng.pick(forms);
    const std::string last = page.tail.back();
    page.mark = last == ")\x87" || (page.tail.size() == 2 && page.tail[0] == ")");
    if (rng.chance(0.6)) {
      plan.agency = {page};
      plan.agencyPromptsOnly = true;
    } else {
      plan.terminal = {page};
      plan.terminalPromptsOnly = true;
    }
  } else if (special < 0.25) {
    plan.screens.push_back("long-answer");
    static const std::vector<size_t> lengths = {kRefusedLength - 1, kRefusedLength - 1,
                                                kRefusedLength, kRefusedLength, kRefusedLength + 1};
    const size_t length =
        rng.chance(0.7) ? rng.pick(lengths) : static_cast<size_t>(rng.range(65538, 100000));
    if (rng.chance(0.7)) {
      const size_t page = static_cast<size_t>(rng.below(static_cast<long>(plan.agency.size())));
      padTo(rng, plan.agency[page], length, false);
    } else {
      padTo(rng, plan.terminal[0], length, true);
    }
  } else if (special < 0.28) {
    plan.screens.push_back("signed-off");
    static const std::vector<emu::SignedOffPreset> presets = {
        emu::SignedOffPreset::SignIn, emu::SignedOffPreset::Expired, emu::SignedOffPreset::Banner};
    plan.scenario.signedOn = false;
    plan.scenario.signedOffScreen = emu::signedOffScreen(rng.pick(presets));
  } else {
    // The decorations, each now and then, in this order.
    using Decoration = void (*)(Rng&, Plan&);
    static const std::pair<const char*, Decoration> decorations[] = {
        {"lines-70",
         [](Rng& r, Plan& p) {
           linesOf70(r, p.agency, false);
           linesOf70(r, p.terminal, true);
         }},
        {"lines-25", [](Rng& r, Plan& p) { linesOf25(r, p.agency); }},
        {"cr-runs",
         [](Rng& r, Plan& p) {
           crRuns(r, p.agency, false);
           crRuns(r, p.terminal, true);
         }},
        {"0xAC-runs",
         [](Rng& r, Plan& p) {
           acRuns(r, p.agency, false);
           acRuns(r, p.terminal, true);
         }},
        {"lone-prompts",
         [](Rng& r, Plan& p) {
           lonePrompts(r, p.agency, p.helion(), false);
           lonePrompts(r, p.terminal, p.helion(), true);
         }},
    };
    for (const auto& [name, decorate] : decorations) {
      if (!rng.chance(0.25)) continue;
      plan.screens.push_back(name);
      decorate(rng, plan);
    }
    if (plan.screens.empty()) plan.screens.push_back("plain");
  }
}

// The faults: one chosen, small delays and locked polls beside it. A count
// along the conversation (exit-after, hang ... from) is left at -1, to be
// drawn once the conversation's length is known.
void drawFaults(Rng& rng, Plan& plan, const Draws& draws) {
  emu::Scenario& s = plan.scenario;
  const long roll = rng.below(100);
  bool secondary = true;
  if (roll < 6) {
    plan.faults.push_back("refused");
    s.faults.refuseConnections = true;
    secondary = false;
  } else if (roll < 28) {
    plan.faults.push_back("exit-after");
    s.faults.exitAfter = -1;
  } else if (roll < 42) {
    plan.faults.push_back("hang");
    emu::Hang hang;
    const long item = rng.below(5);  // the four items, or any
    if (item < 4) hang.item = static_cast<emu::Item>(item);
    hang.from = -1;
    s.faults.hangs.push_back(hang);
  } else if (roll < 50) {
    plan.faults.push_back("delay");
    if (rng.chance(0.15)) {
      // Every answer comes after the transaction time-out.
      s.faults.delayMs = rng.range(41000, 44000);
      plan.delayBeyondTimeout = true;
      secondary = false;
    } else {
      s.faults.delayMs = rng.range(1, 150);
    }
  } else if (roll < 60) {
    plan.faults.push_back("locked-polls");
    // Each locked poll is paced (about 30 ms) by the starter's keyboard wait,
    // so a poll-counted lock stays short; time-based locks are locked-for's.
    s.lockedPolls = rng.range(1, 60);
  } else if (roll < 70 && draws.lockedFor) {
    plan.faults.push_back("locked-for");
    secondary = false;
    if (draws.lockedForever && rng.chance(0.2)) {
      // Locked for longer than the starter waits: it gives up (this relies on
      // the keyboard wait being bounded by the transaction time-out).
      s.lockedForMs = kLockedForeverMs;
      plan.lockedForever = true;
    } else {
      s.lockedForMs = rng.range(1, 1500);
    }
  }
  if (secondary && s.faults.delayMs == 0 && rng.chance(0.25)) {
    s.faults.delayMs = rng.range(1, 20);
    plan.faults.push_back("delay");
  }
  if (secondary && s.lockedPolls == 0 && rng.chance(0.25)) {
    s.lockedPolls = rng.range(1, 5);
    plan.faults.push_back("locked-polls");
  }
  if (s.faults.delayMs > 0 && s.lockedPolls > 20 && !plan.delayBeyondTimeout) s.lockedPolls = 20;
}

std::vector<emu::Page> pagesOf(const std::vector<ScreenPage>& pages) {
  std::vector<emu::Page> out;
  for (const ScreenPage& page : pages) out.push_back(page.lines());
  return out;
}

}  // namespace

Plan makePlan(uint64_t seed, int index, const Draws& draws, const Limits& limits) {
  Rng rng{seed};
  Plan plan;
  plan.seed = seed;
  plan.index = index;
  plan.scenario.host = rng.chance(0.6) ? emu::HostKind::Helion : emu::HostKind::Other;
  drawScreens(rng, plan);
  drawFaults(rng, plan, draws);

  // Faults placed along the conversation: every k is reachable.
  emu::Faults& faults = plan.scenario.faults;
  const Played clean = play(plan, false);
  if (faults.exitAfter < 0)
    faults.exitAfter = rng.range(1, plan.randomScreens ? 40 : clean.transactions);
  for (emu::Hang& hang : faults.hangs) {
    const long along = plan.randomScreens ? 12
                       : !hang.item       ? clean.transactions
                                          : clean.perItem[static_cast<int>(*hang.item)];
    hang.from = rng.range(1, along + 1);
  }

  plan.scenario.commands = {{kAgencyCommand, pagesOf(plan.agency)},
                            {kTerminalCommand, pagesOf(plan.terminal)}};
  plan.scenarioText = "# soak run " + std::to_string(index) + ", seed " + std::to_string(seed) +
                      "\n" + emu::writeScenario(plan.scenario);
  expectOutcome(plan, clean, limits);
  return plan;
}

}  // namespace zen::campaign
