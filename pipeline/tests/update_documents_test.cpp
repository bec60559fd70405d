// The update summary and details jobs: parsing, decryption with the update server's own
// encryption (test_support/update_server), validation and the codes a rejection reports.

#include <gtest/gtest.h>

#include "test_support/pipeline/download_test_support.h"
#include "pipeline/check/update_document_jobs.h"
#include "pipeline/check/update_groups.h"
#include "pipeline/download/pipeline_urls.h"
#include "test_support/pipeline/services_test_support.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"
#include "test_support/update_site.h"

namespace {

using namespace qorv::pipeline;
using nlohmann::json;
using qorv::pipeline_test::FakeCheckSink;
using qorv::pipeline_test::LogLines;
using qorv::pipeline_test::RecordingDownloader;
using qorv::protocol::updates::Depot;

const std::string kHost = "https://127.0.0.1:8443";
const std::string kDocumentsGroup = "0123456789abcdef0123456789abcdef";
const std::string kMac = std::string(64, 'a');

// The bytes the update server serves for a document encrypted with `password`.
std::string encrypted(const json& document, const std::string& password) {
  qorv::test::TempDir dir;
  const auto site = qorv::test::make_update_site({{"out", dir.path().string()},
                                                  {"encrypt", true},
                                                  {"password", password},
                                                  {"iv_word", update_document_iv_word},
                                                  {"summary", document},
                                                  {"details", document}});
  return qorv::test::read_file((dir.path() / "update.json").string());
}

// `depth` arrays, one inside the other.
json nested_json(int depth) {
  json value = json::array();
  for (int i = 1; i < depth; ++i) value = json::array({value});
  return value;
}

// A summary with `more` beside its fields.
std::string summary_with(const json& more) {
  return json({{"buildId", 1}, {"version", "1"}, {"more", more}}).dump();
}

class DocumentTest : public ::testing::Test {
 protected:
  DocumentTest() {
    pipeline->channel.set_pipeline_host(kHost);
    pipeline->channel.set_password("secret");
  }

  std::shared_ptr<FakeCheckSink> pipeline = std::make_shared<FakeCheckSink>();
  std::shared_ptr<RecordingDownloader> downloader = std::make_shared<RecordingDownloader>();
  std::shared_ptr<check_download_group> check = std::make_shared<check_download_group>(downloader, pipeline);
  std::shared_ptr<details_download_group> details =
      std::make_shared<details_download_group>(downloader, pipeline, std::weak_ptr<keymaster>());

  template <typename Job>
  void deliver(const std::shared_ptr<Job>& job, const std::string& body, std::uint8_t code = 200) {
    job->useMemoryBuffer();
    job->writeData(body.data(), body.size());
    job->onDownloadCompleted(code);
  }

  // Runs the summary job of a check on `body`.
  void summary(const std::string& body, std::uint8_t code = 200) {
    ASSERT_TRUE(check->add_check_jobs(kHost + "/update.json", "41", nullptr, {{"qorv-install-id", "m"}}));
    check->start_jobs();
    auto job = std::dynamic_pointer_cast<short_json_download_job>(downloader->taken().back().second);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->getHeaders().at("qorv-install-id"), "m");
    deliver(job, body, code);
  }

  void run_details(const std::string& body) {
    ASSERT_TRUE(details->add_details_jobs(kHost + "/details.json", {}));
    details->start_jobs();
    auto job = std::dynamic_pointer_cast<long_json_download_job>(downloader->taken().back().second);
    ASSERT_TRUE(job);
    deliver(job, body);
  }

  std::vector<qorv::pipeline_test::ReportedError> errors() { return pipeline->errors; }
};

struct SummaryCase {
  std::string name;
  std::string body;
  std::string build_id;  // expected when no error
  int code;              // 0: no error
  std::string message;
};

