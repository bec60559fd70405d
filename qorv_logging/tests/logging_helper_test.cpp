/*
 * Runs the log helper's archive, copy, clear and remove calls against real files in a temporary
 * tree and checks what is on disk afterwards. Each test builds its input folders below `dir_`,
 * calls `LoggingHelper`, then reads the result back through the archive's entry names, file
 * contents, permission bits or the lines held in the log ring. Several tests plant symbolic links,
 * FIFOs or failing reads, so they check what stayed untouched as well as what was written. The
 * test with a second user needs root and is skipped without it.
 */
#include "qorv_logging/logging_helper.h"

#include <gtest/gtest.h>

#include "qorv_logging/memory_ring_sink.h"
#include <spdlog/spdlog.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "logging_test_support.h"
#include "qorv_logging/zip.h"
#include "test_support/command.h"
#include "test_support/failing_reads.h"
#include "test_support/other_user.h"
#include "test_support/second_user.h"
#include "test_support/temp_machine_root.h"

namespace qorv::logging {
namespace {

namespace stdfs = std::filesystem;

// The copy calls take the project's own path type, while the archive, clear and remove calls take
// strings, so only copies go through this conversion.
qorv::filesystem::path Q(const stdfs::path& p) { return qorv::filesystem::path(p.string()); }

class LoggingHelperTest : public logging::testing::LogFilesTest {
 protected:
  // Takes a path relative to the temporary root and returns the full one. Tests name files in
  // folders they have not made, so they rely on `write_file` to create the parents.
  stdfs::path Write(const std::string& relative, const std::string& data) {
    const stdfs::path path = dir_.path() / relative;
    qorv::test::write_file(path.string(), data);
    return path;
  }
};

TEST_F(LoggingHelperTest, ArchiveTakesNonEmptyFilesOnceAcrossFoldersIgnoringCase) {
  Write("one/app.log", "from one");
  Write("one/empty.log", "");
  Write("one/deep/inner.log", "inner");
  // Differs from `one/app.log` only in case. Folder `one` is passed first, so its file takes the
  // name and this one is dropped.
  Write("two/APP.LOG", "from two");
  Write("two/other.log", "other");
  Write("plain.txt", "a file, not a folder");
  stdfs::create_directory_symlink(dir_.path() / "two", dir_.path() / "linked");
  // The folder `out` does not exist yet, so the call has to create it for the archive to be
  // written.
  const stdfs::path archive = dir_.path() / "out" / "logs.zip";
  // The missing folder and the plain file in this list are passed over: the call still returns
  // true and neither adds an entry.
  ASSERT_TRUE(LoggingHelper::ArchiveLogs({(dir_.path() / "one").string(), (dir_.path() / "two").string(),
                                          (dir_.path() / "missing").string(), (dir_.path() / "plain.txt").string(),
                                          (dir_.path() / "linked").string()},
                                         archive.string()));
  // An independent tool reads every entry and checks its checksum, so the archive is not judged by
  // the project's own zip code alone.
  EXPECT_EQ(qorv::test::run_command({"unzip", "-t", archive.string()}).exit_code, 0);
  // Entry names are relative to the folder passed in and joined with backslashes, which is why the
  // nested file is `deep\inner.log`. The empty file has no entry.
  EXPECT_EQ(Names(archive), (std::vector<std::string>{"app.log", "deep\\inner.log", "other.log"}));
  EXPECT_EQ(ExtractFileFromZip(archive.string(), "app.log").value(), "from one");
}

TEST_F(LoggingHelperTest, LinksInsideALogFolderAreNotArchived) {
  // Whoever can write to a log folder must not get other files into an archive through links.
  Write("logs/app.log", "ours");
  Write("private/secret.txt", "not a log");
  Write("private/nested/key.txt", "not a log either");
  // One link to a file and one to a folder, as the walk could go wrong on either. If followed,
  // they would add `secret.log`, `sub\secret.txt` and `sub\nested\key.txt`.
  stdfs::create_symlink(dir_.path() / "private" / "secret.txt", dir_.path() / "logs" / "secret.log");
  stdfs::create_directory_symlink(dir_.path() / "private", dir_.path() / "logs" / "sub");
  const stdfs::path archive = dir_.path() / "out.zip";
  ASSERT_TRUE(LoggingHelper::ArchiveLogs({(dir_.path() / "logs").string()}, archive.string()));
  EXPECT_EQ(Names(archive), (std::vector<std::string>{"app.log"}));
}

TEST_F(LoggingHelperTest, NothingToArchiveStillWritesAnEmptyArchive) {
  const stdfs::path archive = dir_.path() / "empty.zip";
  ASSERT_TRUE(LoggingHelper::ArchiveLogs({(dir_.path() / "missing").string()}, archive.string()));
  // A zip without entries is just its end-of-central-directory record, which takes 22 bytes when
  // it has no comment.
  EXPECT_EQ(stdfs::file_size(archive), 22u);
}

TEST_F(LoggingHelperTest, UnwritableArchivePathFails) {
  Write("one/app.log", "x");
  Write("blocker", "file");
  // A regular file stands where the parent folder should be, so the path cannot be created even by
  // root, whom permission bits would not stop.
  EXPECT_FALSE(LoggingHelper::ArchiveLogs({(dir_.path() / "one").string()}, (dir_.path() / "blocker" / "a.zip").string()));
}

TEST_F(LoggingHelperTest, CopyFilesToNeedsBothFolders) {
  Write("src/a.log", "a");
  Write("src/sub/b.log", "b");
  const stdfs::path dst = dir_.path() / "dst";
  LoggingHelper::CopyFilesTo(Q(dir_.path() / "src"), Q(dst));
  EXPECT_FALSE(stdfs::exists(dst));
  // The ring keeps lines from earlier calls, so the count grows from one here to two after the
  // next call.
  auto lines = testing::RingLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Destination directory " + dst.string() + " does not exist or is not a directory");

  // Both folders are missing, yet only one line is added and it names the source: the source is
  // checked first and the call stops there.
  LoggingHelper::CopyFilesTo(Q(dir_.path() / "nosrc"), Q(dir_.path() / "nodst"));
  lines = testing::RingLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Source directory " + (dir_.path() / "nosrc").string() + " does not exist or is not a directory");

  stdfs::create_directories(dst);
  Write("dst/a.log", "old");
  // With both folders present, an existing target is overwritten and only files directly in the
  // source are copied, so `sub` does not appear.
  LoggingHelper::CopyFilesTo(Q(dir_.path() / "src"), Q(dst));
  EXPECT_EQ(qorv::test::read_file((dst / "a.log").string()), "a");
  EXPECT_FALSE(stdfs::exists(dst / "sub"));
}

TEST_F(LoggingHelperTest, RemoveAndClearNeverFollowLinks) {
  Write("target/keep.txt", "keep");
  Write("folder/a.log", "a");
  Write("folder/sub/b.log", "b");
  stdfs::create_directory_symlink(dir_.path() / "target", dir_.path() / "folder" / "link");
  stdfs::create_directory_symlink(dir_.path() / "target", dir_.path() / "junction");

  // Clearing empties the folder, subfolders and links included, but keeps the folder itself.
  LoggingHelper::ClearFolder((dir_.path() / "folder").string());
  EXPECT_TRUE(stdfs::is_directory(dir_.path() / "folder"));
  EXPECT_TRUE(stdfs::is_empty(dir_.path() / "folder"));

  LoggingHelper::RemoveFSItem((dir_.path() / "junction").string());
  // `symlink_status` looks at the link rather than its target, so a link left behind would be seen
  // even if it dangled.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir_.path() / "junction")));
  EXPECT_EQ(qorv::test::read_file((dir_.path() / "target" / "keep.txt").string()), "keep");

  // Removing something that is not there is no error: the ring is still empty after this and the
  // calls before it.
  LoggingHelper::RemoveFSItem((dir_.path() / "nothing").string());
  EXPECT_TRUE(testing::RingLines().empty());
}


// A privileged process archives, copies and removes in folders a second user may write to. What
// that user plants there (a link at the name written, a link in place of a folder on the way) is
// replaced or refused: nothing outside those folders is written, copied over or removed.
TEST_F(LoggingHelperTest, WhatAnotherUserPlantsNeverLeadsAWriteOutside) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to be a second user";
  const stdfs::path open = dir_.path() / "open";    // anyone may write here
  const stdfs::path vault = dir_.path() / "vault";  // only root may change it
  const stdfs::path precious = vault / "precious.txt";
  Write("logs/app.log", "a log line");
  Write("src/a.log", "copied");
  stdfs::create_directories(open);
  stdfs::permissions(open, stdfs::perms::all);
  qorv::test::let_second_user_reach(dir_.path(), open);
  // Builds a step to run later as the second user, returning 0 on success like an exit code. The
  // paths are captured by value because the parameters are gone by the time it runs.
  const auto link = [](const stdfs::path& target, const stdfs::path& at) {
    return [target, at] { return ::symlink(target.c_str(), at.c_str()) == 0 ? 0 : 1; };
  };
  const auto folder_with_link = [](const stdfs::path& folder, const stdfs::path& target, const std::string& name) {
    return [=] {
      return ::mkdir(folder.c_str(), 0777) == 0 && ::symlink(target.c_str(), (folder / name).c_str()) == 0 ? 0 : 1;
    };
  };
  const std::string logs = (dir_.path() / "logs").string();
  // `plant` runs as the second user, `act` afterwards as the privileged test process. Cases that
  // expect nothing inside `act` rest on the comparison of `vault` in the loop below.
  const struct {
    const char* what;
    std::function<int()> plant;
    std::function<void()> act;
  } cases[] = {
      {"a link at the archive's name", link(precious, open / "logs.zip"),
       [&] {
         EXPECT_TRUE(LoggingHelper::ArchiveLogs({logs}, (open / "logs.zip").string()));
         EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(open / "logs.zip")));
         EXPECT_EQ(Names(open / "logs.zip"), std::vector<std::string>{"app.log"});
       }},
      {"a link in place of the archive's folder", link(vault, open / "out"),
       [&] { EXPECT_FALSE(LoggingHelper::ArchiveLogs({logs}, (open / "out" / "logs.zip").string())); }},
      {"links at the copies' names", folder_with_link(open / "dst", precious, "a.log"),
       [&] {
         LoggingHelper::CopyFilesTo(Q(dir_.path() / "src"), Q(open / "dst"));
         // `src` holds only `a.log`, so the folder copy does not touch this name. The link gives
         // the single-file copy one of its own to replace.
         ASSERT_EQ(::symlink(precious.c_str(), (open / "dst" / "b.log").c_str()), 0);
         LoggingHelper::CopyFileTo(Q(dir_.path() / "src" / "a.log"), Q(open / "dst" / "b.log"));
         for (const char* name : {"a.log", "b.log"}) {
           EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(open / "dst" / name))) << name;
           EXPECT_EQ(qorv::test::read_file((open / "dst" / name).string()), "copied") << name;
         }
       }},
      {"a link in place of the copies' folder", link(vault, open / "dst"),
       [&] {
         // Were the link followed, the first call would add `a.log` to the vault and the second
         // would overwrite `precious.txt` with "copied".
         LoggingHelper::CopyFilesTo(Q(dir_.path() / "src"), Q(open / "dst"));
         LoggingHelper::CopyFileTo(Q(dir_.path() / "src" / "a.log"), Q(open / "dst" / "precious.txt"));
       }},
      {"a link as a copy's source", link(precious, open / "secret.log"),
       [&] {
         // The file is there only to make the destination folder exist. Without it the folder copy
         // would stop early and prove nothing.
         Write("gathered/.keep", "");
         LoggingHelper::CopyFileTo(Q(open / "secret.log"), Q(dir_.path() / "gathered" / "secret.log"));
         LoggingHelper::CopyFilesTo(Q(open), Q(dir_.path() / "gathered"));
         EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir_.path() / "gathered" / "secret.log")));
       }},
      {"a link in place of a folder on the way to a removal", link(vault, open / "old"),
       [&] {
         // Through the link these paths name `vault/precious.txt` and `vault/inner`, so following
         // it would delete both kept files.
         LoggingHelper::RemoveFSItem((open / "old" / "precious.txt").string());
         LoggingHelper::ClearFolder((open / "old" / "inner").string());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases reuse names such as `open/dst`, once as a folder and once as a link, so leftovers
    // would make the next plant fail. `remove_all` deletes a link without entering its target.
    for (const auto& entry : stdfs::directory_iterator(open)) stdfs::remove_all(entry.path());
    stdfs::remove_all(vault);
    Write("vault/precious.txt", "keep me");
    Write("vault/inner/kept.txt", "keep me too");
    // Taken before the plant, so the comparison after `act` covers both steps.
    const auto before = qorv::test::what_is_below(vault);
    ASSERT_EQ(qorv::test::run_as_second_user(c.plant), 0);
    c.act();
    EXPECT_EQ(qorv::test::what_is_below(vault), before);
  }
}

