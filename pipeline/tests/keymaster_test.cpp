// The keymaster, its checkers and the key jobs over a real file storage; the jobs are completed by
// the test with the bodies an update server would send.

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <limits>
#include <thread>

#include "test_support/pipeline/download_test_support.h"
#include "pipeline/capsule/iceberg_unpacker.h"
#include "pipeline/download/pipeline_urls.h"
#include "pipeline/keymaster/keymaster.h"
#include "pipeline/keymaster/keymaster_jobs.h"
#include "../src/storage/state_file.h"
#include "test_support/pipeline/services_test_support.h"
#include "test_support/pipeline/storage_fixture.h"

namespace {

using namespace qorv::pipeline;
using nlohmann::json;
using AccessGroup = qorv::protocol::updates::AccessGroup;
using qorv::pipeline_test::FakeSink;
using qorv::pipeline_test::LogLines;
using qorv::pipeline_test::RecordingDownloader;

const std::string kApp = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";
const std::string kAdd1 = "11111111-1111-1111-1111-111111111111";
const std::string kAdd2 = "22222222-2222-2222-2222-222222222222";

class KeymasterTest : public qorv::pipeline::test::StorageTest {
 protected:
  void SetUp() override {
    storage = reload();
    keys = keymaster::create(storage);
  }

  std::shared_ptr<pipeline_file_storage> storage;
  std::shared_ptr<FakeSink> pipeline = std::make_shared<FakeSink>();
  std::shared_ptr<RecordingDownloader> downloader = std::make_shared<RecordingDownloader>();
  std::shared_ptr<download_group> group = std::make_shared<download_group>(downloader);
  std::shared_ptr<keymaster> keys;
  std::mutex seen_mutex;
  std::vector<access_group_def> seen;

  keymaster::callback record() {
    return [this](const access_group_def& def) {
      std::lock_guard lock(seen_mutex);
      seen.push_back(def);
    };
  }

  std::vector<std::shared_ptr<keymaster_download_job>> started() {
    group->start_jobs();
    std::vector<std::shared_ptr<keymaster_download_job>> jobs;
    for (const auto& [kind, job] : downloader->taken()) {
      EXPECT_EQ(kind, "memory");
      jobs.push_back(std::dynamic_pointer_cast<keymaster_download_job>(job));
    }
    downloader->jobs.clear();
    return jobs;
  }

  static void deliver(const std::shared_ptr<keymaster_download_job>& job, const std::string& body,
                      std::uint8_t code = 200) {
    job->useMemoryBuffer();
    job->writeData(body.data(), body.size());
    job->onDownloadCompleted(code);
  }

  static std::string content(const std::string& uuid, std::uint64_t stamp, int keys = 1, const std::string& name = "k") {
    json doc = {{"accessGroup", uuid}, {"lastModified", std::to_string(stamp)}, {"keys", json::array()}};
    for (int i = 0; i < keys; ++i)
      doc["keys"].push_back({{"name", name + std::to_string(i)}, {"version", 1}, {"lastModified", std::to_string(stamp)},
                             {"key", "material"}});
    return doc.dump();
  }

  void next_build_is(const std::string& build_id) {
    qorv::protocol::updates::Depository d;
    d.set_build_id(build_id);
    storage->set_next_depository(d);
  }

  static std::string keyed_content(const std::string& uuid, std::uint64_t stamp,
                                   const std::vector<std::pair<std::string, std::string>>& keys) {
    json doc = {{"accessGroup", uuid}, {"lastModified", std::to_string(stamp)}, {"keys", json::array()}};
    for (const auto& [name, material] : keys)
      doc["keys"].push_back({{"name", name}, {"version", 1}, {"lastModified", std::to_string(stamp)}, {"key", material}});
    return doc.dump();
  }

  // Build 42 installed with the application group kApp (stamp 0); its depot's one file is a
  // container whose header names `key`.
  void installed_build_names(const std::string& key, const std::string& capsule_key = "") {
    build_names("42", key, capsule_key);
    ASSERT_TRUE(storage->promote_next_to_current());
    app_group_for("42", 0);
  }

