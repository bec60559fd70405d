#include "qorv_util/feature_flags_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/data_folder.h"
#include "log_capture.h"
#include "test_support/command.h"
#include "test_support/other_user.h"
#include "test_support/second_user.h"
#include "test_support/temp_machine_root.h"

namespace qorv::util::feature_flags {
namespace {

namespace stdfs = std::filesystem;
using Flags = std::map<std::string, bool>;

class FeatureFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override { features::create(); }
  void TearDown() override { features::destroy(); }
  features& Store() { return *features::instance(); }
  // Writes a flag file under drive C: with safe ownership and mode.
  void WriteC(const std::string& relative, const std::string& text, mode_t mode = 0644) {
    const stdfs::path path = root_.drive_c(relative);
    std::error_code ec;
    stdfs::remove(path, ec);  // a fresh file: an earlier write may have left it read-only
    qorv::test::write_file(path.string(), text);
    ::chmod(path.c_str(), mode);
  }

  // The product's data folder, opened as a privileged start opens it.
  std::shared_ptr<const qorv::filesystem::folder_handle> OpenDataFolder() {
    std::error_code ec;
    auto folder = qorv::filesystem::open_data_folder(qorv::filesystem::path("C:\\ProgramData\\VazuDuderUzaz"), ec);
    EXPECT_TRUE(folder) << ec.message();
    return folder;
  }