TEST_F(DocumentTest, SummaryCases) {
  const std::vector<SummaryCase> cases = {
      {"plain", R"({"buildId": 42, "version": "1.2"})", "42", 0, ""},
      {"encrypted", encrypted({{"buildId", 43}, {"version", "1"}}, "secret"), "43", 0, ""},
      {"version of any type", R"({"buildId": 7, "version": null})", "7", 0, ""},
      {"highest", R"({"buildId": 2147483647, "version": "1"})", "2147483647", 0, ""},
      {"zero", R"({"buildId": 0, "version": "1"})", "0", 0, ""},
      {"whole float", R"({"buildId": 42.0, "version": "1"})", "42", 0, ""},
      // Ids that would not order against the installed one.
      {"above int32", R"({"buildId": 2147483648, "version": "1"})", "", 602, "Update summary is not valid!"},
      {"above uint32", R"({"buildId": 4294967301, "version": "1"})", "", 602, "Update summary is not valid!"},
      {"negative", R"({"buildId": -1, "version": "1"})", "", 602, "Update summary is not valid!"},
      {"fraction", R"({"buildId": 42.9, "version": "1"})", "", 602, "Update summary is not valid!"},
      {"huge float", R"({"buildId": 1e300, "version": "1"})", "", 602, "Update summary is not valid!"},
      {"bool", R"({"buildId": true, "version": "1"})", "", 602, "Update summary is not valid!"},
      {"empty", "", "", 600, "Update summary is empty!"},
      {"wrong password", encrypted({{"buildId", 43}, {"version", "1"}}, "other"), "", 601, ""},
      {"garbage", "\x01\x02garbage", "", 601, ""},
      {"comment", "{/*c*/\"buildId\": 1, \"version\": 1}", "", 601, ""},
      {"nothing", R"({"other": 1})", "", 602, "Update summary is not valid!"},
      {"no version", R"({"buildId": 1})", "", 602, "Update summary is not valid!"},
      {"build id text", R"({"buildId": "3", "version": "1"})", "", 602, "Update summary is not valid!"},
      // The parse's budget, counted before anything is built: 16 levels, 1,024 values and keys.
      {"deepest", summary_with(nested_json(15)), "1", 0, ""},
      {"one level deeper", summary_with(nested_json(16)), "", 601,
       "Exception while parsing update summary: The document is nested deeper than 16!"},
      {"most values", summary_with(json(std::vector<int>(1024 - 7, 0))), "1", 0, ""},
      {"one value more", summary_with(json(std::vector<int>(1024 - 6, 0))), "", 601,
       "Exception while parsing update summary: The document is more than 1024 values!"},
      {"encrypted and too deep", encrypted({{"buildId", 1}, {"version", "1"}, {"more", nested_json(16)}}, "secret"), "", 601,
       "Exception while parsing update summary: The document is nested deeper than 16!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pipeline = std::make_shared<FakeCheckSink>();
    pipeline->channel.set_password("secret");
    check = std::make_shared<check_download_group>(downloader, pipeline);
    summary(c.body);
    ASSERT_EQ(pipeline->check_results.size(), 1u) << "the check always reports";
    EXPECT_EQ(pipeline->check_results[0].build_id, c.build_id);
    ASSERT_EQ(pipeline->errors.size(), c.code ? 1u : 0u);
    if (c.code) {
      EXPECT_EQ(pipeline->errors[0].code, c.code);
      if (!c.message.empty()) {
        EXPECT_EQ(pipeline->errors[0].message, c.message);
      } else {
        EXPECT_EQ(pipeline->errors[0].message.rfind("Exception while parsing update summary: ", 0), 0u);
      }
    }
  }
}

TEST_F(DocumentTest, SummaryValidationNamesTheFirstMissingField) {
  summary(R"({"x": 1})");
  const auto events = pipeline->handler->error_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("short_json_download_job"), std::string::npos);
  EXPECT_NE(events[0].find("missing field: buildId"), std::string::npos);
}

TEST_F(DocumentTest, FailedDownloadsReportTheDownloaderCode) {
  summary("", qorv::downloader::NotFound);
  ASSERT_EQ(pipeline->errors.size(), 1u);
  EXPECT_EQ(pipeline->errors[0].code, 8);
  EXPECT_EQ(pipeline->errors[0].message, "Failed to download update summary!");
}

TEST_F(DocumentTest, GonePipelineGetsNothing) {
  LogLines log;
  ASSERT_TRUE(check->add_check_jobs(kHost + "/update.json", "41", nullptr, {}));
  check->start_jobs();
  auto job = std::dynamic_pointer_cast<short_json_download_job>(downloader->taken().back().second);
  pipeline.reset();
  deliver(job, R"({"buildId": 42, "version": "1.2"})");
  EXPECT_TRUE(log.has("No pipeline"));
  EXPECT_EQ(check->result().build_id, "");
}

