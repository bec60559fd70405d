/*
 * Checks version normalizing and comparing, UUID text and thread names through the functions that
 * utils offers to callers. Normalizing is tested from three sides: small tables, very long texts,
 * and a walk over short texts that compares each answer with a regex reference. UUIDs are parsed,
 * printed and generated, and a batch is handed to a Python process. The tests share no state, so
 * they can run in any order.
 */
#include <cctype>
#include <functional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_support/build_paths.h"
#include "test_support/command.h"
#include "utils/threading/thread_name.h"
#include "utils/uuid.h"
#include "utils/version.h"

namespace {

struct NormalizeCase {
  const char* text;
  const char* normalized;
};

TEST(Version, Normalize) {
  const NormalizeCase cases[] = {
      {"1.2", "1.2.0.0"},
      {"7", "7.0.0.0"},
      {"1.2.3-Beta.1+Build.5", "1.2.3.0-beta.1+build.5"},
      {"01.002", "1.2.0.0"},
      {"", "0.0.0.0"},
      {"65535.0.0.1", "65535.0.0.1"},
      {"1.0+B", "1.0.0.0+b"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::version::normalize(c.text), c.normalized) << c.text;
}

// The texts break the grammar in different ways: an empty component between two digits, a letter
// in front, a fifth component, a numeric label with a leading zero, no digits at all, and a
// trailing space.
TEST(Version, NormalizeRejectsWithWholeText) {
  for (const char* text : {"1..2", "v1.2", "1.2.3.4.5", "1.0-01", ".", "-beta", "1.2 "}) {
    try {
      utils::version::normalize(text);
      // Reached when normalize returns without throwing. ADD_FAILURE records that and lets the
      // loop go on to the remaining texts, where FAIL would leave the test.
      ADD_FAILURE() << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid version format (") + text + ")");
    }
  }
}

// Two kinds of too large: 70000 can be read as a number but is above 65535, so the message names
// that component alone. The eleven-digit one gives std::out_of_range, which a handler for
// std::invalid_argument does not catch.
TEST(Version, ComponentOutOfRange) {
  try {
    utils::version::normalize("1.70000");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid version format (70000), component outside acceptable range!");
  }
  EXPECT_THROW(utils::version::normalize("1.99999999999"), std::out_of_range);
}

// Version texts come from documents and the registry: a huge one must give an answer, not
// exhaust the stack while it is matched.
TEST(Version, HugeTextsAreAnsweredWithoutCrashing) {
  const std::string label(200000, 'a');
  EXPECT_EQ(utils::version::normalize("1.0-" + label), "1.0.0.0-" + label);
  EXPECT_EQ(utils::version::normalize("1.0+" + label), "1.0.0.0+" + label);
  std::string dotted = "2";
  // Builds "2.y-1.x.y-1.x..." with 50000 parts after the first, so the repetition over label parts
  // is stressed as well as the length of a single part.
  for (int i = 0; i < 50000; ++i) dotted += i % 2 ? ".x" : ".y-1";
  const std::string lowered = utils::version::normalize("3-" + dotted.substr(2) + "+B");
  EXPECT_EQ(lowered.size(), dotted.size() - 2 + std::string("3.0.0.0-+b").size());
  // The bad character stands last, so the whole label has been read before the text can be
  // refused.
  EXPECT_THROW(utils::version::normalize("1.0-" + label + "!"), std::invalid_argument);
  EXPECT_THROW(utils::version::normalize(std::string(200000, '1')), std::out_of_range);
  EXPECT_THROW(utils::version::normalize(std::string(200000, '.')), std::invalid_argument);
}

// The pattern the version grammar is defined by, matched with std::regex: every short text over
// an alphabet that reaches each branch of the grammar must get the same answer from normalize.
std::string oracle_normalize(const std::string& text) {
  // Static, so the pattern is compiled once and not for each of the walk's many calls.
  static const std::regex re(
      R"(^(\d*)\.?(\d*)\.?(\d*)\.?(\d*)(?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?(?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)");
  // The empty text also matches the pattern, but without digits it would end as "invalid" below,
  // so it is answered first.
  if (text.empty()) return "0.0.0.0";
  std::smatch m;
  if (!std::regex_match(text, m, re)) return "invalid";
  std::string out;
  // The pattern's dots are optional and its digit groups may be empty, so it lets "1..2" through.
  // There group 2 is empty and sets the gap, and the digits in group 3 then make the text invalid.
  bool gap = false;
  bool any = false;
  for (int i = 1; i <= 4; ++i) {
    const std::string digits = m[i].str();
    if (digits.empty()) {
      gap = true;
    } else if (gap) {
      return "invalid";
    } else {
      any = true;
      // In the walk only six-digit texts starting with 1 get here: 100000 is above the limit,
      // 11111 below it.
      if (std::stoull(digits) > 65535) return "range";
    }
    out += (i > 1 ? "." : "") + (digits.empty() ? std::string("0") : std::to_string(std::stoull(digits)));
  }
  // A text such as "-B" matches with four empty digit groups and is refused here.
  if (!any) return "invalid";
  auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  if (m[5].length() > 0) out += "-" + lower(m[5].str());
  if (m[6].length() > 0) out += "+" + lower(m[6].str());
  return out;
}

TEST(Version, AgreesWithThePatternOnEveryShortText) {
  const std::string alphabet = "01aB.-+!";
  std::string text;
  std::size_t checked = 0;
  // A std::function because the lambda calls itself. All calls share one text buffer, so each
  // push_back needs its pop_back before the next character is tried.
  std::function<void(std::size_t)> walk = [&](std::size_t left) {
    std::string ours;
    try {
      ours = utils::version::normalize(text);
    } catch (const std::invalid_argument& e) {
      // Both refusals arrive as std::invalid_argument, so the message decides which of the
      // reference's two words applies.
      ours = std::string(e.what()).find("outside acceptable range") != std::string::npos ? "range" : "invalid";
    }
    ASSERT_EQ(ours, oracle_normalize(text)) << '"' << text << '"';
    ++checked;
    if (left == 0) return;
    for (char c : alphabet) {
      text.push_back(c);
      walk(left - 1);
      text.pop_back();
      // A failed ASSERT returns only from the call it is in; this check makes the outer calls stop
      // too.
      if (HasFatalFailure()) return;
    }
  };
  walk(6);
  EXPECT_EQ(checked, 299593u);  // every text of up to six characters: 1 + 8 + ... + 8^6
}

struct CompareCase {
  const char* a;
  const char* b;
  int result;
};

// A version without a label sorts below the same one with a label, and "beta.10" sorts below
// "beta.9", as in a comparison by characters.
TEST(Version, Compare) {
  const CompareCase cases[] = {
      {"1.0.0.1", "1.0.0", 1},    {"2.0", "10.0", -1},          {"1.0", "1.0.0.0", 0},
      {"1.0-ALPHA", "1.0-alpha", 0}, {"1.0", "1.0-alpha", -1},  {"1.0+b", "1.0+a", 1},
      {"1.0-beta.10", "1.0-beta.9", -1}, {"1.0-beta", "1.0-beta.1", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::version::compare(c.a, c.b), c.result) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, and equal versions must give 0 both ways.
    EXPECT_EQ(utils::version::compare(c.b, c.a), -c.result) << c.b << " vs " << c.a;
  }
}

TEST(Version, SatisfiesAtLeast) {
  const utils::version::ComparisonMask at_least = utils::version::AtLeast;
  EXPECT_EQ(at_least, 6);
  // The version under test comes first and the bound last; the three calls cover greater, equal
  // and less.
  EXPECT_TRUE(utils::version::satisfies("2.0", at_least, "1.9"));
  EXPECT_TRUE(utils::version::satisfies("1.9", at_least, "1.9"));
  EXPECT_FALSE(utils::version::satisfies("1.8", at_least, "1.9"));
}

// Hyphens are skipped wherever they stand, and printing gives lower case in groups of 8-4-4-4-12.
// Parsing does not insist on version 4: the third group here starts with c.
TEST(Uuid, ParseAndPrint) {
  const std::string expected = "01234567-89ab-cdef-0123-456789abcdef";
  EXPECT_EQ(utils::uuid::UuidV4("0123456789ABCDEF0123456789abcdef").to_string(), expected);
  EXPECT_EQ(utils::uuid::UuidV4("01234567-89ab-cdef-0123-456789abcdef").to_string(), expected);
  EXPECT_EQ(utils::uuid::UuidV4("-0-123456789ABCDEF0123456789abcde--f-").to_string(), expected);
}

// The last text has the right length but ends in g, and still gets the message that it shares with
// texts that are too long.
TEST(Uuid, ParseFailures) {
  const std::string too_long = "Bad string input for UUID creation: Too long or invalid char";
  const std::string too_short = "Bad string input for UUID creation: Too Short";
  const std::pair<std::string, std::string> cases[] = {
      {"{01234567-89ab-cdef-0123-456789abcdef}", too_long},
      {"0123456789ABCDEF0123456789abcde", too_short},
      {"0123456789ABCDEF0123456789abcdef0", too_long},
      {"", too_short},
      {"0123456789ABCDEF0123456789abcdeg", too_long},
  };
  for (const auto& [text, message] : cases) {
    try {
      utils::uuid::UuidV4 u(text);
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), message) << text;
    }
  }
}

