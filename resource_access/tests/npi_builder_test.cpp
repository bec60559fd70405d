/*
 * Runs the builder and depot_file against real files in a temporary depot. The builder tests write
 * a root file and the files it lists, assemble them with a fresh builder, and check the return
 * value, the status and the result text separately, since an assembly can answer true with a data
 * loss status. Merge results are compared with a second implementation run in Python, and
 * encrypted input comes from a Python writer script. The depot_file tests cover which URIs lead to
 * a file, how an unreadable place differs from a missing one, and what read accepts.
 */
#include "resource_access/npi_builder.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/capsule/capsule_exceptions.h"
#include "resource_access/depot_file.h"
#include "test_support/build_paths.h"
#include "test_support/pipeline/services_test_support.h"
#include "test_support/command.h"
#include "test_support/second_user.h"
#include "test_support/temp_machine_root.h"

namespace {

using json = nlohmann::json;
using qorv::pipeline_test::FakeStorage;
using qorv::pipeline_test::LogLines;
using qorv::resource_access::depot_file;
using qorv::resource_access::npi_data_builder;

const json kKey = {{"name", "devices-key"}, {"key", "MDEyMzQ1Njc4OWFiY2RlZg=="}};  // 16 bytes

// Each test gets its own temporary folder with an empty depot in it and a key storage that knows
// the one key kKey. Files placed beside the depot, under dir_, can serve as raw material without
// being part of it.
class BuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(depot());
    storage_ = std::make_shared<FakeStorage>();
    qorv::protocol::updates::Key key;
    // The stored key and the default key of put_encrypted both come from kKey, which is what lets
    // the builder decrypt those files.
    key.set_name(kKey["name"].get<std::string>());
    key.set_version(1);
    key.set_key(kKey["key"].get<std::string>());
    storage_->add_key(key);
  }

  std::filesystem::path depot() const { return dir_.path() / "depot"; }
  static std::string uri(const std::string& path) { return "pipeline://vazududeruzaz/" + path; }
  void put(const std::string& path, const std::string& content) {
    qorv::test::write_file((depot() / path).string(), content);
  }
  // Writes each document as data/<i>.json and a root file listing them in order.
  void put_documents(const std::vector<json>& documents) {
    // It has to be an array from the start: with no documents, a default json would stay null and
    // the root file would be refused as "Wrong JSON schema".
    json files = json::array();
    for (size_t i = 0; i < documents.size(); ++i) {
      const std::string path = "data/" + std::to_string(i) + ".json";
      put(path, documents[i].dump());
      // The builder merges in the order of this list, not by file name, so the index in the name
      // merely keeps the files apart.
      files.push_back(uri(path));
    }
    put("data/root.json", json{{"files", files}}.dump());
  }
  // A single encrypted file at `path` holding `content`.
  void put_encrypted(const std::string& path, const std::string& content_file, const json& key = kKey,
                     bool xz = false) {
    json recipe = {{"kind", "single"}, {"out", (depot() / path).string()}, {"key", key}, {"file_sha", "pw"},
                 {"data_path", content_file}};
    if (xz) recipe["compression"] = "xz";
    std::filesystem::create_directories((depot() / path).parent_path());
    const auto r = qorv::test::run_command(
        {qorv::build::system_python, std::string(qorv::build::source_dir) + "/test_support/capsule_writer/capsule_writer.py"},
        recipe.dump());
    // A fatal assertion in a helper leaves the helper alone; the calling test runs on, without its
    // encrypted file.
    ASSERT_EQ(r.exit_code, 0);
  }
  // A new builder per call starts with the "Not initialized yet" status and no file callback, so
  // nothing carries over from an earlier assembly.
  npi_data_builder builder() { return npi_data_builder(storage_, depot().string()); }

  qorv::test::TempMachineRoot root_;
  qorv::test::TempDir dir_;
  std::shared_ptr<FakeStorage> storage_;
};