  // Build `build_id` stored as the next build, its depot unpacked with a file naming `key` (from a
  // capsule that named `capsule_key`, when given).
  void build_names(const std::string& build_id, const std::string& key, const std::string& capsule_key = "") {
    const auto folder = std::filesystem::path(data_) / "depots" / build_id / "core";
    const std::string header = json({{"key-id", key}, {"file-sha", ""}}).dump();
    std::string bytes;
    for (std::uint32_t value : {iceberg_unpacker::kSingleFileMagic, static_cast<std::uint32_t>(header.size())})
      for (int i = 0; i < 4; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
    qorv::test::write_file((folder / "data" / "secret.bin").string(), bytes + header + "sealed");
    qorv::test::write_file((folder / "data" / "plain.json").string(), "{}");
    qorv::protocol::updates::Depository d;
    d.set_build_id(build_id);
    auto* depot = d.add_depots();
    depot->set_name("core");
    depot->set_state(qorv::protocol::updates::Depot::PRESENT);
    depot->set_local_folder(folder.string());
    depot->add_files("data/secret.bin");
    depot->add_files("data/plain.json");
    depot->add_files("data/missing.bin");
    ASSERT_TRUE(storage->save_next_depository(d));
    if (!capsule_key.empty()) {
      ASSERT_TRUE(storage->set_capsule_key(build_id, "core", capsule_key));
    }
  }

  static AccessGroup keyed_content_group(const std::vector<std::pair<std::string, std::string>>& keys) {
    AccessGroup group;
    for (const auto& [name, material] : keys) {
      auto* key = group.add_keys();
      key->set_name(name);
      key->set_version(1);
      key->set_key(material);
    }
    return group;
  }

  void app_group_for(const std::string& build_id, std::uint64_t stamp) {
    storage->set_build_group(build_id, kApp);
    storage->set_application_group({kApp, stamp});
  }
};

TEST_F(KeymasterTest, NoGroupsNoChecker) {
  keys->check_last_modified("42", group, pipeline, record());
  EXPECT_EQ(keys->checker_count(), 0u);
  EXPECT_EQ(group->queued_count(), 0u);
  keys->download_keys({}, group, pipeline, record());
  EXPECT_EQ(keys->checker_count(), 0u);
  EXPECT_THROW(keymaster::create(nullptr), std::invalid_argument);
}

TEST_F(KeymasterTest, TimeStampJobsOfABuildAndTheirStamps) {
  app_group_for("42", 10);
  storage->set_additional_groups({{kAdd2, 10}, {kAdd1, 10}});
  keys->check_last_modified("42", group, pipeline, record());
  auto jobs = started();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0]->uuid(), kApp) << "the application group first";
  EXPECT_EQ(jobs[0]->build_id(), "42");
  EXPECT_EQ(jobs[1]->uuid(), kAdd1);
  EXPECT_EQ(jobs[2]->build_id(), "");
  EXPECT_EQ(jobs[0]->getUrl(), storage->get_channel_configuration().pipeline_host() + "/pipeline/v2/access/" + kApp + "/iat.json");
  EXPECT_EQ(keys->checker_count(), 1u);
  deliver(jobs[0], R"({"lastModified": 10})");  // equal: unchanged
  deliver(jobs[1], R"({"lastModified": 4294967301})");  // 2^32 + 5: newer in 64 bits
  EXPECT_EQ(keys->checker_count(), 1u) << "one job still out";
  deliver(jobs[2], R"({"lastModified": 10.9})");
  EXPECT_EQ(keys->checker_count(), 0u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (access_group_def{kAdd1, ""}));
  EXPECT_EQ(storage->get_additional_group(kAdd1).last_modified, 10u) << "a stamp is stored only with its keys";
}

TEST_F(KeymasterTest, StampReadings) {
  EXPECT_EQ(read_stamp(json(42)), 42u);
  EXPECT_EQ(read_stamp(json(42.9)), 42u);
  EXPECT_EQ(read_stamp(json(true)), 1u);
  EXPECT_EQ(read_stamp(json(4294967301ull)), 4294967301ull);
  try {
    read_stamp(json("42"));
    FAIL();
  } catch (const json::type_error& e) {
    EXPECT_NE(std::string(e.what()).find("type must be number, but is string"), std::string::npos);
  }
}

TEST_F(KeymasterTest, BrokenTimeStampsStillEndTheirJobs) {
  storage->set_additional_groups({{kAdd1, 0}, {kAdd2, 0}});
  keys->check_last_modified("42", group, pipeline, record());
  auto jobs = started();
  ASSERT_EQ(jobs.size(), 2u);
  deliver(jobs[0], R"({"lastModified": "soon"})");
  deliver(jobs[1], "not json");
  EXPECT_EQ(keys->checker_count(), 0u);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(group->running_count(), 0u);
}

