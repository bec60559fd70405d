// The crash kit's folder rules at their edges: consent is read only from a database folder private
// to this process's user, and only as the one byte it writes; envelopes go only to an envelopes'
// folder private too; an event id names its envelope up to its length bound and no further.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "crash_reporting/sentry_kit.h"
#include "test_support/command.h"
#include "test_support/other_user.h"
#include "test_support/second_user.h"
#include "test_support/temp_machine_root.h"

namespace {

namespace stdfs = std::filesystem;

class SentryKitEdges : public ::testing::Test {
 protected:
  void TearDown() override { sentry_close(); }

  // Starts the kit on `database`, consent required when asked, and reports one event.
  void ReportOne(bool require_consent, const std::string& event_id = std::string()) {
    sentry_options_t* options = sentry_options_new();
    sentry_options_set_database_path(options, database.string().c_str());
    sentry_options_set_require_user_consent(options, require_consent ? 1 : 0);
    ASSERT_EQ(sentry_init(options), 0);
    sentry_value_t event = sentry_value_new_message_event(SENTRY_LEVEL_ERROR, "test", "edge");
    if (!event_id.empty()) sentry_value_set_by_key(event, "event_id", sentry_value_new_string(event_id.c_str()));
    sentry_capture_event(event);
    sentry_close();
  }
  // The test's folder emptied.
  void Fresh() const {
    for (const auto& entry : stdfs::directory_iterator(dir.path())) stdfs::remove_all(entry.path());
  }
  // Every envelope below the test's folder, wherever it went.
  std::vector<stdfs::path> Envelopes() const {
    std::vector<stdfs::path> found;
    for (auto it = stdfs::recursive_directory_iterator(dir.path()); it != stdfs::recursive_directory_iterator(); ++it)
      if (it->path().extension() == ".envelope") found.push_back(it->path());
    return found;
  }

