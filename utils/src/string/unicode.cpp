// The text conversion core shared by the converter families and the Windows stand-in.
#include "utils/string/unicode.h"

namespace utils::string::unicode {
namespace {

// U+FFFD, the Unicode replacement character, written for malformed input when the caller did not
// ask for strict conversion.
constexpr char32_t kReplacement = 0xFFFD;

bool is_scalar(char32_t c) noexcept { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Decodes one UTF-8 sequence at in[pos]. Returns the number of bytes consumed; on malformed input
// returns 0 and sets `bad` to the length of the maximal ill-formed prefix (at least 1).
std::size_t decode_one(std::string_view in, std::size_t pos, char32_t& cp, std::size_t& bad) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t need;
  // These bounds apply to the first continuation byte only; the lead byte may narrow them, while
  // later bytes take the full 0x80..0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  // Starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII characters.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;        // no overlong forms
    else if (b0 == 0xED) hi = 0x9F;   // no encoded surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;        // no overlong forms
    else if (b0 == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
  } else {
    // A stray continuation byte, 0xC0, 0xC1 or anything from 0xF5 up can start no sequence, so it
    // is skipped alone.
    bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= in.size()) {
      // The input ends inside the sequence; i counts the lead byte and the good bytes after it, so
      // a final E2 82 gives 2.
      bad = i;
      return 0;
    }
    const unsigned char b = byte(pos + i);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      // The offending byte is not counted, so the caller decodes it again as a possible start: in
      // E2 41 only E2 is bad and the "A" survives.
      bad = i;
      return 0;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return need + 1;
}

// Writes the shortest form and does no range check; callers must pass a scalar value, which
// wide_to_multibyte ensures by testing is_scalar first.
void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Windows-1252 bytes 0x80..0x9F; 0 marks the five unassigned bytes.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

bool is_utf8_page(unsigned code_page) noexcept {
  return code_page == kCodePageAcp || code_page == kCodePageOemcp || code_page == kCodePageUtf8;
}

// Single-byte code pages: byte -> code point, or -1 when the byte has no character.
long single_byte_to_cp(unsigned code_page, unsigned char b) noexcept {
  if (b < 0x80) return b;
  switch (code_page) {
    case kCodePageAscii: return -1;
    case kCodePageLatin1: return b;
    case kCodePageWindows1252:
      if (b >= 0xA0) return b;
      // Byte 0x80 gives 0x20AC, while 0x81 finds a 0 in the table and gives -1.
      return kCp1252High[b - 0x80] ? static_cast<long>(kCp1252High[b - 0x80]) : -1;
    default: return -1;
  }
}

// The inverse of single_byte_to_cp, with -1 for a character the page lacks. ASCII has no case of
// its own, as everything from 0x80 up fails there.
int cp_to_single_byte(unsigned code_page, char32_t c) noexcept {
  if (c < 0x80) return static_cast<int>(c);
  switch (code_page) {
    case kCodePageLatin1: return c <= 0xFF ? static_cast<int>(c) : -1;
    case kCodePageWindows1252:
      if (c >= 0xA0 && c <= 0xFF) return static_cast<int>(c);
      for (int i = 0; i < 32; ++i)
        if (kCp1252High[i] != 0 && kCp1252High[i] == c) return 0x80 + i;
      return -1;
    default: return -1;
  }
}

}  // namespace

bool is_supported_code_page(unsigned code_page) noexcept {
  return is_utf8_page(code_page) || code_page == kCodePageAscii || code_page == kCodePageLatin1 ||
         code_page == kCodePageWindows1252;
}

// Appends to out without clearing it. A strict failure leaves the characters converted so far in
// out, so callers that need all or nothing must clear it, as utf8_to_wide does.
std::uint32_t multibyte_to_wide(unsigned code_page, std::uint32_t flags, std::string_view in, std::wstring& out) {
  if (!is_supported_code_page(code_page)) return kErrorInvalidParameter;
  const bool strict = (flags & kMbErrInvalidChars) != 0;
  // Enough for any input, since each byte yields at most one wide character.
  out.reserve(out.size() + in.size());
  if (!is_utf8_page(code_page)) {
    for (char ch : in) {
      const long c = single_byte_to_cp(code_page, static_cast<unsigned char>(ch));
      if (c < 0) {
        if (strict) return kErrorNoUnicodeTranslation;
        // Unassigned bytes map to the private mapping the platform uses: the byte's own value.
        out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(ch)));
      } else {
        out.push_back(static_cast<wchar_t>(c));
      }
    }
    return kErrorSuccess;
  }
  std::size_t pos = 0;
  while (pos < in.size()) {
    char32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t used = decode_one(in, pos, cp, bad);
    if (used == 0) {
      if (strict) return kErrorNoUnicodeTranslation;
      out.push_back(static_cast<wchar_t>(kReplacement));
      // bad is at least 1, so the loop always advances. One replacement stands for the whole
      // ill-formed prefix: E2 82 41 gives U+FFFD and then "A".
      pos += bad;
      continue;
    }
    // The code point goes into a single element, which relies on the 32-bit wchar_t of Linux.
    out.push_back(static_cast<wchar_t>(cp));
    pos += used;
  }
  return kErrorSuccess;
}

