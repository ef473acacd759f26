// WIN.INI of the Linux stand-in: the prefix's C:\windows\win.ini, or the
// user's own on a shared server, read with the profile functions' rules
// (names without regard to case, blanks around names and values trimmed, one
// pair of surrounding quotes removed, the default when absent, cut to the
// caller's buffer).
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/posix/prefix.h"
#include "platform/posix/profile.h"
#include "platform/text.h"
#include "platform/win32.h"

namespace {

using zen::Blanks;
using zen::equalsIgnoringAsciiCase;
using zen::trim;

const char kWindowsDirectory[] = "C:\\windows";

// The Windows directory. On a shared server every user has a private one,
// "windows" in the user's profile, made at logon: a program not marked as
// aware of shared servers (as the stand-in's programs are not) gets it from
// GetWindowsDirectoryA and has its WIN.INI there. So where the profile that
// USERPROFILE names holds that folder, it is the Windows directory; elsewhere
// the machine's.
std::string windowsDirectory() {
  char profile[MAX_PATH];
  const DWORD length = GetEnvironmentVariableA("USERPROFILE", profile, sizeof profile);
  if (length == 0 || length >= sizeof profile) return kWindowsDirectory;
  std::string own = profile;
  if (own.back() != '\\' && own.back() != '/') own += '\\';
  own += "windows";
  struct stat info {};
  if (stat(zen::posix::hostPath(own).c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return kWindowsDirectory;
  return own;
}

// A WIN.INI written on Windows ends its lines in CR LF: the CR is a blank.
constexpr Blanks kBlanks = Blanks::kSpaceTabCr;

struct Entry {
  std::string section;
  std::string key;  // empty for a line without '='
  std::string value;
};

std::vector<Entry> parseWinIni(std::string_view ini) {
  std::vector<Entry> entries;
  std::string section;
  bool inSection = false;
  for (size_t start = 0, end = 0; start < ini.size(); start = end + 1) {
    end = std::min(ini.find('\n', start), ini.size());
    const std::string line(ini.substr(start, end - start));
    const std::string text(trim(line, kBlanks));
    if (text.empty() || text[0] == ';') continue;
    if (text[0] == '[') {
      const size_t close = text.find(']');
      const size_t nameEnd = close == std::string::npos ? std::string::npos : close - 1;
      section = trim(text.substr(1, nameEnd), kBlanks);
      // A section named again is listed, but its keys are not read: the
      // first section of a name is the one that counts.
      inSection = true;
      for (const Entry& e : entries)
        if (e.key.empty() && e.value.empty() && equalsIgnoringAsciiCase(e.section, section))
          inSection = false;
      entries.push_back({section, std::string(), std::string()});
      continue;
    }
    if (!inSection) continue;
    const size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    // A line without a key name holds nothing that can be asked for. Kept, a
    // lone "=" would look like the section's own entry and list it twice.
    std::string key(trim(text.substr(0, equals), kBlanks));
    if (key.empty()) continue;
    std::string value(trim(text.substr(equals + 1), kBlanks));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    entries.push_back({section, std::move(key), std::move(value)});
  }
  return entries;
}

// Copies text into the buffer, cut to fit with its NUL; the characters copied.
DWORD copyOut(const std::string& text, LPSTR buffer, DWORD size) {
  if (buffer == nullptr || size == 0) return 0;
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<DWORD>(n);
}

// A list of NUL-ended texts with a final NUL; cut to fit, it still ends with
// two NULs and the count is size - 2, as documented.
DWORD copyList(const std::vector<std::string>& items, LPSTR buffer, DWORD size) {
  if (buffer == nullptr || size == 0) return 0;
  std::string list;
  for (const std::string& item : items) list.append(item).push_back('\0');
  if (list.size() + 1 <= size) {
    std::memcpy(buffer, list.data(), list.size());
    buffer[list.size()] = '\0';
    return static_cast<DWORD>(list.size());
  }
  if (size < 2) {
    buffer[0] = '\0';
    return 0;
  }
  std::memcpy(buffer, list.data(), size - 2);
  buffer[size - 2] = '\0';
  buffer[size - 1] = '\0';
  return size - 2;
}

}  // namespace

namespace zen::posix {

DWORD profileString(std::string_view winIni, LPCSTR section, LPCSTR key, LPCSTR defaultValue,
                    LPSTR buffer, DWORD size) {
  const std::vector<Entry> entries = parseWinIni(winIni);
  if (section == nullptr) {
    std::vector<std::string> sections;
    for (const Entry& e : entries)
      if (e.key.empty() && e.value.empty()) sections.push_back(e.section);
    return copyList(sections, buffer, size);
  }
  if (key == nullptr) {
    std::vector<std::string> keys;
    for (const Entry& e : entries)
      if (!e.key.empty() && equalsIgnoringAsciiCase(e.section, section)) keys.push_back(e.key);
    return copyList(keys, buffer, size);
  }
  // Names are asked for without their surrounding blanks, as they are stored.
  const std::string wantedSection(trim(section, kBlanks));
  const std::string wantedKey(trim(key, kBlanks));
  for (const Entry& e : entries)
    if (!e.key.empty() && equalsIgnoringAsciiCase(e.section, wantedSection.c_str()) &&
        equalsIgnoringAsciiCase(e.key, wantedKey.c_str()))
      return copyOut(e.value, buffer, size);
  // The default loses its trailing blanks.
  std::string fallback = defaultValue != nullptr ? defaultValue : "";
  while (!fallback.empty() && fallback.back() == ' ') fallback.pop_back();
  return copyOut(fallback, buffer, size);
}

}  // namespace zen::posix

DWORD WINAPI GetProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer,
                               DWORD size) {
  std::ifstream in(zen::posix::hostPath(windowsDirectory() + "\\win.ini"), std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return zen::posix::profileString(text.str(), section, key, defaultValue, buffer, size);
}

UINT WINAPI GetWindowsDirectoryA(LPSTR buffer, UINT size) {
  const std::string directory = windowsDirectory();
  const UINT length = static_cast<UINT>(directory.size());
  if (buffer == nullptr || size <= length) return length + 1;  // the size needed
  std::memcpy(buffer, directory.c_str(), length + 1);
  return length;
}
