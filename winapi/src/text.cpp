// Text conversions inside the stand-in.
#include "text.h"

#include <locale.h>
#include <wctype.h>

#include "utils/string/unicode.h"

namespace qorv::winapi::detail {
namespace {

// Converts wide strings, which hold one code point per element here, to and from UTF-8 and
// UTF-16LE, and folds case for comparing names. The UTF-8 pair hands its work to the shared
// unicode helpers, while the UTF-16LE pair splits and joins surrogates itself and puts this
// character in place of what does not decode. Whole-string folding and comparison both go through
// the single-character upcase, so the two agree on every letter.
constexpr char32_t kReplacement = 0xFFFD;

// Created on the first call and kept for the life of the process. The result is null when the
// system has no C.UTF-8 locale, which upcase checks for.
locale_t c_utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

std::string to_utf8(std::wstring_view text) {
  std::string out;
  utils::string::unicode::wide_to_multibyte(utils::string::unicode::kCodePageUtf8, 0, text, out);
  return out;
}

std::wstring from_utf8(std::string_view text) {
  std::wstring out;
  utils::string::unicode::multibyte_to_wide(utils::string::unicode::kCodePageUtf8, 0, text, out);
  return out;
}

std::string to_utf16le(std::wstring_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  auto put = [&out](char16_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (wchar_t wc : text) {
    char32_t c = static_cast<char32_t>(wc);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600 here: the upper ten bits, 0x3D, give the unit D83D and the lower
      // ten, 0x200, give DE00.
      c -= 0x10000;
      put(static_cast<char16_t>(0xD800 | (c >> 10)));
      put(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
    } else {
      put(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::wstring from_utf16le(std::string_view bytes) {
  std::wstring out;
  const size_t units = bytes.size() / 2;
  out.reserve(units);
  auto unit = [&bytes](size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  for (size_t i = 0; i < units; ++i) {
    char16_t u = unit(i);
    // A high surrogate in the last unit has no partner to read, so it falls through to the
    // replacement below.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      char16_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) out += static_cast<wchar_t>(kReplacement);
    else out += static_cast<wchar_t>(u);
  }
  return out;
}

wchar_t upcase(wchar_t c) {
  // ASCII is folded without the locale, so these letters work even where the locale could not be
  // created.
  if (c < 0x80) return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c;
  locale_t loc = c_utf8_locale();
  if (loc == static_cast<locale_t>(0)) return c;
  return static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), loc));
}

std::wstring upcase(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) c = upcase(c);
  return out;
}

bool iequals(std::wstring_view a, std::wstring_view b) {
  // Folding maps one element to one element, so strings of different lengths can never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && upcase(a[i]) != upcase(b[i])) return false;
  return true;
}

}  // namespace qorv::winapi::detail