// Key documents are under way while a content job of any checker has not reported; the listener
// runs once the last of them has reported (taken or refused), not before, and no more.
TEST_F(KeymasterTest, TheListenerRunsWhenTheLastKeyDocumentUnderWayHasReported) {
  app_group_for("42", 0);
  std::atomic<int> calls{0};
  keys->set_key_documents_done_listener([&] { ++calls; });
  EXPECT_FALSE(keys->key_documents_under_way());
  keys->download_keys({{kApp, "42"}}, group, pipeline, record());
  const auto first = started();
  keys->download_keys({{kApp, "42"}}, group, pipeline, record());
  const auto second = started();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(keys->key_documents_under_way());
  deliver(first[0], content(kApp, 6));
  EXPECT_TRUE(keys->key_documents_under_way());
  EXPECT_EQ(calls.load(), 0);
  deliver(second[0], "not json");
  EXPECT_FALSE(keys->key_documents_under_way());
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(KeymasterTest, ContentIsAcceptedWhenItsStampDiffersAndForItsGroup) {
  app_group_for("42", 5);
  keys->download_keys({{kApp, "42"}}, group, pipeline, record());
  deliver(started()[0], content(kApp, 6));
  EXPECT_EQ(storage->get_application_group(kApp).last_modified, 6u);
  EXPECT_EQ(storage->get_key("k0").last_modified(), 6u);
  ASSERT_EQ(seen.size(), 1u);

  // Keys present: an equal stamp whose keys are all held, and another group's document, are
  // rejected silently.
  for (const auto& body : {content(kApp, 6), content(kAdd1, 99, 1, "other")}) {
    keys->download_keys({{kApp, "42"}}, group, pipeline, record());
    deliver(started()[0], body);
  }
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_THROW(storage->get_key("other0"), key_not_found);
  // An equal stamp that names a key the store lacks is taken: an earlier document of that stamp
  // (forged, as none is signed) may have left the key out.
  keys->download_keys({{kApp, "42"}}, group, pipeline, record());
  deliver(started()[0], content(kApp, 6, 1, "eq"));
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(storage->get_key("eq0").key(), "material");
  // An older stamp is another answer of the server's: taken, as no stamp is signed.
  keys->download_keys({{kApp, "42"}}, group, pipeline, record());
  deliver(started()[0], content(kApp, 3, 1, "old"));
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(storage->get_application_group(kApp).last_modified, 3u);
  EXPECT_EQ(storage->get_key("old0").key(), "material");
  EXPECT_TRUE(pipeline->errors.empty());
  EXPECT_EQ(keys->checker_count(), 0u);
}

// A forged document stamped within the day of borne skew (and so taken) leaves no stamp ahead of
// the clock, nor a key version that outranks the honest one: the next honest time stamp, however
// old, announces the group again, and its document's key version 1 takes the place of the forged
// version 9.
TEST_F(KeymasterTest, NearFutureStampsAreStoredAtTheClockAndTheNextHonestDocumentWins) {
  app_group_for("42", 1);
  const std::uint64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  json forged = json::parse(content(kApp, now + key_stamp_skew_seconds - 300, 1, "k"));
  forged["keys"][0]["version"] = 9;
  keys->download_keys({{kApp, "42"}}, group, pipeline, record());
  deliver(started()[0], forged.dump());
  ASSERT_EQ(seen.size(), 1u);
  const std::uint64_t after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(storage->get_application_group(kApp).last_modified, now);
  EXPECT_LE(storage->get_application_group(kApp).last_modified, after);
  EXPECT_LE(storage->get_key("k0").last_modified(), after);
  EXPECT_EQ(storage->get_key("k0").version(), 9u);

  keys->check_last_modified("42", group, pipeline, record());
  deliver(started()[0], R"({"lastModified": 3})");
  ASSERT_EQ(seen.size(), 2u) << "an honest stamp below the forged one is a change";
  keys->download_keys({{kApp, "42"}}, group, pipeline, record());
  deliver(started()[0], content(kApp, 3, 1, "k"));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(storage->get_application_group(kApp).last_modified, 3u);
  EXPECT_EQ(storage->get_key("k0").version(), 1u);
  keys->check_last_modified("42", group, pipeline, record());
  deliver(started()[0], R"({"lastModified": 3})");
  EXPECT_EQ(seen.size(), 3u) << "the same stamp again is no change";
  EXPECT_TRUE(pipeline->errors.empty());
}

// Key documents carry no signature: one with a stamp far ahead (or a key's) is refused, so that it
// cannot make every later honest document look old; a day of clock skew is borne.
TEST_F(KeymasterTest, StampsFarAheadAreRefusedAndTheNextHonestDocumentIsTaken) {
  app_group_for("42", 5);
  const std::uint64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  json forged_key = json::parse(content(kApp, 6));
  forged_key["keys"][0]["lastModified"] = std::to_string(now + 3 * key_stamp_skew_seconds);
  for (const auto& forged : {content(kApp, std::numeric_limits<std::int64_t>::max(), 1, "forged"),
                             content(kApp, now + 2 * key_stamp_skew_seconds, 1, "forged"), forged_key.dump()}) {
    pipeline->errors.clear();
    keys->download_keys({{kApp, "42"}}, group, pipeline, record());
    deliver(started()[0], forged);
    ASSERT_EQ(pipeline->errors.size(), 1u) << forged;
    EXPECT_EQ(pipeline->errors[0].code, 702);
    EXPECT_EQ(pipeline->errors[0].message, "Keys for group " + kApp + " are stamped in the future");
  }
  EXPECT_EQ(storage->get_application_group(kApp).last_modified, 5u);
  EXPECT_TRUE(seen.empty());
  EXPECT_THROW(storage->get_key("forged0"), key_not_found);

  keys->download_keys({{kApp, "42"}}, group, pipeline, record());
  deliver(started()[0], content(kApp, now + key_stamp_skew_seconds / 2));
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(storage->get_key("k0").key(), "material");
}

TEST_F(KeymasterTest, MissingKeysAcceptAnEqualStampButNeverAnotherGroup) {
  storage->set_additional_groups({{kAdd1, 7}, {kAdd2, 7}});
  ASSERT_TRUE(storage->are_keys_json_missing());
  keys->download_keys({{kAdd1, ""}}, group, pipeline, record());
  // The server answered for kAdd1 with kAdd2's document.
  deliver(started()[0], content(kAdd2, 8));
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(storage->are_keys_json_missing());
  keys->download_keys({{kAdd1, ""}}, group, pipeline, record());
  deliver(started()[0], content(kAdd1, 7));
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_FALSE(storage->are_keys_json_missing());
}

// What a key document adds stays in the key store: one without keys, with more than the bound of
// keys or with a key past the bound of bytes is refused (702) and stores nothing; one at the
// bounds is taken.
TEST_F(KeymasterTest, KeyDocumentsOutsideTheBoundsAreErrors) {
  json too_many = json::parse(content(kAdd1, 50, key_document_max_keys + 1));
  json long_key = json::parse(content(kAdd1, 50));
  long_key["keys"][0]["key"] = std::string(key_max_bytes - 1, 'k');  // with the name "k0": one byte over
  struct Case {
    std::string body;
    std::string message;
  };
  json control_name = json::parse(content(kAdd1, 50, 2));
  control_name["keys"][1]["name"] = "k\u0001";
  json long_name = json::parse(content(kAdd1, 50));
  long_name["keys"][0]["name"] = std::string(key_name_max_bytes + 1, 'k');
  const std::string not_an_identifier = "A key of group " + kAdd1 + " has a name that is not an identifier";
  const Case cases[] = {{content(kAdd1, 50, 0), "Empty keys for group " + kAdd1},
                        {too_many.dump(), "Too many keys for group " + kAdd1},
                        {long_key.dump(), "A key of group " + kAdd1 + " is too long"},
                        {control_name.dump(), not_an_identifier},
                        {long_name.dump(), not_an_identifier}};
  storage->set_additional_groups({{kAdd1, 0}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    pipeline->errors.clear();
    keys->download_keys({{kAdd1, ""}}, group, pipeline, record());
    deliver(started()[0], c.body);
    ASSERT_EQ(pipeline->errors.size(), 1u);
    EXPECT_EQ(pipeline->errors[0].code, 702);
    EXPECT_EQ(pipeline->errors[0].message, c.message);
    EXPECT_EQ(storage->get_additional_group(kAdd1).last_modified, 0u);
    EXPECT_TRUE(storage->are_keys_json_missing());
  }
  const auto events = pipeline->handler->error_events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_NE(events[0].find("keymaster_checker"), std::string::npos);

  json at_bounds = json::parse(content(kAdd1, 50, key_document_max_keys));
  at_bounds["keys"][0]["key"] = std::string(key_max_bytes - 2, 'k');
  at_bounds["keys"][1]["name"] = std::string(key_name_max_bytes - 1, 'k') + "1";
  pipeline->errors.clear();
  keys->download_keys({{kAdd1, ""}}, group, pipeline, record());
  deliver(started()[0], at_bounds.dump());
  EXPECT_TRUE(pipeline->errors.empty());
  EXPECT_EQ(storage->get_key("k999").name(), "k999");
  EXPECT_EQ(storage->get_key(std::string(key_name_max_bytes - 1, 'k') + "1").key(), "material");
  EXPECT_EQ(storage->get_key("k0").key().size(), key_max_bytes - 2);
}

TEST_F(KeymasterTest, ContentJobFailures) {
  storage->set_additional_groups({{kAdd1, 0}});
  struct Case {
    std::string body;
    std::uint8_t code;
    int error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", 200, 700, "Received empty contents for url: "},
      {R"({"accessGroup": "x", "unknown": 1})", 200, 702, "Empty keys for group "},
      // The group's name goes into the log and the status: one that is no identifier is no document.
      {R"({"accessGroup": "G\r\nqorv-injected: yes", "lastModified": "1",
           "keys": [{"name": "k", "version": 1, "lastModified": "1", "key": "bQ=="}]})",
       200, 702, "Empty keys for group "},
      {R"({"accessGroup": ")" + std::string(65, 'g') + R"(", "lastModified": "1",
           "keys": [{"name": "k", "version": 1, "lastModified": "1", "key": "bQ=="}]})",
       200, 702, "Empty keys for group "},
      {"", qorv::downloader::NotFound, 0, ""},  // last: its report is looked for below
  };
  for (const auto& c : cases) {
    pipeline->errors.clear();
    keys->download_keys({{kAdd1, ""}}, group, pipeline, record());
    deliver(started()[0], c.body, c.code);
    ASSERT_EQ(pipeline->errors.size(), c.error ? 1u : 0u) << c.body;
    if (c.error) {
      EXPECT_EQ(pipeline->errors[0].code, c.error);
      EXPECT_EQ(pipeline->errors[0].message.rfind(c.message, 0), 0u) << pipeline->errors[0].message;
      EXPECT_TRUE(qorv::pipeline::is_sendable_text(pipeline->errors[0].message, 256)) << pipeline->errors[0].message;
    }
    EXPECT_EQ(keys->checker_count(), 0u) << "every job counts as done";
  }
  EXPECT_NE(pipeline->handler->error_events().back().find("keymaster|Download error for "), std::string::npos);
}

