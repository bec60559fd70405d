// The folders of one file step, each opened once and held: every member with a path written with
// either separator, an element "..", and a link on the way.

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "depot_fixture.h"
#include "filesystem/no_follow.h"
#include "opened_folders.h"
#include "test_support/second_user.h"

namespace qorv::installer::test {
namespace {

namespace sfs = std::filesystem;
namespace qfs = qorv::filesystem;
using detail::opened_folders;

class OpenedFolders : public DepotTest {
 protected:
  void SetUp() override {
    qorv::test::create_folders(host("C:\\P\\a\\b"));
    sfs::create_directories(outside);
    sfs::create_directory_symlink(outside, host("C:\\P\\linked"));
  }
  std::set<std::string> outside_names() const {
    std::set<std::string> names;
    for (const auto& entry : sfs::recursive_directory_iterator(outside)) names.insert(entry.path().string());
    return names;
  }
  const sfs::path outside = root_.path() / "outside";
  opened_folders folders;
};

// A path written with "/" walks the same elements as one written with "\": the folder it names is
// held once, under one key, and each folder on the way is opened once.
TEST_F(OpenedFolders, EitherSeparatorNamesTheSameHeldFolder) {
  std::error_code ec;
  const qfs::folder_handle* slashed = folders.open(qfs::path("C:\\P\\a/b"), 0, nullptr, ec);
  ASSERT_NE(slashed, nullptr) << ec.message();
  const std::size_t held = folders.held();
  EXPECT_EQ(held, 4u) << "C:, P, a and b";
  EXPECT_EQ(folders.open(qfs::path("C:\\P\\a\\b"), 1, nullptr, ec), slashed);
  EXPECT_EQ(folders.open(qfs::path("C:/P/a/b"), 1, nullptr, ec), slashed) << "its root written with \"/\" too";
  EXPECT_EQ(folders.held(), held);
  std::vector<std::string> missing;
  ASSERT_TRUE(folders.missing_on_way(qfs::path("C:/P/a/b/new/deeper"), 2, {}, missing));
  EXPECT_EQ(missing, (std::vector<std::string>{"C:\\P\\a\\b\\new", "C:\\P\\a\\b\\new\\deeper"}));
  EXPECT_EQ(folders.held(), held);
}

// An element ".." is no name in a held folder: the open is refused (123) and nothing is made, asked
// to make missing folders or not; no folder above is reached through it.
TEST_F(OpenedFolders, DotDotIsRefusedAndNothingMade) {
  for (const bool making : {false, true}) {
    SCOPED_TRACE(making);
    std::vector<qfs::path> announced;
    opened_folders::maker make{qfs::perms(0755), [&](const qfs::path& p) { announced.push_back(p); }, {}};
    std::error_code ec;
    EXPECT_EQ(folders.open(qfs::path("C:\\P\\a\\..\\made"), 0, making ? &make : nullptr, ec), nullptr);
    EXPECT_EQ(ec.value(), 123) << ec.message();
    EXPECT_TRUE(announced.empty());
    EXPECT_TRUE(make.made.empty());
    EXPECT_FALSE(sfs::exists(host("C:\\P\\made")));
  }
}

// A link on the way is never followed by any member: the open fails with the reparse-point error
// before anything is announced or made (nothing appears where the link leads), and missing_on_way
// says so and lists nothing; a missing folder beside the link is still found missing.
TEST_F(OpenedFolders, ALinkOnTheWayStopsEveryMember) {
  std::vector<qfs::path> announced;
  opened_folders::maker make{qfs::perms(0755), [&](const qfs::path& p) { announced.push_back(p); }, {}};
  std::error_code ec;
  for (opened_folders::maker* maker : {static_cast<opened_folders::maker*>(nullptr), &make}) {
    EXPECT_EQ(folders.open(qfs::path("C:\\P\\linked\\x\\y"), 0, maker, ec), nullptr);
    EXPECT_EQ(ec.value(), qfs::kErrorReparsePointEncountered) << ec.message();
  }
  EXPECT_TRUE(announced.empty());
  EXPECT_TRUE(make.made.empty());
  EXPECT_TRUE(outside_names().empty());
  std::vector<std::string> missing;
  EXPECT_FALSE(folders.missing_on_way(qfs::path("C:\\P\\linked\\x"), 0, {}, missing));
  EXPECT_TRUE(missing.empty());
  ASSERT_TRUE(folders.missing_on_way(qfs::path("C:\\P\\fresh\\x"), 0, {}, missing));
  EXPECT_EQ(missing, (std::vector<std::string>{"C:\\P\\fresh", "C:\\P\\fresh\\x"}));
}

// Missing folders are announced before each is made, outermost first, and only those made here are
// reported made (one another process made meanwhile is not); a folder announced ahead is not looked at again, and those below it are missing.
TEST_F(OpenedFolders, MissingFoldersAreAnnouncedThenMade) {
  std::vector<qfs::path> announced;
  opened_folders::maker make{qfs::perms(0750), [&](const qfs::path& p) {
    announced.push_back(p);
    EXPECT_FALSE(sfs::exists(host(p.string()))) << "announced before it is made";
  }, {}};
  std::error_code ec;
  ASSERT_NE(folders.open(qfs::path("C:\\P\\a\\m1\\m2"), 0, &make, ec), nullptr) << ec.message();
  const auto texts = [](const std::vector<qfs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.string());
    return out;
  };
  const std::vector<std::string> expected{"C:\\P\\a\\m1", "C:\\P\\a\\m1\\m2"};
  EXPECT_EQ(texts(announced), expected);
  EXPECT_EQ(texts(make.made), expected);
  EXPECT_EQ(sfs::status(host("C:\\P\\a\\m1\\m2")).permissions(), sfs::perms(0750));
  // Made by someone else between the look and the making: found there, not reported made.
  opened_folders::maker racing{qfs::perms(0750), [&](const qfs::path& p) { sfs::create_directory(host(p.string())); }, {}};
  ASSERT_NE(folders.open(qfs::path("C:\\P\\a\\raced"), 1, &racing, ec), nullptr) << ec.message();
  EXPECT_TRUE(racing.made.empty());
  // Announced ahead, then made with what lies below by someone else: not looked at again, so the
  // folder below is still announced (the step that makes them finds them there, and records neither).
  qorv::test::create_folders(host("C:\\P\\n1\\n2"));
  std::vector<std::string> missing;
  ASSERT_TRUE(folders.missing_on_way(qfs::path("C:\\P\\n1\\n2"), 1, {"C:\\P\\n1"}, missing));
  EXPECT_EQ(missing, std::vector<std::string>{"C:\\P\\n1\\n2"});
}

// Below a guarded root, a folder made between the look and the making, by a real second user (in a
// sticky folder open to all, as ProgramData is) or open to others, is judged as any folder found:
// refused (5), neither held nor reported made.
class OpenedFoldersRace : public OpenedFolders {};

TEST_F(OpenedFoldersRace, AFolderMadeMeanwhileBelowAGuardedRootIsJudgedAsAnyFound) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root";
  opened_folders guarded({"c:\\p"});
  sfs::permissions(host("C:\\P"), sfs::perms::all | sfs::perms::sticky_bit);
  qorv::test::let_second_user_reach(root_.path(), host("C:\\P"));
  const struct {
    const char* name;
    bool hers;
  } cases[] = {{"hers", true}, {"open", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opened_folders::maker racing{qfs::perms(0755), [&](const qfs::path& p) {
      const sfs::path made = host(p.string());
      if (c.hers) {
        EXPECT_EQ(qorv::test::run_as_second_user([&] { return ::mkdir(made.c_str(), 0755) == 0 ? 0 : 1; }), 0);
      } else {
        sfs::create_directory(made);
        sfs::permissions(made, sfs::perms::all);
      }
    }, {}};
    std::error_code ec;
    EXPECT_EQ(guarded.open(qfs::path(std::string("C:\\P\\") + c.name), 0, &racing, ec), nullptr);
    EXPECT_EQ(ec.value(), 5);
    EXPECT_TRUE(racing.made.empty());
    EXPECT_TRUE(sfs::is_directory(host(std::string("C:\\P\\") + c.name)));
  }
}

// The folder of a file asked again for the next file in it is the one the walk found, held for the
// later entry with every folder on its way; asked after those were closed, it is walked again, never
// answered from a closed folder.
TEST_F(OpenedFolders, TheFolderOfTheLastFileIsAnsweredAgainWhileHeld) {
  std::error_code ec;
  const qfs::folder_handle* b = folders.open_folder_of("C:\\P\\a\\b\\f1", 0, nullptr, ec);
  ASSERT_NE(b, nullptr) << ec.message();
  EXPECT_EQ(folders.open_folder_of("C:\\P\\a\\b\\f2", 5000, nullptr, ec), b);
  EXPECT_EQ(folders.open(qfs::path("C:\\P\\a\\b"), 0, nullptr, ec), b) << "the folder open() holds";
  std::vector<std::string> missing;
  ASSERT_TRUE(folders.missing_on_way_of("C:\\P\\a\\b\\n1\\n2\\f", 0, {}, missing));
  EXPECT_EQ(missing, (std::vector<std::string>{"C:\\P\\a\\b\\n1", "C:\\P\\a\\b\\n1\\n2"}));
  missing.clear();
  ASSERT_TRUE(folders.missing_on_way_of("C:\\P\\a\\b\\n1\\n2\\g", 5000, {"C:\\P\\a\\b\\n1"}, missing));
  EXPECT_EQ(missing, std::vector<std::string>{"C:\\P\\a\\b\\n1\\n2"}) << "what is not announced yet, again";
  // Past the bound, folders no entry from 5000 on needs are closed: b and its way stay.
  const std::size_t bound = opened_folders::kHeldFolders;
  for (std::size_t i = 0; i < bound; ++i) {
    qorv::test::create_folders(host("C:\\P\\g" + std::to_string(i)));
    ASSERT_NE(folders.open_folder_of("C:\\P\\g" + std::to_string(i) + "\\f", 1 + i, nullptr, ec), nullptr);
  }
  folders.release_unneeded(bound + 1);
  EXPECT_EQ(folders.held(), 4u) << "C:, P, a and b";
  EXPECT_EQ(folders.open_folder_of("C:\\P\\a\\b\\f3", 5001, nullptr, ec), b);
  // The last folder asked was closed: it is walked again and opened anew, and what is answered
  // is an open folder that holds what is made in it.
  const qfs::folder_handle* g = folders.open_folder_of("C:\\P\\g7\\f", 6000, nullptr, ec);
  ASSERT_NE(g, nullptr) << ec.message();
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < bound; ++i) ASSERT_NE(folders.open(qfs::path("C:\\P\\g" + std::to_string(i)), 7000, nullptr, ec), nullptr);
    folders.release_unneeded(7001);
    const qfs::folder_handle* again = folders.open_folder_of("C:\\P\\g7\\f", 8000 + round, nullptr, ec);
    ASSERT_NE(again, nullptr) << ec.message();
    bool fresh = false;
    EXPECT_TRUE(again->create_folder("made" + std::to_string(round), qfs::perms(0755), fresh, ec)) << ec.message();
    EXPECT_TRUE(sfs::is_directory(host("C:\\P\\g7\\made" + std::to_string(round))));
  }
}

