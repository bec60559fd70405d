// The key store: merging by stamp, keys.json and whether keys must be fetched again.

#include <functional>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../src/storage/state_file.h"
#include "pipeline/storage_error.h"
#include "test_support/pipeline/services_test_support.h"
#include "test_support/pipeline/storage_fixture.h"
#include "test_support/command.h"
#include "test_support/file_events.h"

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

// The key store at its bounds and past them, and a key store that cannot be read: every file the
// store writes reads back, and a store that cannot be read never lets the next unsigned document
// give a known name other bytes.

// The keys (version 1) of those names and bytes, all stamped `stamp`.
AccessGroup keys_named(const std::vector<std::pair<std::string, std::string>>& keys, uint64_t stamp = 1) {
  std::vector<std::tuple<std::string, uint64_t, std::string>> all;
  for (const auto& [name, material] : keys) all.emplace_back(name, stamp, material);
  return keys_of(all);
}

// Valid JSON of exactly `size` bytes: a bound reached with a padding that fails the parse anyway
// would show nothing. Made in one allocation: at the read bound that is 64 MiB.
std::string json_of_size(std::size_t size) {
  const std::string head = "{\"pad\": \"", tail = "\"}";
  std::string text;
  text.reserve(size);
  text += head;
  text.append(size - head.size() - tail.size(), 'x');
  text += tail;
  return text;
}

// Whether `text` is json_of_size's form: the JSON parser of this (unoptimised) test code would
// spend seconds on 64 MiB, so the form is parsed once, small, and a large text matched against it.
bool has_json_of_size_form(const std::string& text) {
  const std::string small = json_of_size(64);
  if (!nlohmann::json::accept(small)) return false;
  const std::size_t head = small.find('x');
  return text.size() > head + 2 && text.compare(0, head, small, 0, head) == 0 &&
         text.compare(text.size() - 2, 2, small, small.size() - 2, 2) == 0 &&
         text.find_first_not_of('x', head) == text.size() - 2;
}

// `text` of keys.json without its digests: the form the store had before they moved into it, and
// what the whole store's print gives.
std::string without_digests(const std::string& text) {
  const std::string head = "  \"keyDigests\": {";
  const auto from = text.find(head);
  if (from == std::string::npos) return text;
  const auto to = text.find("},\n", from);
  return text.substr(0, from) + text.substr(to + 3);
}

class KeyStoreBounds : public StorageTest {
 protected:
  std::uint64_t keys_file_size() const { return std::filesystem::file_size(file("keys.json")); }
};

// The bounds the tests below reach are read from the header; written out here, a bound moved there
// (a higher one costs memory and rewrites, a lower one refuses honest stores) fails. The store's
// bytes stay well inside a state file's read bound, so a store the pipeline wrote reads back.
TEST(KeyStoreBoundValues, AreAsStatedAndTheStoreFitsAStateFile) {
  EXPECT_EQ(key_store_max_keys, 10000u);
  EXPECT_EQ(key_store_max_bytes, std::size_t{16} << 20);
  EXPECT_EQ(key_name_max_bytes, 64u);
  EXPECT_EQ(key_max_bytes, 4096u);
  EXPECT_LE(key_store_max_bytes * 4, state_file::kReadLimit);
}

// A state file is judged and read through one open: its size and its bytes are of the same file,
// so a file renamed onto the name between a look and a read cannot lend the other its size. One
// past the bound is refused by its size, not read at all.
TEST_F(KeyStoreBounds, AStateFileIsJudgedAndReadThroughOneOpen) {
  const std::string path = file("groups.json");
  const auto folder = data_folder_of(*make_configuration(data_));
  for (const std::uint64_t size : {state_file::kReadLimit, state_file::kReadLimit + 1}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(state_file::write(folder, path, "{}"));
    std::filesystem::resize_file(path, size);  // sparse: no 64 MiB written
    qorv::test::file_events events(path);
    bool missing = true;
    const auto text = state_file::read(folder, path, missing);
    EXPECT_FALSE(missing);
    ASSERT_EQ(text.has_value(), size <= state_file::kReadLimit);
    if (text) {
      EXPECT_EQ(text->size(), size);
    }
    const auto seen = events.take();
    EXPECT_EQ(seen.opened, 1);
    EXPECT_EQ(seen.read > 0, size <= state_file::kReadLimit) << "a file past the bound is not read";
  }
}

