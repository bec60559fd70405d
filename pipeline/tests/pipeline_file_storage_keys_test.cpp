// The key store: merging by stamp, keys.json and whether keys must be fetched again.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipeline/storage_error.h"
#include "test_support/pipeline/storage_fixture.h"
#include "test_support/command.h"

namespace qorv::pipeline::test {
namespace {

using qorv::protocol::updates::AccessGroup;
using qorv::test::read_file;
using qorv::test::write_file;

AccessGroup keys_of(std::vector<std::tuple<std::string, uint64_t, std::string>> keys) {
  AccessGroup group;
  for (auto& [name, stamp, material] : keys) {
    auto* key = group.add_keys();
    key->set_name(name);
    key->set_version(1);
    key->set_last_modified(stamp);
    key->set_key(material);
  }
  return group;
}

TEST_F(StorageTest, KeysMergeByStamp) {
  auto storage = make_storage();
  EXPECT_TRUE(storage->are_keys_json_missing());
  ASSERT_TRUE(storage->add_keys(keys_of({{"k1", 10, "old"}, {"k2", 5, "two"}, {"k2", 4, "older"}})));
  EXPECT_EQ(storage->get_key("k2").key(), "two");  // a smaller stamp in the same group is skipped
  ASSERT_TRUE(storage->add_keys(keys_of({{"k1", 9, "stale"}})));
  EXPECT_EQ(storage->get_key("k1").key(), "old");
  // Documents carry no signature: a known name and version keep their bytes, whatever the stamp.
  ASSERT_TRUE(storage->add_keys(keys_of({{"k1", 10, "same stamp"}, {"k1", 99, "forged"}})));
  EXPECT_EQ(storage->get_key("k1").key(), "old");
  ASSERT_TRUE(storage->add_keys(keys_of({{"k1", 10, "old"}})));
  EXPECT_EQ(storage->get_key("k1").key(), "old");
  // Only version 1 opens capsules: another version never takes its place, whatever its stamp, and
  // version 1 takes the place of another whatever the stamps.
  auto other_version = [](const char* name, uint64_t stamp, const char* material, uint32_t version) {
    auto group = keys_of({{name, stamp, material}});
    group.mutable_keys(0)->set_version(version);
    return group;
  };
  ASSERT_TRUE(storage->add_keys(other_version("k1", 99, "version 9", 9)));
  EXPECT_EQ(storage->get_key("k1").key(), "old");
  EXPECT_EQ(storage->get_key("k1").version(), 1u);
  ASSERT_TRUE(storage->add_keys(other_version("k3", 99, "forged", 9)));
  ASSERT_TRUE(storage->add_keys(other_version("k3", 50, "newer forged", 9)));
  EXPECT_EQ(storage->get_key("k3").key(), "forged");
  ASSERT_TRUE(storage->add_keys(keys_of({{"k3", 3, "honest"}})));
  EXPECT_EQ(storage->get_key("k3").key(), "honest");
  EXPECT_EQ(storage->get_key("k3").version(), 1u);
  EXPECT_THROW(storage->get_key("K1"), key_not_found);
  try {
    storage->get_key("nope");
  } catch (const key_not_found& e) {
    EXPECT_STREQ(e.what(), "Key nope not found");
  }
  EXPECT_FALSE(storage->are_keys_json_missing());

  std::filesystem::remove(file("keys.json"));
  ASSERT_TRUE(storage->add_keys(AccessGroup()));  // rewrites the file with what is held
  const auto file_keys = nlohmann::json::parse(read_file(file("keys.json")))["keys"];
  ASSERT_EQ(file_keys.size(), 3u);
  EXPECT_EQ(file_keys[0]["lastModified"], "10");
  EXPECT_EQ(file_keys[2]["key"], "honest");
  EXPECT_EQ(reload()->get_key("k2").last_modified(), 5u);

  ASSERT_TRUE(storage->clear_keys());
  EXPECT_TRUE(storage->are_keys_json_missing());
  EXPECT_TRUE(reload()->are_keys_json_missing());
}

TEST_F(StorageTest, KeysFileForms) {
  // Schema names and numeric 64-bit stamps load like the written form; extra members are ignored.
  write_file(file("keys.json"),
             R"({"keys": [{"name": "a", "version": 1, "last_modified": 18446744073709551615, "key": "m", "x": 1}],
                 "accessGroup": "g", "extra": true})");
  auto storage = reload();
  EXPECT_EQ(storage->get_key("a").last_modified(), UINT64_MAX);
  EXPECT_FALSE(storage->are_keys_json_missing());

  // Keys the store could not load must be fetched again, although the file lists some.
  write_file(file("keys.json"), R"({"keys": [{"name": "a", "version": "one"}]})");
  storage = reload();
  EXPECT_THROW(storage->get_key("a"), key_not_found);
  EXPECT_TRUE(storage->are_keys_json_missing());
  write_file(file("keys.json"), R"({"keys": []})");
  EXPECT_TRUE(reload()->are_keys_json_missing());
}

}  // namespace
}  // namespace qorv::pipeline::test
