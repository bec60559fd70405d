/*
 * Checks how uri and pipeline_uri split a text into scheme, host and path, and how a Windows path
 * becomes a poster address. The first test needs python3, since its expected values come from a
 * regular expression run there; the others hold theirs in the code. pipeline_uri is also asked
 * through a reference to uri, where its stricter answer must still come out.
 */
#include "qorv_util/uri.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filesystem/filesystem_error.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

namespace qorv::util {
namespace {

// Python's re.fullmatch over the same pattern is the oracle for what matches and its groups.
TEST(UriTest, MatchesLikePythonFullmatch) {
  const std::vector<std::string> cases = {
      "pipeline://vazududeruzaz/data/devices.json",
      "pipeline://vazududeruzaz/",
      "pipeline://vazududeruzaz",
      "pipeline://p/a/../b",
      "pipeline://p/a..b",
      "pipeline://p/.",
      "pipeline://p/..",
      "Pipeline://p/x",
      "https://host/x",
      "x-y_z://h-1/x",
      "pipeline://ho.st/x",
      "pipeline://host:80/x",
      "pipeline:///x",
      " pipeline://p/x",
      "pipeline://p/x\n",
      "pipeline://p/x?q=1",
      "pipeline://p/x#f",
      "pipeline://p//abs",
      "pipeline://p/a%20b",
      "://p/x",
      "pipe line://p/x",
      "",
  };
  std::string script =
      "import re,sys\n"
      "p=re.compile(r'([a-zA-Z0-9_-]+):\\/\\/([a-zA-Z0-9_-]+)\\/([a-zA-Z0-9_\\/.-]*)')\n"
      "for line in sys.stdin.read().split('\\0')[:-1]:\n"
      "  m=p.fullmatch(line)\n"
      "  print('|'.join(m.groups()) if m else '-')\n";
  std::string input;
  // The texts are separated by NUL because one of them holds a line break. The character is built
  // as a string of length one, as the literal "\0" would append nothing. The script drops the
  // empty piece after the last NUL.
  for (const auto& c : cases) input += c + std::string(1, '\0');
  const auto result = qorv::test::run_command({"python3", "-c", script}, input);
  ASSERT_EQ(result.exit_code, 0);
  std::vector<std::string> expected;
  std::size_t from = 0;
  // One line comes back for each text: the pattern admits neither a line break nor "|" in a group,
  // so neither can upset the split.
  for (std::size_t at; (at = result.out.find('\n', from)) != std::string::npos; from = at + 1)
    expected.push_back(result.out.substr(from, at - from));
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const uri id(cases[i]);
    // For a text Python rejects both sides are empty here, and the checks below do the work:
    // to_string() gives "://", three empty parts joined.
    const std::string parts = expected[i] == "-" ? "" : id.scheme() + "|" + id.host() + "|" + id.path();
    EXPECT_EQ(expected[i] == "-" ? "" : expected[i], parts) << cases[i];
    if (expected[i] == "-") {
      EXPECT_FALSE(id.is_valid()) << cases[i];
      EXPECT_EQ(id.to_string(), "://");
    } else {
      EXPECT_EQ(id.to_string(), cases[i]);
      // A text that matches may still be invalid: ".." anywhere in the path is enough, so "a..b"
      // fails like "a/../b", while "." passes.
      EXPECT_EQ(id.is_valid(), id.path().size() < 2 || id.path().find("..") == std::string::npos) << cases[i];
    }
  }
}

TEST(UriTest, PipelineIdentifiers) {
  struct Case {
    const char* text;
    bool uri_valid, pipeline_valid;
  } cases[] = {
      {"pipeline://vazududeruzaz/data/devices.json", true, true},
      {"pipeline://vazududeruzaz/", true, true},
      {"Pipeline://vazududeruzaz/x", true, false},
      {"https://vazududeruzaz/x", true, false},
      {"pipeline://p/a/../b", false, false},
      {"pipeline://p//abs", true, true},
  };
  for (const auto& c : cases) {
    const pipeline_uri id(c.text);
    const uri& base = id;
    EXPECT_EQ(uri(c.text).is_valid(), c.uri_valid) << c.text;
    EXPECT_EQ(base.is_valid(), c.pipeline_valid) << c.text;  // through the base: the override answers
  }
  EXPECT_EQ(pipeline_uri("pipeline://vazududeruzaz/data/devices.json").pipeline_id(), "vazududeruzaz");
  EXPECT_EQ(pipeline_uri("pipeline://p//abs").path(), "/abs");
}

// Texts from router clients may be of any length: read in one pass, never by recursion per
// character (a regular expression over 1 MB overflowed the stack).
TEST(UriTest, LongTextsAreReadWithoutRecursion) {
  const std::string path(1 << 20, 'a');
  const pipeline_uri id("pipeline://vazududeruzaz/" + path);
  EXPECT_TRUE(id.is_valid());
  EXPECT_EQ(id.path(), path);
  EXPECT_FALSE(uri(std::string(1 << 20, 'a')).is_valid());
  // No "/" follows the host, and in the next text the bad "?" comes last, so both are refused only
  // after about a million characters.
  EXPECT_FALSE(uri("pipeline://" + std::string(1 << 20, 'h')).is_valid());
  EXPECT_FALSE(uri("pipeline://p/" + path + "?").is_valid());
}

TEST(UriTest, PosterUriOfALocalPath) {
  qorv::test::TempMachineRoot root;
  qorv::test::write_file(root.drive_c("ProgramData/Q/data/devices.json").string(), "{}");
  EXPECT_EQ(to_poster_uri("C:\\ProgramData\\Q\\data\\devices.json"), "poster://C:/ProgramData/Q/data/devices.json");
  // Neither the folder "missing" nor new.json exists, yet "missing\.." cancels out: the path is
  // folded without needing its parts on disk.
  EXPECT_EQ(to_poster_uri("C:\\ProgramData\\Q\\missing\\..\\data\\new.json"), "poster://C:/ProgramData/Q/data/new.json");
}

}  // namespace
}  // namespace qorv::util
