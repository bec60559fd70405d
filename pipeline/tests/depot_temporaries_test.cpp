// The folder of a depot's download and decoded copies: private to the updates service, read and
// written through the opened folder wherever its path leads, its stale files cleared, and only its
// own files removed by path.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pipeline/validators/depot_validators.h"
#include "pipeline/depot_file/depot_temporary_file.h"
#include "pipeline/depot_file/depot_temporaries.h"
#include "depot_temporaries_fixture.h"
#include "signing_keys.h"
#include "test_support/command.h"
#include "test_support/second_user.h"

namespace qorv::pipeline {
namespace {

namespace fs = std::filesystem;

class DepotTemporaries : public test::depot_temporaries_fixture {};

TEST_F(DepotTemporaries, NoOtherUserReachesWhereTheDepotFilesAre) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  fs::create_directories(outside);
  qorv::test::let_second_user_reach(dir.path(), shared);
  qorv::test::let_second_user_reach(dir.path(), outside);
  // The user came first: the product's folder is the user's, its temp folder a link out.
  ASSERT_EQ(qorv::test::run_as_second_user([&] {
              const bool made = mkdir(data.c_str(), 0777) == 0 &&
                                symlink(outside.c_str(), (data / depot_temporaries::folder_name).c_str()) == 0;
              return made ? 0 : 1;
            }),
            0);
  const auto temporaries = open();
  ASSERT_TRUE(temporaries);
  const std::string name = make(*temporaries, "depot bytes");
  EXPECT_EQ(fs::symlink_status(folder).type(), fs::file_type::directory);
  EXPECT_EQ(qorv::test::read_file((folder / name).string()), "depot bytes");
  EXPECT_TRUE(fs::is_empty(outside));
  // Neither a new name nor the folder itself is the user's to take.
  qorv::test::let_second_user_reach(dir.path(), folder);
  EXPECT_EQ(qorv::test::run_as_second_user([&] {
              const int fd = ::open((folder / "planted").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
              const bool planted = fd >= 0 || symlink(outside.c_str(), (folder / "link").c_str()) == 0 ||
                                   mkfifo((folder / "fifo").c_str(), 0666) == 0 ||
                                   rename(folder.c_str(), (data / "moved").c_str()) == 0 ||
                                   rename(data.c_str(), (shared / "moved").c_str()) == 0;
              return planted ? 1 : 0;
            }),
            0);
  temporaries->remove(name);
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(DepotTemporaries, WhatIsCheckedIsWhatWasWrittenWhereverThePathLeadsLater) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root";
  // Without the sticky bit anyone may move the product's folder aside and put one in its place.
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all);
  qorv::test::let_second_user_reach(dir.path(), shared);
  const auto temporaries = open();
  ASSERT_TRUE(temporaries);
  const std::string genuine = "the depot as downloaded";
  const std::string name = make(*temporaries, genuine);
  qorv::test::write_file((dir.path() / "genuine").string(), genuine);
  qorv::protocol::updates::Depot_DownloadContext context;
  context.set_depot_name("core");
  context.set_mac(qorv::pipeline_test::sha256sum(dir.path() / "genuine"));
  const qorv::pipeline::depot_temporary_file file(temporaries, name);
  const fs::path forged = data / depot_temporaries::folder_name / name;
  ASSERT_EQ(qorv::test::run_as_second_user([&] {
              const bool swapped = rename(data.c_str(), (shared / "moved").c_str()) == 0 &&
                                   mkdir(data.c_str(), 0755) == 0 && mkdir(forged.parent_path().c_str(), 0755) == 0;
              std::ofstream out(forged);
              out << "forged";
              return swapped && out.flush() ? 0 : 1;
            }),
            0);
  ASSERT_EQ(qorv::test::read_file(forged.string()), "forged");
  EXPECT_NO_THROW(depot_validators::check_mac(context, file.digest(), {}));
  // A name that is not one of the folder's files is not read at all.
  const qorv::pipeline::depot_temporary_file elsewhere(temporaries, "../../genuine");
  EXPECT_THROW(depot_validators::check_mac(context, elsewhere.digest(), {}), std::runtime_error);
  temporaries->remove(name);
  EXPECT_TRUE(fs::is_empty(shared / "moved" / depot_temporaries::folder_name));
}

TEST_F(DepotTemporaries, FilesNobodyWroteForAnHourAreLeftOversAndGo) {
  std::string stale, fresh;
  {
    const auto first = open();
    ASSERT_TRUE(first);
    stale = make(*first, "left by an ended process");
    fresh = make(*first, "still being written");
  }
  fs::last_write_time(folder / stale, fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::create_directory(folder / "a folder");
  const auto again = open();
  ASSERT_TRUE(again);
  EXPECT_FALSE(fs::exists(folder / stale));
  EXPECT_TRUE(fs::exists(folder / fresh));
  EXPECT_TRUE(fs::is_directory(folder / "a folder"));
}

// A depot file is its folder and its name: its SHA-256 is read through the folder once, at the
// first ask, and shared by its copies (the MAC and the signature check the bytes first read, never
// a second reading); a digest its writer gives is taken as it is. One that cannot be read answers
// nothing and is tried again; the removal goes through the folder too.
TEST_F(DepotTemporaries, ADepotFileIsHashedOnceThroughItsFolder) {
  const auto temporaries = open();
  ASSERT_TRUE(temporaries);
  const std::string name = make(*temporaries, "first bytes");
  const qorv::pipeline::depot_temporary_file file(temporaries, name);
  const qorv::pipeline::depot_temporary_file copy = file;
  const std::string digest = file.digest();
  EXPECT_EQ(digest.size(), 32u);
  qorv::test::write_file((folder / name).string(), "other bytes");
  EXPECT_EQ(file.digest(), digest);
  EXPECT_EQ(copy.digest(), digest);
  EXPECT_NE(qorv::pipeline::depot_temporary_file(temporaries, name).digest(), digest);
  EXPECT_EQ(qorv::pipeline::depot_temporary_file(temporaries, name, "given by its writer").digest(), "given by its writer");
  const qorv::pipeline::depot_temporary_file late(temporaries, depot_temporaries::fresh_name());
  EXPECT_EQ(late.digest(), "");
  qorv::test::write_file((folder / late.name()).string(), "first bytes");
  EXPECT_EQ(late.digest(), digest);
  copy.remove();
  EXPECT_FALSE(fs::exists(folder / name));
  EXPECT_TRUE(fs::exists(folder / late.name()));
}

}  // namespace
}  // namespace qorv::pipeline