TEST_F(DocumentTest, SecondCheckWhileTheSummaryRunsIsRefused) {
  ASSERT_TRUE(check->add_check_jobs(kHost + "/update.json", "41", nullptr, {}));
  check->start_jobs();
  check->set_build_id("9");
  EXPECT_FALSE(check->add_check_jobs(kHost + "/update.json", "41", nullptr, {}));
  EXPECT_EQ(check->result().build_id, "9");
}

json details_depot(const std::string& name) {
  return {{"name", name},
          {"url", "/depots/" + name},
          {"size", 1000},
          {"mac", kMac},
          {"signatures", {{"version", 1}, {"signatures", {{{"signature", "ab"}}, 5, {{"other", 1}}}}}}};
}

json details_doc(json depots) {
  return {{"buildId", 42}, {"version", "1.2"}, {"branch", "main"}, {"depots", depots}, {"keys", {{"accessGroup", kDocumentsGroup}}}};
}

TEST_F(DocumentTest, DetailsBecomeADepository) {
  auto doc = details_doc({details_depot("core"), details_depot("extra")});
  doc["depots"][1]["url"] = "/depots/extra";
  doc["depots"][1]["required"] = true;
  doc["depots"][1]["dependsOn"] = {"core"};
  doc["depots"][1]["key"] = "k";
  doc["depots"][0]["size"] = 12.0;  // a whole number written as a float
  run_details(encrypted(doc, "secret"));
  ASSERT_TRUE(pipeline->errors.empty()) << pipeline->errors[0].message;
  ASSERT_EQ(pipeline->details_results.size(), 1u);
  const auto& result = pipeline->details_results[0];
  EXPECT_EQ(result.build_access_group, kDocumentsGroup);
  EXPECT_FALSE(result.keys_ready);
  const auto& d = result.depository;
  EXPECT_EQ(d.build_id(), "42");
  EXPECT_EQ(d.region(), "us");
  EXPECT_EQ(d.version(), "1.2");
  ASSERT_EQ(d.depots_size(), 2);
  EXPECT_EQ(d.depots(0).url(), kHost + "/depots/core");
  EXPECT_EQ(d.depots(0).size(), 12u);
  EXPECT_EQ(d.depots(0).state(), Depot::ABSENT);
  EXPECT_FALSE(d.depots(0).required());
  EXPECT_TRUE(d.depots(0).key().empty());
  ASSERT_EQ(d.depots(0).signatures().signatures_size(), 1) << "elements without a signature are skipped";
  EXPECT_EQ(d.depots(1).url(), kHost + "/depots/extra");
  EXPECT_TRUE(d.depots(1).required());
  EXPECT_EQ(d.depots(1).depends_on(0), "core");
  EXPECT_EQ(d.depots(1).key(), "k");
}

// The versions the product writes pass, up to 64 bytes.
TEST_F(DocumentTest, VersionsOfTheProductsGrammarAreTaken) {
  const std::string longest = "65535.65535.65535.65535-" + std::string(40, 'r');
  ASSERT_EQ(longest.size(), 64u);
  for (const std::string& version : std::vector<std::string>{"3.6", "1", "1.2.0-RC", "4.2.1017", "2.0.7+build.5", "1.0.0-older", longest}) {
    SCOPED_TRACE(version);
    pipeline = std::make_shared<FakeCheckSink>();
    pipeline->channel.set_pipeline_host(kHost);
    details = std::make_shared<details_download_group>(downloader, pipeline, std::weak_ptr<keymaster>());
    auto doc = details_doc({details_depot("core")});
    doc["version"] = version;
    doc["branch"] = "release/3.6 (hotfix) ~ first";
    run_details(doc.dump());
    ASSERT_TRUE(pipeline->errors.empty()) << pipeline->errors[0].message;
    EXPECT_EQ(pipeline->details_results.at(0).depository.version(), version);
  }
}

