// Windows-1252, UTF-8 and UTF-16 for the Linux stand-in.
#include "platform/posix/codepage.h"

namespace zen::posix {

namespace {

// Windows-1252 at 0x80..0x9F; the five unassigned bytes map to the C1
// controls of the same value, as Windows does.
const char16_t kHighControls[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

bool isAnsiCodePage(UINT codePage) { return codePage == CP_ACP || codePage == 1252; }

// Outside 0x80..0x9F the byte value is the code point. Inside it the table decides: 0x80 gives
// entry 0, U+20AC.
char16_t cp1252ToUtf16(unsigned char c) {
  return (c >= 0x80 && c <= 0x9F) ? kHighControls[c - 0x80] : static_cast<char16_t>(c);
}

// Searches the table backwards for code units without a direct byte: U+201A is entry 2 and gives
// 0x82. U+0000 also returns 0, so a caller has to tell a real NUL from a failure itself.
unsigned char utf16ToCp1252(char16_t u) {
  if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) return static_cast<unsigned char>(u);
  for (int i = 0; i < 32; ++i)
    if (kHighControls[i] == u) return static_cast<unsigned char>(0x80 + i);
  return 0;
}

unsigned char cp1252Lower(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 0x20);
  // 0xD7 is left out because adding 0x20 would turn the multiplication sign into the division
  // sign, 0xF7.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<unsigned char>(c + 0x20);
  switch (c) {
    case 0x8A: return 0x9A;  // Š
    case 0x8C: return 0x9C;  // Œ
    case 0x8E: return 0x9E;  // Ž
    case 0x9F: return 0xFF;  // Ÿ
    default: return c;
  }
}

unsigned char cp1252Upper(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 0x20);
  // ß (0xDF) has no single capital, and ÿ's capital lies at 0x9F.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<unsigned char>(c - 0x20);
  switch (c) {
    case 0x9A: return 0x8A;
    case 0x9C: return 0x8C;
    case 0x9E: return 0x8E;
    case 0xFF: return 0x9F;
    default: return c;
  }
}

std::string cp1252LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(cp1252Lower(static_cast<unsigned char>(c)));
  return out;
}

// Comparing sizes first is sound because case mapping is byte for byte and cannot change a length;
// it also keeps the index within b.
bool equalsIgnoringCp1252Case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::string_view::size_type i = 0; i < a.size(); ++i)
    if (cp1252Lower(static_cast<unsigned char>(a[i])) !=
        cp1252Lower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Does not check cp: surrogates and values above U+10FFFF must be kept out by the caller. U+20AC
// takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void appendUtf16(char32_t cp, std::u16string& out) {
  if (cp >= 0x10000) {
    // The 20 bits left after this subtraction are split in two halves of ten: U+1F600 leaves
    // 0xF600, giving D83D and DE00.
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  } else {
    out += static_cast<char16_t>(cp);
  }
}

// The lead byte sets the number of continuation bytes and the smallest value that needs so many.
// cp may already hold a partial value when 0 is returned, so use it only after a nonzero result.
size_t decodeUtf8Sequence(const unsigned char* s, size_t length, char32_t& cp) {
  if (length == 0) return 0;
  const unsigned char b = s[0];
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  size_t extra;
  char32_t min;
  if ((b & 0xE0) == 0xC0) {
    extra = 1, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    extra = 3, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the loop so that a sequence cut short is not read past its end: E2 82 has
  // length 2 and extra 2, and is refused.
  if (length <= extra) return 0;
  for (size_t k = 1; k <= extra; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[k] & 0x3F);
  }
  // min catches overlong forms, which would give one character several spellings: C0 80 decodes to
  // 0, below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return extra + 1;
}

// A Linux file name is UTF-8 when it decodes as such; any other bytes are
// taken one by one as Windows-1252, so every name has a faithful UTF-16 form.
void appendFileNameUtf16(const char* name, size_t length, std::u16string& out) {
  // Marks where this name starts, so that a fallback discards only its own output and keeps what
  // the caller had in out.
  const size_t mark = out.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(name);
  for (size_t i = 0; i < length;) {
    char32_t cp = 0;
    const size_t used = decodeUtf8Sequence(bytes + i, length - i, cp);
    if (used == 0) {
      // One bad sequence makes the whole name Windows-1252, including parts that had decoded, so
      // the two readings are not mixed within a name.
      out.resize(mark);
      for (size_t k = 0; k < length; ++k) out += cp1252ToUtf16(bytes[k]);
      return;
    }
    appendUtf16(cp, out);
    i += used;
  }
}

bool utf16ToUtf8(std::u16string_view text, std::string& out) {
  std::string converted;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // The ++i consumes the low surrogate, so the loop moves on past the pair: D83D DE00 gives
      // 0x10000 + 0xF400 + 0x200 = U+1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      return false;
    }
    appendUtf8(cp, converted);
  }
  // Appended only after the whole text has converted, which keeps out unchanged on failure.
  out += converted;
  return true;
}

}  // namespace zen::posix