// A key document's group is an identifier of 0-9, a-z, A-Z and '-': a document of the group asked
// for is taken, one of another identifier is of a group not known here (601), one whose group has a
// character just beside those ranges is no document at all (702).
TEST_F(KeymasterTest, AGroupNameIsAnIdentifierToItsCharactersEnds) {
  const std::string asked = "99999999-0000-9999-0000-999999999999";
  storage->set_additional_groups({{asked, 0}});
  const struct {
    std::string group;
    int error;  // 0: none
  } cases[] = {{asked, 0},  {"az", 601}, {"AZ", 601}, {"-", 601},  {std::string(64, '9'), 601},
               {"0/", 702}, {"9:", 702}, {"a`", 702}, {"z{", 702}, {"A@", 702},
               {"Z[", 702}, {"a_", 702}, {std::string(65, '9'), 702}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    pipeline->errors.clear();
    seen.clear();
    keys->download_keys({{asked, ""}}, group, pipeline, record());
    deliver(started()[0], content(c.group, 3));
    EXPECT_EQ(seen.size(), c.group == asked ? 1u : 0u);
    ASSERT_EQ(pipeline->errors.size(), c.error ? 1u : 0u);
    if (c.error) {
      EXPECT_EQ(pipeline->errors[0].code, c.error);
    }
  }
}