TEST_F(KeyStoreBounds, AStateFileAtTheReadBoundReadsBackAndOnePastIsNeverWritten) {
  const std::string path = file("groups.json");
  const auto folder = data_folder_of(*make_configuration(data_));
  const std::string at_bound = json_of_size(state_file::kReadLimit);
  ASSERT_TRUE(has_json_of_size_form(at_bound));
  ASSERT_TRUE(state_file::write(folder, path, at_bound));
  auto back = state_file::read(folder, path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->size(), at_bound.size());
  EXPECT_TRUE(*back == at_bound);
  back.reset();

  const std::string past_bound = json_of_size(state_file::kReadLimit + 1);
  ASSERT_TRUE(has_json_of_size_form(past_bound));
  EXPECT_FALSE(state_file::write(folder, path, past_bound));
  back = state_file::read(folder, path);
  ASSERT_TRUE(back.has_value()) << "the refused write left the file as it was";
  EXPECT_EQ(back->size(), at_bound.size());
  back.reset();

  // A file past the bound that someone else put there is unreadable, not missing.
  write_file(path, past_bound);
  bool missing = true;
  EXPECT_FALSE(state_file::read(folder, path, missing).has_value());
  EXPECT_FALSE(missing);
  std::filesystem::remove(path);
  EXPECT_FALSE(state_file::read(folder, path, missing).has_value());
  EXPECT_TRUE(missing);
}

// The store is bounded in keys and in bytes: a document that reaches a bound exactly is taken (and
// reads back after a restart), one that passes it by one is refused with nothing changed.
// Failed writes are noted in the innermost scope open on the thread, the first one kept; a scope
// that ends gives the thread back to the one around it, which notes what fails later.
TEST_F(KeyStoreBounds, AFailedStateWriteIsNotedOnceInTheInnermostScope) {
  const auto folder = data_folder_of(*make_configuration(data_));
  const auto fail = [](const std::string& name) { return state_file::write(nullptr, name, "{}"); };
  EXPECT_FALSE(fail("before.json"));  // no scope: logged only
  EXPECT_EQ(state_file::failure_scope::current(), nullptr);
  {
    state_file::failure_scope outer;
    ASSERT_TRUE(state_file::write(folder, file("groups.json"), "{}"));
    EXPECT_FALSE(outer.failed()) << "a write that succeeded is no failure";
    {
      state_file::failure_scope inner;
      EXPECT_EQ(state_file::failure_scope::current(), &inner);
      EXPECT_FALSE(fail("inner.json"));
      EXPECT_EQ(inner.first(), "Cannot write 'inner.json': no private data folder");
    }
    EXPECT_EQ(state_file::failure_scope::current(), &outer);
    EXPECT_FALSE(outer.failed()) << "the inner scope's failure is its own";
    EXPECT_FALSE(fail("first.json"));
    EXPECT_FALSE(fail("second.json"));
    EXPECT_EQ(outer.first(), "Cannot write 'first.json': no private data folder");
  }
  EXPECT_EQ(state_file::failure_scope::current(), nullptr);
}

