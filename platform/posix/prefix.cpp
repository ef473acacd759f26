// The prefix of the Linux stand-in: its folder, drives, and the mapping between Windows and host
// paths.
#include "platform/posix/prefix.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/codepage.h"
#include "platform/posix/files.h"

namespace zen::posix {

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The host folder of drive `letter` (lower case) without a trailing slash,
// so that "" is the root; nothing when the drive is not mapped.
std::optional<std::string> driveRoot(char letter) {
  const std::string link = prefixDir() + "/dosdevices/" + letter + ":";
  char target[PATH_MAX];
  if (realpath(link.c_str(), target) != nullptr) {
    std::string root = target;
    if (root == "/") root.clear();
    return root;
  }
  if (letter == 'c') return prefixDir() + "/drive_c";
  if (letter == 'z') return std::string();
  return std::nullopt;
}

std::string realDir(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return std::string();
  return resolved;
}

bool isBelow(const std::string& path, const std::string& root) {
  if (root.empty() || root == "/") return true;
  return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

}  // namespace

std::string prefixDir() {
  if (const char* prefix = std::getenv("ZENTRAK_PREFIX"); prefix != nullptr && *prefix != '\0')
    return prefix;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.zentrak";
}

std::string fullWindowsPath(const std::string& name) {
  std::string path = name;
  std::replace(path.begin(), path.end(), '/', '\\');
  std::string root;  // "X:", "\\" for a share, or empty when no drive holds the current directory
  std::string rest;
  auto currentDirectory = [] {
    const std::string cwd = windowsPath(currentHostDirectory());
    return cwd.size() >= 2 && isDriveLetter(cwd[0]) && cwd[1] == ':' ? cwd : std::string();
  };
  if (path.compare(0, 2, "\\\\") == 0) {
    root = "\\\\";
    rest = path.substr(2);
  } else if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == ':') {
    root = path.substr(0, 2);
    rest = path.substr(2);
    if (rest.empty() || rest[0] != '\\') {
      // Relative to the drive: its current directory, which the stand-in
      // keeps for the current drive only; any other drive's is its root.
      const std::string cwd = currentDirectory();
      if (!cwd.empty() && lowerAscii(cwd[0]) == lowerAscii(root[0]))
        rest = cwd.substr(2) + "\\" + rest;
    }
  } else {
    const std::string cwd = currentDirectory();
    if (!cwd.empty()) {
      root = cwd.substr(0, 2);
      rest = !path.empty() && path[0] == '\\' ? path : cwd.substr(2) + "\\" + path;
    } else {
      rest = path;
    }
  }
  std::vector<std::string> parts;
  for (size_t start = 0; start <= rest.size();) {
    size_t end = rest.find('\\', start);
    if (end == std::string::npos) end = rest.size();
    const std::string part = rest.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  const bool drive = root.size() == 2 && root[1] == ':';
  std::string full = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 || drive) full += '\\';
    full += parts[i];
  }
  const bool trailing = !rest.empty() && rest.back() == '\\';
  if (parts.empty() ? drive : trailing) full += '\\';
  return full;
}

std::string hostPath(const std::string& windowsPath) {
  if (windowsPath.empty()) return std::string();
  const std::string full = fullWindowsPath(windowsPath);
  std::string root;
  std::string rest;
  if (full.size() >= 2 && full[1] == ':') {
    const char letter = lowerAscii(full[0]);
    // An unmapped drive keeps a path that names nothing, so that every
    // operation on it fails as on a missing drive.
    root = driveRoot(letter).value_or(prefixDir() + "/dosdevices/" + letter + ":");
    rest = full.substr(2);
  } else if (full.compare(0, 2, "\\\\") == 0) {
    root = prefixDir() + "/dosdevices/unc";
    rest = full.substr(1);
  } else {
    root = prefixDir() + "/dosdevices/nodrive";
    rest = "\\" + full;
  }
  std::replace(rest.begin(), rest.end(), '\\', '/');
  if (root.empty() && rest.empty()) return "/";
  return root + rest;
}

bool hostPathOfWide(const char16_t* windowsPath, std::string& host) {
  std::string utf8;
  if (!utf16ToUtf8(windowsPath, utf8)) return false;
  host = hostPath(utf8);
  return true;
}

std::string windowsPath(const std::string& host) {
  std::string best;
  char bestLetter = 0;
  const std::string devices = prefixDir() + "/dosdevices/";
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    std::string root;
    struct stat st;
    const std::string link = devices + letter + ":";
    if (lstat(link.c_str(), &st) == 0) {
      root = realDir(link);
      if (root.empty()) continue;
    } else if (letter == 'c') {
      root = realDir(prefixDir() + "/drive_c");
      if (root.empty()) continue;
    } else if (letter == 'z') {
      root = "/";
    } else {
      continue;
    }
    if (root == "/") root.clear();
    if (!isBelow(host, root)) continue;
    // The longest root wins; among equals, the first letter.
    if (bestLetter == 0 || root.size() > best.size()) {
      best = root;
      bestLetter = letter;
    }
  }
  if (bestLetter == 0) return host;  // no drive holds it (z: unmapped)
  std::string result;
  result += static_cast<char>(bestLetter - 'a' + 'A');
  result += ':';
  std::string tail = host.substr(best.size());
  if (tail.empty()) tail = "/";
  for (char& c : tail)
    if (c == '/') c = '\\';
  return result + tail;
}

}  // namespace zen::posix
