/*
 * Checks the text helpers in two ways: fixed examples pin edge cases and exact error messages, and
 * random bytes are compared with what od, basenc and base64 print when run as child processes.
 * Those tools must therefore be installed where the tests run. The generators have fixed seeds, so
 * a failing input comes back on the next run. Hex and base64 are checked against the tools'
 * output, so a mistake shared by an encoder and its decoder would still show.
 */
#include <algorithm>
#include <cctype>
#include <clocale>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/command.h"
#include "utils/encoding/base64.h"
#include "utils/string/format.h"
#include "utils/string/string_utils.h"

namespace {

using qorv::test::run_command;
namespace b64 = utils::encoding::base64;

// Takes the generator by reference so that successive calls continue its sequence; a copy would
// repeat the same bytes. Masking raw output avoids the standard distributions, whose results
// differ between libraries.
std::string random_bytes(std::mt19937& rng, std::size_t n) {
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

std::string without_whitespace(std::string text) {
  // The lambda takes unsigned char because std::isspace is undefined for negative values, which a
  // plain char can hold.
  text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); }), text.end());
  return text;
}

std::string as_string(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Format, EdgeCases) {
  EXPECT_EQ(utils::string::format("a-%d", 7), "a-7");
  EXPECT_EQ(utils::string::format("%s", ""), "");
  // A wide argument that has no UTF-8 form cannot be rendered: an empty result, no exception.
  const wchar_t lone[] = {static_cast<wchar_t>(0xD800), 0};
  // The whole result is dropped, including the x and y around the argument.
  EXPECT_EQ(utils::string::format("x%lsy", lone), "");
}

TEST(Hex, Examples) {
  // The explicit length is needed: the literal starts with a zero byte, so building from the
  // pointer alone would give an empty string.
  EXPECT_EQ(utils::string::to_hex(std::string("\x00\xAB\xFF", 3)), "00abff");
  EXPECT_EQ(utils::string::to_hex(std::string("\x00\xAB\xFF", 3), true), "00ABFF");
  EXPECT_EQ(utils::string::to_hex(""), "");
  EXPECT_EQ(utils::string::from_hex("00abFF"), std::string("\x00\xAB\xFF", 3));
  EXPECT_EQ(utils::string::from_hex(""), "");
}

TEST(Hex, Failures) {
  // "00 1" has four characters, so it passes the parity check and fails on the space: from_hex
  // does not skip whitespace.
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "hex_string has an odd number of digits!"},
      {"0g", "Not a hexadecimal digit!"},
      {"g0a", "hex_string has an odd number of digits!"},  // odd length wins
      {"00 1", "Not a hexadecimal digit!"},
  };
  for (const auto& [text, message] : cases) {
    try {
      utils::string::from_hex(text);
      // Reached only when nothing was thrown. It is a non-fatal failure, so the remaining cases
      // still run.
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), message) << text;
    }
  }
}

TEST(Hex, MatchesOdAndBasenc) {
  std::mt19937 rng(7);
  // 15, 16 and 17 lie around the 16 bytes that od prints per line.
  for (std::size_t n : {1u, 2u, 15u, 16u, 17u, 255u, 1000u}) {
    const std::string bytes = random_bytes(rng, n);
    // Without -v, od would replace repeated lines with an asterisk, and without -An it would add
    // offsets; either would spoil the comparison.
    const auto od = run_command({"od", "-An", "-v", "-tx1"}, bytes);
    ASSERT_EQ(od.exit_code, 0);
    EXPECT_EQ(utils::string::to_hex(bytes), without_whitespace(od.out)) << n;
    // -w0 turns line wrapping off, so this output is compared and decoded without stripping.
    const auto base16 = run_command({"basenc", "--base16", "-w0"}, bytes);
    ASSERT_EQ(base16.exit_code, 0);
    EXPECT_EQ(utils::string::to_hex(bytes, true), base16.out) << n;
    EXPECT_EQ(utils::string::from_hex(base16.out), bytes) << n;
    EXPECT_EQ(utils::string::from_hex(without_whitespace(od.out)), bytes) << n;
  }
}