// Files of two folders in turn, A/x, B/y, A/z: the third is answered with the folder the first was,
// held since, not opened again, also after a walk that failed in between. A folder asked for again
// at once is held for that later entry, the folders of the walks before it are not: past the bound
// only those an entry ahead needs stay. The same for the folders found missing.
TEST_F(OpenedFolders, AFolderAskedAgainAfterAnotherIsTheOneHeld) {
  qorv::test::create_folders(host("C:\\P\\c"));
  qorv::test::create_folders(host("C:\\P\\d"));
  qorv::test::create_folders(host("C:\\P\\e"));
  std::error_code ec;
  const qfs::folder_handle* a = folders.open_folder_of("C:\\P\\a\\x", 0, nullptr, ec);
  ASSERT_NE(a, nullptr) << ec.message();
  const qfs::folder_handle* c = folders.open_folder_of("C:\\P\\c\\y", 1, nullptr, ec);
  ASSERT_NE(c, nullptr) << ec.message();
  EXPECT_NE(c, a);
  const std::size_t held = folders.held();
  EXPECT_EQ(folders.open_folder_of("C:\\P\\a\\z", 2, nullptr, ec), a);
  EXPECT_EQ(folders.open_folder_of("C:\\P\\linked\\x", 3, nullptr, ec), nullptr) << "a link on the way";
  EXPECT_EQ(folders.open_folder_of("C:\\P\\a\\w", 4, nullptr, ec), a);
  EXPECT_EQ(folders.open_folder_of("C:\\P\\a\\v", 5000, nullptr, ec), a);  // asked again at once
  EXPECT_EQ(folders.held(), held) << "nothing opened again";
  std::vector<std::string> missing;
  ASSERT_TRUE(folders.missing_on_way_of("C:\\P\\d\\n\\x", 5, {}, missing));
  ASSERT_TRUE(folders.missing_on_way_of("C:\\P\\e\\m\\y", 6, {}, missing));
  ASSERT_TRUE(folders.missing_on_way_of("C:\\P\\d\\n\\z", 7, {}, missing));
  EXPECT_FALSE(folders.missing_on_way_of("C:\\P\\linked\\q\\x", 8, {}, missing)) << "a link on the way";
  ASSERT_TRUE(folders.missing_on_way_of("C:\\P\\d\\n\\w", 6000, {}, missing));  // asked again at once
  EXPECT_EQ(missing, (std::vector<std::string>{"C:\\P\\d\\n", "C:\\P\\e\\m", "C:\\P\\d\\n",
                                               "C:\\P\\d\\n"}));
  // Past the bound, only the ways to a and d (entries 5000 and 6000, ahead) stay.
  const std::size_t bound = opened_folders::kHeldFolders;
  for (std::size_t i = 0; i < bound; ++i) {
    qorv::test::create_folders(host("C:\\P\\g" + std::to_string(i)));
    ASSERT_NE(folders.open(qfs::path("C:\\P\\g" + std::to_string(i)), 10 + i, nullptr, ec), nullptr);
  }
  folders.release_unneeded(bound + 10);
  EXPECT_EQ(folders.held(), 4u) << "C:, P, a and d";
  EXPECT_EQ(folders.open(qfs::path("C:\\P\\a"), 5000, nullptr, ec), a);
}

