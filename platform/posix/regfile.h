// The registry's text files: the export format ("REGEDIT4" or "Windows
// Registry Editor Version 5.00") read into an in-memory hive.
//
// Pure: bytes in, hive out, no file system. The registry functions load the
// prefix's files through it, and it is what the fuzz target drives.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"

namespace zen::posix {

// A value as the ANSI functions return it: REG_SZ, REG_EXPAND_SZ and
// REG_MULTI_SZ hold Windows-1252 bytes (the terminating NULs are those of the
// file: a string written as hex(1) without one has none), REG_DWORD holds 4
// bytes little-endian, every other type its bytes as written.
struct RegValue {
  DWORD type = REG_NONE;
  std::string data;

  bool operator==(const RegValue& other) const { return type == other.type && data == other.data; }
};

struct RegKey {
  // By case-folded name; "" is the default value (written @).
  std::map<std::string, RegValue> values;
};

// A line that was skipped, or the header that made the whole file unusable.
struct RegParseError {
  std::size_t line = 0;  // 1-based
  std::string message;

  bool operator==(const RegParseError& other) const {
    return line == other.line && message == other.message;
  }
};

struct RegHive {
  // By case-folded full path: the root's full name ("hkey_local_machine", the
  // abbreviations spelled out), then the key names, joined with backslashes.
  // A key's parents are always present too.
  std::map<std::string, RegKey> keys;
  std::vector<RegParseError> errors;
  // False when the header was missing or wrong; nothing is loaded then.
  bool headerOk = false;

  // Null when there is no such key. `foldedPath` as the map's keys are spelled.
  const RegKey* findKey(const std::string& foldedPath) const;
  // The key, made along with its missing parents.
  RegKey& createKey(const std::string& foldedPath);
  // Removes the key and everything below it.
  void deleteKey(const std::string& foldedPath);
  // Lays `other` over this hive: its keys are added, its values replace ours.
  void merge(const RegHive& other);
};

RegHive parseRegFile(std::string_view bytes);

// Key and value names compare without case, as Windows-1252 text: ASCII
// letters and the code page's accented ones fold to lower case.
std::string regFoldCase(std::string_view name);

// The folded full name of a root ("HKLM" and "HKEY_LOCAL_MACHINE" both give
// "hkey_local_machine"), or "" when `name` is no root this registry has.
std::string regRootName(std::string_view name);

// Windows' limits, which the parser enforces so that no line can make the hive
// grow out of proportion to it.
constexpr std::size_t kRegMaxKeyNameLength = 255;
constexpr std::size_t kRegMaxKeyDepth = 512;

}  // namespace zen::posix
