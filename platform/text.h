// ASCII text helpers shared by the system and the stand-in: letter case of
// A..Z alone, as Windows compares program and key names in these places;
// blanks, hex digits and prefixes for the readers of lines.
#pragma once

#include <string_view>

namespace zen {

constexpr char upperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::string_view::size_type i = 0; i < a.size(); ++i)
    if (upperAscii(a[i]) != upperAscii(b[i])) return false;
  return true;
}

// "x.exe", "X.EXE": the name of a Windows program file.
constexpr bool endsWithExe(std::string_view name) {
  return name.size() >= 4 && equalsIgnoringAsciiCase(name.substr(name.size() - 4), ".exe");
}

// Which characters count as blank where a reader trims or splits a line. The
// readers differ, each as its own input is written:
enum class Blanks {
  kSpace,       // ' ' alone: the launcher's configuration file keeps its tabs
  kSpaceTab,    // ' ' and '\t': scenario files, command lines
  kSpaceTabCr,  // ' ', '\t' and '\r': registry files and WIN.INI, whose lines may end in CR LF
  kWhiteSpace,  // ' ', '\t', '\n', '\v', '\f' and '\r': the host's answer lines
};

constexpr bool isBlank(char c, Blanks blanks) {
  switch (blanks) {
    case Blanks::kSpace: return c == ' ';
    case Blanks::kSpaceTab: return c == ' ' || c == '\t';
    case Blanks::kSpaceTabCr: return c == ' ' || c == '\t' || c == '\r';
    case Blanks::kWhiteSpace: return c == ' ' || (c >= '\t' && c <= '\r');
  }
  return false;
}

// The text without the blanks at its start, at its end, or at both. The view
// looks into `text`: it lives no longer than the text does.
constexpr std::string_view trimLeft(std::string_view text, Blanks blanks) {
  while (!text.empty() && isBlank(text.front(), blanks)) text.remove_prefix(1);
  return text;
}

constexpr std::string_view trimRight(std::string_view text, Blanks blanks) {
  while (!text.empty() && isBlank(text.back(), blanks)) text.remove_suffix(1);
  return text;
}

constexpr std::string_view trim(std::string_view text, Blanks blanks) {
  return trimLeft(trimRight(text, blanks), blanks);
}

// The value of one hex digit (either case), -1 for any other character.
constexpr int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace zen