TEST(Uuid, GeneratedAreVersion4AndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string text = utils::uuid::UuidV4().to_string();
    // An ASSERT, because the index checks below need all 36 characters to be there.
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[8], '-');
    EXPECT_EQ(text[13], '-');
    EXPECT_EQ(text[18], '-');
    EXPECT_EQ(text[23], '-');
    EXPECT_EQ(text[14], '4');
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// Python's uuid module is the independent judge of version and variant.
TEST(Uuid, GeneratedAcceptedByPythonUuid) {
  std::string input;
  for (int i = 0; i < 200; ++i) input += utils::uuid::UuidV4().to_string() + "\n";
  const char* script =
      "import sys, uuid\n"
      "n = 0\n"
      "for line in sys.stdin:\n"
      "    s = line.strip()\n"
      "    u = uuid.UUID(s)\n"
      "    assert str(u) == s, s\n"
      "    assert u.version == 4, s\n"
      "    assert u.variant == uuid.RFC_4122, s\n"
      "    n += 1\n"
      "print(n)\n";
  const auto result = qorv::test::run_command({qorv::build::system_python, "-c", script}, input);
  ASSERT_EQ(result.exit_code, 0) << result.out;
  // The count shows that Python read every line; with empty input its loop would also end without
  // an error.
  EXPECT_EQ(result.out, "200\n");
}