TEST_F(KeyStoreBounds, TheStoreTakesADocumentAtTheByteBoundAndRefusesOnePast) {
  auto storage = make_storage();
  storage->prepare();
  // Bytes: keys of 4,000 bytes until the next would not fit, then one key whose size meets the
  // bound exactly. Names of one width print to one size, so what one key adds tells how many fit:
  // the store is filled in one write, not rewritten key by key.
  const std::string material(4000, 'm');
  const auto bulk = [&](std::size_t from, std::size_t count) {
    std::vector<std::pair<std::string, std::string>> keys;
    for (std::size_t i = from; i < from + count; ++i) {
      std::string number = std::to_string(i);
      keys.emplace_back("bulk-" + std::string(5 - number.size(), '0') + number, material);
    }
    return keys_named(keys);
  };
  ASSERT_EQ(storage->merge_keys(bulk(0, 1)), keys_stored::yes);
  const std::uint64_t one = keys_file_size();
  ASSERT_EQ(storage->merge_keys(bulk(1, 1)), keys_stored::yes);
  const std::uint64_t each = keys_file_size() - one;
  std::size_t fit = 2 + (key_store_max_bytes - keys_file_size()) / each;
  // The room the last of them leaves must hold the probe below; when it would not, a shorter key
  // takes the last one's place and leaves 2,000 bytes.
  const std::uint64_t room = key_store_max_bytes - (one + (fit - 1) * each);
  if (room >= 1000) {
    ASSERT_EQ(storage->merge_keys(bulk(2, fit - 2)), keys_stored::yes);
  } else {
    ASSERT_EQ(storage->merge_keys(bulk(2, fit - 3)), keys_stored::yes);
    ASSERT_EQ(storage->merge_keys(keys_named({{"bulk-99999", std::string(room + 2000, 'm')}})), keys_stored::yes);
    ASSERT_EQ(key_store_max_bytes - keys_file_size(), 2000u);
    --fit;
  }
  EXPECT_EQ(storage->merge_keys(bulk(fit, 1)), keys_stored::past_bound);
  const std::uint64_t full = keys_file_size();
  ASSERT_LE(full, key_store_max_bytes);
  ASSERT_GT(full + 4200, key_store_max_bytes);
  const std::size_t count = storage->key_count();
  ASSERT_EQ(count, fit + (room >= 1000 ? 0 : 1));
  // A probe key tells what one key of 100 bytes adds, then goes.
  ASSERT_EQ(storage->merge_keys(keys_named({{"z-last", std::string(100, 'p')}})), keys_stored::yes);
  const std::uint64_t per_key = keys_file_size() - full - 100;
  ASSERT_TRUE(storage->remove_key("z-last"));
  ASSERT_EQ(keys_file_size(), full);
  const std::size_t exact = key_store_max_bytes - full - per_key;
  ASSERT_LE(exact + 6, key_max_bytes);
  const std::string before = read_file(file("keys.json"));
  EXPECT_EQ(storage->merge_keys(keys_named({{"z-last", std::string(exact + 1, 'p')}})), keys_stored::past_bound);
  EXPECT_EQ(storage->key_count(), count);
  EXPECT_TRUE(read_file(file("keys.json")) == before);
  EXPECT_THROW(storage->get_key("z-last"), key_not_found);
  ASSERT_EQ(storage->merge_keys(keys_named({{"z-last", std::string(exact, 'p')}})), keys_stored::yes);
  EXPECT_EQ(keys_file_size(), key_store_max_bytes);
  // The file is what the whole store printed at once gives.
  AccessGroup whole;
  std::vector<std::string> names;
  {
    const auto restarted = reload();
    EXPECT_EQ(restarted->key_count(), count + 1);
    EXPECT_EQ(restarted->get_key("z-last").key().size(), exact);
    // Every name put in, in the store's order (by name); not parsed back from the 16 MiB file by
    // this unoptimised test code, which took seconds: the print below compares all of it.
    const AccessGroup put_in = bulk(0, fit);
    for (const auto& key : put_in.keys()) names.push_back(key.name());
    if (room < 1000) names.push_back("bulk-99999");
    names.push_back("z-last");
    for (const auto& name : names) *whole.add_keys() = restarted->get_key(name);
  }
  const auto printed = state_file::print(whole);
  ASSERT_TRUE(printed.has_value());
  EXPECT_EQ(names.size(), count + 1);
  EXPECT_TRUE(*printed == without_digests(read_file(file("keys.json"))));
}