// The merge rules written again in Python, as the reference.
std::vector<json> python_merge(const std::vector<std::vector<json>>& cases) {
  // One Python process handles the whole batch: an array of cases goes in, an array with one
  // merged document per case comes back in the same order. Each case starts from an empty dict, as
  // the builder starts from an empty object.
  const auto r = qorv::test::run_command({qorv::build::system_python, "-c",
                                          "import json, sys, copy\n"
                                          "def merge(t, s):\n"
                                          "    if isinstance(s, dict):\n"
                                          "        t = t if isinstance(t, dict) else {}\n"
                                          "        for k, v in s.items():\n"
                                          "            if v is None:\n"
                                          "                t.pop(k, None)\n"
                                          "            else:\n"
                                          "                t[k] = merge(t.get(k), v)\n"
                                          "        return t\n"
                                          "    if isinstance(s, list):\n"
                                          "        t = t if isinstance(t, list) else []\n"
                                          "        t.extend(copy.deepcopy(s))\n"
                                          "        return t\n"
                                          "    return copy.deepcopy(s)\n"
                                          "out = []\n"
                                          "for docs in json.load(sys.stdin):\n"
                                          "    d = {}\n"
                                          "    for doc in docs:\n"
                                          "        d = merge(d, doc)\n"
                                          "    out.append(d)\n"
                                          "print(json.dumps(out, ensure_ascii=False))\n"},
                                         json(cases).dump());
  // ASSERT_EQ cannot be used in a function that returns a value. After a failed run the parse
  // below would throw on output that is not JSON.
  EXPECT_EQ(r.exit_code, 0);
  return json::parse(r.out).get<std::vector<json>>();
}

// The cases cover each pairing where the kind of a value changes, as well as nulls at several
// depths. For instance {"k": 1}, [1, 2], [3] ends as [1, 2, 3], because the first array replaces
// the object and the second is appended, while [{"x": 1}] followed by [{"x": null}] under one key
// keeps both items.
TEST_F(BuilderTest, MergesAsThePythonReferenceDoes) {
  const std::vector<std::vector<json>> cases = {
      {},
      {json::parse(R"({"a": {"x": 1}})"), json::parse(R"({"a": {"y": 2}})")},
      {json::parse(R"({"a": [1]})"), json::parse(R"({"a": [2]})")},
      {json::parse(R"({"a": [1]})"), json::parse(R"({"a": [2]})"), json::parse(R"({"a": null})")},
      {json::parse(R"({"a": 1})"), json::parse(R"({"a": {"b": 2}})")},
      {json::parse(R"({"a": {"b": 2}})"), json::parse(R"({"a": [3]})")},
      {json::parse(R"({"a": [1]})"), json::parse(R"({"a": "s"})")},
      {json::parse(R"([1, 2])"), json::parse(R"({"k": 1})")},
      {json::parse(R"({"k": 1})"), json::parse(R"([1, 2])"), json::parse(R"([3])")},
      {json::parse(R"({"a": {"b": {"c": [1]}}})"), json::parse(R"({"a": {"b": {"c": [2], "d": null}}})"),
       json::parse(R"({"a": {"b": null, "e": true}})")},
      {json::parse(R"({"x": null})")},
      {json::parse(R"({"u": "ünï ✓", "n": 1.5, "t": true, "z": -7})"), json::parse(R"({"u": false})")},
      {json::parse(R"({"a": {"x": 1}})"), json::parse(R"({"a": null})"), json::parse(R"({"a": {"y": 2}})")},
      {json::parse(R"("text")")},
      {json::parse(R"({"a": [{"x": 1}]})"), json::parse(R"({"a": [{"x": null}]})")},
      {json::parse(R"({"devices": [{"id": 1}], "meta": {"v": 1}})"),
       json::parse(R"({"devices": [{"id": 2}], "meta": {"v": 2, "w": [true]}})")},
  };
  const auto expected = python_merge(cases);
  // Guards the expected[i] below against a short answer from the script.
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    put_documents(cases[i]);
    auto b = builder();
    ASSERT_TRUE(b.proto_from_root_json_file(uri("data/root.json"))) << i;
    EXPECT_TRUE(b.get_status().ok()) << i << " " << b.get_status().ToString();
    // Both sides are compared as parsed values, so key order and spacing do not matter here; the
    // exact text is the subject of ResultTextIsCompact.
    EXPECT_EQ(json::parse(b.get_result_string()), expected[i]) << "case " << i << ": " << b.get_result_string();
    // Otherwise a case of three documents would leave its 2.json lying in the depot for a
    // following case of two.
    std::filesystem::remove_all(depot() / "data");
  }
}