// A user who may write to a log folder can nest folders without end or leave a FIFO there: the
// archive takes what lies within reach and never waits on a FIFO.
TEST_F(LoggingHelperTest, ArchiveWalkIsBoundedAndNeverWaits) {
  // Folders 32 deep are walked, 33 deep are not.
  stdfs::path deep = dir_.path() / "logs";
  std::string edge_name;
  // Writing the file at level 32 creates the whole chain. The loop ends with `deep` one level
  // further down, where `far.log` goes, just past the reach of the walk.
  for (int level = 1; level <= 33; ++level) {
    deep /= "d";
    if (level == 32) {
      qorv::test::write_file((deep / "edge.log").string(), "edge");
      for (int i = 0; i < level; ++i) edge_name += "d\\";
      edge_name += "edge.log";
    }
  }
  Write("logs/d/near.log", "near");
  qorv::test::write_file((deep / "far.log").string(), "far");
  // Opening a FIFO for reading normally blocks until a writer appears. None does here, so a walk
  // that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((dir_.path() / "logs" / "pipe.log").c_str(), 0666), 0);
  const stdfs::path archive = dir_.path() / "out.zip";
  ASSERT_TRUE(LoggingHelper::ArchiveLogs({(dir_.path() / "logs").string()}, archive.string()));
  EXPECT_EQ(Names(archive), (std::vector<std::string>{edge_name, "d\\near.log"}));
}