TEST(Base64, Examples) {
  struct Case {
    const char* text;
    bool ok;
    const char* bytes;
    // Compared only when ok is false; the {} in successful cases is a filler.
    b64::DecodeError error;
  };
  // "TWE" carries 18 bits, 010011 010110 000100: the first 16 give 0x4D 0x61, "Ma", and the last
  // two are left over. "TQ==TWFu" fails because another group follows the padded one.
  const Case cases[] = {
      {"TWFu", true, "Man", {}},
      {"TWE", true, "Ma", {}},
      {"TWE=", true, "Ma", {}},
      {"TQ", true, "M", {}},
      {"", true, "", {}},
      {"=QWE", false, "", b64::DecodeError::PaddingInFirstTwo},
      {".WFu", false, "", b64::DecodeError::InvalidFirstTwo},
      {"TW.u", false, "", b64::DecodeError::InvalidThird},
      {"TWF.", false, "", b64::DecodeError::InvalidFourth},
      {"TQ==TWFu", false, "", b64::DecodeError::PaddingInMiddle},
  };
  for (const auto& c : cases) {
    const auto r = b64::decode(c.text);
    EXPECT_EQ(r.ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(as_string(r.bytes), c.bytes) << c.text;
    } else {
      EXPECT_EQ(r.error, c.error) << c.text;
      // A failure leaves no partial output, even for "TQ==TWFu", whose first group would decode to
      // "M" by itself.
      EXPECT_TRUE(r.bytes.empty()) << c.text;
    }
  }
}

TEST(Base64, Messages) {
  EXPECT_EQ(b64::to_string(b64::DecodeError::LengthNotMultipleOf4), "Invalid base64 sequence: length is not a multiple of 4.");
  EXPECT_EQ(b64::to_string(b64::DecodeError::PaddingInFirstTwo), "Invalid padding: padding characters found in the first two positions.");
  EXPECT_EQ(b64::to_string(b64::DecodeError::InvalidFirstTwo), "Invalid characters in the first two positions.");
  EXPECT_EQ(b64::to_string(b64::DecodeError::InvalidThird), "Invalid character in the third position.");
  EXPECT_EQ(b64::to_string(b64::DecodeError::InvalidFourth), "Invalid character in the fourth position.");
  EXPECT_EQ(b64::to_string(b64::DecodeError::PaddingInMiddle), "Invalid padding: padding characters in the middle.");
  // A value without an enumerator still gets a text.
  EXPECT_EQ(b64::to_string(static_cast<b64::DecodeError>(17)), "Unknown error");
}

TEST(Base64, DecodesWhatCoreutilsEncodes) {
  std::mt19937 rng(42);
  // Lengths 0 to 40 cover each remainder modulo 3, and so encodings with zero, one and two padding
  // characters.
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string bytes = random_bytes(rng, n);
    const auto standard = run_command({"base64", "-w0"}, bytes);
    ASSERT_EQ(standard.exit_code, 0);
    auto r = b64::decode(standard.out);
    ASSERT_TRUE(r.ok) << standard.out;
    EXPECT_EQ(as_string(r.bytes), bytes) << standard.out;
    // Without its padding the same text decodes the same.
    std::string unpadded = standard.out;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    r = b64::decode(unpadded);
    ASSERT_TRUE(r.ok) << unpadded;
    EXPECT_EQ(as_string(r.bytes), bytes);
    const auto url = run_command({"basenc", "--base64url", "-w0"}, bytes);
    ASSERT_EQ(url.exit_code, 0);
    // The URL alphabet uses - and _ in place of + and /, so the decoder has to be told which one
    // to expect.
    r = b64::decode(url.out, b64::kUrlSafe);
    ASSERT_TRUE(r.ok) << url.out;
    EXPECT_EQ(as_string(r.bytes), bytes);
  }
}