TEST_F(KeymasterTest, ContentOfAnUnknownAdditionalGroupIsReportedAndTheJobStillEnds) {
  storage->set_additional_groups({{kAdd1, 0}});
  keys->download_keys({{kAdd2, ""}}, group, pipeline, record());
  deliver(started()[0], content(kAdd2, 3));
  ASSERT_EQ(pipeline->errors.size(), 1u);
  EXPECT_EQ(pipeline->errors[0].code, 601);
  EXPECT_NE(pipeline->errors[0].message.find("Can't find access group " + kAdd2), std::string::npos);
  EXPECT_EQ(keys->checker_count(), 0u);
}

TEST_F(KeymasterTest, CheckerLeavesAfterItsLastJob) {
  storage->set_additional_groups({{kApp, 0}, {kAdd1, 0}, {kAdd2, 0}});
  keys->download_keys({{kAdd1, ""}, {kAdd2, ""}, {kAdd1, ""}, {kApp, ""}}, group, pipeline, record());
  auto jobs = started();
  ASSERT_EQ(jobs.size(), 3u) << "a group listed twice is fetched once";
  deliver(jobs[0], "", 8);
  deliver(jobs[1], "", 8);
  EXPECT_EQ(keys->checker_count(), 1u);
  deliver(jobs[2], "", 8);
  EXPECT_EQ(keys->checker_count(), 0u);
}

TEST_F(KeymasterTest, AdditionalGroupsReplaced) {
  storage->set_additional_groups({{kAdd1, 5}, {kAdd2, 6}});
  storage->add_keys([] {
    qorv::protocol::updates::AccessGroup g;
    auto* k = g.add_keys();
    k->set_name("kept");
    return g;
  }());
  keys->set_additional_groups_uuids({kAdd2, kAdd1, kAdd1});
  EXPECT_EQ(storage->get_additional_groups(), (std::map<std::string, uint64_t>{{kAdd1, 5}, {kAdd2, 6}}));
  EXPECT_FALSE(storage->are_keys_json_missing());
  EXPECT_EQ(keys->get_access_groups(), (std::vector<std::string>{kAdd1, kAdd2}));

  LogLines log;
  keys->set_additional_groups_uuids({kAdd2});
  EXPECT_EQ(storage->get_additional_groups(), (std::map<std::string, uint64_t>{{kAdd2, 0}}));
  EXPECT_TRUE(storage->are_keys_json_missing());
  EXPECT_TRUE(log.has("Access group " + kAdd1 + " was removed from the additional groups"));
}

// Forged documents of new groups, each with 999 new names and the installed build's key `k1`
// (version 1) with other bytes: `k1` keeps its bytes throughout. The document that would take the
// store past its bound is refused (702) and stores nothing; the keys no file of the installed build
// names go with every stamp, `k1` stays, and the honest document, stamped lower than the forged
// ones, brings the rest back.
TEST_F(KeymasterTest, AStorePastItsBoundKeepsWhatTheBuildsNeedAndRefusesTheDocument) {
  installed_build_names("k1");
  storage->set_additional_groups({{kAdd1, 0}});
  keys->download_keys({{kApp, "42"}}, group, pipeline, record());
  deliver(started()[0], keyed_content(kApp, 5, {{"k1", "honest"}, {"other", "honest"}}));
  ASSERT_EQ(storage->key_count(), 2u);
  const std::size_t fit = (key_store_max_keys - 2) / (key_document_max_keys - 1);
  for (std::size_t i = 0; i <= fit; ++i) {
    std::vector<std::pair<std::string, std::string>> forged{{"k1", "forged"}};
    for (int k = 0; k + 1 < key_document_max_keys; ++k)
      forged.emplace_back("f" + std::to_string(i) + "-" + std::to_string(k), "forged");
    keys->download_keys({{kAdd1, ""}}, group, pipeline, record());
    deliver(started()[0], keyed_content(kAdd1, 100 + i, forged));
    ASSERT_EQ(storage->get_key("k1").key(), "honest") << i;
    ASSERT_LE(storage->key_count(), key_store_max_keys) << i;
    ASSERT_EQ(pipeline->errors.size(), i < fit ? 0u : 1u) << i;
  }
  EXPECT_EQ(pipeline->errors[0].code, 702);
  EXPECT_EQ(storage->key_count(), 1u) << "only what the installed build's files name stays";
  EXPECT_EQ(storage->get_application_group(kApp).last_modified, 0u);
  EXPECT_EQ(storage->get_additional_group(kAdd1).last_modified, 0u);

  keys->download_keys({{kApp, "42"}}, group, pipeline, record());
  deliver(started()[0], keyed_content(kApp, 5, {{"k1", "honest"}, {"other", "honest"}}));
  EXPECT_EQ(storage->get_key("other").key(), "honest");
  EXPECT_EQ(storage->get_key("k1").key(), "honest");
  EXPECT_EQ(storage->get_application_group(kApp).last_modified, 5u);
  // A document fetched again adds no name, so a full store still takes it.
  EXPECT_EQ(keys->checker_count(), 0u);
}