TEST_F(KeyStoreBounds, TheStoreTakesADocumentAtTheKeyBoundAndRefusesOnePast) {
  auto storage = make_storage();
  storage->prepare();
  // 10,000 small keys are taken and read back, one more is refused.
  std::vector<std::pair<std::string, std::string>> keys;
  for (std::size_t i = 0; i + 1 < key_store_max_keys; ++i) keys.emplace_back("k" + std::to_string(i), "m");
  ASSERT_EQ(storage->merge_keys(keys_named(keys)), keys_stored::yes);
  ASSERT_EQ(storage->key_count(), key_store_max_keys - 1);
  EXPECT_EQ(storage->merge_keys(keys_named({{"last", "m"}, {"k0", "m"}})), keys_stored::yes) << "a known name adds nothing";
  EXPECT_EQ(storage->merge_keys(keys_named({{"one-more", "m"}})), keys_stored::past_bound);
  EXPECT_EQ(storage->merge_keys(keys_named({{"k1", "m"}, {"one-more", "m"}})), keys_stored::past_bound);
  EXPECT_EQ(storage->key_count(), key_store_max_keys);
  EXPECT_EQ(reload()->key_count(), key_store_max_keys);
}

// A key's name is an identifier: the store refuses to hold any other, whatever asks.
TEST_F(KeyStoreBounds, TheStoreHoldsOnlyIdentifiersAsNamesAndKeysOfBoundedSize) {
  auto storage = reload();
  const std::string longest(key_name_max_bytes, 'n');
  ASSERT_EQ(storage->merge_keys(keys_named({{longest, "m"}, {"Az09._-", "m"}})), keys_stored::yes);
  for (const std::string& name : {std::string(), longest + "n", std::string("a b"), std::string("k\x01"),
                                  std::string("k\\u0001"), std::string("../k"), std::string("k\xc3\xa9")}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_key_name(name));
    EXPECT_EQ(storage->merge_keys(keys_named({{"fine", "m"}, {name, "m"}})), keys_stored::past_bound);
    EXPECT_THROW(storage->get_key("fine"), key_not_found) << "nothing of the document is stored";
  }
  const std::string name = "sized";
  EXPECT_EQ(storage->merge_keys(keys_named({{name, std::string(key_max_bytes - name.size() + 1, 'm')}})),
            keys_stored::past_bound);
  EXPECT_EQ(storage->merge_keys(keys_named({{name, std::string(key_max_bytes - name.size(), 'm')}})), keys_stored::yes);
}