// Dependencies that close without a cycle pass, however they share depots.
TEST_F(DocumentTest, DependenciesThatCloseWithoutACyclePass) {
  const std::vector<std::vector<std::vector<std::string>>> lists = {
      {{}, {"core"}, {"core", "extra"}},      // a diamond
      {{"extra"}, {"third"}, {}},             // a chain named before its ends
      {{}, {"core", "core"}, {"extra"}},      // a dependency named twice
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(::testing::PrintToString(list));
    pipeline = std::make_shared<FakeCheckSink>();
    pipeline->channel.set_pipeline_host(kHost);
    details = std::make_shared<details_download_group>(downloader, pipeline, std::weak_ptr<keymaster>());
    auto doc = details_doc({details_depot("core"), details_depot("extra"), details_depot("third")});
    for (std::size_t i = 0; i < list.size(); ++i) doc["depots"][i]["dependsOn"] = list[i];
    run_details(doc.dump());
    ASSERT_TRUE(pipeline->errors.empty()) << pipeline->errors[0].message;
    EXPECT_EQ(pipeline->details_results.at(0).depository.depots_size(), 3);
  }
}

// A ladder of 30 steps, each depot depending on both of the step below: each depot is walked once
// (a walk that took a walked depot again would take 2^30 walks).
TEST_F(DocumentTest, ALadderOfSharedDependenciesIsWalkedOnce) {
  // Named so that the lower steps come first in any order of names.
  const auto name = [](int step, const char* side) { return "l" + std::string(step < 10 ? "0" : "") + std::to_string(step) + side; };
  json depots = json::array();
  for (int step = 0; step < 30; ++step)
    for (const char* side : {"a", "b"}) {
      json depot = details_depot(name(step, side));
      if (step > 0) depot["dependsOn"] = {name(step - 1, "a"), name(step - 1, "b")};
      depots.push_back(depot);
    }
  run_details(details_doc(depots).dump());
  ASSERT_TRUE(pipeline->errors.empty()) << pipeline->errors[0].message;
  EXPECT_EQ(pipeline->details_results.at(0).depository.depots_size(), 60);
}

TEST_F(DocumentTest, DetailsWithoutDepotsPass) {
  run_details(details_doc(json::array()).dump());
  ASSERT_EQ(pipeline->details_results.size(), 1u);
  EXPECT_EQ(pipeline->details_results[0].depository.depots_size(), 0);
}

struct DetailsCase {
  std::string name;
  std::function<void(json&)> change;
  int code;
  std::string message;  // a part of it
};