TEST(StringUtils, Split) {
  using V = std::vector<std::string>;
  // When empty pieces are kept, the one between the two delimiters stays, but a trailing delimiter
  // adds none. A leading one does, as ";a" shows.
  EXPECT_EQ(utils::string::split("a;;b;", ";", false), (V{"a", "", "b"}));
  EXPECT_EQ(utils::string::split("a;;b;", ";", true), (V{"a", "b"}));
  EXPECT_EQ(utils::string::split(";a", ";", false), (V{"", "a"}));
  // Empty input gives no pieces at all, not one empty piece.
  EXPECT_EQ(utils::string::split("", ";", false), V{});
  EXPECT_EQ(utils::string::split("a::b", "::", false), (V{"a", "b"}));
  EXPECT_EQ(utils::string::split("abc", "", false), V{"abc"});  // no loop on an empty delimiter
}

TEST(StringUtils, TrimStartsWithIequals) {
  EXPECT_EQ(utils::string::trim("  a b  "), "a b");
  // Only spaces are trimmed: the leading tab stays while the trailing space goes.
  EXPECT_EQ(utils::string::trim("\ta "), "\ta");
  EXPECT_EQ(utils::string::trim("   "), "");
  EXPECT_EQ(utils::string::trim(""), "");
  EXPECT_TRUE(utils::string::starts_with("abc", ""));
  EXPECT_TRUE(utils::string::starts_with("abc", "ab"));
  EXPECT_FALSE(utils::string::starts_with("ab", "abc"));
  EXPECT_TRUE(utils::string::iequals("ABC", "abc"));
  EXPECT_FALSE(utils::string::iequals("abc", "abcd"));
  // The second bytes, 0x89 and 0xA9, differ by 0x20 just as ASCII cases do, so folding by that bit
  // alone would wrongly match them.
  EXPECT_FALSE(utils::string::iequals("\xC3\x89", "\xC3\xA9"));  // only ASCII letters fold
}

TEST(StringUtils, LowerAndReplaceFirst) {
  // Sets the locale for the whole process; in the C locale the bytes C3 89 have no lower-case form
  // and must come through unchanged.
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(utils::string::to_lower("MiXeD 1\xC3\x89"), "mixed 1\xC3\x89");
  std::string s = "ABC";
  utils::string::make_lower(s);
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(utils::string::replace_first("a.b.c", ".", "::"), "a::b.c");
  EXPECT_EQ(utils::string::replace_first("abc", "x", "y"), "abc");
  // An empty search text would be found at position 0 by a plain find and give "yabc"; here it
  // counts as no match.
  EXPECT_EQ(utils::string::replace_first("abc", "", "y"), "abc");
  // The replacement itself contains "host" and is not searched again.
  EXPECT_EQ(utils::string::replace_first("https://host/x", "host", "fast.host"), "https://fast.host/x");
}

}  // namespace

namespace {

// A header line goes out only as a token name (letters, digits and !#$%&'*+-.^_`|~, at least one)
// and a printable ASCII value: every byte outside those sets refuses it.
TEST(HeaderText, NamesAreTokensAndValuesPrintableAscii) {
  const std::string token_marks = "!#$%&'*+-.^_`|~";
  // An int counter, since an 8-bit one could never reach 256 and the loop would not end.
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const bool token = letter_or_digit || (byte != 0 && token_marks.find(c) != std::string::npos);
    EXPECT_EQ(utils::string::is_sendable_header(std::string(1, c), "v"), token) << byte;
    EXPECT_EQ(utils::string::is_sendable_header("X" + std::string(1, c) + "Y", "v"), token) << byte;
    // Compares byte and not c, because char may be signed. Space and tilde are the outermost
    // accepted values; tab, CR, LF and DEL (0x7F) are refused.
    EXPECT_EQ(utils::string::is_printable_ascii(std::string("a") + c), byte >= 0x20 && byte <= 0x7E) << byte;
    EXPECT_EQ(utils::string::is_sendable_header("X", std::string("a") + c), byte >= 0x20 && byte <= 0x7E) << byte;
  }
  // A name needs at least one character, while an empty value may be sent.
  EXPECT_FALSE(utils::string::is_sendable_header("", "v"));
  EXPECT_TRUE(utils::string::is_sendable_header("X", ""));
  EXPECT_TRUE(utils::string::is_printable_ascii(""));
}

}  // namespace