TEST_F(BuilderTest, ResultTextIsCompact) {
  put_documents({json::parse(R"({"a": {"x": 1}})"), json::parse(R"({"a": {"y": 2}, "u": "ü"})")});
  auto b = builder();
  ASSERT_TRUE(b.proto_from_root_json_file(uri("data/root.json")));
  EXPECT_EQ(b.get_result_string(), "{\"a\":{\"x\":1,\"y\":2},\"u\":\"ü\"}");
  // The two earlier documents still lie in data/, but the new root file lists nothing, so they
  // must not appear in the result.
  put_documents({});
  auto empty = builder();
  ASSERT_TRUE(empty.proto_from_root_json_file(uri("data/root.json")));
  EXPECT_EQ(empty.get_result_string(), "{}");
  EXPECT_EQ(empty.get_status().code(), google::protobuf::util::StatusCode::kOk);
}

// Problems with the root file answer false, and problems with a listed file or entry answer true
// with a data loss status. A new case should pick its expected answer by that division.
TEST_F(BuilderTest, FailuresAndTheirStatus) {
  using google::protobuf::util::StatusCode;
  struct Case {
    const char* what;
    // Called after the depot has been emptied, so it must create everything its case needs; the
    // first case creates nothing at all.
    std::function<void()> prepare;
    bool answer;
    StatusCode code;
    std::string message;  // the status message begins with it
  } cases[] = {
      {"root missing", [] {}, false, StatusCode::kNotFound, "File doesn't exist"},
      {"root a loop of links", [&] {
         std::filesystem::create_directories(depot() / "data");
         // The link names itself, relative to its own folder. Looking at it fails with an error
         // instead of answering "absent", hence kUnavailable and not kNotFound.
         std::filesystem::create_symlink("root.json", depot() / "data/root.json");
       }, false,
       StatusCode::kUnavailable, "Unexpected error reading root json: Cannot look at data/root.json in the depot: "},
      {"root not JSON", [&] { put("data/root.json", "{\"files\": ["); }, false, StatusCode::kUnavailable,
       "Error reading root json: "},
      {"root empty", [&] { put("data/root.json", ""); }, false, StatusCode::kUnavailable,
       "Unexpected error reading root json: File is empty"},
      {"root an array", [&] { put("data/root.json", "[]"); }, false, StatusCode::kUnavailable, "Wrong JSON schema"},
      {"root a number", [&] { put("data/root.json", "42"); }, false, StatusCode::kUnavailable, "Wrong JSON schema"},
      {"files not an array", [&] { put("data/root.json", R"({"files": "a.json"})"); }, false,
       StatusCode::kUnavailable, "Wrong JSON schema"},
      {"a number among the files",
       [&] {
         put("data/a.json", R"({"a": 1})");
         // The number comes first and the good file after it, so the data loss status also has to
         // survive a successful merge.
         put("data/root.json", json{{"files", {7, uri("data/a.json")}}}.dump());
       },
       true, StatusCode::kDataLoss, "One entry in the top-level json array is not a string"},
      {"listed file empty",
       [&] {
         // The expected text names the file, which shows that the error comes from reading it and
         // not from the builder's own check for empty content.
         put("data/a.json", "");
         put("data/root.json", json{{"files", {uri("data/a.json")}}}.dump());
       },
       true, StatusCode::kDataLoss, "File is empty data/a.json"},
      {"listed file missing", [&] { put("data/root.json", json{{"files", {uri("data/none.json")}}}.dump()); }, true,
       StatusCode::kDataLoss, "File not found in depot"},
      {"listed file not JSON",
       [&] {
         put("data/a.json", "{oops");
         put("data/root.json", json{{"files", {uri("data/a.json")}}}.dump());
       },
       true, StatusCode::kDataLoss, "[json.exception.parse_error"},
      {"listed URI of another scheme", [&] { put("data/root.json", json{{"files", {"https://x/data/a.json"}}}.dump()); },
       true, StatusCode::kDataLoss, "Pipeline URI is not valid"},
      {"listed URI climbing out", [&] { put("data/root.json", json{{"files", {uri("../secret.json")}}}.dump()); },
       true, StatusCode::kDataLoss, "Pipeline URI is not valid"},
      {"nested too deeply",
       [&] {
         // The brackets are balanced, so this is valid JSON and nothing but the depth limit can
         // refuse it.
         put("data/a.json", std::string(100000, '[') + std::string(100000, ']'));
         put("data/root.json", json{{"files", {uri("data/a.json")}}}.dump());
       },
       true, StatusCode::kDataLoss, "JSON document is nested too deeply"},
  };
  for (const auto& c : cases) {
    // Files of the previous case would otherwise change the outcome of this one, such as a
    // data/root.json where none is wanted.
    std::filesystem::remove_all(depot());
    std::filesystem::create_directories(depot());
    c.prepare();
    auto b = builder();
    // Before the first assembly the status is already an error, so a caller cannot take an unused
    // builder for an empty result.
    EXPECT_EQ(b.get_status().code(), StatusCode::kUnavailable);
    EXPECT_EQ(b.get_status().message(),
              "Not initialized yet with proto_from_sub_json_files or proto_from_root_json_file calls");
    EXPECT_EQ(b.proto_from_root_json_file(uri("data/root.json")), c.answer) << c.what;
    EXPECT_EQ(b.get_status().code(), c.code) << c.what << ": " << b.get_status().ToString();
    // rfind with position 0 can match at the very start or not at all, which makes this a test for
    // a prefix. Library messages and system errors may continue after it in their own words.
    EXPECT_EQ(std::string(b.get_status().message()).rfind(c.message, 0), 0u) << c.what << ": " << b.get_status().ToString();
  }
}

