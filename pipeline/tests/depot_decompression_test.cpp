// Turning downloaded .xz files and deltas into capsules: names, clean-up on success and failure,
// size limits, and that input and output are only ever files of the opened temporaries folder.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "filesystem/data_folder.h"
#include "pipeline/capsule/capsule_exceptions.h"
#include "pipeline/capsule/depot_decompression.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

namespace qorv::pipeline {
namespace {

namespace fs = std::filesystem;
using qorv::test::read_file;
using qorv::test::run_command;
using qorv::test::write_file;

// Fixture that opens the depot temporaries over a fresh data folder and points TMPDIR at an empty
// folder beside it. Tests put their input into data/temp by path, hand it to the code by name, and
// then compare the whole listing of that folder, so a stray file shows up as well as a missing
// one.
class DepotDecompressionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process's temporary folder is watched: nothing of a depot may land there.
    tmp_ = dir_.path() / "tmp";
    fs::create_directories(tmp_);
    // The old value is copied into a string before setenv, because the pointer from getenv may not
    // outlive a change of the environment. The flag tells an unset variable from an empty one,
    // which TearDown must restore differently.
    const char* old = std::getenv("TMPDIR");
    had_tmpdir_ = old != nullptr;
    if (old) old_tmpdir_ = old;
    setenv("TMPDIR", tmp_.c_str(), 1);
    std::error_code ec;
    const auto data = (dir_.path() / "data").string();
    temps_ = depot_temporaries::open(qorv::filesystem::open_data_folder(data, ec), data, ec);
    // A fatal failure here makes gtest skip the test body but still run TearDown, so TMPDIR is put
    // back in that case too.
    ASSERT_TRUE(temps_) << ec.message();
  }
  void TearDown() override {
    if (had_tmpdir_) setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    else unsetenv("TMPDIR");
  }
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
  fs::path temp(const std::string& name) const { return dir_.path() / "data" / "temp" / name; }
  std::set<std::string> temp_names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path() / "data" / "temp")) names.insert(e.path().filename());
    return names;
  }
  // The distance from the first directory entry to the end iterator counts entries of any kind
  // directly in the folder, without going into subfolders.
  std::size_t files_in_tmp() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()));
  }
  // regex_match must cover the whole name: "depot." and exactly twelve lower-case hex digits.
  // "depot.0123456789ab" passes, while "download" or the same name with a suffix does not.
  static bool random_name(const std::string& name) {
    return std::regex_match(name, std::regex("depot\\.[0-9a-f]{12}"));
  }

  qorv::test::TempMachineRoot root_;
  qorv::test::TempDir dir_;
  fs::path tmp_;
  bool had_tmpdir_ = false;
  std::string old_tmpdir_;
  std::shared_ptr<const depot_temporaries> temps_;
};

TEST_F(DepotDecompressionTest, DecompressWritesANewTemporaryAndRemovesTheDownload) {
  const std::string data(300000, 'q');
  write_file(path("plain"), data);
  // With -c the tool writes to its standard output, so the only file that appears in the
  // temporaries folder is the one written here under the name "download".
  write_file(temp("download").string(), run_command({"xz", "-c", path("plain")}).out);
  std::uint64_t last = 0;
  // Only the name is kept from the result; the file itself must still be there for the reads
  // below.
  const std::string out =
      decompress(depot_temporary_file(temps_, "download"), data.size(), [&](std::uint64_t n) { last = n; }).name();
  EXPECT_TRUE(random_name(out)) << out;
  // One comparison covers two rules: the output is there under its random name, and the download
  // is gone.
  EXPECT_EQ(temp_names(), std::set<std::string>{out});
  // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 bytes of content.
  EXPECT_TRUE(read_file(temp(out).string()) == data);
  EXPECT_EQ(last, data.size());
  EXPECT_EQ(files_in_tmp(), 0u);
}