// Up to kHeldFolders held folders stay open; one past it, those no entry from the current one on
// needs are closed, and a folder an entry ahead needs again (its parents too) is kept for it.
TEST_F(OpenedFolders, PastTheBoundOnlyFoldersNoEntryAheadNeedsAreClosed) {
  const std::size_t bound = opened_folders::kHeldFolders;
  const auto folder = [](std::size_t i) { return qfs::path("C:\\P\\f" + std::to_string(i)); };
  for (std::size_t i = 0; i + 1 < bound; ++i) qorv::test::create_folders(host(folder(i).string()));
  std::error_code ec;
  // The root, P and bound - 2 folders below it: the bound itself.
  for (std::size_t i = 0; i + 2 < bound; ++i) ASSERT_NE(folders.open(folder(i), i, nullptr, ec), nullptr) << i;
  ASSERT_EQ(folders.held(), bound);
  folders.release_unneeded(1000);
  EXPECT_EQ(folders.held(), bound) << "at the bound nothing is closed";
  ASSERT_NE(folders.open(folder(0), 1000, nullptr, ec), nullptr);  // needed again, ahead
  ASSERT_NE(folders.open(folder(bound - 2), bound, nullptr, ec), nullptr);
  ASSERT_EQ(folders.held(), bound + 1);
  folders.release_unneeded(bound + 1);
  EXPECT_EQ(folders.held(), 3u) << "the root, P and f0, which entry 1000 needs";
  // One closed is opened again from its held parent when an entry needs it.
  EXPECT_NE(folders.open(folder(1), 1001, nullptr, ec), nullptr);
  EXPECT_EQ(folders.held(), 4u);
}

}  // namespace
}  // namespace qorv::installer::test