// keys.json that cannot be read is not an empty store: the names its keys had take only the bytes
// they had (their digests are kept beside it), through a restart too; without those digests no key
// is taken at all.
TEST_F(KeyStoreBounds, AStoreThatCannotBeReadTakesKnownNamesOnlyWithTheirBytes) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> spoil;
  };
  const Case cases[] = {
      {"larger than the read bound", [](const std::string& path) { write_file(path, json_of_size(state_file::kReadLimit + 1)); }},
      {"not JSON", [](const std::string& path) { write_file(path, "{\"keys\": [{\"name\": \"k1\", "); }},
      {"not a store", [](const std::string& path) { write_file(path, "{\"keys\": [{\"name\": \"k1\", \"version\": \"one\"}]}"); }},
      {"empty", [](const std::string& path) { write_file(path, ""); }},
      {"a FIFO", [](const std::string& path) {
         std::filesystem::remove(path);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(file("keys.json"));
    std::filesystem::remove(file("key_digests.json"));
    {
      auto storage = reload();
      ASSERT_EQ(storage->merge_keys(keys_named({{"k1", "honest"}, {"k2", "two"}})), keys_stored::yes);
    }
    c.spoil(file("keys.json"));
    {
      auto storage = reload();
      EXPECT_TRUE(storage->are_keys_json_missing()) << "the keys are fetched again";
      EXPECT_EQ(storage->merge_keys(keys_named({{"k1", "forged"}, {"k3", "new"}}, 99)), keys_stored::yes);
      EXPECT_THROW(storage->get_key("k1"), key_not_found);
      EXPECT_EQ(storage->get_key("k3").key(), "new");
      // Another version under the name does not lift the digest off it.
      auto other_version = keys_named({{"k1", "forged v9"}}, 99);
      other_version.mutable_keys(0)->set_version(9);
      EXPECT_EQ(storage->merge_keys(other_version), keys_stored::yes);
      EXPECT_EQ(storage->merge_keys(keys_named({{"k1", "forged"}}, 100)), keys_stored::yes);
      EXPECT_EQ(storage->get_key("k1").version(), 9u);
    }
    // Restarted with a store that was written without k1: its digest is still kept.
    {
      auto storage = reload();
      EXPECT_EQ(storage->key_count(), 2u);
      EXPECT_EQ(storage->merge_keys(keys_named({{"k1", "forged"}}, 100)), keys_stored::yes);
      EXPECT_EQ(storage->get_key("k1").version(), 9u);
      EXPECT_EQ(storage->merge_keys(keys_named({{"k1", "honest"}, {"k2", "two"}})), keys_stored::yes);
      EXPECT_EQ(storage->get_key("k1").key(), "honest");
      EXPECT_EQ(storage->get_key("k2").key(), "two");
    }
  }
  // Neither the store nor its digests: nothing is taken until someone removes both (digests that
  // cannot be read may pin names, with keys.json or without).
  write_file(file("keys.json"), "{");
  write_file(file("key_digests.json"), "{");
  {
    qorv::pipeline_test::LogLines log;
    auto storage = reload();
    EXPECT_TRUE(log.has("key_digests.json': not a list of key digests"));
    EXPECT_TRUE(storage->are_keys_json_missing());
    EXPECT_EQ(storage->merge_keys(keys_named({{"k1", "forged"}})), keys_stored::not_written);
    EXPECT_THROW(storage->get_key("k1"), key_not_found);
  }
  EXPECT_EQ(read_file(file("keys.json")), "{");
  std::filesystem::remove(file("keys.json"));
  EXPECT_EQ(reload()->merge_keys(keys_named({{"k1", "forged"}})), keys_stored::not_written);
  EXPECT_EQ(read_file(file("key_digests.json")), "{");
  std::filesystem::remove(file("key_digests.json"));
  EXPECT_EQ(reload()->merge_keys(keys_named({{"k1", "new start"}})), keys_stored::yes);
}

// A digests file that is there and cannot be read may pin names the store no longer holds (k1, which
// a store that could not be read held): no key is taken and none removed or kept back until the file
// is removed, the keys held stay in use, and the file stays as it was. A missing one pins nothing.
TEST_F(KeyStoreBounds, DigestsThatCannotBeReadLetNoKeyInOrOut) {
  const std::string digests = file("key_digests.json");
  const struct {
    const char* what;
    std::function<void()> spoil;
    bool refused;
  } cases[] = {
      {"missing", [&] { std::filesystem::remove(digests); }, false},
      {"not JSON", [&] { write_file(digests, "{\"digests\": {"); }, true},
      {"a digest that is none", [&] { write_file(digests, R"({"digests": {"k1": "00"}})"); }, true},
      {"larger than the read bound", [&] { write_file(digests, json_of_size(state_file::kReadLimit + 1)); }, true},
      {"a folder", [&] {
         std::filesystem::remove(digests);
         std::filesystem::create_directory(digests);
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(file("keys.json"));
    std::filesystem::remove_all(digests);
    ASSERT_EQ(reload()->merge_keys(keys_named({{"k1", "honest"}, {"k2", "two"}})), keys_stored::yes);
    write_file(file("keys.json"), "{");
    ASSERT_EQ(reload()->merge_keys(keys_named({{"k2", "two"}})), keys_stored::yes);  // k1 pinned by its digest only
    // A store of the older form, whose digests are only beside it (one holding its own never reads
    // the file beside it).
    write_file(file("keys.json"), without_digests(read_file(file("keys.json"))));
    c.spoil();
    const auto before = std::filesystem::is_regular_file(digests) ? read_file(digests) : std::string("(none)");
    auto storage = reload();
    EXPECT_EQ(storage->get_key("k2").key(), "two");
    EXPECT_EQ(storage->merge_keys(keys_named({{"k1", "forged"}}, 99)) == keys_stored::yes, !c.refused);
    EXPECT_EQ(storage->retain_keys({"k1"}), !c.refused);
    EXPECT_EQ(storage->remove_key("k1"), !c.refused);
    if (c.refused) {
      EXPECT_THROW(storage->get_key("k1"), key_not_found);
      EXPECT_EQ(storage->get_key("k2").key(), "two");
      EXPECT_EQ(std::filesystem::is_regular_file(digests) ? read_file(digests) : std::string("(none)"), before);
      EXPECT_EQ(std::filesystem::is_directory(digests), std::string(c.what) == "a folder");
      // Clearing the store (the configured groups changed) is a new start that replaces them.
      ASSERT_TRUE(storage->clear_keys() || std::string(c.what) == "a folder");
      if (std::string(c.what) != "a folder") {
        EXPECT_EQ(storage->merge_keys(keys_named({{"k1", "new start"}})), keys_stored::yes);
      }
    } else {
      EXPECT_EQ(storage->key_count(), 0u);
    }
  }
}

// The digests follow the store: a key forgotten after a failed open loses its digest (the honest
// bytes then come), and keeping only what the builds need keeps their digests only.
TEST_F(KeyStoreBounds, DigestsGoWithTheKeysTheyGuard) {
  {
    auto storage = reload();
    ASSERT_EQ(storage->merge_keys(keys_named({{"k1", "forged"}, {"k2", "two"}, {"k3", "three"}})), keys_stored::yes);
  }
  write_file(file("keys.json"), "{");
  auto storage = reload();
  ASSERT_TRUE(storage->remove_key("k1"));
  ASSERT_TRUE(storage->retain_keys({"k1", "k2"}));
  EXPECT_EQ(storage->merge_keys(keys_named({{"k1", "honest"}, {"k2", "forged"}, {"k3", "other"}})), keys_stored::yes);
  EXPECT_EQ(storage->get_key("k1").key(), "honest");
  EXPECT_THROW(storage->get_key("k2"), key_not_found);
  EXPECT_EQ(storage->get_key("k3").key(), "other");
  const auto digests = nlohmann::json::parse(read_file(file("key_digests.json")));
  EXPECT_EQ(digests["digests"].size(), 3u) << digests.dump();
}

// Keys and their digests are one file: a store that holds its own digests reads no other, and an
// older store (digests beside it) is read as it was and written in the new form at its next change.
TEST_F(KeyStoreBounds, TheDigestsLiveInTheStoreAndAnOlderStoreIsTakenOver) {
  ASSERT_EQ(reload()->merge_keys(keys_named({{"k1", "honest"}})), keys_stored::yes);
  const auto own = nlohmann::json::parse(read_file(file("keys.json")));
  ASSERT_TRUE(own.contains("keyDigests"));
  EXPECT_EQ(own["keyDigests"].size(), 1u);
  // The copy beside it is read only for a store without digests: spoilt, it changes nothing here.
  write_file(file("key_digests.json"), "{");
  {
    auto storage = reload();
    EXPECT_EQ(storage->merge_keys(keys_named({{"k2", "two"}})), keys_stored::yes);
    EXPECT_EQ(storage->get_key("k1").key(), "honest");
  }
  // An older store: keys.json in the protobuf form alone, key_digests.json pinning k3, which it
  // does not hold (a store that could not be read held it).
  write_file(file("keys.json"), without_digests(read_file(file("keys.json"))));
  ASSERT_FALSE(nlohmann::json::parse(read_file(file("keys.json"))).contains("keyDigests"));
  const std::string pin(64, 'a');
  write_file(file("key_digests.json"), R"({"digests": {"k3": ")" + pin + R"("}})");
  qorv::pipeline_test::LogLines log;
  auto storage = reload();
  EXPECT_FALSE(log.has("not a list of key digests")) << "a list read whole is no error";
  EXPECT_EQ(storage->get_key("k2").key(), "two");
  EXPECT_EQ(storage->merge_keys(keys_named({{"k3", "forged"}}, 5)), keys_stored::yes);
  EXPECT_THROW(storage->get_key("k3"), key_not_found) << "the older store's pin holds";
  const auto upgraded = nlohmann::json::parse(read_file(file("keys.json")));
  ASSERT_TRUE(upgraded.contains("keyDigests"));
  EXPECT_EQ(upgraded["keyDigests"]["k3"], pin);
  EXPECT_EQ(upgraded["keyDigests"].size(), 3u);
  // Digests in the store that are not ours make it a store that cannot be read, never an empty one.
  write_file(file("keys.json"), R"({"keyDigests": {"k1": "00"}, "keys": []})");
  EXPECT_EQ(reload()->merge_keys(keys_named({{"k1", "forged"}}, 9)), keys_stored::yes);
  EXPECT_THROW(reload()->get_key("k1"), key_not_found) << "k1 stays pinned by the copy beside the store";
}

// A store update stopped before any of its writes, or failing at one, leaves the whole old store or
// the whole new one: never a name pinned by a digest without its key. Then the honest document is
// taken (at once, or once a failed open forgets the forged key).
TEST_F(KeyStoreBounds, AStopOrAFailureAtEveryWriteOfAnUpdateLeavesOneWholeStore) {
  const AccessGroup forged = keys_named({{"k2", "forged"}}, 2);
  const AccessGroup honest = keys_named({{"k2", "honest"}}, 3);
  // How many writes one update makes, counted through the hook.
  std::vector<std::string> writes;
  ASSERT_EQ(reload()->merge_keys(keys_named({{"k1", "one"}})), keys_stored::yes);
  {
    auto storage = reload();
    state_file::set_write_hook([&](const std::string& name) {
      writes.push_back(name);
      return true;
    });
    ASSERT_EQ(storage->merge_keys(forged), keys_stored::yes);
    state_file::set_write_hook({});
  }
  ASSERT_GE(writes.size(), 1u);
  EXPECT_EQ(writes.front(), "keys.json") << "the store (with its digests) is written first";
  for (const bool stop : {true, false}) {
    for (std::size_t at = 0; at <= writes.size(); ++at) {
      SCOPED_TRACE(std::string(stop ? "stopped before write " : "write failed: ") + std::to_string(at));
      std::filesystem::remove(file("keys.json"));
      std::filesystem::remove(file("key_digests.json"));
      ASSERT_EQ(reload()->merge_keys(keys_named({{"k1", "one"}})), keys_stored::yes);
      {
        auto storage = reload();
        std::size_t seen = 0;
        // A stop writes nothing from that write on; a failure fails that one write only.
        state_file::set_write_hook([&](const std::string&) {
          const std::size_t index = seen++;
          return stop ? index < at : index != at;
        });
        storage->merge_keys(forged);
        state_file::set_write_hook({});
      }
      auto restarted = reload();
      const auto key_of = [](pipeline_file_storage& storage, const std::string& name) {
        try {
          return storage.get_key(name).key();
        } catch (const key_not_found&) {
          return std::string("(none)");
        }
      };
      EXPECT_EQ(key_of(*restarted, "k1"), "one");
      if (key_of(*restarted, "k2") == "forged") {
        // The new store: the forged key goes at a failed open, and the honest one is taken.
        EXPECT_EQ(restarted->merge_keys(honest), keys_stored::yes);
        EXPECT_EQ(key_of(*restarted, "k2"), "forged");
        ASSERT_TRUE(restarted->remove_key("k2"));
      }
      EXPECT_EQ(restarted->merge_keys(honest), keys_stored::yes);
      EXPECT_EQ(key_of(*restarted, "k2"), "honest") << "no digest pinned k2 without its key";
      EXPECT_EQ(key_of(*reload(), "k2"), "honest");
    }
  }
}

}  // namespace
}  // namespace qorv::pipeline::test