// Appends to out. The strict flag counts only for the UTF-8 pages; on a single-byte page an
// unmappable character becomes "?" and the call still succeeds.
std::uint32_t wide_to_multibyte(unsigned code_page, std::uint32_t flags, std::wstring_view in, std::string& out) {
  if (!is_supported_code_page(code_page)) return kErrorInvalidParameter;
  // Only a first guess for UTF-8, where one character can take up to four bytes; the string grows
  // as needed.
  out.reserve(out.size() + in.size());
  if (!is_utf8_page(code_page)) {
    for (wchar_t w : in) {
      const int b = cp_to_single_byte(code_page, static_cast<char32_t>(w));
      out.push_back(b < 0 ? '?' : static_cast<char>(b));
    }
    return kErrorSuccess;
  }
  const bool strict = (flags & kWcErrInvalidChars) != 0;
  for (wchar_t w : in) {
    const auto c = static_cast<char32_t>(w);
    if (!is_scalar(c)) {
      if (strict) return kErrorNoUnicodeTranslation;
      append_utf8(kReplacement, out);
      continue;
    }
    append_utf8(c, out);
  }
  return kErrorSuccess;
}

// All or nothing: out is replaced on success and left empty on failure.
bool utf8_to_wide(std::string_view in, std::wstring& out) {
  out.clear();
  if (multibyte_to_wide(kCodePageUtf8, kMbErrInvalidChars, in, out) == kErrorSuccess) return true;
  out.clear();
  return false;
}

bool wide_to_utf8(std::wstring_view in, std::string& out) {
  out.clear();
  if (wide_to_multibyte(kCodePageUtf8, kWcErrInvalidChars, in, out) == kErrorSuccess) return true;
  out.clear();
  return false;
}

// Returns 0 for empty input, for an unsupported page and for a malformed first character alike;
// otherwise 1, or up to 4 for UTF-8.
std::size_t first_character_length(unsigned code_page, std::string_view in) noexcept {
  if (in.empty() || !is_supported_code_page(code_page)) return 0;
  if (!is_utf8_page(code_page)) return single_byte_to_cp(code_page, static_cast<unsigned char>(in[0])) < 0 ? 0 : 1;
  char32_t cp = 0;
  std::size_t bad = 0;
  return decode_one(in, 0, cp, bad);
}

bool is_valid_utf8(std::string_view in) noexcept {
  std::size_t pos = 0;
  while (pos < in.size()) {
    char32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t used = decode_one(in, pos, cp, bad);
    if (used == 0) return false;
    pos += used;
  }
  return true;
}

// Writes the low byte first and no byte order mark. A surrogate or a value above U+10FFFF in the
// input fails the whole conversion and empties out.
bool wide_to_utf16le(std::wstring_view in, std::string& out) {
  out.clear();
  out.reserve(in.size() * 2);
  const auto unit = [&out](char32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (wchar_t w : in) {
    const auto c = static_cast<char32_t>(w);
    if (!is_scalar(c)) {
      out.clear();
      return false;
    }
    if (c < 0x10000) {
      unit(c);
    } else {
      // The 20 bits left after the subtraction are shared by two units: U+1F600 gives 0xF600, so
      // 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
      const char32_t v = c - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    }
  }
  return true;
}

bool utf16le_to_wide(std::string_view bytes, std::wstring& out) {
  out.clear();
  if (bytes.size() % 2 != 0) return false;
  out.reserve(bytes.size() / 2);
  const auto unit = [&bytes](std::size_t i) {
    // The casts to unsigned char prevent sign extension, which would fill the upper bits for bytes
    // from 0x80 up.
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[2 * i])) |
           (static_cast<char32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8);
  };
  const std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = unit(i);
    if (u >= 0xDC00 && u <= 0xDFFF) {  // low surrogate without a high one
      out.clear();
      return false;
    }
    if (u < 0xD800 || u > 0xDBFF) {
      out.push_back(static_cast<wchar_t>(u));
      continue;
    }
    // At the end of the input 0 stands in for the missing unit and fails the range test below.
    const char32_t low = i + 1 < units ? unit(i + 1) : 0;
    if (low < 0xDC00 || low > 0xDFFF) {  // high surrogate without a low one
      out.clear();
      return false;
    }
    // Reverses the split in wide_to_utf16le: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
    // Steps over the low surrogate just used; otherwise the next round would reject it as
    // unpaired.
    ++i;
  }
  return true;
}

// The success flag is dropped, so input that cannot be converted gives an empty string, just as
// empty input does.
std::string to_utf16le(std::wstring_view in) {
  std::string out;
  wide_to_utf16le(in, out);
  return out;
}

std::wstring from_utf16le(std::string_view bytes) {
  std::wstring out;
  utf16le_to_wide(bytes, out);
  return out;
}

}  // namespace utils::string::unicode
