// The hand-written anonymising rules against the standard library's ECMAScript regular
// expressions, on many short random texts (short enough for the regex engine's recursion).

#include "../src/anonymizer.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace qorv::crash_reporting::anonymizer {
namespace {

// Checks each hand-written anonymising rule against a regular expression that serves as its
// oracle. Rules pairs the two functions with text fragments and, for some, whole seed texts; the
// first test builds random inputs from these and demands equal output, while the second pins the
// hash to known results. Most oracles are one regex_replace, but drive paths need the search loop
// here, since each replacement depends on the matched text.
std::string RegexHashPaths(std::string text) {
  static const std::regex drive_path(R"([a-zA-Z]:\\+[\\\w .()]+[\w])");
  std::smatch match;
  // Searches from the start again, as a replacement can complete a new match: in C:\D:\folder,
  // D:\folder is hashed first, then C:\path, which ends in front of the '#'. Each round removes
  // one colon and adds none, so the loop ends.
  while (std::regex_search(text, match, drive_path)) {
    // The match refers into text, so the hash must be taken before text is changed.
    const std::string hashed = "path#" + fnv1a64_hex(match.str(0));
    text.replace(static_cast<size_t>(match.position(0)), static_cast<size_t>(match.length(0)), hashed);
  }
  return text;
}

struct Rule {
  const char* name;
  std::function<std::string(const std::string&)> ours;
  std::function<std::string(const std::string&)> oracle;
  std::vector<std::string> pieces;  // texts are random concatenations of these
  std::vector<std::string> seeds;   // or one of these with a few random edits
};

// A seed with up to three characters replaced, removed or inserted from `alphabet`.
std::string Mutated(std::string text, const std::string& alphabet, std::mt19937& gen) {
  const int edits = static_cast<int>(gen() % 4);
  for (int i = 0; i < edits; ++i) {
    // Picks a single byte, so half of a two-byte "é" can land in the text. The alphabet must not
    // be empty.
    const char c = alphabet[gen() % alphabet.size()];
    // Earlier edits may have emptied the text; position 0 avoids a modulo by zero and still suits
    // an insertion.
    const size_t at = text.empty() ? 0 : gen() % text.size();
    switch (gen() % 3) {
      case 0: if (!text.empty()) text[at] = c; break;
      case 1: if (!text.empty()) text.erase(at, 1); break;
      default: text.insert(at, 1, c); break;
    }
  }
  return text;
}

std::vector<Rule> Rules() {
  // The dot stops at "\n" and "\r", hence those pieces. $1 keeps the spelling found: "PassWord=x"
  // becomes "[line clipped after 'PassWord']".
  static const std::regex credentials("((?:password)|(?:token)|(?:username)).*", std::regex::ECMAScript | std::regex::icase);
  // The first group is put back through $1, so only the word after the two decimals is replaced:
  // "1.5 2.5 MY-PC rest" ends as "1.5 2.5 [machine-name] rest".
  static const std::regex machine(R"((\w+ \w+ \w+ \d+ \d+ \d+:\d+:\d+\.\d+ \d+\.\d+ \d+\.\d+ )(\S+))");
  static const std::regex html("<[^>]*>");
  // The closing slash is optional in the match but always written: "/Users/me" becomes
  // "/Users/<name>/".
  static const std::regex users(R"(\/Users\/[^\/]+\/?)");
  // In ASCII, A-z also spans the characters between 'Z' and 'a', such as '[', '\' and '`', which
  // is why they appear among the pieces.
  static const std::regex email(R"(\b[A-z0-9._%+-]+@[A-z0-9.-]+\.[A-z]{2,}\b)");
  return {
      {"credentials", clip_credentials,
       [](const std::string& s) { return std::regex_replace(s, credentials, "[line clipped after '$1']"); },
       {"password", "PassWord", "token", "toke", "n", "username", "user", "x", " ", "\n", "\r", "pass", "=", "P"}, {}},
      {"machine", hide_machine_name,
       [](const std::string& s) { return std::regex_replace(s, machine, "$1[machine-name]"); },
       {"Mon", "12", "7", " ", ":", ".", "a_b", "Feb", "\t", "\n", "X-PC", "2026", "1.5", "17:32:49.123", "é"},
       {"Mon Feb 12 2026 2 17:32:49.123 1.5 2.5 MY-PC rest", "x Tue Mar 1 1 1 1:1:1.1 1.1 1.1 h\tt",
        "a b c 1 2 3:4:5.6 7.8 9.0 A b c 1 2 3:4:5.6 7.8 9.0 B"}},
      {"html", remove_html_tags, [](const std::string& s) { return std::regex_replace(s, html, "<html_tag_removed>"); },
       {"<", ">", "b", "/", " ", "\n", "<b>", "x"}, {}},
      {"drive paths", hash_drive_paths, RegexHashPaths,
       {"C:", "\\", "d", ":", " ", ".", "(", ")", "x86", "_", "-", "Z", "1", "é", "\\\\", "D:\\"},
       {"at D:\\Program Files (x86)\\a.b c; done", "C:\\D:\\folder", "x:\\\\y", "C:\\Users\\me\\file.txt"}},
      {"users", hide_user_folders, [](const std::string& s) { return std::regex_replace(s, users, "/Users/<name>/"); },
       {"/Users/", "/", "Users", "me", " ", "\n", "x/"}, {}},
      {"email", [](const std::string& s) { return replace_email_addresses(s, "user@example.com"); },
       [](const std::string& s) { return std::regex_replace(s, email, "user@example.com"); },
       {"a", "B", "@", ".", "-", "_", "%", "+", "com", "1", " ", "[", "`", "x.y", "é", "\\", "..", "io"},
       {"mail jane.doe@mail.example.org please", "a@b.co", "x.y@z.com.", "_a@b-c.d.ef1 g@h.ij",
        "[x]@y.zz`", "a@b.c.de@f.gh"}},
  };
}

TEST(AnonymizerTest, SameAsTheRegularExpressions) {
  // A fixed seed makes a failing text come up again on the next run.
  std::mt19937 gen(20260212);
  for (const Rule& rule : Rules()) {
    for (int round = 0; round < 20000; ++round) {
      std::string text;
      // Rules without seeds always take the other branch; the rest use a seed about half the time,
      // since random pieces seldom form a full match.
      if (!rule.seeds.empty() && gen() % 2 == 0) {
        std::string alphabet;
        for (const std::string& piece : rule.pieces) alphabet += piece;
        text = Mutated(rule.seeds[gen() % rule.seeds.size()], alphabet, gen);
      } else {
        // Gives 0 to 13 pieces, so the empty text is tried as well.
        const int count = static_cast<int>(gen() % 14);
        for (int i = 0; i < count; ++i) text += rule.pieces[gen() % rule.pieces.size()];
      }
      ASSERT_EQ(rule.ours(text), rule.oracle(text)) << rule.name << " on [" << text << "]";
    }
  }
}

TEST(AnonymizerTest, Fnv1a) {
  // With no bytes to mix in, the result is FNV-1a's starting value.
  EXPECT_EQ(fnv1a64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a64_hex("C:\\Users\\me\\file.txt"), "b85a1c58f5db7db6");
}

}  // namespace
}  // namespace qorv::crash_reporting::anonymizer