// A forged group fills the store to its bound while the installed build needs the key its depot's
// capsule named (k2, which no unpacked file names): that key stays with the files' own (k1), so the
// depot can be unpacked again when its files are lost.
TEST_F(KeymasterTest, AtTheBoundTheInstalledCapsulesKeyStays) {
  installed_build_names("k1", "k2");
  storage->set_additional_groups({{kAdd1, 0}});
  keys->download_keys({{kApp, "42"}}, group, pipeline, record());
  deliver(started()[0], keyed_content(kApp, 5, {{"k1", "honest"}, {"k2", "capsule"}}));
  ASSERT_EQ(storage->key_count(), 2u);
  for (std::size_t i = 0; pipeline->errors.empty(); ++i) {
    ASSERT_LT(i, key_store_max_keys / (key_document_max_keys - 1) + 2) << "the bound never fired";
    std::vector<std::pair<std::string, std::string>> forged;
    for (int k = 0; k < key_document_max_keys; ++k) forged.emplace_back("f" + std::to_string(i) + "-" + std::to_string(k), "forged");
    keys->download_keys({{kAdd1, ""}}, group, pipeline, record());
    deliver(started()[0], keyed_content(kAdd1, 100 + i, forged));
  }
  EXPECT_EQ(pipeline->errors[0].code, 702);
  EXPECT_EQ(storage->key_count(), 2u) << "only what the installed build needs stays";
  EXPECT_EQ(storage->get_key("k1").key(), "honest");
  EXPECT_EQ(storage->get_key("k2").key(), "capsule");
  EXPECT_EQ(reload()->get_key("k2").key(), "capsule");
}

// At the store's bound the keys that the next build's files name stay as well as the installed
// build's: the next build is installed with them.
TEST_F(KeymasterTest, AtTheBoundTheNextBuildsKeysStayAsWellAsTheInstalledBuilds) {
  installed_build_names("k1");
  build_names("43", "k2");
  app_group_for("43", 0);
  ASSERT_EQ(storage->merge_keys(keyed_content_group({{"k1", "one"}, {"k2", "two"}, {"other", "x"}})), keys_stored::yes);
  keys->forget_unneeded_keys();
  EXPECT_EQ(storage->key_count(), 2u);
  EXPECT_EQ(storage->get_key("k1").key(), "one");
  EXPECT_EQ(storage->get_key("k2").key(), "two");
  // A store that later could not be read still knows both by their digests.
  qorv::test::write_file((std::filesystem::path(data_) / "keys.json").string(), "{");
  storage = reload();
  ASSERT_EQ(storage->merge_keys(keyed_content_group({{"k1", "forged"}, {"k2", "forged"}})), keys_stored::yes);
  EXPECT_EQ(storage->key_count(), 0u);
}

// At the store's bound nothing goes, no key nor stamp, while the installed record cannot be read
// (it names no file of the installed build: its keys are not known to be unneeded) or the groups
// file cannot be read (its stamps cannot be forgotten: read again, they would call every group up
// to date, and a key that went would never be fetched again). Readable again, the keys no build
// names go and every stamp is forgotten.
TEST_F(KeymasterTest, AtTheBoundAnUnreadableRecordOrGroupsFileKeepsEveryKey) {
  installed_build_names("k1");
  const auto forget_after_restart = [&] {
    storage = reload();
    keys = keymaster::create(storage);
    keys->forget_unneeded_keys();
  };
  for (const char* name : {"current.json", "groups.json"}) {
    SCOPED_TRACE(name);
    storage = reload();
    ASSERT_EQ(storage->merge_keys(keyed_content_group({{"k1", "one"}, {"other", "x"}})), keys_stored::yes);
    ASSERT_TRUE(storage->set_additional_groups({{kAdd1, 7}}));
    const std::string path = file(name);
    const std::string valid = qorv::test::read_file(path);
    qorv::test::write_file(path, "{");
    forget_after_restart();
    EXPECT_EQ(storage->key_count(), 2u);
    EXPECT_EQ(storage->get_key("k1").key(), "one");
    EXPECT_EQ(qorv::test::read_file(path), "{");
    qorv::test::write_file(path, valid);
    EXPECT_EQ(reload()->get_additional_groups(), (std::map<std::string, uint64_t>{{kAdd1, 7}}));
    forget_after_restart();
    EXPECT_EQ(storage->key_count(), 1u);
    EXPECT_EQ(storage->get_key("k1").key(), "one");
    EXPECT_EQ(storage->get_additional_groups(), (std::map<std::string, uint64_t>{{kAdd1, 0}}));
  }
}

