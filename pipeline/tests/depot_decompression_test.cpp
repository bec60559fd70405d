// Turning downloaded .xz files and deltas into capsules: names, clean-up on success and failure,
// size limits.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "pipeline/capsule/capsule_exceptions.h"
#include "pipeline/capsule/depot_decompression.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"
#include "winapi/path_mapping.h"

namespace qorv::pipeline {
namespace {

namespace fs = std::filesystem;
using qorv::test::read_file;
using qorv::test::run_command;
using qorv::test::write_file;

class DepotDecompressionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = dir_.path() / "tmp";
    fs::create_directories(tmp_);
    const char* old = std::getenv("TMPDIR");
    had_tmpdir_ = old != nullptr;
    if (old) old_tmpdir_ = old;
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (had_tmpdir_) setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    else unsetenv("TMPDIR");
  }
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
  std::size_t files_in_tmp() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()));
  }

  qorv::test::TempMachineRoot root_;
  qorv::test::TempDir dir_;
  fs::path tmp_;
  bool had_tmpdir_ = false;
  std::string old_tmpdir_;
};

TEST_F(DepotDecompressionTest, DecompressNamesTheOutputAndRemovesTheDownload) {
  const std::string data(300000, 'q');
  for (const std::string name : {"depot.xz", "depot"}) {
    SCOPED_TRACE(name);
    write_file(path("plain"), data);
    write_file(path(name), run_command({"xz", "-c", path("plain")}).out);
    std::uint64_t last = 0;
    const auto out = decompress(path(name), data.size(), [&](std::uint64_t n) { last = n; });
    EXPECT_EQ(out.string(), path("depot.decompressed"));
    EXPECT_TRUE(read_file(path("depot.decompressed")) == data);
    EXPECT_FALSE(fs::exists(path(name)));
    EXPECT_EQ(last, data.size());
    fs::remove(path("depot.decompressed"));
  }
}

TEST_F(DepotDecompressionTest, FailedDecompressionLeavesNoOutput) {
  write_file(path("plain"), std::string(300000, 'q'));
  const std::string xz = run_command({"xz", "-c", path("plain")}).out;
  struct bad_case {
    const char* name;
    std::string bytes;  // the download; null: a folder stands in its place, which opens but cannot be read
    std::optional<std::uint64_t> expected;
  };
  const std::vector<bad_case> cases = {
      {"corrupt", "not xz data at all, clearly not", std::nullopt},
      {"truncated", xz.substr(0, xz.size() / 2), std::nullopt},
      {"larger than the depot", xz, 1000},
      {"unreadable download (not an xz failure)", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("depot.xz"));
    if (c.bytes.empty()) fs::create_directory(path("depot.xz"));
    else write_file(path("depot.xz"), c.bytes);
    if (c.bytes.empty()) EXPECT_THROW(decompress(path("depot.xz"), c.expected, nullptr), io_exception);
    else EXPECT_THROW(decompress(path("depot.xz"), c.expected, nullptr), xz_exception);
    EXPECT_FALSE(fs::exists(path("depot.decompressed")));
    EXPECT_TRUE(fs::exists(path("depot.xz")));
  }
  EXPECT_THROW(decompress(path("missing.xz"), std::nullopt, nullptr), io_exception);
  EXPECT_FALSE(fs::exists(path("missing.decompressed")));
}

TEST_F(DepotDecompressionTest, PatchWritesATemporaryFileAndRemovesTheDelta) {
  std::string source;
  for (int i = 0; i < 40000; ++i) source += std::to_string(i * 31 % 977) + ",";
  const std::string target = source.substr(5000) + "new tail" + source.substr(0, 5000);
  write_file(path("source"), source);
  write_file(path("target"), target);
  ASSERT_EQ(run_command({"xdelta3", "-e", "-f", "-s", path("source"), path("target"), path("delta")}).exit_code, 0);

  std::istringstream src(source);
  std::uint64_t last = 0;
  const auto out = patch_cached_depository(src, path("delta"), target.size(), [&](std::uint64_t n) { last = n; });
  EXPECT_TRUE(std::regex_match(out.filename().string(), std::regex("[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}")));
  const fs::path linux_out = qorv::winapi::to_linux_path(out.wstring());
  EXPECT_EQ(linux_out.parent_path(), tmp_);
  EXPECT_TRUE(read_file(linux_out.string()) == target);
  EXPECT_FALSE(fs::exists(path("delta")));
  EXPECT_EQ(last, target.size());
}

TEST_F(DepotDecompressionTest, FailedPatchLeavesNoOutput) {
  std::string source;
  for (int i = 0; i < 40000; ++i) source += std::to_string(i * 31 % 977) + ",";
  const std::string target = source.substr(5000) + "new tail" + source.substr(0, 5000);
  write_file(path("source"), source);
  write_file(path("target"), target);
  ASSERT_EQ(run_command({"xdelta3", "-e", "-f", "-S", "none", "-W", "16384", "-s", path("source"), path("target"),
                         path("good")}).exit_code, 0);
  const std::string good = read_file(path("good"));
  struct bad_case {
    const char* name;
    std::string delta;
    std::string source;
    std::uint64_t expected;
  };
  const std::vector<bad_case> cases = {
      {"garbage", "garbage", source, target.size()},
      {"cut inside a window", good.substr(0, good.size() - 7), source, target.size()},
      {"short source", good, source.substr(0, 100), target.size()},
      {"larger than the depot", good, source, target.size() - 1},
      {"smaller than the depot", good, source, target.size() + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path("delta"), c.delta);
    std::istringstream src(c.source);
    EXPECT_THROW(patch_cached_depository(src, path("delta"), c.expected, nullptr), xdelta_exception);
    EXPECT_EQ(files_in_tmp(), 0u);
    EXPECT_TRUE(fs::exists(path("delta")));
  }
}

}  // namespace
}  // namespace qorv::pipeline