  qorv::test::TempMachineRoot root;
  qorv::test::TempDir dir;
  const stdfs::path database = dir.path() / "reports";
};

// A "1" in the consent file is consent only where nobody but this process's user could have put
// it: a database folder open to all, to its group, to others alone, or another user's, says
// nothing, and so does a consent file that is more than the byte the kit writes.
TEST_F(SentryKitEdges, ConsentIsReadOnlyFromAPrivateDatabaseAndOnlyAsWritten) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to give a folder away";
  const struct {
    const char* what;
    mode_t mode;
    bool another_users;
    const char* consent;
    bool given;
  } cases[] = {
      {"root's folder, closed to others", 0755, false, "1", true},
      {"root's folder, revoked", 0755, false, "0", false},
      {"open to all", 0777, false, "1", false},
      {"open to its group", 0775, false, "1", false},
      {"open to others alone", 0757, false, "1", false},
      {"another user's", 0755, true, "1", false},
      {"a line after the byte", 0755, false, "1\n", false},
      {"a byte more", 0755, false, "10", false},
      {"a longer text", 0755, false, "1 and more", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    stdfs::create_directories(database);
    ASSERT_EQ(::chmod(database.c_str(), c.mode), 0);
    if (c.another_users) {
      ASSERT_EQ(::chown(database.c_str(), qorv::test::second_user_uid(), qorv::test::second_user_gid()), 0);
    }
    qorv::test::write_file((database / "user-consent").string(), c.consent);
    ReportOne(true);
    EXPECT_EQ(Envelopes().size(), c.given ? 1u : 0u);
  }
}

// In a private database, a consent file whose byte another user could have written (open to its
// group or to others, a second name, another user's) says nothing and is left as it is; the kit's
// own, 0600 or 0644, is consent.
TEST_F(SentryKitEdges, AConsentFileOthersCouldHaveWrittenSaysNothingAndIsKept) {
  const bool root = ::geteuid() == 0 && qorv::test::can_run_as_second_user();
  const struct {
    const char* what;
    mode_t mode;
    bool second_name;
    bool another_users;
    bool given;
  } cases[] = {
      {"private, 0600", 0600, false, false, true},
      {"private, 0644", 0644, false, false, true},
      {"open to its group", 0664, false, false, false},
      {"open to others", 0646, false, false, false},
      {"a second name", 0644, true, false, false},
      {"another user's", 0644, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.another_users && !root) continue;
    Fresh();
    stdfs::create_directories(database);
    ASSERT_EQ(::chmod(database.c_str(), 0755), 0);
    const stdfs::path consent = database / "user-consent";
    qorv::test::write_file(consent.string(), "1");
    ASSERT_EQ(::chmod(consent.c_str(), c.mode), 0);
    if (c.second_name) {
      ASSERT_EQ(::link(consent.c_str(), (dir.path() / "second").c_str()), 0);
    }
    if (c.another_users) {
      ASSERT_EQ(::chown(consent.c_str(), qorv::test::second_user_uid(), qorv::test::second_user_gid()), 0);
    }
    const auto before = qorv::test::what_is_at(database, "user-consent");
    ReportOne(true);
    EXPECT_EQ(Envelopes().size(), c.given ? 1u : 0u);
    EXPECT_EQ(qorv::test::what_is_at(database, "user-consent"), before);
  }
}

// The moment the consent cannot be read (a link, a FIFO or a folder at its name in a private
// database): no consent, so nothing is sent, and the read does not wait; the entry is left as it is,
// never removed or rewritten for another to fill; a report that needs no consent is still stored.
TEST_F(SentryKitEdges, AConsentThatCannotBeReadIsNoneAndIsLeftAsItIs) {
  const struct {
    const char* what;
    std::function<void(const stdfs::path&)> make;
  } cases[] = {
      {"a link", [&](const stdfs::path& at) { stdfs::create_symlink(dir.path() / "elsewhere", at); }},
      {"a FIFO", [](const stdfs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a folder", [](const stdfs::path& at) { stdfs::create_directory(at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    stdfs::create_directories(database);
    ASSERT_EQ(::chmod(database.c_str(), 0755), 0);
    qorv::test::write_file((dir.path() / "elsewhere").string(), "1");
    c.make(database / "user-consent");
    const auto before = qorv::test::what_is_at(database, "user-consent");
    ReportOne(true);
    EXPECT_TRUE(Envelopes().empty());
    EXPECT_EQ(qorv::test::what_is_at(database, "user-consent"), before);
    EXPECT_EQ(qorv::test::read_file((dir.path() / "elsewhere").string()), "1");
    ReportOne(false);
    EXPECT_EQ(Envelopes().size(), 1u);
    EXPECT_EQ(qorv::test::what_is_at(database, "user-consent"), before);
  }
}

// The envelopes' folder inside the kit's private database must be private itself: one open to
// all, to its group, another user's, a link or a file at its name gets no envelope; root's own
// closed folder does.
TEST_F(SentryKitEdges, EnvelopesGoOnlyToAPrivateEnvelopesFolder) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to give a folder away";
  const stdfs::path envelopes = database / "envelopes";
  const struct {
    const char* what;
    std::function<void()> make;
    bool stored;
  } cases[] = {
      {"root's closed folder", [&] { ASSERT_EQ(::mkdir(envelopes.c_str(), 0755), 0); }, true},
      {"open to all", [&] { ASSERT_EQ(::mkdir(envelopes.c_str(), 0777), 0); ASSERT_EQ(::chmod(envelopes.c_str(), 0777), 0); }, false},
      {"open to its group", [&] { ASSERT_EQ(::mkdir(envelopes.c_str(), 0775), 0); ASSERT_EQ(::chmod(envelopes.c_str(), 0775), 0); }, false},
      {"another user's",
       [&] {
         ASSERT_EQ(::mkdir(envelopes.c_str(), 0755), 0);
         ASSERT_EQ(::chown(envelopes.c_str(), qorv::test::second_user_uid(), qorv::test::second_user_gid()), 0);
       },
       false},
      {"a link to a folder",
       [&] {
         stdfs::create_directories(dir.path() / "elsewhere");
         stdfs::create_directory_symlink(dir.path() / "elsewhere", envelopes);
       },
       false},
      {"a file", [&] { qorv::test::write_file(envelopes.string(), "not a folder"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    stdfs::create_directories(database);
    ASSERT_EQ(::chmod(database.c_str(), 0755), 0);
    c.make();
    ReportOne(false);
    const auto stored = Envelopes();
    EXPECT_EQ(stored.size(), c.stored ? 1u : 0u);
    for (const auto& p : stored) EXPECT_EQ(p.parent_path(), envelopes);
  }
}

// An event id names its envelope while it is a run of up to 64 letters, digits and dashes; one
// char more, or any other char, and the envelope gets a new id of 32 hex digits.
TEST_F(SentryKitEdges, AnEventIdNamesItsEnvelopeUpToItsBound) {
  const struct {
    std::string id;
    bool kept;
  } cases[] = {
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"Az09-zZ", true},
      {"a_b", false},
      {"a.b", false},
      {"a b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Fresh();
    ReportOne(false, c.id);
    const auto stored = Envelopes();
    ASSERT_EQ(stored.size(), 1u);
    if (c.kept) {
      EXPECT_EQ(stored.front().filename(), c.id + ".envelope");
    } else {
      EXPECT_EQ(stored.front().filename().string().size(), 32u + 9u) << stored.front();
    }
  }
}

}  // namespace
