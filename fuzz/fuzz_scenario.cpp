// Arbitrary bytes as a scenario file: the parser; a good scenario written out
// and read back as the same values; and played through every command, MD, the
// keyboard and the window.
#include <cstdint>
#include <string>
#include <string_view>

#include "emulator/host_model.h"
#include "emulator/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zen::emulator;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ParseResult r = parseScenario(text, "fuzz.scn");
  if (!r.ok) {
    if (r.error.rfind("fuzz.scn:", 0) != 0) __builtin_trap();
    return 0;
  }
  const ParseResult again = parseScenario(writeScenario(r.scenario), "written.scn");
  if (!again.ok || !sameValues(r.scenario, again.scenario)) __builtin_trap();
  Terminal terminal(r.scenario);
  const auto checkScreen = [&] {
    const Reply screen = terminal.request("LastReceive");
    if (screen.kind == Reply::Data && screen.text.find('\0') != std::string::npos) __builtin_trap();
  };
  for (const CommandAnswer& c : r.scenario.commands) {
    while (terminal.request("KeyboardLocked").text == "1") {
    }
    terminal.poke("ClearWindow", "1");
    terminal.poke("Transmit", toHostCharacters(c.command, r.scenario.host));
    checkScreen();
    for (size_t i = 0; i <= c.pages.size(); ++i) {
      while (terminal.request("KeyboardLocked").text == "1") {
      }
      terminal.poke("Transmit", "MD");
      checkScreen();
    }
  }
  return 0;
}