// A key that did not open a signed capsule goes alone: every stamp is forgotten so that the honest
// document comes again, and the installed build's other keys stay.
TEST_F(KeymasterTest, AForgottenKeyGoesAloneAndEveryGroupIsFetchedAgain) {
  app_group_for("42", 5);
  next_build_is("42");
  storage->set_additional_groups({{kAdd1, 7}});
  keys->download_keys({{kApp, "42"}}, group, pipeline, record());
  deliver(started()[0], content(kApp, 6, 2));
  keys->forget_key("k1");
  EXPECT_THROW(storage->get_key("k1"), key_not_found);
  EXPECT_EQ(storage->get_key("k0").key(), "material");
  EXPECT_EQ(storage->get_application_group(kApp).last_modified, 0u);
  EXPECT_EQ(storage->get_additional_groups(), (std::map<std::string, uint64_t>{{kAdd1, 0}}));
  // The same document again brings it back.
  keys->download_keys({{kApp, "42"}}, group, pipeline, record());
  deliver(started()[0], content(kApp, 6, 2));
  EXPECT_EQ(storage->get_key("k1").key(), "material");
  EXPECT_EQ(storage->get_application_group(kApp).last_modified, 6u);
  keys->forget_key("unknown");  // nothing to remove: only the stamps go
  EXPECT_EQ(storage->key_count(), 2u);

  // A forged k1 stored first and stamped later than the honest one: once it failed to open, the
  // honest document, stamped lower, is taken.
  keys->forget_key("k1");
  keys->download_keys({{kApp, "42"}}, group, pipeline, record());
  deliver(started()[0], keyed_content(kApp, 900, {{"k1", "forged"}}));
  keys->download_keys({{kApp, "42"}}, group, pipeline, record());
  deliver(started()[0], keyed_content(kApp, 6, {{"k1", "honest"}}));
  ASSERT_EQ(storage->get_key("k1").key(), "forged");
  keys->forget_key("k1");
  keys->download_keys({{kApp, "42"}}, group, pipeline, record());
  deliver(started()[0], keyed_content(kApp, 6, {{"k1", "honest"}}));
  EXPECT_EQ(storage->get_key("k1").key(), "honest");
}

// A store whose writes of one kind of stamp fail, as on a full disk.
class refusing_storage : public pipeline_file_storage {
 public:
  using pipeline_file_storage::pipeline_file_storage;
  bool refuse_additional = false;
  bool refuse_application = false;
  bool set_additional_groups(std::map<std::string, uint64_t> groups) override {
    return !refuse_additional && pipeline_file_storage::set_additional_groups(std::move(groups));
  }
  bool set_application_group(access_group_info group) override {
    return !refuse_application && pipeline_file_storage::set_application_group(std::move(group));
  }
};

// A key that did not open a signed capsule stays while a stamp cannot be forgotten: the groups file
// cannot be read (with a build prepared, whose group it holds, or with none), or the additional
// groups' or a build group's stamp cannot be written. Gone then, it would never come again: the
// stamps kept call every group up to date. At the store's bound nothing goes either. Mended, the
// key goes and every stamp is 0.
TEST_F(KeymasterTest, AKeyStaysWhileTheStampsCannotBeForgotten) {
  const struct {
    const char* what;
    bool prepared, unreadable, refuse_additional, refuse_application;
  } cases[] = {{"groups file unreadable, a build prepared", true, true, false, false},
               {"groups file unreadable, no build", false, true, false, false},
               {"additional stamps not written", true, false, true, false},
               {"build group's stamp not written", true, false, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    storage = reload();
    if (c.prepared) {
      build_names("42", "k1");
    } else {
      next_build_is("");
    }
    app_group_for("42", 5);
    ASSERT_TRUE(storage->set_additional_groups({{kAdd1, 7}}));
    ASSERT_EQ(storage->merge_keys(keyed_content_group({{"k0", "zero"}, {"k1", "one"}})), keys_stored::yes);
    const std::string valid = qorv::test::read_file(file("groups.json"));
    if (c.unreadable) qorv::test::write_file(file("groups.json"), "{");
    auto refusing = std::make_shared<refusing_storage>(qorv::pipeline::test::make_configuration(data_),
                                                       [] { return std::string("DE"); });
    refusing->prepare();
    storage = refusing;
    keys = keymaster::create(storage);
    refusing->refuse_additional = c.refuse_additional;
    refusing->refuse_application = c.refuse_application;
    keys->forget_key("k1");
    keys->forget_unneeded_keys();
    EXPECT_EQ(storage->key_count(), 2u);
    EXPECT_EQ(storage->get_key("k1").key(), "one");
    if (c.unreadable) {
      EXPECT_EQ(qorv::test::read_file(file("groups.json")), "{");
    }

    if (c.unreadable) qorv::test::write_file(file("groups.json"), valid);
    refusing->refuse_additional = refusing->refuse_application = false;
    keys->forget_key("k1");
    EXPECT_THROW(storage->get_key("k1"), key_not_found);
    EXPECT_EQ(storage->get_key("k0").key(), "zero");
    EXPECT_EQ(storage->get_additional_groups(), (std::map<std::string, uint64_t>{{kAdd1, 0}}));
    if (c.prepared) {
      EXPECT_EQ(storage->get_application_group(kApp).last_modified, 0u);
    }
  }
}

// Details of a new build with a new group at every check keep the groups of the installed build,
// the next build and the offered one only; a group named by several of them, or also an additional
// group, is fetched once a check.
TEST_F(KeymasterTest, GroupsOfOfferedBuildsDoNotPileUpAndEachIsFetchedOnce) {
  installed_build_names("k1");
  storage->set_additional_groups({{kApp, 0}, {kAdd1, 0}});
  for (int i = 0; i < 11; ++i) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "%08x-0000-4000-8000-%012x", i + 1, i + 1);
    const std::string build = std::to_string(100 + i);
    keys->set_build_access_group(build, uuid);
    next_build_is(build);
  }
  const json groups = json::parse(qorv::test::read_file(file("groups.json")));
  EXPECT_EQ(groups["buildGroups"].size(), 3u) << "the installed, the next and the last offered build's" << groups.dump();
  EXPECT_EQ(groups["applicationGroups"].size(), 3u) << groups.dump();
  EXPECT_EQ(groups["additionalGroups"].size(), 2u) << groups.dump();

  keys->set_build_access_group("111", kApp);
  next_build_is("111");
  keys->check_last_modified("42", group, pipeline, record());
  auto jobs = started();
  ASSERT_EQ(jobs.size(), 2u) << "the installed and next builds' group, also an additional one, once";
  EXPECT_EQ(jobs[0]->uuid(), kApp);
  EXPECT_EQ(jobs[0]->build_id(), "42");
  EXPECT_EQ(jobs[1]->uuid(), kAdd1);
  keys->download_keys({{kApp, "42"}, {kAdd1, ""}, {kApp, ""}, {kAdd1, "42"}}, group, pipeline, record());
  EXPECT_EQ(started().size(), 2u);
  for (auto& job : jobs) deliver(job, R"({"lastModified": 0})");
}