TEST_F(DocumentTest, RejectedDetails) {
  std::vector<DetailsCase> cases = {
      {"upper-case mac", [](json& d) { d["depots"][0]["mac"] = std::string(64, 'A'); }, 702, "Update details are not valid!"},
      {"short mac", [](json& d) { d["depots"][0]["mac"] = std::string(63, 'a'); }, 702, "not valid"},
      {"long mac", [](json& d) { d["depots"][0]["mac"] = std::string(65, 'a'); }, 702, "not valid"},
      {"mac not text", [](json& d) { d["depots"][0]["mac"] = 5; }, 701, "Exception while parsing update details"},
      {"no depots", [](json& d) { d.erase("depots"); }, 702, "not valid"},
      {"depots not array", [](json& d) { d["depots"] = json::object(); }, 702, "not valid"},
      {"depot not object", [](json& d) { d["depots"][1] = 3; }, 702, "not valid"},
      {"no version", [](json& d) { d.erase("version"); }, 702, "not valid"},
      {"version number", [](json& d) { d["version"] = 3; }, 701, "Exception while parsing update details"},
      // The version rides in every later request and in the registration: the product's grammar,
      // at most 64 bytes, or nothing of the details is taken.
      {"version of 70 KiB", [](json& d) { d["version"] = "3." + std::string(70 * 1024, '6'); }, 702, "not valid"},
      {"version of 70 KiB of digits and dots",
       [](json& d) {
         std::string v = "3";
         while (v.size() < 70 * 1024) v += ".6";
         d["version"] = v;
       },
       702, "not valid"},
      {"version of CR LF lines",
       [](json& d) {
         std::string v = "3.6";
         for (int i = 0; i < 120; ++i) v += "\r\n";
         d["version"] = v;
       },
       702, "not valid"},
      {"version with an injected header", [](json& d) { d["version"] = "3.6\r\nqorv-injected: yes"; }, 702, "not valid"},
      {"version with a LF", [](json& d) { d["version"] = "3.6\n"; }, 702, "not valid"},
      {"version with a NUL", [](json& d) { d["version"] = std::string("3.6\0", 4); }, 702, "not valid"},
      {"version with a tab", [](json& d) { d["version"] = "3.6\t"; }, 702, "not valid"},
      {"version of 65 bytes", [](json& d) { d["version"] = "1.2.3-" + std::string(59, 'a'); }, 702, "not valid"},
      {"version empty", [](json& d) { d["version"] = ""; }, 702, "not valid"},
      {"version outside the grammar", [](json& d) { d["version"] = "v3.6"; }, 702, "not valid"},
      {"version component past 65535", [](json& d) { d["version"] = "3.65536"; }, 702, "not valid"},
      {"version with a blank", [](json& d) { d["version"] = "3.6 beta"; }, 702, "not valid"},
      {"branch with CR LF", [](json& d) { d["branch"] = "main\r\nqorv-injected: yes"; }, 702, "not valid"},
      {"branch of 129 bytes", [](json& d) { d["branch"] = std::string(129, 'b'); }, 702, "not valid"},
      {"no branch", [](json& d) { d.erase("branch"); }, 702, "not valid"},
      {"branch number", [](json& d) { d["branch"] = 5; }, 701, "parsing"},
      {"dependency with CR LF", [](json& d) { d["depots"][1]["dependsOn"] = {"core\r\nx"}; }, 702, "not valid"},
      {"dependency path", [](json& d) { d["depots"][1]["dependsOn"] = {"../core"}; }, 702, "not valid"},
      // The depot list is a set of names whose dependencies close without a cycle.
      {"a depot named twice", [](json& d) { d["depots"][2]["name"] = "core"; }, 702, "not valid"},
      {"a depot named twice, the second a copy", [](json& d) { d["depots"][2] = d["depots"][0]; }, 702, "not valid"},
      {"a dependency on a depot not named", [](json& d) { d["depots"][0]["dependsOn"] = {"extra", "ghost"}; }, 702, "not valid"},
      {"a dependency on itself", [](json& d) { d["depots"][1]["dependsOn"] = {"extra"}; }, 702, "not valid"},
      {"a cycle of two",
       [](json& d) {
         d["depots"][0]["dependsOn"] = {"extra"};
         d["depots"][1]["dependsOn"] = {"core"};
       },
       702, "not valid"},
      {"a cycle of three behind a chain",
       [](json& d) {
         d["depots"][0]["dependsOn"] = {"extra"};
         d["depots"][1]["dependsOn"] = {"third"};
         d["depots"][2]["dependsOn"] = {"extra"};
       },
       702, "not valid"},
      {"url with CR LF", [](json& d) { d["depots"][0]["url"] = "/depots/x\r\nqorv-injected: yes"; }, 702, "not valid"},
      {"signatures version 2", [](json& d) { d["depots"][0]["signatures"]["version"] = 2; }, 703,
       "Exception while unpacking update details: Invalid signatures version!"},
      {"signatures version -1", [](json& d) { d["depots"][0]["signatures"]["version"] = -1; }, 703, "Invalid signatures version"},
      {"no signatures", [](json& d) { d["depots"][0].erase("signatures"); }, 703, "Missing signature"},
      {"signature not text", [](json& d) { d["depots"][0]["signatures"]["signatures"] = {{{"signature", 1}}}; }, 701, "parsing"},
      {"dependsOn not text", [](json& d) { d["depots"][0]["dependsOn"] = {1}; }, 701, "parsing"},
      {"no access group", [](json& d) { d["keys"] = json::object(); }, 702, "Build access group ID is missing or empty!"},
      {"no keys", [](json& d) { d.erase("keys"); }, 702, "Build access group ID is missing or empty!"},
      {"keys not object", [](json& d) { d["keys"] = 5; }, 701, "parsing"},
      {"access group not uuid", [](json& d) { d["keys"]["accessGroup"] = "../../etc"; }, 702, "Build access group ID is not valid!"},
      {"traversal name", [](json& d) { d["depots"][0]["name"] = "..\\..\\x"; }, 702, "not valid"},
      {"slash name", [](json& d) { d["depots"][0]["name"] = "../x"; }, 702, "not valid"},
      {"dot name", [](json& d) { d["depots"][0]["name"] = ".."; }, 702, "not valid"},
      {"foreign host", [](json& d) { d["depots"][0]["url"] = "https://evil.example/x"; }, 702, "not valid"},
      {"plain http", [](json& d) { d["depots"][0]["url"] = "http://127.0.0.1:8443/x"; }, 702, "not valid"},
      {"user info", [](json& d) { d["depots"][0]["url"] = "https://127.0.0.1:8443@evil.example/x"; }, 702, "not valid"},
      {"other port", [](json& d) { d["depots"][0]["url"] = "https://127.0.0.1:9/x"; }, 702, "not valid"},
      {"relative url", [](json& d) { d["depots"][0]["url"] = "depots/x"; }, 702, "not valid"},
      // A reader that stops at the backslash sees the pipeline host; libcurl fetches from evil.example.
      {"backslash user info", [](json& d) { d["depots"][0]["url"] = "https://127.0.0.1:8443\\@evil.example/x"; }, 702, "not valid"},
      {"relative backslash", [](json& d) { d["depots"][0]["url"] = "\\@evil.example/x"; }, 702, "not valid"},
      {"big build id", [](json& d) { d["buildId"] = 2147483648LL; }, 702, "not valid"},
      {"negative build id", [](json& d) { d["buildId"] = -1; }, 702, "not valid"},
      // A size bounds the depot's download: a whole number of bytes from 1 to 64 GiB.
      {"size 0", [](json& d) { d["depots"][0]["size"] = 0; }, 702, "not valid"},
      {"size -1", [](json& d) { d["depots"][0]["size"] = -1; }, 702, "not valid"},
      {"size 1e300", [](json& d) { d["depots"][0]["size"] = 1e300; }, 702, "not valid"},
      {"size 12.7", [](json& d) { d["depots"][0]["size"] = 12.7; }, 702, "not valid"},
      {"size over 64 GiB", [](json& d) { d["depots"][0]["size"] = (64ull << 30) + 1; }, 702, "not valid"},
      {"size text", [](json& d) { d["depots"][0]["size"] = "5"; }, 702, "not valid"},
      {"not json", [](json& d) { d = "\x01\x02"; }, 701, "parsing"},
      {"too deep", [](json& d) { d["more"] = nested_json(16); }, 702, "Update details are not valid: The document is nested deeper than 16!"},
      {"too many values", [](json& d) { d["more"] = std::vector<int>(16384, 0); }, 702, "more than 16384 values"},
      {"empty", [](json& d) { d = ""; }, 700, "Update details are empty!"},
  };
  // A branch is printable text: every control character refused, each alone in it.
  for (int byte = 0; byte <= 0x7F; byte = byte == 0x1F ? 0x7F : byte + 1) {
    cases.push_back({"branch with byte " + std::to_string(byte),
                     [byte](json& d) { d["branch"] = "main" + std::string(1, static_cast<char>(byte)) + "x"; }, 702,
                     "not valid"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pipeline = std::make_shared<FakeCheckSink>();
    pipeline->channel.set_pipeline_host(kHost);
    details = std::make_shared<details_download_group>(downloader, pipeline, std::weak_ptr<keymaster>());
    auto doc = details_doc({details_depot("core"), details_depot("extra"), details_depot("third")});
    c.change(doc);
    run_details(doc.is_string() ? doc.get<std::string>() : doc.dump());
    ASSERT_EQ(pipeline->errors.size(), 1u);
    EXPECT_EQ(pipeline->errors[0].code, c.code);
    EXPECT_NE(pipeline->errors[0].message.find(c.message), std::string::npos) << pipeline->errors[0].message;
    ASSERT_EQ(pipeline->details_results.size(), 1u) << "the group still reports";
    EXPECT_EQ(pipeline->details_results[0].depository.depots_size(), 0);
  }
}

TEST_F(DocumentTest, SameHostHttpsUrlIsKept) {
  auto doc = details_doc({details_depot("core")});
  doc["depots"][0]["url"] = kHost + "/cdn/core";
  run_details(doc.dump());
  ASSERT_TRUE(pipeline->errors.empty());
  EXPECT_EQ(pipeline->details_results.at(0).depository.depots(0).url(), kHost + "/cdn/core");
}

// One judgement of a depot address serves the details (valid or not, and the address stored) and
// the download (make_depot_url), which the moved-host rule and the next build's stale check call.
TEST_F(DocumentTest, EveryDepotAddressIsJudgedByOneRule) {
  struct Case {
    const char* what;
    std::string host;
    std::string url;
    std::string address;  // empty: refused
  } cases[] = {
      {"absolute https on the pipeline host", kHost, kHost + "/cdn/core", kHost + "/cdn/core"},
      {"scheme and host in upper case", kHost, "HTTPS://127.0.0.1:8443/a", "HTTPS://127.0.0.1:8443/a"},
      {"a path", kHost, "/depots/core", kHost + "/depots/core"},
      {"a path with an address in its query", kHost, "/x?from=https://evil.example/y",
       kHost + "/x?from=https://evil.example/y"},
      {"a path, the host with a path of its own", kHost + "/base/", "/depots/core", kHost + "/depots/core"},
      {"the default port named", "https://127.0.0.1", "https://127.0.0.1:443/x", "https://127.0.0.1:443/x"},
      {"another host", kHost, "https://evil.example:8443/x", ""},
      {"another port", kHost, "https://127.0.0.1:9/x", ""},
      {"http on the pipeline host", kHost, "http://127.0.0.1:8443/x", ""},
      {"relative", kHost, "depots/core", ""},
      {"relative with dots", kHost, "../../../depots/core", ""},
      {"user info", kHost, "https://127.0.0.1:8443@evil.example/x", ""},
      {"a backslash path read as user info", kHost, "\\@evil.example/x", ""},
      {"empty", kHost, "", ""},
      {"an http pipeline host, a path", "http://127.0.0.1:8443", "/depots/core", ""},
      {"an http pipeline host, an address on it", "http://127.0.0.1:8443", "http://127.0.0.1:8443/x", ""},
      {"a pipeline host without a scheme", "127.0.0.1:8443", "/depots/core", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pipeline = std::make_shared<FakeCheckSink>();
    pipeline->channel.set_pipeline_host(c.host);
    details = std::make_shared<details_download_group>(downloader, pipeline, std::weak_ptr<keymaster>());
    EXPECT_EQ(depot_address(pipeline->channel, c.url), c.address);
    Depot stored;
    stored.set_name("core");
    stored.set_url(c.url);
    EXPECT_EQ(make_depot_url(pipeline->channel, "ambitplus4", stored), c.address);
    auto doc = details_doc({details_depot("core")});
    doc["depots"][0]["url"] = c.url;
    run_details(doc.dump());
    ASSERT_EQ(pipeline->details_results.size(), 1u);
    if (c.address.empty()) {
      ASSERT_EQ(pipeline->errors.size(), 1u);
      EXPECT_EQ(pipeline->errors[0].code, 702);
    } else {
      ASSERT_TRUE(pipeline->errors.empty()) << pipeline->errors[0].message;
      // Stored as judged: the download and a later judgement against a moved host read the same.
      ASSERT_EQ(pipeline->details_results[0].depository.depots_size(), 1);
      EXPECT_EQ(pipeline->details_results[0].depository.depots(0).url(), c.address);
    }
  }
}

TEST_F(DocumentTest, ValidationStopsAtTheFirstBadDepot) {
  LogLines log;
  auto doc = details_doc({details_depot("a"), details_depot("b"), details_depot("c")});
  doc["depots"][1]["mac"] = "bad";
  doc["depots"][2]["mac"] = "bad";
  run_details(doc.dump());
  EXPECT_EQ(log.count("found invalid MAC"), 1u);
}

TEST_F(DocumentTest, EncryptedDetailsWithAWrongPasswordAreRejected) {
  run_details(encrypted(details_doc({details_depot("core")}), "not the channel's"));
  ASSERT_EQ(pipeline->errors.size(), 1u);
  EXPECT_EQ(pipeline->errors[0].code, 701);
}

TEST_F(DocumentTest, DecryptionMatchesTheServer) {
  const std::string text = R"({"buildId": 1, "version": "v"})";
  EXPECT_EQ(json::parse(decrypt_update_document(encrypted(json::parse(text), "pw"), "pw")), json::parse(text));
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
