// UTF-8 / UTF-16 conversion, judged by glibc's iconv on a corpus of well-formed and malformed text.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/command.h"
#include "utils/last_error.h"
#include "utils/string/code_converter.h"
#include "utils/string/string_utils.h"
#include "utils/string/unicode.h"

namespace {

using qorv::test::run_command;
namespace uc = utils::string::unicode;

// Outcome of one iconv run. ok is true for exit code 0 alone, and bytes is filled either way, so
// callers test ok before they compare bytes.
struct Converted {
  bool ok;
  std::string bytes;
};

// Callers name the byte order (UTF-16LE, UTF-32LE) because glibc's iconv puts a byte order mark in
// front of plain UTF-16 or UTF-32 output, which would upset the byte comparisons.
Converted iconv(const char* from, const char* to, const std::string& input) {
  const auto r = run_command({"iconv", "-f", from, "-t", to}, input);
  return {r.exit_code == 0, r.out};
}

// Writes four bytes per element, lowest first, whatever the host's byte order: U+20AC becomes AC
// 20 00 00. Surrogates and values above 0x10FFFF pass unchecked, so that malformed text can reach
// iconv.
std::string utf32le(const std::wstring& text) {
  std::string out;
  for (wchar_t w : text) {
    const auto v = static_cast<std::uint32_t>(w);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  return out;
}

// Inverse of utf32le. One to three bytes left over at the end are dropped without notice.
std::wstring from_utf32le(const std::string& bytes) {
  std::wstring out;
  // Adding 3 to i instead of subtracting it from size() matters: size() is unsigned, and for empty
  // input the subtraction would wrap to a huge bound.
  for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
    std::uint32_t v = 0;
    // The cast to unsigned char has to come first. Where char is signed, 0xAC would otherwise
    // widen to 0xFFFFFFAC and the OR would set the upper bytes as well.
    for (int k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
    out.push_back(static_cast<wchar_t>(v));
  }
  return out;
}

// The name labels failures and is also the key by which CorpusRejectsWhatItShould finds its
// entries, so a renamed entry must be renamed there too.
struct Utf8Case {
  const char* name;
  std::string bytes;
};

const std::vector<Utf8Case>& utf8_corpus() {
  // Built on the first call and shared by the tests. Some literals are split, as in "\x9F" "e",
  // because a hex escape takes in every hex digit that follows; an entry with a NUL inside needs
  // its length given.
  static const std::vector<Utf8Case> corpus = {
      {"ascii", "plain text 123"},
      {"two-byte", "Gr\xC3\xBC\xC3\x9F" "e"},
      {"three-byte", "\xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC"},
      {"four-byte", "\xF0\x9F\x98\x80 \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF"},
      {"max BMP", "\xEF\xBF\xBF\xEE\x80\x80"},
      {"overlong slash 2", "a\xC0\xAF"},
      {"overlong slash 3", "a\xE0\x80\xAF"},
      {"overlong slash 4", "a\xF0\x80\x80\xAF"},
      {"overlong NUL", "\xC0\x80"},
      {"overlong max 2-byte as 3", "\xE0\x9F\xBF"},
      {"encoded high surrogate", "x\xED\xA0\x80y"},
      {"encoded low surrogate", "x\xED\xBF\xBFy"},
      {"encoded surrogate pair", "\xED\xA0\xBD\xED\xB8\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"F5 lead", "\xF5\x80\x80\x80"},
      {"truncated two-byte", "ab\xC3"},
      {"truncated three-byte", "ab\xE2\x82"},
      {"truncated four-byte", "ab\xF0\x9F\x98"},
      {"lone continuation", "a\x80" "b"},
      {"FF byte", "\xFF"},
      {"embedded NUL", std::string("a\0b", 3)},
      {"empty", ""},
  };
  return corpus;
}

// iconv's verdict picks the branch for each entry. The entry named "empty" is valid and gives an
// empty result too, so emptiness counts as refusal only where iconv refused.
TEST(Utf8Conversion, MatchesIconvOnCorpus) {
  for (const auto& c : utf8_corpus()) {
    const Converted oracle = iconv("UTF-8", "UTF-32LE", c.bytes);
    const std::wstring ours = utils::string::to_wstring(c.bytes);
    if (oracle.ok) {
      EXPECT_EQ(ours, from_utf32le(oracle.bytes)) << c.name;
      EXPECT_EQ(utils::string::to_utf8(ours), c.bytes) << c.name << " round trip";
      // UTF-16LE bytes of the same text, also judged by iconv.
      const Converted utf16 = iconv("UTF-8", "UTF-16LE", c.bytes);
      // A fatal check: it ends the whole test, so the entries after this one are not tried.
      ASSERT_TRUE(utf16.ok) << c.name;
      // Text beyond the BMP is one wchar_t here but two UTF-16 units: U+1F600 minus 0x10000 is
      // 0xF600, which splits into D83D and DE00, so the bytes are 3D D8 00 DE.
      EXPECT_EQ(uc::to_utf16le(ours), utf16.bytes) << c.name;
      EXPECT_EQ(uc::from_utf16le(utf16.bytes), ours) << c.name;
    } else {
      // The whole text is refused, with no valid prefix handed back: "ab\xC3" must not come out as
      // "ab".
      EXPECT_TRUE(ours.empty()) << c.name << " was accepted";
    }
  }
}

TEST(Utf8Conversion, CorpusRejectsWhatItShould) {
  // Guards the oracle itself: these must be refused by both sides.
  for (const char* name : {"overlong slash 2", "overlong NUL", "encoded high surrogate", "above U+10FFFF",
                           "truncated four-byte"}) {
    for (const auto& c : utf8_corpus()) {
      // Both names are char pointers, so one side is made a std::string; a plain comparison would
      // compare addresses.
      if (std::string(c.name) != name) continue;
      EXPECT_FALSE(iconv("UTF-8", "UTF-32LE", c.bytes).ok) << name;
      EXPECT_TRUE(utils::string::to_wstring(c.bytes).empty()) << name;
    }
  }
}

// Starts from wide text, where one element can hold a value that no valid text contains. D83D and
// DE00 as two elements must be refused, not joined into U+1F600. No entry is empty, so an empty
// result means refusal.
TEST(WideConversion, MatchesIconvOnCorpus) {
  const std::pair<const char*, std::wstring> corpus[] = {
      {"ascii", L"abc"},
      {"bmp", L"\u00e9\u20ac\uffff"},
      {"astral", L"\U0001F600\U0010FFFF"},
      {"lone high surrogate", std::wstring{L'a', static_cast<wchar_t>(0xD800), L'b'}},
      {"lone low surrogate", std::wstring{static_cast<wchar_t>(0xDC00)}},
      {"surrogate pair as two values", std::wstring{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)}},
      {"above U+10FFFF", std::wstring{static_cast<wchar_t>(0x110000)}},
  };
  for (const auto& [name, text] : corpus) {
    const Converted to8 = iconv("UTF-32LE", "UTF-8", utf32le(text));
    const Converted to16 = iconv("UTF-32LE", "UTF-16LE", utf32le(text));
    if (to8.ok) {
      EXPECT_EQ(utils::string::to_utf8(text), to8.bytes) << name;
      // Whether the input is acceptable depends on the UTF-32 text and not on the target, so iconv
      // has to give the same verdict for UTF-16LE as it gave for UTF-8.
      ASSERT_TRUE(to16.ok) << name;
      EXPECT_EQ(uc::to_utf16le(text), to16.bytes) << name;
    } else {
      EXPECT_EQ(utils::string::to_utf8(text), "") << name;
      EXPECT_FALSE(to16.ok) << name;
      EXPECT_EQ(uc::to_utf16le(text), "") << name;
    }
  }
}

TEST(Utf16LeDecoding, MatchesIconvOnCorpus) {
  const std::pair<const char*, std::string> corpus[] = {
      {"ascii", std::string("a\0b\0", 4)},
      {"pair", "\x3D\xD8\x00\xDE"},
      {"lone high at end", "a\0\x00\xD8"},
      {"lone high before ascii", std::string("\x00\xD8" "a\0", 4)},
      {"lone low", "\x00\xDC"},
      {"reversed pair", "\x00\xDE\x3D\xD8"},
      {"odd byte count", "a\0b"},
  };
  for (const auto& [name, bytes] : corpus) {
    const Converted oracle = iconv("UTF-16LE", "UTF-32LE", bytes);
    std::wstring ours;
    // Success comes back as a flag of its own, apart from the text, so the flag and the output are
    // each checked against iconv.
    const bool ok = uc::utf16le_to_wide(bytes, ours);
    EXPECT_EQ(ok, oracle.ok) << name;
    if (oracle.ok) EXPECT_EQ(ours, from_utf32le(oracle.bytes)) << name;
    else EXPECT_TRUE(ours.empty()) << name;
  }
}

// The fixed seed repeats the same text on each run with a given standard library, so a failure can
// be reproduced.
TEST(Utf8Conversion, RandomTextRoundTripsLikeIconv) {
  std::mt19937 rng(1234);
  // Picks the UTF-8 length, one to four bytes, before the code point. A single draw over the full
  // range would give four-byte characters about 94% of the time.
  std::uniform_int_distribution<std::uint32_t> plane(0, 3);
  std::wstring text;
  for (int i = 0; i < 4000; ++i) {
    std::uint32_t cp;
    switch (plane(rng)) {
      // Starts at 1 because the conversions drop a trailing NUL, and a NUL drawn last would break
      // the comparison.
      case 0: cp = std::uniform_int_distribution<std::uint32_t>(1, 0x7F)(rng); break;
      case 1: cp = std::uniform_int_distribution<std::uint32_t>(0x80, 0x7FF)(rng); break;
      // Ends at 0xD7FF, just below the surrogates, which iconv would refuse; one of them would
      // make the whole text invalid.
      case 2: cp = std::uniform_int_distribution<std::uint32_t>(0x800, 0xD7FF)(rng); break;
      default: cp = std::uniform_int_distribution<std::uint32_t>(0x10000, 0x10FFFF)(rng); break;
    }
    text.push_back(static_cast<wchar_t>(cp));
  }
  const Converted oracle = iconv("UTF-32LE", "UTF-8", utf32le(text));
  ASSERT_TRUE(oracle.ok);
  EXPECT_EQ(utils::string::to_utf8(text), oracle.bytes);
  EXPECT_EQ(utils::string::to_wstring(oracle.bytes), text);
}

TEST(Conversion, TrailingNulIsDroppedEarlierNulsKept) {
  // The explicit length of 3 is what puts the NUL into the string; built from the literal alone,
  // it would end before it.
  EXPECT_EQ(utils::string::to_wstring(std::string("ab\0", 3)), L"ab");
  EXPECT_EQ(utils::string::to_wstring(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
  EXPECT_EQ(utils::string::to_utf8(std::wstring(L"ab\0", 3)), "ab");
}

// Refused input and empty input both return an empty string, so the last error is what tells them
// apart. The calls build on each other: each expected code differs from the one left before it,
// which shows that the call wrote it.
TEST(CodeConverter, FromBytesAndToBytesReportLastError) {
  const utils::string::CodeConverterUtf converter;
  utils::set_last_error(1);
  EXPECT_EQ(converter.from_bytes(nullptr, 3), L"");
  EXPECT_EQ(utils::last_error(), uc::kErrorInvalidParameter);
  // A length of zero is a success, and it must replace the error left by the null pointer call.
  EXPECT_EQ(converter.from_bytes("abc", 0), L"");
  EXPECT_EQ(utils::last_error(), uc::kErrorSuccess);
  EXPECT_EQ(converter.from_bytes("x\xC0\xAF", 3), L"");
  EXPECT_EQ(utils::last_error(), uc::kErrorNoUnicodeTranslation);
  EXPECT_EQ(converter.from_bytes("h\xC3\xA9", utils::string::kWholeString), L"h\u00e9");
  // Length 2 covers the 'a' and the lone surrogate but not the terminator.
  const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xDFFF), 0};
  EXPECT_EQ(converter.to_bytes(lone, 2), "");
  EXPECT_EQ(utils::last_error(), uc::kErrorNoUnicodeTranslation);
  EXPECT_EQ(converter.to_bytes(L"\u20ac!", utils::string::kWholeString), "\xE2\x82\xAC!");
  EXPECT_EQ(converter.to_bytes(nullptr, 1), "");
  EXPECT_EQ(utils::last_error(), uc::kErrorInvalidParameter);
}

TEST(CodeConverter, FacetMembers) {
  const utils::string::CodeConverterUtf converter;
  // The base class reference reaches the public codecvt functions, which forward to the
  // converter's protected virtual ones.
  const std::codecvt<wchar_t, char, std::mbstate_t>& facet = converter;
  EXPECT_FALSE(facet.always_noconv());
  // In the codecvt interface, 0 means that the number of bytes per character varies.
  EXPECT_EQ(facet.encoding(), 0);
  EXPECT_EQ(facet.max_length(), 6);
  std::mbstate_t state{};
  const std::string narrow = "\xE2\x82\xAC" "a";
  wchar_t wide[8];
  const char* from_next = nullptr;
  wchar_t* to_next = nullptr;
  EXPECT_EQ(facet.in(state, narrow.data(), narrow.data() + narrow.size(), from_next, wide, wide + 8, to_next),
            std::codecvt_base::ok);
  // The text is taken up to to_next, since the facet is not expected to write a terminator.
  EXPECT_EQ(std::wstring(wide, to_next), L"\u20aca");
  // With room for one wide character the euro sign fits and the "a" is left over, which is partial
  // and not an error.
  EXPECT_EQ(facet.in(state, narrow.data(), narrow.data() + narrow.size(), from_next, wide, wide + 1, to_next),
            std::codecvt_base::partial);
  // The result counts bytes used and not characters: one character at most, and the euro sign
  // takes three bytes.
  EXPECT_EQ(facet.length(state, narrow.data(), narrow.data() + narrow.size(), 1), 3);
  EXPECT_EQ(facet.length(state, narrow.data(), narrow.data() + 2, 5), 0);  // half a character
  const std::wstring text = L"\u00e9";
  char out[8];
  const wchar_t* wfrom_next = nullptr;
  char* out_next = nullptr;
  EXPECT_EQ(facet.out(state, text.data(), text.data() + text.size(), wfrom_next, out, out + 8, out_next),
            std::codecvt_base::ok);
  EXPECT_EQ(std::string(out, out_next), "\xC3\xA9");
}

TEST(CodeConverter, SingleBytePagesAndUnknownPage) {
  const utils::string::CodeConverterImpl cp1252(1252, 1252);
  EXPECT_EQ(cp1252.from_bytes("\x80\xE9", 2), L"\u20ac\u00e9");
  // Encoding is lenient where decoding is strict: U+4E00 has no place in the page and becomes '?',
  // while an unassigned byte makes from_bytes refuse the text.
  EXPECT_EQ(cp1252.to_bytes(L"\u20ac\u00e9\u4e00", 3), "\x80\xE9?");
  EXPECT_EQ(cp1252.from_bytes("\x81", 1), L"");  // unassigned byte
  EXPECT_EQ(utils::last_error(), uc::kErrorNoUnicodeTranslation);
  // Judged by iconv: Windows-1252 to UTF-8.
  std::string all;
  // Takes 218 bytes: the 224 from 0x20 to 0xFF without 0x7F and the five unassigned ones, any of
  // which would make the whole text fail. The counter is an int because it has to reach 0x100.
  for (int b = 0x20; b < 0x100; ++b)
    if (b != 0x81 && b != 0x8D && b != 0x8F && b != 0x90 && b != 0x9D && b != 0x7F) all.push_back(static_cast<char>(b));
  const Converted oracle = iconv("CP1252", "UTF-8", all);
  ASSERT_TRUE(oracle.ok);
  EXPECT_EQ(utils::string::to_utf8(cp1252.from_bytes(all.data(), all.size())), oracle.bytes);
  // Constructing the converter succeeds; the refusal comes at the conversion. Even plain ASCII is
  // refused, so the page decides and not the text.
  const utils::string::CodeConverterImpl unknown(932, 932);
  EXPECT_EQ(unknown.from_bytes("abc", 3), L"");
  EXPECT_EQ(utils::last_error(), uc::kErrorInvalidParameter);
  // GB18030 is not converted here at all: a text with no fault and one with a lone surrogate alike
  // are refused as for an unknown page, whatever the flags its conversion would take.
  const utils::string::CodeConverterImpl gb18030(54936, 54936);
  const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), 0};
  for (const wchar_t* text : {L"abc", lone}) {
    // Cleared on each pass, or the second text could pass on the error left by the first.
    utils::set_last_error(0);
    EXPECT_EQ(gb18030.to_bytes(text, utils::string::kWholeString), "");
    EXPECT_EQ(utils::last_error(), uc::kErrorInvalidParameter);
  }
}

}  // namespace