TEST_F(DepotDecompressionTest, FailedDecompressionLeavesNoOutput) {
  write_file(path("plain"), std::string(300000, 'q'));
  const std::string xz = run_command({"xz", "-c", path("plain")}).out;
  // A complete, valid .xz outside the temporaries folder. If the link case below were followed,
  // decompression would succeed and nothing would be thrown, so the test would notice.
  write_file(path("outside.xz"), xz);
  enum class kind { file, folder, link, fifo };
  struct bad_case {
    const char* name;
    kind what;
    std::string bytes;
    std::optional<std::uint64_t> expected;
    // Chooses the exception type: xz_exception when the bytes were read but are unfit or too many,
    // io_exception when the name holds no regular file to read.
    bool xz_failure;
  };
  // The third case uses intact data: it unpacks to 300000 bytes while 1000 are expected, so only
  // the size limit can stop it.
  const std::vector<bad_case> cases = {
      {"corrupt", kind::file, "not xz data at all, clearly not", std::nullopt, true},
      {"truncated", kind::file, xz.substr(0, xz.size() / 2), std::nullopt, true},
      {"larger than the depot", kind::file, xz, 1000, true},
      {"a folder at the name", kind::folder, {}, std::nullopt, false},
      // Neither is followed nor waited on: only the folder's own regular files are read.
      {"a link at the name", kind::link, {}, std::nullopt, false},
      {"a FIFO at the name", kind::fifo, {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path input = temp("download");
    // A failed run keeps its input, so the previous case's entry must go first. remove_all also
    // takes a folder, and removes a link itself rather than its target.
    fs::remove_all(input);
    if (c.what == kind::file) write_file(input.string(), c.bytes);
    if (c.what == kind::folder) fs::create_directory(input);
    if (c.what == kind::link) fs::create_symlink(path("outside.xz"), input);
    if (c.what == kind::fifo) {
      // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang
      // the test instead of failing it.
      ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
    }
    if (c.xz_failure) {
      EXPECT_THROW(decompress(depot_temporary_file(temps_, "download"), c.expected, nullptr), xz_exception);
    } else {
      EXPECT_THROW(decompress(depot_temporary_file(temps_, "download"), c.expected, nullptr), io_exception);
    }
    // After a failure the input stays under its name and no partly written output is left beside
    // it.
    EXPECT_EQ(temp_names(), std::set<std::string>{"download"});
  }
  fs::remove_all(temp("download"));
  EXPECT_THROW(decompress(depot_temporary_file(temps_, "missing"), std::nullopt, nullptr), io_exception);
  EXPECT_TRUE(temp_names().empty());
  EXPECT_EQ(read_file(path("outside.xz")), xz);
}

TEST_F(DepotDecompressionTest, PatchWritesANewTemporaryAndRemovesTheDelta) {
  std::string source;
  for (int i = 0; i < 40000; ++i) source += std::to_string(i * 31 % 977) + ",";
  // The target is the source with its first 5000 bytes moved to the end and eight new bytes
  // between, so it is eight bytes longer than the source and a delta can consist mostly of copies
  // from it.
  const std::string target = source.substr(5000) + "new tail" + source.substr(0, 5000);
  write_file(path("source"), source);
  write_file(path("target"), target);
  ASSERT_EQ(run_command({"xdelta3", "-e", "-f", "-s", path("source"), path("target"), temp("delta").string()})
                .exit_code, 0);

  std::istringstream src(source);
  std::uint64_t last = 0;
  const std::string out =
      patch_cached_depository(src, depot_temporary_file(temps_, "delta"), target.size(), [&](std::uint64_t n) { last = n; })
          .name();
  EXPECT_TRUE(random_name(out)) << out;
  EXPECT_EQ(temp_names(), std::set<std::string>{out});
  EXPECT_TRUE(read_file(temp(out).string()) == target);
  EXPECT_EQ(last, target.size());
  EXPECT_EQ(files_in_tmp(), 0u);
}

TEST_F(DepotDecompressionTest, FailedPatchLeavesNoOutput) {
  std::string source;
  for (int i = 0; i < 40000; ++i) source += std::to_string(i * 31 % 977) + ",";
  const std::string target = source.substr(5000) + "new tail" + source.substr(0, 5000);
  write_file(path("source"), source);
  write_file(path("target"), target);
  // Without secondary compression and with 16 KiB windows, the target of roughly 155000 bytes
  // spans several windows. Cutting seven bytes off the end then damages a late window after
  // earlier ones could already have produced output.
  ASSERT_EQ(run_command({"xdelta3", "-e", "-f", "-S", "none", "-W", "16384", "-s", path("source"), path("target"),
                         path("good")}).exit_code, 0);
  const std::string good = read_file(path("good"));
  struct bad_case {
    const char* name;
    std::string delta;
    std::string source;
    std::uint64_t expected;
  };
  // The short source lacks bytes that the delta copies. The last two cases pair a good delta with
  // a size one below and one above the real one, so the result must match the expected size
  // exactly.
  const std::vector<bad_case> cases = {
      {"garbage", "garbage", source, target.size()},
      {"cut inside a window", good.substr(0, good.size() - 7), source, target.size()},
      {"short source", good, source.substr(0, 100), target.size()},
      {"larger than the depot", good, source, target.size() - 1},
      {"smaller than the depot", good, source, target.size() + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(temp("delta").string(), c.delta);
    std::istringstream src(c.source);
    EXPECT_THROW(patch_cached_depository(src, depot_temporary_file(temps_, "delta"), c.expected, nullptr), xdelta_exception);
    EXPECT_EQ(temp_names(), std::set<std::string>{"delta"});
  }
  // A link at the delta's name is not followed.
  fs::remove(temp("delta"));
  // The link leads to the good delta, which would apply without error if it were followed; the
  // io_exception therefore comes from refusing the link.
  fs::create_symlink(path("good"), temp("delta"));
  std::istringstream src(source);
  EXPECT_THROW(patch_cached_depository(src, depot_temporary_file(temps_, "delta"), target.size(), nullptr), io_exception);
  EXPECT_EQ(temp_names(), std::set<std::string>{"delta"});
  EXPECT_EQ(files_in_tmp(), 0u);
}

}  // namespace
}  // namespace qorv::pipeline