TEST_F(BuilderTest, ValidEntriesAreReadBesideBadOnes) {
  put("data/a.json", R"({"a": 1})");
  put("data/root.json", json{{"files", {7, uri("data/a.json")}}}.dump());
  auto b = builder();
  ASSERT_TRUE(b.proto_from_root_json_file(uri("data/root.json")));
  EXPECT_EQ(b.get_status().code(), google::protobuf::util::StatusCode::kDataLoss);
  // Created after the assembly and before get_result_string, whose warning is the line being
  // looked for.
  LogLines log;
  // The result is handed out despite the error status and holds what could be merged.
  EXPECT_EQ(b.get_result_string(), R"({"a":1})");
  EXPECT_TRUE(log.has("get_result_string failed due to an error status: One entry in the top-level json array"));
}

TEST_F(BuilderTest, EncryptedFilesAreDecryptedAndHandedToTheCallback) {
  const auto plain = dir_.path() / "plain.json";
  qorv::test::write_file(plain.string(), R"({"devices": [{"id": "secret"}]})");
  // Compressed as well as encrypted, so the callback must see text that has been through both
  // steps.
  put_encrypted("data/enc.json", plain.string(), kKey, true);
  put("data/plain.json", R"({"devices": [{"id": "open"}]})");
  // The plain file is listed first, which fixes the order of the two devices in the merged array.
  put("data/root.json", json{{"files", {uri("data/plain.json"), uri("data/enc.json")}}}.dump());
  auto b = builder();
  std::vector<std::string> seen;
  b.set_file_callback([&](std::shared_ptr<qorv::pipeline::pipeline_read_only_storage> storage,
                          const std::string& folder, std::string& content) {
    EXPECT_EQ(storage, storage_);
    EXPECT_EQ(folder, depot().string());
    // The copy is taken before content is overwritten, so the decrypted text can still be checked
    // afterwards.
    seen.push_back(content);
    // A different id shows that the builder parses what the callback leaves behind and not the
    // text it decrypted.
    content = R"({"devices": [{"id": "rewritten"}]})";
  });
  ASSERT_TRUE(b.proto_from_root_json_file(uri("data/root.json")));
  EXPECT_TRUE(b.get_status().ok()) << b.get_status().ToString();
  ASSERT_EQ(seen.size(), 1u);  // the plain file is parsed without the callback
  EXPECT_EQ(json::parse(seen[0]), json::parse(R"({"devices": [{"id": "secret"}]})"));
  EXPECT_EQ(b.get_result_string(), R"({"devices":[{"id":"open"},{"id":"rewritten"}]})");
}

