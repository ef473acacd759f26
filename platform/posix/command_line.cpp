// The Windows C runtime's rules for splitting a command line into arguments.
#include "platform/posix/command_line.h"

#include "platform/text.h"

namespace zen::posix {

namespace {

// Blanks and tabs part the arguments.
constexpr Blanks kBlanks = Blanks::kSpaceTab;

}  // namespace

std::vector<std::string> splitCommandLine(const char* line) {
  std::vector<std::string> args;
  const char* p = line;
  std::string name;
  bool quoted = false;
  // In the program name a backslash is an ordinary character and quotes only toggle, so a quoted
  // folder path ending in a backslash stays intact.
  for (; *p != '\0' && (quoted || !isBlank(*p, kBlanks)); ++p) {
    if (*p == '"')
      quoted = !quoted;
    else
      name += *p;
  }
  args.push_back(name);
  for (;;) {
    while (isBlank(*p, kBlanks)) ++p;
    if (*p == '\0') break;
    std::string arg;
    quoted = false;
    for (;;) {
      size_t backslashes = 0;
      for (; *p == '\\'; ++p) ++backslashes;
      if (*p == '"') {
        // Backslashes are halved only before a quote: three and a quote give one backslash and a
        // literal quote, two give one backslash and a toggle.
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else if (quoted && p[1] == '"') {
          // A doubled quote inside quotes yields one quote and leaves the quoting on.
          arg += '"';
          ++p;
        } else {
          quoted = !quoted;
        }
        ++p;
        continue;
      }
      arg.append(backslashes, '\\');
      if (*p == '\0' || (!quoted && isBlank(*p, kBlanks))) break;
      arg += *p++;
    }
    args.push_back(arg);
  }
  return args;
}

}  // namespace zen::posix