TEST(ThreadName, SystemKeepsFifteenBytesCodeKeepsAll) {
  std::thread([] {
    utils::threading::set_thread_name("(Single Shot Timer) proxy");
    EXPECT_EQ(utils::threading::thread_name(), "(Single Shot Timer) proxy");
    // Linux keeps 16 bytes for a thread name, the terminator included, so 15 remain.
    EXPECT_EQ(utils::threading::system_thread_name(), "(Single Shot Ti");
  }).join();
}

TEST(ThreadName, CutsAtCharacterBoundaryAndRejectsBadUtf8) {
  std::thread([] {
    // 14 ASCII bytes then a two-byte character: the system name must not end in half of it.
    utils::threading::set_thread_name("abcdefghijklmn\xC3\xA9z");
    EXPECT_EQ(utils::threading::system_thread_name(), "abcdefghijklmn");
    EXPECT_EQ(utils::threading::thread_name(), "abcdefghijklmn\xC3\xA9z");
    // C0 AF is not valid UTF-8. The refused name clears both names; the earlier one does not stay.
    utils::threading::set_thread_name("bad\xC0\xAF");
    EXPECT_EQ(utils::threading::thread_name(), "");
    EXPECT_EQ(utils::threading::system_thread_name(), "");
  }).join();
}

}  // namespace