TEST_F(BuilderTest, AFileWithoutItsKeyIsSkippedWithAWarning) {
  const auto plain = dir_.path() / "plain.json";
  qorv::test::write_file(plain.string(), R"({"b": 2})");
  // The key bytes are the right ones and just the name is foreign, so the failure can come from
  // nothing but the look-up by name.
  put_encrypted("data/enc.json", plain.string(), {{"name", "unknown-key"}, {"key", kKey["key"]}});
  put("data/a.json", R"({"a": 1})");
  // The unreadable file is listed first, so the result also shows that the loop goes on after it.
  put("data/root.json", json{{"files", {uri("data/enc.json"), uri("data/a.json")}}}.dump());
  LogLines log;
  auto b = builder();
  ASSERT_TRUE(b.proto_from_root_json_file(uri("data/root.json")));
  // The missing key is visible in the log alone; the status stays OK, unlike for a file that is
  // absent or malformed.
  EXPECT_TRUE(b.get_status().ok());
  EXPECT_EQ(b.get_result_string(), R"({"a":1})");
  EXPECT_TRUE(log.has("No access key for a file data/enc.json. Key unknown-key not found"));
}

TEST_F(BuilderTest, OversizedFilesAreRefusedClearly) {
  // A plain file above the cap, and an encrypted one that only grows beyond it when unpacked.
  { std::ofstream(depot() / "big.json"); }
  // One byte above the cap is the smallest size that must be refused. Extending a file this way
  // fills it with zero bytes, so no large buffer is needed here.
  std::filesystem::resize_file(depot() / "big.json", npi_data_builder::kMaxFileBytes + 1);
  // Lies beside the depot, as it is just the input for the writer script.
  const auto zeros = dir_.path() / "zeros";
  { std::ofstream(zeros.string()); }
  std::filesystem::resize_file(zeros, npi_data_builder::kMaxFileBytes + 4096);
  put_encrypted("bomb.json", zeros.string(), kKey, true);
  // Proves that the packed file is under 1 MiB, so its size on disk cannot explain the refusal
  // below; the bytes must be counted as they are unpacked.
  ASSERT_LT(std::filesystem::file_size(depot() / "bomb.json"), 1u << 20);
  for (const char* name : {"big.json", "bomb.json"}) {
    // The root file is rewritten to list one file at a time, so each is judged by itself.
    put("root.json", json{{"files", {uri(name)}}}.dump());
    auto b = builder();
    ASSERT_TRUE(b.proto_from_root_json_file(uri("root.json")));
    EXPECT_EQ(b.get_status().code(), google::protobuf::util::StatusCode::kDataLoss) << name;
    // 67108864 is 64 * 1024 * 1024, the cap itself and not the size of the file.
    EXPECT_EQ(b.get_status().message(), "File is larger than 67108864 bytes") << name;
    EXPECT_EQ(b.get_result_string(), "{}");
  }
}

