// The rewrite of a settings-template piece for the agent's copy, with the key
// and its replacement taken from the input too. The piece comes back
// unchanged unless its upper-case form holds the key; then it is that form
// with the first key replaced and nothing else touched.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/posix/codepage.h"
#include "starter/settings_file.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The line reader's pieces: at most 255 characters, up to a NUL.
constexpr size_t kMaxPiece = 255;

std::string upperCase(std::string_view text) {
  std::string upper(text);
  for (char& c : upper)
    c = static_cast<char>(zen::posix::cp1252Upper(static_cast<unsigned char>(c)));
  return upper;
}

std::string_view upToNul(std::string_view text) { return text.substr(0, text.find('\0')); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Two length bytes, then the key, the replacement and the piece.
  if (size < 2) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t keyLength = std::min<size_t>(data[0] % 64, rest.size());
  // The key is a folder name in upper case, as the copy makes it.
  const std::string key = upperCase(upToNul(rest.substr(0, keyLength)));
  rest.remove_prefix(keyLength);
  const size_t replacementLength = std::min<size_t>(data[1] % 128, rest.size());
  const std::string replacement(upToNul(rest.substr(0, replacementLength)));
  rest.remove_prefix(replacementLength);
  const std::string piece(upToNul(rest.substr(0, kMaxPiece)));

  const std::string rewritten = zen::rewriteTemplatePiece(piece, key, replacement);

  const std::string upper = upperCase(piece);
  const size_t at = upper.find(key);
  if (at == std::string::npos) {
    check(rewritten == piece);
    return 0;
  }
  check(rewritten.size() == piece.size() - key.size() + replacement.size());
  check(rewritten.compare(0, at, upper, 0, at) == 0);
  check(rewritten.compare(at, replacement.size(), replacement) == 0);
  check(rewritten.compare(at + replacement.size(), std::string::npos, upper, at + key.size(),
                          std::string::npos) == 0);
  check(rewritten.find('\0') == std::string::npos);
  return 0;
}