// A copy is the file layer's temporary file kept onto the target: a file larger than one piece of
// the copy arrives whole, a link at the target is replaced, and a copy that cannot be made (its
// source a FIFO, a link, a folder or missing, or its read failing midway) leaves the target as it
// was and no temporary behind.
TEST_F(LoggingHelperTest, ACopyReplacesTheTargetWholeOrLeavesItAsItWas) {
  std::string large;
  // Counting numbers up to at least 307200 bytes makes the text differ along its length, so a
  // lost, repeated or swapped piece shows in the comparison.
  for (int i = 0; large.size() < (300u << 10); ++i) large += std::to_string(i) + ' ';
  Write("src/large.log", large);
  Write("elsewhere/victim", "victim");
  stdfs::create_directories(dir_.path() / "dst");
  stdfs::create_symlink(dir_.path() / "elsewhere" / "victim", dir_.path() / "dst" / "large.log");
  LoggingHelper::CopyFileTo(Q(dir_.path() / "src" / "large.log"), Q(dir_.path() / "dst" / "large.log"));
  EXPECT_FALSE(stdfs::is_symlink(dir_.path() / "dst" / "large.log"));
  EXPECT_EQ(qorv::test::read_file((dir_.path() / "dst" / "large.log").string()), large);
  EXPECT_EQ(qorv::test::read_file((dir_.path() / "elsewhere" / "victim").string()), "victim");

  ASSERT_EQ(::mkfifo((dir_.path() / "src" / "pipe.log").c_str(), 0666), 0);
  stdfs::create_symlink(dir_.path() / "src" / "large.log", dir_.path() / "src" / "link.log");
  stdfs::create_directories(dir_.path() / "src" / "folder.log");
  Write("dst/kept.log", "kept");
  // Checks the target's content and the exact folder listing, where a leftover temporary file
  // would be a third name. `large.log` is there from the copy above. The names are sorted because
  // directory order is unspecified.
  const auto expect_kept = [&] {
    EXPECT_EQ(qorv::test::read_file((dir_.path() / "dst" / "kept.log").string()), "kept");
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(dir_.path() / "dst")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kept.log", "large.log"}));
  };
  for (const char* source : {"pipe.log", "link.log", "folder.log", "missing.log"}) {
    SCOPED_TRACE(source);
    LoggingHelper::CopyFileTo(Q(dir_.path() / "src" / source), Q(dir_.path() / "dst" / "kept.log"));
    expect_kept();
  }
  // A regular source whose read fails after its first pieces were copied is no copy either.
  {
    // Reads fail past 65536 bytes, well inside a source of over 300 KiB, so the copy has already
    // started when it breaks off.
    qorv::test::FailingReads failing((dir_.path() / "src" / "large.log").string(), 64 << 10);
    LoggingHelper::CopyFileTo(Q(dir_.path() / "src" / "large.log"), Q(dir_.path() / "dst" / "kept.log"));
    EXPECT_GT(failing.failed(), 0) << "the source was never read past its readable bytes";
  }
  expect_kept();
}