// Three outcomes are kept apart: a URI that is malformed or climbs out, a well-formed one with
// nothing behind it, and a place that exists but cannot be examined. The first two are a
// capsule_exception, the last an io_exception.
TEST(DepotFile, PathsStayInsideTheDepotFolder) {
  qorv::test::TempDir dir;
  const auto depot = dir.path() / "depot";
  qorv::test::write_file((depot / "data/a.json").string(), "inside");
  // A real file next to the depot, so an escaping path would find something and return it instead
  // of failing by chance.
  qorv::test::write_file((dir.path() / "outside.json").string(), "outside");
  struct Case {
    std::string uri;
    std::string error;  // empty: found
  } cases[] = {
      {"pipeline://p/data/a.json", ""},
      {"pipeline://p//data/a.json", ""},  // a leading slash still means inside the depot
      {"pipeline://p/data/../../outside.json", "Pipeline URI is not valid"},
      {"pipeline://p/..", "Pipeline URI is not valid"},
      {"Pipeline://p/data/a.json", "Pipeline URI is not valid"},
      {"pipeline://p.q/data/a.json", "Pipeline URI is not valid"},
      {"pipeline://p:1/data/a.json", "Pipeline URI is not valid"},
      {"pipeline:///data/a.json", "Pipeline URI is not valid"},
      {"pipeline://p/data/a.json?x", "Pipeline URI is not valid"},
      {" pipeline://p/data/a.json", "Pipeline URI is not valid"},
      {"pipeline://p/" + std::string(2000, 'a'), "Pipeline URI is not valid"},
      {"pipeline://p/" + std::string(1000, 'a'), "File not found in depot"},
      {"pipeline://p/", "File not found in depot"},
      {"pipeline://p/data/b.json", "File not found in depot"},
      {"pipeline://p/data/a.json/x", "File not found in depot"},  // a name below a file is in no folder
      {"pipeline://p//" + (dir.path() / "outside.json").string().substr(1), "File not found in depot"},
  };
  // The last entry spells the absolute path of outside.json after the host. Joining it to the
  // depot as an absolute path would replace the depot and reach that file; taken as relative, it
  // names nothing. The two long names of 2000 and 1000 letters lie on either side of the accepted
  // URI length.
  for (const auto& c : cases) {
    // No key storage is needed, since finding a path decrypts nothing.
    depot_file file(c.uri, nullptr, depot.string());
    try {
      const auto path = file.get_path();
      EXPECT_EQ(c.error, "") << c.uri;
      // The content tells which file was reached: outside.json holds "outside".
      EXPECT_EQ(qorv::test::read_file(path.generic_string()), "inside") << c.uri;
    } catch (const qorv::pipeline::capsule_exception& e) {
      EXPECT_EQ(e.what(), c.error) << c.uri;
    }
  }
  // Nothing at the folder's name, or a file there: no depot folder.
  for (const auto& name : {dir.path() / "none", dir.path() / "outside.json"}) {
    depot_file no_folder("pipeline://p/data/a.json", nullptr, name.string());
    EXPECT_THROW(
        try { no_folder.get_path(); } catch (const qorv::pipeline::capsule_exception& e) {
          EXPECT_STREQ(e.what(), "Depot folder not found");
          // Rethrown so that EXPECT_THROW, which wraps the block, still sees the exception after
          // its text has been compared.
          throw;
        },
        qorv::pipeline::capsule_exception)
        << name;
  }
  // What stands there and cannot be looked at is no "not found", the entry as well as the folder:
  // a loop of links, and (below) a folder the caller may not search.
  std::filesystem::create_symlink("loop.json", depot / "data/loop.json");
  // The target is relative to the link's own folder, so the link points at itself, this time where
  // the depot folder should be.
  std::filesystem::create_symlink("looped", dir.path() / "looped");
  // 0: refused with `message`; 1: taken for not found; 2: taken.
  const auto look = [](const depot_file& file, const std::string& message) {
    // Both ways of asking must refuse alike: 0 is returned after get_path and exists have each
    // thrown, and the first call that does otherwise decides the answer.
    for (const auto& call : std::vector<std::function<void()>>{[&] { file.get_path(); }, [&] { file.exists(); }}) {
      try {
        call();
        // Reached when the call did not throw. An exists that quietly answers false counts here
        // too, as it would hide the error.
        return 2;
      } catch (const qorv::pipeline::capsule_exception&) {
        return 1;
      } catch (const qorv::pipeline::io_exception& e) {
        // A refusal of the right type with other words yields 3, so it is not mistaken for one of
        // the listed outcomes.
        if (std::string(e.what()).rfind(message, 0) != 0) return 3;
      }
    }
    return 0;
  };
  EXPECT_EQ(look(depot_file("pipeline://p/data/loop.json", nullptr, depot.string()),
                 "Cannot look at data/loop.json in the depot: "), 0);
  const auto looped = (dir.path() / "looped").string();
  EXPECT_EQ(look(depot_file("pipeline://p/data/a.json", nullptr, looped), "Cannot look at the depot folder " + looped + ": "), 0);
  // The permission checks need an account that can really be denied access, so they are left out
  // where no second user can be used.
  if (qorv::test::can_run_as_second_user()) {
    // Above the depot folder, and between the depot folder and the entry; the reason is said.
    const auto locked = dir.path() / "locked";
    std::filesystem::create_directories(locked / "depot");
    // Closing the parent makes the depot folder itself impossible to examine for the second user.
    std::filesystem::permissions(locked, std::filesystem::perms(0700));
    const auto shut = dir.path() / "shut";
    qorv::test::write_file((shut / "data/a.json").string(), "inside");
    qorv::test::let_second_user_reach(dir.path(), shut);
    // Here the depot folder stays reachable and just data/ is closed, so the error must name the
    // entry and not the folder.
    std::filesystem::permissions(shut / "data", std::filesystem::perms(0700));
    const auto hidden = (locked / "depot").string();
    // The two answers share one number: the tens digit is for the hidden folder and the units
    // digit for the closed data/. A result of 10 would mean that the hidden folder was taken for
    // not found.
    EXPECT_EQ(qorv::test::run_as_second_user([&] {
                return look(depot_file("pipeline://p/data/a.json", nullptr, hidden),
                            "Cannot look at the depot folder " + hidden + ": Access is denied.") * 10 +
                       look(depot_file("pipeline://p/data/a.json", nullptr, shut.string()),
                            "Cannot look at data/a.json in the depot: Access is denied.");
              }),
              0);
  }
  LogLines log;
  // For a URI of another scheme, exists answers false and logs it, where reading such a URI is an
  // error.
  EXPECT_FALSE(depot_file("https://p/data/a.json", nullptr, depot.string()).exists());
  EXPECT_TRUE(log.has("Uri does not exist https://p/data/a.json"));
  EXPECT_TRUE(depot_file("pipeline://p/data/a.json", nullptr, depot.string()).exists());
}