  qorv::test::TempMachineRoot root_;
};

TEST_F(FeatureFlagsTest, LineFormat) {
  std::istringstream lines(
      "ab = ON\n"
      "AB=0\n"
      "a=1\n"
      " cd=1\n"
      "ef=2\n"
      "gh=1 # comment\n"
      "two words.5 = yes\n"
      "crlf_flag = true\r\n"
      "ij=off  \n"
      "# a comment\n"
      "\n"
      "k.l_m=No\n"
      "ab = false\n"
      "ab=1");
  list_loader::parse_lines(lines);
  EXPECT_EQ(Store().snapshot(), (Flags{{"AB", false},
                                        {"ab", true},
                                        {"crlf_flag", true},
                                        {"ij", false},
                                        {"k.l_m", false},
                                        {"two words.5", true}}));
}

// The line grammar, matched by hand, agrees with the pattern it is written from on every short
// text over an alphabet that reaches each of its branches.
TEST(FeatureFlagLine, AgreesWithThePatternOnEveryShortText) {
  const std::regex pattern(R"(([a-z0-9]+[a-z0-9 ._]*[a-z0-9]+)\s*=\s*(0|1|false|true|off|on|yes|no)\s*)",
                           std::regex::ECMAScript | std::regex::icase);
  const std::string alphabet = "aO1 ._=\tn";
  size_t checked = 0;
  std::function<void(std::string)> visit = [&](std::string text) {
    std::smatch m;
    std::string name, value;
    const bool expected = std::regex_match(text, m, pattern);
    ASSERT_EQ(list_loader::match_line(text, name, value), expected) << '[' << text << ']';
    if (expected) {
      EXPECT_EQ(name, m.str(1)) << '[' << text << ']';
      EXPECT_EQ(value, m.str(2)) << '[' << text << ']';
    }
    ++checked;
    if (text.size() < 5)
      for (char c : alphabet) visit(text + c);
  };
  visit("");
  for (const char* text : {"ab = ON", "two words.5 = yes\r", "x.y=FALSE ", "ab==1", "ab=1=1", "_ab=1", "ab_=1"}) {
    std::smatch m;
    std::string name, value, line = text;
    EXPECT_EQ(list_loader::match_line(line, name, value), std::regex_match(line, m, pattern)) << text;
  }
  EXPECT_GT(checked, 60000u);
}

TEST(FeatureFlagLine, VeryLongLinesAreReadNotFatal) {
  std::string name, value;
  const std::string long_name(1 << 20, 'a');
  EXPECT_TRUE(list_loader::match_line(long_name + " = on", name, value));
  EXPECT_EQ(name.size(), long_name.size());
  EXPECT_FALSE(list_loader::match_line(std::string(1 << 20, ' ') + "ab=1", name, value));
}

TEST_F(FeatureFlagsTest, ValuesAndDefaults) {
  for (const char* yes : {"true", "1", "yes", "on", "TRUE", "On"}) EXPECT_TRUE(list_loader::parse_value(yes)) << yes;
  for (const char* no : {"false", "0", "no", "off", "2", ""}) EXPECT_FALSE(list_loader::parse_value(no)) << no;
  Store().set("off_flag", false);
  EXPECT_TRUE(Store().contains("off_flag"));
  EXPECT_FALSE(Store().is_enabled("off_flag", true));
  EXPECT_TRUE(Store().is_enabled("never_set", true));
  EXPECT_FALSE(Store().is_enabled("never_set", false));
  EXPECT_FALSE(Store().contains("never_set"));
}

// Files nearer the root win; the cache is applied last and only switches flags on.
TEST_F(FeatureFlagsTest, UpwardSearchAndCache) {
  WriteC("top/mid/exe/qorv_features.cfg", "both = 1\nnear_only = 1\nroot_wins = 1\n");
  WriteC("top/qorv_features.cfg", "both = 0\n");
  WriteC("qorv_features.cfg", "root_wins = 0\nat_root = 1\n");
  list_loader::load_path("qorv_features.cfg", "C:\\top\\mid\\exe", true);
  EXPECT_EQ(Store().snapshot(), (Flags{{"at_root", true}, {"both", false}, {"near_only", true}, {"root_wins", false}}));

  WriteC("ProgramData/VazuDuderUzaz/features_cache.json", R"({"featureFlags": ["both", "cache_only", 7], "x": 1})");
  qorv::util_test::LogCapture log;
  json_loader::load("C:\\ProgramData\\VazuDuderUzaz\\features_cache.json");
  EXPECT_TRUE(Store().is_enabled("both", false));
  EXPECT_TRUE(Store().is_enabled("cache_only", false));
  EXPECT_FALSE(Store().is_enabled("root_wins", true));
  ASSERT_EQ(log.lines().size(), 1u);  // the element that is no string is skipped
}

// Each folder on the way up is looked into once, the root too (its parent names it again). A
// folder where the file is expected is refused with a line of its own.
TEST_F(FeatureFlagsTest, UpwardSearchLooksIntoEachFolderOnce) {
  for (const char* folder : {"top/mid/exe", "top/mid", "top", ""})
    stdfs::create_directories(root_.drive_c(folder) / "qorv_features.cfg");
  qorv::util_test::LogCapture log;
  list_loader::load_path("qorv_features.cfg", "C:\\top\\mid\\exe", true);
  std::string all;
  for (const auto& line : log.lines()) all += line;
  EXPECT_EQ(log.lines().size(), 4u) << all;
}

TEST_F(FeatureFlagsTest, NoRecursionAndRelativeFolders) {
  WriteC("a/qorv_features.cfg", "upper = 1\n");
  WriteC("a/b/qorv_features.cfg", "lower = 1\n");
  list_loader::load_path("qorv_features.cfg", "C:\\a\\b", false);
  EXPECT_EQ(Store().snapshot(), (Flags{{"lower", true}}));
  list_loader::load_path("qorv_features.cfg", "a\\b", true);
  // Network roots and odd spellings end the search too.
  list_loader::load_path("qorv_features.cfg", "\\\\server\\share", true);
  list_loader::load_path("qorv_features.cfg", "\\\\server\\share\\dir\\", true);
  list_loader::load_path("qorv_features.cfg", "", true);
  EXPECT_EQ(Store().snapshot(), (Flags{{"lower", true}}));
  list_loader::load_path("qorv_features.cfg", "C:\\a\\b\\", true);
  EXPECT_EQ(Store().snapshot(), (Flags{{"lower", true}, {"upper", true}}));
}

struct CacheCase {
  const char* text;
  Flags flags;
  const char* logged;  // start of the error line, or null
};

TEST_F(FeatureFlagsTest, CacheFileShapes) {
  const CacheCase cases[] = {
      {R"({"featureFlags": []})", {}, nullptr},
      {R"({"featureFlags": "one"})", {}, nullptr},
      {R"(["one"])", {}, nullptr},
      {R"({"other": ["one"]})", {}, nullptr},
      {R"({"featureFlags": ["one", "two"]})", {{"one", true}, {"two", true}}, nullptr},
      {R"({"featureFlags": ["one" /* no comments */]})", {},
       "[error] Cannot parse feature flag file 'C:\\cache.json' (43 bytes): not JSON (error 101 at byte 25)"},
      {"{not json", {}, "[error] Cannot parse feature flag file 'C:\\cache.json' (9 bytes): not JSON (error 101 at byte 3)"},
  };
  for (const CacheCase& c : cases) {
    SCOPED_TRACE(c.text);
    features::destroy();
    features::create();
    WriteC("cache.json", c.text);
    qorv::util_test::LogCapture log;
    json_loader::load("C:\\cache.json");
    EXPECT_EQ(Store().snapshot(), c.flags);
    if (c.logged) {
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0], c.logged);
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
  }
  qorv::util_test::LogCapture log;
  json_loader::load("C:\\missing.json");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "[error] Cannot load json features flags! 'C:\\missing.json' does not exist!\n");
}

