// UTF-8 and UTF-16LE conversions. Strict decoding either fails with an empty result or gives text
// that encodes back to the same bytes; lenient decoding never fails for UTF-8 and its result is
// always well-formed; each code page's conversion stays within its bounds.

#include <string>

#include "fuzz_check.h"
#include "utils/string/unicode.h"

namespace unicode = utils::string::unicode;

namespace {

bool wide_is_well_formed(const std::wstring& text) {
  for (wchar_t c : text) {
    const auto v = static_cast<std::uint32_t>(c);
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  std::wstring wide;
  const bool valid = unicode::utf8_to_wide(bytes, wide);
  QORV_FUZZ_CHECK(valid == unicode::is_valid_utf8(bytes));
  if (valid) {
    QORV_FUZZ_CHECK(wide_is_well_formed(wide));
    std::string back;
    QORV_FUZZ_CHECK(unicode::wide_to_utf8(wide, back));
    QORV_FUZZ_CHECK(back == bytes);
    const std::string utf16 = unicode::to_utf16le(wide);
    QORV_FUZZ_CHECK(unicode::from_utf16le(utf16) == wide);
    QORV_FUZZ_CHECK(utf16.size() >= wide.size() * 2 && utf16.size() <= wide.size() * 4);
    if (!bytes.empty()) {
      const std::size_t first = unicode::first_character_length(unicode::kCodePageUtf8, bytes);
      QORV_FUZZ_CHECK(first >= 1 && first <= 4 && first <= bytes.size());
    }
  } else {
    QORV_FUZZ_CHECK(wide.empty());
  }

  // The same bytes read as UTF-16LE.
  std::wstring from16;
  if (unicode::utf16le_to_wide(bytes, from16)) {
    QORV_FUZZ_CHECK(bytes.size() % 2 == 0);
    QORV_FUZZ_CHECK(wide_is_well_formed(from16));
    QORV_FUZZ_CHECK(unicode::to_utf16le(from16) == bytes);
  } else {
    QORV_FUZZ_CHECK(from16.empty());
  }

  // Lenient conversions in every code page.
  for (unsigned page : {unicode::kCodePageUtf8, unicode::kCodePageWindows1252, unicode::kCodePageAscii,
                        unicode::kCodePageLatin1}) {
    std::wstring lenient;
    QORV_FUZZ_CHECK(unicode::multibyte_to_wide(page, 0, bytes, lenient) == unicode::kErrorSuccess);
    QORV_FUZZ_CHECK(wide_is_well_formed(lenient));
    QORV_FUZZ_CHECK(lenient.size() <= bytes.size());
    std::string narrow;
    QORV_FUZZ_CHECK(unicode::wide_to_multibyte(page, 0, lenient, narrow) == unicode::kErrorSuccess);
    if (page != unicode::kCodePageUtf8) QORV_FUZZ_CHECK(narrow.size() == lenient.size());
  }

  // Bytes taken four at a time as wide values, valid or not: the encoders refuse or give
  // well-formed output.
  std::wstring raw;
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    raw.push_back(static_cast<wchar_t>(static_cast<std::uint32_t>(data[i]) | (data[i + 1] << 8) |
                                       (data[i + 2] << 16) | (static_cast<std::uint32_t>(data[i + 3]) << 24)));
  }
  std::string utf8;
  if (unicode::wide_to_utf8(raw, utf8)) {
    QORV_FUZZ_CHECK(wide_is_well_formed(raw));
    QORV_FUZZ_CHECK(unicode::is_valid_utf8(utf8));
  }
  std::string lenient8;
  unicode::wide_to_multibyte(unicode::kCodePageUtf8, 0, raw, lenient8);
  QORV_FUZZ_CHECK(unicode::is_valid_utf8(lenient8));
  std::string utf16;
  QORV_FUZZ_CHECK(unicode::wide_to_utf16le(raw, utf16) == wide_is_well_formed(raw));
  return 0;
}