TEST(DepotFile, ReadCopiesPlainFilesAndRefusesCapsules) {
  qorv::test::TempDir dir;
  const auto depot = dir.path() / "depot";
  std::string big;
  // The length is 3 MiB and 5 bytes, so it does not end on a power-of-two block. The pattern
  // repeats every 26 letters, which shows swapped blocks too: 4096 leaves a remainder of 14, so
  // neighbouring blocks of that size begin with different letters.
  for (unsigned i = 0; i < (3u << 20) + 5; ++i) big += static_cast<char>('a' + i % 26);
  qorv::test::write_file((depot / "big.bin").string(), big);
  std::ostringstream out;
  // False tells the caller that nothing was decrypted; the builder uses this to leave its callback
  // out for plain files.
  EXPECT_FALSE(depot_file("pipeline://p/big.bin", nullptr, depot.string()).read(out));
  EXPECT_EQ(out.str(), big);
  // A capsule that carries a list of named files, unlike the "single" kind made by put_encrypted.
  const json recipe = {{"kind", "v1"}, {"out", (depot / "capsule.bin").string()},
                     {"files", {{{"name", "x.txt"}, {"mode", 420}, {"data_hex", "41"}}}}};
  ASSERT_EQ(qorv::test::run_command(
                {qorv::build::system_python, std::string(qorv::build::source_dir) + "/test_support/capsule_writer/capsule_writer.py"},
                recipe.dump())
                .exit_code,
            0);
  std::ostringstream refused;
  try {
    depot_file("pipeline://p/capsule.bin", nullptr, depot.string()).read(refused);
    // Without this line a read that returned normally would pass the test unnoticed.
    ADD_FAILURE() << "a multi-file capsule was read";
  } catch (const qorv::pipeline::capsule_exception& e) {
    EXPECT_STREQ(e.what(), "Is a capsule, not an individual file");
  }
}

}  // namespace