// A flag file that another user could change is not read.
TEST_F(FeatureFlagsTest, FilesOthersCouldWriteAreIgnored) {
  struct Case {
    const char* what;
    mode_t mode;
    bool other_owner;
    bool read;
  } cases[] = {
      {"own file", 0644, false, true},
      {"read-only own file", 0444, false, true},
      {"group-writable", 0664, false, false},
      {"world-writable", 0646, false, false},
      {"owned by another user", 0644, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    features::destroy();
    features::create();
    WriteC("trust/qorv_features.cfg", "trusted = 1\n", c.mode);
    WriteC("trust/cache.json", R"({"featureFlags": ["cached"]})", c.mode);
    if (c.other_owner) {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
      ASSERT_EQ(::chown(root_.drive_c("trust/qorv_features.cfg").c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chown(root_.drive_c("trust/cache.json").c_str(), 65534, 65534), 0);
    }
    qorv::util_test::LogCapture log;
    list_loader::load_path("qorv_features.cfg", "C:\\trust", false);
    json_loader::load("C:\\trust\\cache.json");
    EXPECT_EQ(Store().contains("trusted"), c.read);
    EXPECT_EQ(Store().contains("cached"), c.read);
    EXPECT_EQ(log.lines().size(), c.read ? 0u : 2u);
    if (!c.read && !log.lines().empty()) {
      EXPECT_EQ(log.lines()[0].rfind("[error] Ignoring feature flag file 'C:\\trust\\qorv_features.cfg': ", 0), 0u)
          << log.lines()[0];
    }
  }
}

// Only a regular file is read: a FIFO or a device, or a link to one, is refused without blocking,
// and a link loop is told as such.
TEST_F(FeatureFlagsTest, OnlyRegularFilesAreRead) {
  const stdfs::path trust = root_.drive_c("trust");
  qorv::test::create_folders(trust);
  ASSERT_EQ(::mkfifo((trust / "fifo").c_str(), 0600), 0);
  // A read that blocked on a FIFO would hang the test; this writer ends such a read after ten seconds.
  std::atomic<bool> done{false};
  std::thread releaser([&] {
    for (int i = 0; i < 1000 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    while (!done.load()) {
      for (const char* name : {"fifo", "qorv_features.cfg", "cache.json"}) {
        const int fd = ::open((trust / name).c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  struct Joiner {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Joiner() {
      done = true;
      thread.join();
    }
  } joiner{done, releaser};
  struct Case {
    const char* what;
    std::function<void(const stdfs::path&)> make;
    const char* logged;
  } cases[] = {
      {"FIFO", [&](const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"link to a FIFO", [&](const stdfs::path& p) { stdfs::create_symlink(trust / "fifo", p); }, ": a link"},
      {"link to a device", [](const stdfs::path& p) { stdfs::create_symlink("/dev/null", p); }, ": a link"},
      {"link loop", [](const stdfs::path& p) { stdfs::create_symlink(p.filename(), p); }, ": a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    features::destroy();
    features::create();
    std::error_code ec;
    stdfs::remove(trust / "qorv_features.cfg", ec);
    stdfs::remove(trust / "cache.json", ec);
    c.make(trust / "qorv_features.cfg");
    c.make(trust / "cache.json");
    qorv::util_test::LogCapture log;
    list_loader::load_path("qorv_features.cfg", "C:\\trust", false);
    json_loader::load("C:\\trust\\cache.json");
    EXPECT_TRUE(Store().snapshot().empty());
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].rfind("[error] ", 0), 0u);
    EXPECT_NE(log.lines()[0].find("'C:\\trust\\qorv_features.cfg'"), std::string::npos) << log.lines()[0];
    EXPECT_NE(log.lines()[0].find(c.logged), std::string::npos) << log.lines()[0];
    EXPECT_NE(log.lines()[1].find("'C:\\trust\\cache.json'"), std::string::npos) << log.lines()[1];
    EXPECT_NE(log.lines()[1].find(c.logged), std::string::npos) << log.lines()[1];
  }
  // A link is never followed, not even to a regular file of our own.
  features::destroy();
  features::create();
  WriteC("trust/real.cfg", "linked = 1\n");
  std::error_code ec;
  stdfs::remove(trust / "qorv_features.cfg", ec);
  stdfs::create_symlink("real.cfg", trust / "qorv_features.cfg");
  list_loader::load_path("qorv_features.cfg", "C:\\trust", false);
  EXPECT_TRUE(Store().snapshot().empty());
}

// A non-string entry is described without walking into it, however deep it nests, and a cache that
// does not parse is logged with an excerpt only.
TEST_F(FeatureFlagsTest, DeepOrLargeCachesLogBoundedLines) {
  const size_t depth = 200000;
  WriteC("deep.json", R"({"featureFlags": [)" + std::string(depth, '[') + std::string(depth, ']') +
                          R"(, {"a": 1, "b": [2]}, 7, null, "kept"]})");
  {
    qorv::util_test::LogCapture log;
    json_loader::load("C:\\deep.json");
    EXPECT_EQ(Store().snapshot(), (Flags{{"kept", true}}));
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[warning] Skipping a feature flag entry that is not a string: an array of 1 elements");
    EXPECT_EQ(lines[1], "[warning] Skipping a feature flag entry that is not a string: an object of 2 members");
    EXPECT_EQ(lines[2], "[warning] Skipping a feature flag entry that is not a string: 7");
    EXPECT_EQ(lines[3], "[warning] Skipping a feature flag entry that is not a string: null");
  }
  // At the bound the file is parsed, one byte past it is not read; neither line holds its bytes.
  const std::string head = R"({"featureFlags": [")";
  const std::size_t bound = 1 << 20;
  WriteC("large.json", head + std::string(bound - head.size(), 'x'));
  {
    qorv::util_test::LogCapture log;
    json_loader::load("C:\\large.json");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0],
              "[error] Cannot parse feature flag file 'C:\\large.json' (1048576 bytes): not JSON (error 101 at byte "
              "1048577)");
  }
  WriteC("large.json", head + std::string(bound + 1 - head.size(), 'x'));
  qorv::util_test::LogCapture log;
  json_loader::load("C:\\large.json");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "[error] Ignoring feature flag file 'C:\\large.json': larger than 1048576 bytes (1048577)");
}

TEST_F(FeatureFlagsTest, LoadFromTheExecutableFolderFindsNothingHere) {
  list_loader::load("qorv_features_unlikely_name_for_a_test.cfg");
  EXPECT_TRUE(Store().snapshot().empty());
}

// A real second user under the platform's ProgramData (sticky, open to all) makes the product's
// folder before it and plants at the flag cache and at a flag list: a link to a file only root may
// read, a FIFO, an oversized file, a file of hers (one that parses too); or a link in the data
// folder's place leading to root's folder. Root's process reads none of it and logs none of its
// bytes, and never waits: by path, and as a privileged start reads the cache, through the data
// folder it opened first.
TEST_F(FeatureFlagsTest, ASecondUserAtTheFlagFilesGetsNothingReadNorLogged) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  const stdfs::path program_data = root_.drive_c("ProgramData");
  const stdfs::path data = program_data / "VazuDuderUzaz";
  const stdfs::path outside = root_.path() / "outside";
  ASSERT_EQ(stdfs::status(program_data).permissions(), stdfs::perms::all | stdfs::perms::sticky_bit);
  // Root's files: one only root may read, and a folder of root's holding a flag cache of its own.
  stdfs::create_directories(outside);
  qorv::test::write_file((outside / "secret").string(), "ROOTSECRET line 1\nROOTSECRET line 2\n");
  ::chmod((outside / "secret").c_str(), 0600);
  qorv::test::write_file((outside / "features_cache.json").string(), "ROOTSECRET {\"featureFlags\": [\"x\"]}");
  qorv::test::write_file((outside / "qorv_features.cfg").string(), "ROOTSECRET = 1\n");
  qorv::test::open_way_for_others(root_.path(), program_data);
  const auto in_her_folder = [&](const std::function<int(const std::string&)>& plant) {
    return [&data, plant] {
      if (::mkdir(data.c_str(), 0777) != 0 || ::chmod(data.c_str(), 0777) != 0) return 1;
      for (const char* name : {"features_cache.json", "qorv_features.cfg"})
        if (plant((data / name).string()) != 0) return 2;
      return 0;
    };
  };
  const std::string hers = "HERBYTES " + std::string(3 << 20, 'h');
  const struct {
    const char* what;
    std::function<int()> plant;
  } cases[] = {
      {"links to root's secret",
       in_her_folder([&](const std::string& p) { return ::symlink((outside / "secret").c_str(), p.c_str()); })},
      {"FIFOs", in_her_folder([](const std::string& p) { return ::mkfifo(p.c_str(), 0666); })},
      {"oversized files of hers", in_her_folder([&](const std::string& p) {
         qorv::test::write_file(p, hers);
         return 0;
       })},
      {"small files of hers", in_her_folder([](const std::string& p) {
         qorv::test::write_file(p, "HERBYTES {");
         return 0;
       })},
      {"files of hers that parse", in_her_folder([](const std::string& p) {
         qorv::test::write_file(p, p.find(".json") != std::string::npos ? R"({"featureFlags": ["HERBYTES"]})"
                                                                        : "HERBYTES = 1\n");
         return 0;
       })},
      {"a link in the data folder's place",
       [&] { return ::symlink(outside.c_str(), data.c_str()) == 0 ? 0 : 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    stdfs::remove_all(data, ec);
    features::destroy();
    features::create();
    ASSERT_EQ(qorv::test::run_as_other_user(c.plant), 0);
    qorv::util_test::LogCapture log;
    json_loader::load("C:\\ProgramData\\VazuDuderUzaz\\features_cache.json");
    list_loader::load_path("qorv_features.cfg", "C:\\ProgramData\\VazuDuderUzaz", false);
    EXPECT_TRUE(Store().snapshot().empty());
    ASSERT_EQ(log.lines().size(), 2u);
    for (const std::string& line : log.lines()) {
      EXPECT_EQ(line.rfind("[error] Ignoring feature flag file 'C:\\ProgramData\\VazuDuderUzaz\\", 0), 0u) << line;
      EXPECT_EQ(line.find("ROOTSECRET"), std::string::npos) << line;
      EXPECT_EQ(line.find("HERBYTES"), std::string::npos) << line;
      EXPECT_LT(line.size(), 256u);
    }

    qorv::util_test::LogCapture opened_first;
    const auto folder =
        qorv::filesystem::open_data_folder(qorv::filesystem::path("C:\\ProgramData\\VazuDuderUzaz"), ec);
    ASSERT_TRUE(folder) << ec.message();
    json_loader::load(*folder, "features_cache.json", "C:\\ProgramData\\VazuDuderUzaz\\features_cache.json");
    EXPECT_TRUE(Store().snapshot().empty());
    ASSERT_EQ(opened_first.lines().size(), 2u);
    EXPECT_NE(opened_first.lines()[0].find("was not the product's own: moved aside"), std::string::npos);
    EXPECT_EQ(opened_first.lines()[1],
              "[error] Cannot load json features flags! 'C:\\ProgramData\\VazuDuderUzaz\\features_cache.json' does not "
              "exist!\n");
    for (const std::string& line : opened_first.lines()) {
      EXPECT_EQ(line.find("ROOTSECRET"), std::string::npos) << line;
      EXPECT_EQ(line.find("HERBYTES"), std::string::npos) << line;
    }
  }
}

// Read through the opened data folder, the flag cache is bounded and never read through a link or
// a FIFO there, and one that does not parse is named with its size, never its bytes.
TEST_F(FeatureFlagsTest, TheCacheInTheOpenedDataFolderIsReadBoundedAndNeverThroughALink) {
  const auto folder = OpenDataFolder();
  ASSERT_TRUE(folder);
  const stdfs::path cache = root_.drive_c("ProgramData/VazuDuderUzaz/features_cache.json");
  const std::string shown = "C:\\ProgramData\\VazuDuderUzaz\\features_cache.json";
  const std::string listed = R"({"featureFlags": ["on"]})";
  const auto padded = [&](std::size_t size) { return listed + std::string(size - listed.size(), ' '); };
  const stdfs::path secret = root_.path() / "secret.json";
  qorv::test::write_file(secret.string(), listed);
  const struct {
    const char* what;
    std::function<void()> make;
    bool taken;
    const char* logged;
  } cases[] = {
      {"at the bound", [&] { qorv::test::write_file(cache.string(), padded(1 << 20)); }, true, ""},
      {"one past it", [&] { qorv::test::write_file(cache.string(), padded((1 << 20) + 1)); }, false,
       "[error] Ignoring feature flag file 'C:\\ProgramData\\VazuDuderUzaz\\features_cache.json': larger than "
       "1048576 bytes"},
      {"a link", [&] { stdfs::create_symlink(secret, cache); }, false,
       "[error] Ignoring feature flag file 'C:\\ProgramData\\VazuDuderUzaz\\features_cache.json': "},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0); }, false,
       "[error] Ignoring feature flag file 'C:\\ProgramData\\VazuDuderUzaz\\features_cache.json': "},
      {"not JSON", [&] { qorv::test::write_file(cache.string(), "SECRETBYTES"); }, false,
       "[error] Cannot parse feature flag file 'C:\\ProgramData\\VazuDuderUzaz\\features_cache.json' (11 bytes): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove(cache);
    c.make();
    features::destroy();
    features::create();
    qorv::util_test::LogCapture log;
    json_loader::load(*folder, "features_cache.json", shown);
    EXPECT_EQ(Store().snapshot().count("on"), c.taken ? 1u : 0u);
    if (*c.logged == '\0') {
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind(c.logged, 0), 0u) << log.lines()[0];
    EXPECT_EQ(log.lines()[0].find("SECRETBYTES"), std::string::npos);
  }
}

// The moment the flag cache cannot be taken (over its bound, a FIFO or a folder at its name, not
// JSON): nothing of it is set, what the flag list set before stays, the cache is left as it is
// (neither removed nor rewritten), and the store notes a file of its own unread. A missing cache
// is only missing; a file another user could have written (by path) counts as absent too.
TEST_F(FeatureFlagsTest, ACacheThatCannotBeTakenKeepsWhatWasSetAndIsLeftAsItIs) {
  const auto folder = OpenDataFolder();
  ASSERT_TRUE(folder);
  const stdfs::path data = root_.drive_c("ProgramData/VazuDuderUzaz");
  const stdfs::path cache = data / "features_cache.json";
  const std::string listed = R"({"featureFlags": ["on"]})";
  const struct {
    const char* what;
    std::function<void()> make;
    bool unread;          // through the opened data folder
    bool unread_by_path;  // read_owned_file takes all but a parse failure for a file it may not trust
  } cases[] = {
      {"over its bound", [&] { WriteC("ProgramData/VazuDuderUzaz/features_cache.json", listed + std::string(1 << 20, ' ')); },
       true, false},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0); }, true, false},
      {"a folder", [&] { stdfs::create_directory(cache); }, true, false},
      {"not JSON", [&] { WriteC("ProgramData/VazuDuderUzaz/features_cache.json", "{\"featureFlags\": [\"on\""); }, true,
       true},
      {"missing", [] {}, false, false},
      {"taken", [&] { WriteC("ProgramData/VazuDuderUzaz/features_cache.json", listed); }, false, false},
  };
  for (const bool by_path : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (by_path ? ", by path" : ", through the folder"));
      stdfs::remove_all(cache);
      c.make();
      const auto before = qorv::test::what_is_at(data, "features_cache.json");
      features::destroy();
      features::create();
      WriteC("list.cfg", "listed = 1\n");
      list_loader::load_path("list.cfg", "C:\\", false);
      ::unlink(root_.drive_c("list.cfg").c_str());
      if (by_path) {
        json_loader::load("C:\\ProgramData\\VazuDuderUzaz\\features_cache.json");
      } else {
        json_loader::load(*folder, "features_cache.json", "C:\\ProgramData\\VazuDuderUzaz\\features_cache.json");
      }
      const bool taken = std::string(c.what) == "taken";
      EXPECT_EQ(Store().snapshot(), taken ? (Flags{{"listed", true}, {"on", true}}) : (Flags{{"listed", true}}));
      EXPECT_EQ(Store().any_unreadable_file(), by_path ? c.unread_by_path : c.unread);
      EXPECT_EQ(qorv::test::what_is_at(data, "features_cache.json"), before);
    }
  }
  // By path, a cache others may write is another user's to have put there: absent, not unread.
  features::destroy();
  features::create();
  WriteC("ProgramData/VazuDuderUzaz/features_cache.json", listed, 0666);
  json_loader::load("C:\\ProgramData\\VazuDuderUzaz\\features_cache.json");
  EXPECT_TRUE(Store().snapshot().empty());
  EXPECT_FALSE(Store().any_unreadable_file());
}

