// Access groups: groups.json as read and written, the uuid check and the fourteen operations.

#include <string>

#include <gtest/gtest.h>

#include "pipeline/storage_error.h"
#include "test_support/pipeline/storage_fixture.h"
#include "test_support/command.h"

namespace qorv::pipeline::test {
namespace {

using qorv::test::read_file;
using qorv::test::write_file;

// All three spellings pass the uuid check: kB has 32 upper-case hex digits and no dashes, while kA
// and kC are lower case with dashes. Stored text is compared as given, so each id must be looked
// up in the spelling it was written in.
const std::string kA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const std::string kB = "BBBBBBBBBBBB4BBB8BBBBBBBBBBBBBBB";
const std::string kC = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";

// One document holds a case for each rule: a repeated uuid, a uuid with letters outside hex, a
// fractional stamp, a negative stamp and a build mapped to an invalid uuid. None of these makes
// the whole file unreadable, so the good entries around them still load.
TEST_F(StorageTest, GroupsFileReadingRules) {
  write_file(file("groups.json"), R"({
    "applicationGroups": [
      {"uuid": ")" + kA + R"(", "lastModified": 7},
      {"uuid": ")" + kA + R"(", "lastModified": 8},
      {"uuid": "gggggggg-aaaa-4aaa-8aaa-aaaaaaaaaaaa", "lastModified": 1},
      {"uuid": ")" + kB + R"(", "lastModified": 5.9}
    ],
    "additionalGroups": {"x": {"uuid": ")" + kC + R"(", "lastModified": -1}},
    "buildGroups": {"b1": ")" + kA + R"(", "b2": "not-a-uuid"},
    "other": 1
  })");
  auto storage = reload();
  EXPECT_EQ(storage->get_application_group(kA).last_modified, 7u);  // the first element wins
  EXPECT_EQ(storage->get_application_group(kB).last_modified, 5u);  // toward zero, text unchanged
  EXPECT_EQ(storage->get_application_group(kB).uuid, kB);
  EXPECT_EQ(storage->get_application_group("gggggggg-aaaa-4aaa-8aaa-aaaaaaaaaaaa").uuid, "");
  EXPECT_EQ(storage->get_additional_group(kC).last_modified, UINT64_MAX);  // two's complement
  EXPECT_EQ(storage->get_build_group("b1"), kA);
  EXPECT_EQ(storage->get_build_group("b2"), "");  // an invalid uuid is not taken in
  // Two lookups in one: b1 leads to kA in the build groups, and kA to stamp 7 in the application
  // groups. An unknown build gives an empty info, not an exception.
  EXPECT_EQ(storage->get_build_application_group("b1"), (access_group_info{kA, 7}));
  EXPECT_EQ(storage->get_build_application_group("b9"), access_group_info{});

  // A stamp of the wrong type makes the file unreadable: the maps read before it are not taken.
  write_file(file("groups.json"), R"({"additionalGroups": [{"uuid": ")" + kC + R"(", "lastModified": "5"}],
    "applicationGroups": [{"uuid": ")" + kA + R"(", "lastModified": 3}]})");
  storage = reload();
  // The empty answers below would look the same for a missing file; only this flag tells the two
  // apart.
  EXPECT_TRUE(storage->groups_unreadable());
  EXPECT_EQ(storage->get_application_group(kA).uuid, "");
  EXPECT_TRUE(storage->get_additional_groups().empty());
}

TEST_F(StorageTest, GroupOperationsAndWhatTheyWrite) {
  auto storage = make_storage();
  // The inner catch checks the message and throws again, so that EXPECT_THROW still sees the type.
  // Unlike this getter, get_application_group answers an unknown uuid with an empty one.
  EXPECT_THROW(
      {
        try {
          storage->get_additional_group(kA);
        } catch (const group_not_found& e) {
          EXPECT_STREQ(e.what(), ("Can't find access group " + kA).c_str());
          throw;
        }
      },
      group_not_found);
  ASSERT_TRUE(storage->add_additional_group(kA));
  ASSERT_TRUE(storage->set_additional_group_last_modified(kA, 42));
  // Setting a stamp does not create the group: kB is in neither map yet, so both calls fail.
  EXPECT_FALSE(storage->set_additional_group_last_modified(kB, 1));
  EXPECT_FALSE(storage->set_application_group_last_modified(kB, 1));

  // Present already: nothing is written (the removed file stays away).
  std::filesystem::remove(file("groups.json"));
  ASSERT_TRUE(storage->add_additional_group(kA));
  EXPECT_FALSE(std::filesystem::exists(file("groups.json")));
  // The stamp is still 42, so adding a group a second time does not reset it.
  EXPECT_EQ(storage->get_additional_group(kA).last_modified, 42u);
  // Absent: written anyway, unchanged.
  ASSERT_TRUE(storage->update_additional_group({kB, 9}));
  EXPECT_TRUE(std::filesystem::exists(file("groups.json")));
  EXPECT_EQ(storage->get_additional_groups(), (std::map<std::string, uint64_t>{{kA, 42}}));

  ASSERT_TRUE(storage->set_application_group({kC, 3}));
  ASSERT_TRUE(storage->set_application_group_last_modified(kC, 4));
  ASSERT_TRUE(storage->set_build_group("b1", kC));
  // The given map replaces the old one, so kA with its 42 is gone afterwards. An invalid entry is
  // dropped without failing the call.
  ASSERT_TRUE(storage->set_additional_groups({{kB, 1}, {"zz", 2}}));  // the invalid one is left out
  // A second storage loads from the folder, so its answers show what reached the disk and not what
  // the first holds in memory.
  auto fresh = reload();
  EXPECT_EQ(fresh->get_additional_groups(), (std::map<std::string, uint64_t>{{kB, 1}}));
  EXPECT_EQ(fresh->get_build_application_group("b1"), (access_group_info{kC, 4}));
  ASSERT_TRUE(storage->remove_build_group("b1"));
  // Removing a build that has no group counts as success.
  ASSERT_TRUE(storage->remove_build_group("never"));
  ASSERT_TRUE(storage->remove_additional_group(kB));
  fresh = reload();
  EXPECT_EQ(fresh->get_build_group("b1"), "");
  EXPECT_TRUE(fresh->get_additional_groups().empty());
}

TEST_F(StorageTest, InvalidUuidsAreRefusedEverywhere) {
  auto storage = make_storage();
  ASSERT_TRUE(storage->set_build_group("b1", kA));
  // The bytes after one valid write are the baseline; b1 makes sure there is a file to compare.
  const std::string before = read_file(file("groups.json"));
  // They end up in request URLs: path characters, a letter beyond f, too short, too long.
  for (const std::string& bad : std::vector<std::string>{"../../x", "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaag", "abc", kA + "0", ""}) {
    EXPECT_FALSE(storage->set_build_group("b2", bad)) << bad;
    EXPECT_FALSE(storage->set_application_group({bad, 1})) << bad;
    EXPECT_FALSE(storage->add_additional_group(bad)) << bad;
  }
  EXPECT_EQ(read_file(file("groups.json")), before);
  // The refusals must hold in memory too, since an unchanged file alone would not show an entry
  // kept there.
  EXPECT_EQ(storage->get_build_group("b2"), "");
  EXPECT_TRUE(storage->get_additional_groups().empty());
}

}  // namespace
}  // namespace qorv::pipeline::test
