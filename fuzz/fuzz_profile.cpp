// WIN.INI on arbitrary bytes, read as GetProfileStringA reads the prefix's
// win.ini. The first byte sizes the caller's buffer; every answer must fit it
// with its NULs, an answer cut short must be the start of the whole one, every
// section line must be listed and every listed key found when asked for.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/profile.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A caller's buffer of exactly `size` characters, so that a write past it is
// caught; the answer and the count returned.
struct Answer {
  std::string text;  // the characters counted, NULs of a list included
  DWORD count = 0;
};

Answer ask(std::string_view ini, LPCSTR section, LPCSTR key, LPCSTR fallback, DWORD size) {
  std::vector<char> buffer(size, '\x7f');
  const DWORD count = zen::posix::profileString(ini, section, key, fallback,
                                                size > 0 ? buffer.data() : nullptr, size);
  if (size == 0) {
    check(count == 0);
    return {};
  }
  check(count < size);
  check(buffer[count] == '\0');
  const bool list = section == nullptr || key == nullptr;
  if (list) {
    // A list ends with a second NUL; cut short, it still does.
    check(count == 0 || buffer[count - 1] == '\0' ||
          (size >= 2 && count == size - 2 && buffer[count + 1] == '\0'));
  }
  return {std::string(buffer.data(), count), count};
}

// The lines that open a section: every one of them is listed, a name given
// again too.
size_t sectionLines(std::string_view ini) {
  size_t count = 0;
  for (size_t start = 0; start < ini.size();) {
    size_t end = ini.find('\n', start);
    if (end == std::string_view::npos) end = ini.size();
    const size_t first = ini.find_first_not_of(" \t\r", start);
    if (first < end && ini[first] == '[') ++count;
    start = end + 1;
  }
  return count;
}

std::vector<std::string> listItems(const std::string& list) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start < list.size()) {
    const size_t end = list.find('\0', start);
    items.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

// A list or a value is never longer than the text; the default is short.
constexpr size_t kMaxText = 1 << 15;
// No value can hold a line end, so this default tells a missing key.
const char kMissing[] = "\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxText) return 0;
  const DWORD small = data[0];
  const std::string_view ini(reinterpret_cast<const char*>(data + 1), size - 1);
  // Names with a NUL cannot be asked for by name.
  const bool named = ini.find('\0') == std::string_view::npos;
  const DWORD large = static_cast<DWORD>(ini.size() + 64);

  const Answer sections = ask(ini, nullptr, nullptr, "", large);
  if (named) check(listItems(sections.text).size() == sectionLines(ini));
  const Answer cut = ask(ini, nullptr, nullptr, "", small);
  check(sections.text.compare(0, cut.count, cut.text) == 0);

  int asked = 0;
  for (const std::string& section : listItems(sections.text)) {
    if (++asked > 8) break;
    const Answer keys = ask(ini, section.c_str(), nullptr, "", large);
    ask(ini, section.c_str(), nullptr, "", small);
    for (const std::string& key : listItems(keys.text)) {
      if (++asked > 32) break;
      const Answer value = ask(ini, section.c_str(), key.c_str(), kMissing, large);
      if (named) {
        check(value.text != kMissing);
        check(value.text.find('\0') == std::string::npos);
      }
      // Cut to a small buffer, the value is its start.
      const Answer start = ask(ini, section.c_str(), key.c_str(), kMissing, small);
      check(value.text.compare(0, start.count, start.text) == 0);
    }
  }
  // A key no line names gives the default without its trailing blanks.
  const Answer fallback = ask(ini, "Lumenpost", "\n", " the default  ", large);
  check(fallback.text == " the default");
  ask(ini, "Lumenpost", "host", "", small);
  return 0;
}