// Through the opened data folder, a cache whose bytes another user could have written (root's
// file open to its group or to others, a second name, another user's file; and one a real second
// user did rewrite through its open bits) is the product's own, unread: nothing of it is set, the
// store notes it unread (its flags are unknown, so no other source fills them), a line says why,
// and the file is left as it is. A private one, 0600 or 0644, is taken.
TEST_F(FeatureFlagsTest, ACacheOthersCouldHaveWrittenIsUnreadAndKept) {
  const auto folder = OpenDataFolder();
  ASSERT_TRUE(folder);
  const stdfs::path data = root_.drive_c("ProgramData/VazuDuderUzaz");
  const stdfs::path cache = data / "features_cache.json";
  const std::string shown = "C:\\ProgramData\\VazuDuderUzaz\\features_cache.json";
  const bool root = ::geteuid() == 0;
  const struct {
    const char* what;
    mode_t mode;
    std::function<void()> then;
    bool taken;
    bool needs_second_user;
  } cases[] = {
      {"private, 0600", 0600, [] {}, true, false},
      {"private, 0644", 0644, [] {}, true, false},
      {"open to its group", 0664, [] {}, false, false},
      {"open to others", 0646, [] {}, false, false},
      {"a second name", 0644, [&] { ASSERT_EQ(::link(cache.c_str(), (root_.path() / "second").c_str()), 0); }, false,
       false},
      {"another user's", 0644,
       [&] { ASSERT_EQ(::chown(cache.c_str(), qorv::test::second_user_uid(), qorv::test::second_user_gid()), 0); },
       false, true},
      {"rewritten by a second user", 0666,
       [&] {
         qorv::test::let_second_user_reach(root_.path(), data);
         const int status = qorv::test::run_as_second_user([&] {
           const int fd = ::open(cache.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
           const std::string forged = R"({"featureFlags": ["forged"]})";
           const bool written = fd >= 0 && ::write(fd, forged.data(), forged.size()) == static_cast<ssize_t>(forged.size());
           if (fd >= 0) ::close(fd);
           return written ? 0 : 1;
         });
         ASSERT_EQ(status, 0);
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_second_user && !(root && qorv::test::can_run_as_second_user())) continue;
    stdfs::remove(cache);
    stdfs::remove(root_.path() / "second");
    WriteC("ProgramData/VazuDuderUzaz/features_cache.json", R"({"featureFlags": ["on"]})", c.mode);
    c.then();
    const auto before = qorv::test::what_is_at(data, "features_cache.json");
    features::destroy();
    features::create();
    qorv::util_test::LogCapture log;
    json_loader::load(*folder, "features_cache.json", shown);
    EXPECT_EQ(Store().snapshot(), c.taken ? (Flags{{"on", true}}) : Flags{});
    EXPECT_EQ(Store().any_unreadable_file(), !c.taken);
    EXPECT_EQ(qorv::test::what_is_at(data, "features_cache.json"), before);
    if (c.taken) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0].rfind("[error] Ignoring feature flag file '" + shown +
                                         "': not a regular file with one name that only root or this user may "
                                         "write; left as it is",
                                     0),
                0u)
          << log.lines()[0];
    }
  }
}

