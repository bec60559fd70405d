// The region services against a local HTTPS region end point with a test CA.

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <chrono>

#include "pipl/region_service.h"
#include "test_support/https_test_server.h"
#include "test_support/temp_machine_root.h"
#include "qorv_util/feature_flags_loader.h"

namespace qorv::pipl {
namespace {

using namespace std::chrono_literals;

class RegionService : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.trust_in(root_.path());
    ::setenv("QORV_REGION_ENDPOINT", server_.url("/").c_str(), 1);
    previous_ = spdlog::default_logger();
    fresh_log();
  }
  // Lines from here on only.
  void fresh_log() {
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  void TearDown() override {
    spdlog::set_default_logger(previous_);
    ::unsetenv("QORV_REGION_ENDPOINT");
    util::feature_flags::features::destroy();
  }
  bool logged(const std::string& text) {
    for (const auto& line : sink_->last_formatted())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  test::TempMachineRoot root_;
  test::HttpsTestServer server_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

TEST_F(RegionService, AnswersOfTheEndPoint) {
  struct Case {
    const char* what;
    nlohmann::json route;
    std::string region;
    const char* warning;  // nullptr: no warning
  } cases[] = {
      {"a region", {{"status", 200}, {"body", R"({"region": "DE", "other": 1})"}}, "DE", nullptr},
      {"an error status with a region", {{"status", 500}, {"body", R"({"region": "FR"})"}}, "FR", nullptr},
      {"a region that is a number", {{"status", 200}, {"body", R"({"region": 49})"}}, "", nullptr},
      {"an object without region", {{"status", 200}, {"body", R"({"country": "DE"})"}}, "", nullptr},
      {"an array", {{"status", 200}, {"body", R"(["DE"])"}}, "", nullptr},
      {"an HTML error page", {{"status", 404}, {"body", "<html>not here</html>"}}, "",
       "Region service error: JSON parse failed: "},
      {"three letters", {{"status", 200}, {"body", R"({"region": "USA"})"}}, "", nullptr},
      {"lower case", {{"status", 200}, {"body", R"({"region": "de"})"}}, "", nullptr},
      {"separators", {{"status", 200}, {"body", R"({"region": "..\\x"})"}}, "", nullptr},
      {"a body beyond the cap", {{"status", 200}, {"body", R"({"region": "DE", "pad": ")" + std::string(70000, 'p') + "\"}"}},
       "", "Region service error: JSON parse failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_log();
    server_.set_routes({{"/", c.route}});
    DefaultRegionService service;
    EXPECT_EQ(service.GetRegion(), c.region);
    EXPECT_EQ(logged("Region service error: "), c.warning != nullptr);
    if (c.warning != nullptr) {
      EXPECT_TRUE(logged(c.warning));
    }
  }
  auto requests = server_.requests("/");
  ASSERT_FALSE(requests.empty());
  const auto& headers = requests.front()["headers"];
  std::map<std::string, std::string> lower;
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    std::string name = it.key();
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    lower[name] = it.value().get<std::string>();
  }
  EXPECT_EQ(lower["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(lower["user-agent"], "qorv-geo-abplus");
}

// An end point that does not answer in time, and one that is not there: no region, no hang. The
// answer comes a minute late: the call waits out its own 5 s and no more (a sanitizer on loaded
// cores took 8.9 s over it), never the answer.
TEST_F(RegionService, StalledOrMissingEndPointGivesNoRegion) {
  server_.set_routes({{"/", {{"status", 200}, {"delay_ms", 60000}, {"body", R"({"region": "DE"})"}}}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(DefaultRegionService().GetRegion(), "");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 50s);
  EXPECT_TRUE(logged("Region service error: JSON parse failed: "));

  ::setenv("QORV_REGION_ENDPOINT", "https://127.0.0.1:1/", 1);
  EXPECT_EQ(DefaultRegionService().GetRegion(), "");
}

// The certificate must chain to a trusted root: without the test CA the answer is not read.
TEST_F(RegionService, UntrustedCertificateGivesNoRegion) {
  server_.set_routes({{"/", {{"status", 200}, {"body", R"({"region": "DE"})"}}}});
  std::filesystem::remove_all(root_.path() / "trust" / "Root");
  EXPECT_EQ(DefaultRegionService().GetRegion(), "");
}

// The flag decides without the network whenever the store knows it, whatever its value.
TEST_F(RegionService, FlagServiceIsChosenWhenTheFlagIsKnown) {
  server_.set_routes({{"/", {{"status", 200}, {"body", R"({"region": "DE"})"}}}});
  EXPECT_EQ(make_region_service()->GetRegion(), "DE") << "no store: the end point";
  util::feature_flags::features::create();
  EXPECT_EQ(make_region_service()->GetRegion(), "DE") << "store without the flag: the end point";
  const size_t asked = server_.requests("/").size();
  util::feature_flags::features::instance()->set("pipl_cn_enabled", false);
  EXPECT_EQ(make_region_service()->GetRegion(), "US");
  util::feature_flags::features::instance()->set("pipl_cn_enabled", true);
  EXPECT_EQ(make_region_service()->GetRegion(), "CN");
  EXPECT_EQ(server_.requests("/").size(), asked) << "the flag service asked the network";
}

// A flag file of the process's own that could not be read may have held the flag: its absence is
// no licence to ask the end point, and no region is known; a flag the store knows still decides.
TEST_F(RegionService, AnUnreadableFlagFileIsNotTakenForAnAbsentFlag) {
  server_.set_routes({{"/", {{"status", 200}, {"body", R"({"region": "DE"})"}}}});
  util::feature_flags::features::create();
  util::feature_flags::features::instance()->note_unreadable_file();
  EXPECT_EQ(make_region_service()->GetRegion(), "");
  EXPECT_TRUE(server_.requests("/").empty()) << "the end point was asked in the flag's place";
  EXPECT_TRUE(logged("A feature flag file could not be read: no region is known"));
  util::feature_flags::features::instance()->set("pipl_cn_enabled", true);
  EXPECT_EQ(make_region_service()->GetRegion(), "CN");
}

}  // namespace
}  // namespace qorv::pipl