TEST_F(KeymasterTest, BuildAccessGroupIsRecorded) {
  keys->set_build_access_group("42", kApp);
  EXPECT_EQ(storage->get_build_group("42"), kApp);
  EXPECT_EQ(storage->get_build_application_group("42"), (access_group_info{kApp, 0}));
  keys->set_build_access_group("", kApp);
  keys->set_build_access_group("43", "");
  EXPECT_EQ(storage->get_build_group("43"), "");
}

// A build's group that cannot be written (the groups file) is not recorded, and says so: the group
// record of a new group, or the build's own naming a group already known.
TEST_F(KeymasterTest, ABuildAccessGroupThatCannotBeWrittenIsNotRecorded) {
  storage->set_application_group({kAdd1, 0});
  state_file::set_write_hook([](const std::string& name) { return name != "groups.json"; });
  EXPECT_FALSE(keys->set_build_access_group("42", kApp)) << "a new group";
  EXPECT_FALSE(keys->set_build_access_group("43", kAdd1)) << "a known group";
  // The new group's record alone failing: the build is not written to name it after all.
  int writes = 0;
  state_file::set_write_hook([&writes](const std::string& name) { return name != "groups.json" || ++writes > 1; });
  EXPECT_FALSE(keys->set_build_access_group("44", kApp)) << "a new group whose record failed";
  state_file::set_write_hook({});
  for (const char* build : {"42", "43", "44"}) {
    EXPECT_EQ(storage->get_build_group(build), "") << build;
    EXPECT_EQ(reload()->get_build_group(build), "") << build;
  }
}

// A key document whose keys, or their group's stamp after them, cannot be written fails with the
// error of a state file not written (700) naming the file; the group hears of nothing, and its
// stamp stays, so that the document is fetched again.
TEST_F(KeymasterTest, KeysOrTheirStampNotWrittenFailTheDocumentNamingTheFile) {
  for (const std::string failing : {"keys.json", "groups.json"}) {
    SCOPED_TRACE(failing);
    app_group_for("42", 5);
    pipeline->errors.clear();
    seen.clear();
    keys->download_keys({{kApp, "42"}}, group, pipeline, record());
    const auto jobs = started();
    ASSERT_EQ(jobs.size(), 1u);
    const auto reported = pipeline->handler->error_events().size();
    LogLines log;
    state_file::set_write_hook([&](const std::string& name) { return name != failing; });
    deliver(jobs[0], content(kApp, 6));
    state_file::set_write_hook({});
    ASSERT_EQ(pipeline->errors.size(), 1u);
    // Logged and reported as the error it sets.
    EXPECT_TRUE(log.has("[error] " + pipeline->errors[0].message));
    const auto events = pipeline->handler->error_events();
    ASSERT_EQ(events.size(), reported + 1);
    EXPECT_EQ(events.back(), "pipeline|keymaster_checker: " + pipeline->errors[0].message);
    EXPECT_EQ(pipeline->errors[0].code, 700);
    EXPECT_NE(pipeline->errors[0].message.find("Cannot write '"), std::string::npos) << pipeline->errors[0].message;
    EXPECT_NE(pipeline->errors[0].message.find(failing), std::string::npos) << pipeline->errors[0].message;
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(reload()->get_application_group(kApp).last_modified, 5u);
  }
}

TEST_F(KeymasterTest, KeyJobNeedsAChecker) {
  try {
    keymaster_content_job job(pipeline, "https://x", nullptr, kAdd1, "");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Null keymaster");
  }
}

TEST_F(KeymasterTest, ManyJobsReportingAtOnce) {
  std::map<std::string, uint64_t> groups;
  std::vector<access_group_def> defs;
  for (int i = 0; i < 40; ++i) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "%08x-0000-0000-0000-%012x", i + 1, i + 1);
    groups[uuid] = 0;
    defs.push_back({uuid, ""});
  }
  storage->set_additional_groups(groups);
  keys->download_keys(defs, group, pipeline, record());
  keys->check_last_modified("42", group, pipeline, record());
  auto jobs = started();
  ASSERT_EQ(jobs.size(), 80u);
  std::barrier sync(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      sync.arrive_and_wait();
      for (size_t i = t; i < jobs.size(); i += 8) {
        if (dynamic_cast<keymaster_content_job*>(jobs[i].get()))
          deliver(jobs[i], content(jobs[i]->uuid(), 9, 1, jobs[i]->uuid()));
        else
          deliver(jobs[i], R"({"lastModified": 100})");
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(keys->checker_count(), 0u);
  EXPECT_EQ(seen.size(), 80u);
  EXPECT_EQ(group->running_count(), 0u);
}

}  // namespace
