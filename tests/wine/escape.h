// The text form the Wine suite's tools read and write: printable ASCII stands
// for itself, every other byte and the characters that the records use as
// separators ('\\' and '|') are written \xHH. Plain C++, shared by the
// Windows tools, the probe built for both platforms and the Linux drivers.
#pragma once

#include <cstddef>
#include <string>

#include "platform/text.h"

namespace zen::winetest {

inline std::string escapeBytes(const char* data, std::size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '|') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

inline std::string escapeBytes(const std::string& text) {
  return escapeBytes(text.data(), text.size());
}

// The bytes of an escaped text; a malformed escape stands for itself.
inline std::string unescapeBytes(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
        hexDigit(text[i + 2]) >= 0 && hexDigit(text[i + 3]) >= 0) {
      out += static_cast<char>(hexDigit(text[i + 2]) * 16 + hexDigit(text[i + 3]));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace zen::winetest