// By path, a cache of root's that this process may not read (a user process meeting root's 0600
// cache in root's folder) is there and unread: noted, nothing set, the file left as it is. One of
// hers, as readable, is not the product's: absent, not noted.
TEST_F(FeatureFlagsTest, ACacheThereThatThisUserMayNotReadIsNotedUnreadByPath) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  const stdfs::path data = root_.drive_c("ProgramData/VazuDuderUzaz");
  const stdfs::path cache = data / "features_cache.json";
  for (const bool roots : {true, false}) {
    SCOPED_TRACE(roots ? "root's, 0600" : "another user's, 0644");
    WriteC("ProgramData/VazuDuderUzaz/features_cache.json", R"({"featureFlags": ["on"]})", roots ? 0600 : 0644);
    if (!roots) {
      ASSERT_EQ(::chown(cache.c_str(), qorv::test::second_user_uid() + 1, qorv::test::second_user_gid()), 0);
    }
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    qorv::test::open_way_for_others(root_.path(), data);
    const auto before = qorv::test::what_is_at(data, "features_cache.json");
    // 0: noted and nothing set; 1: not noted and nothing set; 2: something set.
    const int seen = qorv::test::run_as_other_user([&] {
      features::destroy();
      features::create();
      json_loader::load(cache.string());
      if (!features::instance()->snapshot().empty()) return 2;
      return features::instance()->any_unreadable_file() ? 0 : 1;
    });
    EXPECT_EQ(seen, roots ? 0 : 1);
    EXPECT_EQ(qorv::test::what_is_at(data, "features_cache.json"), before);
  }
}

}  // namespace
}  // namespace qorv::util::feature_flags