// Archives and copies are for whoever may read the folder and written by their maker alone: exactly
// 0644 under any umask (a copy does not take the source's bits).
TEST_F(LoggingHelperTest, ArchivesAndCopiesHaveExactBitsUnderAnyUmask) {
  Write("logs/a.log", "a");
  ::chmod((dir_.path() / "logs" / "a.log").c_str(), 0666);
  // The masks err in opposite directions: 0077 would cut 0644 down to 0600, while 0002 would let
  // the source's 0666 through as 0664.
  for (const mode_t mask : {0077, 0002}) {
    SCOPED_TRACE(mask);
    // Starting from an empty folder makes both files new in each round, so bits left from the
    // first mask cannot pass for the second.
    stdfs::remove_all(dir_.path() / "out");
    stdfs::create_directories(dir_.path() / "out");
    const mode_t previous = ::umask(mask);
    // The result is kept and asserted only after the umask is restored, since a failing
    // `ASSERT_TRUE` returns at once and would leave the process-wide mask changed for later tests.
    const bool archived =
        LoggingHelper::ArchiveLogs({(dir_.path() / "logs").string()}, (dir_.path() / "out" / "a.zip").string());
    LoggingHelper::CopyFileTo(Q(dir_.path() / "logs" / "a.log"), Q(dir_.path() / "out" / "a.log"));
    ::umask(previous);
    ASSERT_TRUE(archived);
    for (const char* name : {"a.zip", "a.log"}) {
      struct stat st {};
      ASSERT_EQ(::lstat((dir_.path() / "out" / name).c_str(), &st), 0) << name;
      // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so none
      // of those may be set either.
      EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
    }
  }
}

}  // namespace
}  // namespace qorv::logging
