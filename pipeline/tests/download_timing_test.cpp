// The pipeline's download waits: the product's defaults, the environment's settings for child
// processes, the configuration reaching the jobs, and a dropped depot retried after a short tick.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "test_support/pipeline/download_test_support.h"
#include "pipeline/check/update_document_jobs.h"
#include "pipeline/download/depot_download_job.h"
#include "pipeline/download_timing.h"
#include "pipeline_site_fixture.h"
#include "test_support/command.h"

namespace qorv::pipeline_test {
namespace {

using qorv::pipeline::download_timing;
using qorv::pipeline::download_timing_from_environment;

const char* const kTimingVariables[] = {"QORV_DOWNLOAD_RETRY_TICK_MS", "QORV_DOWNLOAD_CONNECT_TIMEOUT_MS",
                                        "QORV_DOWNLOAD_STALL_SECONDS", "QORV_DOWNLOAD_DOCUMENT_DEADLINE_SECONDS",
                                        "QORV_DOWNLOAD_DEPOT_DEADLINE_SECONDS", "QORV_DOWNLOAD_DEPOT_FLOOR_BYTES_PER_SECOND",
                                        "QORV_DOWNLOAD_FREE_SPACE_BYTES", "QORV_DOWNLOAD_CHECK_DEADLINE_SECONDS"};

class DownloadTimingEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kTimingVariables) ::unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kTimingVariables) ::unsetenv(name);
  }
};

TEST_F(DownloadTimingEnvironment, DefaultsAreTheProducts) {
  const auto timing = download_timing_from_environment();
  const auto depot = timing.depot_settings();
  EXPECT_EQ(depot.retryDelays, (std::vector<std::int32_t>{10, 20, 60}));
  EXPECT_EQ(depot.maxRetries, 3);
  EXPECT_EQ(depot.retryTickMs, 1000);
  EXPECT_EQ(depot.progressPeriodMs, 500);
  const auto document = timing.document_settings();
  EXPECT_EQ(document.retryDelays, (std::vector<std::int32_t>{5, 10, 20}));
  EXPECT_EQ(document.maxRetries, 3);
  EXPECT_EQ(document.retryTickMs, 1000);
  // The attempt limits stay the downloader's own defaults, but for a depot's speed floor.
  const qorv::downloader::DownloadJobSettings plain;
  EXPECT_EQ(document.lowSpeedLimit, plain.lowSpeedLimit);
  EXPECT_EQ(depot.lowSpeedLimit, 8192);
  for (const auto& s : {depot, document}) {
    EXPECT_FALSE(s.assumedFreeSpace.has_value());
    EXPECT_EQ(s.connectTimeoutMs, plain.connectTimeoutMs);
    EXPECT_EQ(s.lowSpeedTimeS, plain.lowSpeedTimeS);
    EXPECT_EQ(s.winHttpConnectTimeoutMs, plain.winHttpConnectTimeoutMs);
    EXPECT_EQ(s.winHttpReceiveTimeoutMs, plain.winHttpReceiveTimeoutMs);
  }
  // A configuration made anywhere starts with them.
  EXPECT_EQ(qorv::pipeline::pipeline_configuration().downloads.retry_tick_ms, 1000);
}

TEST_F(DownloadTimingEnvironment, TheEnvironmentShortensTheWaitsAndBadValuesAreIgnored) {
  struct Case {
    const char* name;
    const char* value;
    std::optional<std::int64_t> tick, connect, stall;  // expected when set, else the default
  };
  const Case cases[] = {
      {"QORV_DOWNLOAD_RETRY_TICK_MS", "20", 20, {}, {}},
      {"QORV_DOWNLOAD_RETRY_TICK_MS", "0", 0, {}, {}},
      {"QORV_DOWNLOAD_RETRY_TICK_MS", "86400000", 86400000, {}, {}},
      {"QORV_DOWNLOAD_RETRY_TICK_MS", "86400001", {}, {}, {}},
      {"QORV_DOWNLOAD_RETRY_TICK_MS", "-5", {}, {}, {}},
      {"QORV_DOWNLOAD_RETRY_TICK_MS", "12ms", {}, {}, {}},
      {"QORV_DOWNLOAD_RETRY_TICK_MS", " 12", {}, {}, {}},
      {"QORV_DOWNLOAD_RETRY_TICK_MS", "99999999999999999999999", {}, {}, {}},
      {"QORV_DOWNLOAD_RETRY_TICK_MS", "", {}, {}, {}},
      {"QORV_DOWNLOAD_CONNECT_TIMEOUT_MS", "300", {}, 300, {}},
      {"QORV_DOWNLOAD_CONNECT_TIMEOUT_MS", "0", {}, {}, {}},  // no limit at all to the back ends
      {"QORV_DOWNLOAD_STALL_SECONDS", "2", {}, {}, 2},
      {"QORV_DOWNLOAD_STALL_SECONDS", "0", {}, {}, {}},
      {"QORV_DOWNLOAD_STALL_SECONDS", "86401", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "='" + c.value + "'");
    ::setenv(c.name, c.value, 1);
    const auto timing = download_timing_from_environment();
    ::unsetenv(c.name);
    EXPECT_EQ(timing.retry_tick_ms, c.tick.value_or(1000));
    EXPECT_EQ(timing.connect_timeout_ms, c.connect.value_or(40000));
    EXPECT_EQ(timing.winhttp_connect_timeout_ms, c.connect.value_or(20000));
    EXPECT_EQ(timing.stall_seconds, c.stall.value_or(300));
    EXPECT_EQ(timing.winhttp_receive_timeout_ms, c.stall ? *c.stall * 1000 : 30000);
    const auto depot = timing.depot_settings();
    EXPECT_EQ(depot.retryTickMs, timing.retry_tick_ms);
    EXPECT_EQ(depot.connectTimeoutMs, timing.connect_timeout_ms);
    EXPECT_EQ(depot.lowSpeedTimeS, timing.stall_seconds);
    EXPECT_EQ(depot.winHttpReceiveTimeoutMs, timing.winhttp_receive_timeout_ms);
  }
}

// Every attempt has an end: ten minutes for a document; six hours for a depot form, and the time
// its stated size takes at the speed floor up to six hours more. The size is unsigned: past that
// bound (a forged 1 GiB held just above the floor) it buys no more time. Each is changed by its own
// variable.
TEST_F(DownloadTimingEnvironment, EveryAttemptHasADeadline) {
  auto timing = download_timing_from_environment();
  EXPECT_EQ(timing.document_settings().transferTimeoutS, 600);
  EXPECT_EQ(timing.check_deadline_seconds, 900);
  struct Case {
    std::uint64_t size;
    std::int64_t seconds;
  };
  const std::uint64_t largest = std::uint64_t{64} << 30;
  const std::uint64_t edge = std::uint64_t{6 * 3600} * 8192;  // six hours at the floor
  for (const Case& c : {Case{0, 6 * 3600}, Case{1, 6 * 3600 + 1}, Case{8192, 6 * 3600 + 1}, Case{8193, 6 * 3600 + 2},
                        Case{edge - 8192, 12 * 3600 - 1}, Case{edge, 12 * 3600}, Case{edge + 1, 12 * 3600},
                        Case{1ull << 30, 12 * 3600}, Case{largest, 12 * 3600},
                        // A claim past the largest depot (none is admitted) earns no more, nor wraps.
                        Case{largest + 1, 12 * 3600}, Case{UINT64_MAX, 12 * 3600}}) {
    EXPECT_EQ(timing.depot_settings(c.size).transferTimeoutS, c.seconds) << c.size;
    // Up to the bound a link just above the floor moves the whole depot within the deadline.
    if (c.size <= edge) {
      EXPECT_LE(static_cast<double>(c.size) / (timing.depot_floor_bytes_per_second + 1), c.seconds) << c.size;
    }
  }
  timing.depot_size_seconds_max = 100;
  EXPECT_EQ(timing.depot_settings(8192 * 100).transferTimeoutS, 6 * 3600 + 100);
  EXPECT_EQ(timing.depot_settings(8192 * 100 + 1).transferTimeoutS, 6 * 3600 + 100);
  ::setenv("QORV_DOWNLOAD_DOCUMENT_DEADLINE_SECONDS", "3", 1);
  ::setenv("QORV_DOWNLOAD_DEPOT_DEADLINE_SECONDS", "0", 1);  // no limit is not a limit: ignored
  ::setenv("QORV_DOWNLOAD_DEPOT_FLOOR_BYTES_PER_SECOND", "0", 1);
  timing = download_timing_from_environment();
  EXPECT_EQ(timing.document_settings().transferTimeoutS, 3);
  EXPECT_EQ(timing.depot_settings(8192).transferTimeoutS, 6 * 3600 + 1);
  ::setenv("QORV_DOWNLOAD_DEPOT_DEADLINE_SECONDS", "2", 1);
  ::setenv("QORV_DOWNLOAD_DEPOT_FLOOR_BYTES_PER_SECOND", "1000", 1);
  ::setenv("QORV_DOWNLOAD_FREE_SPACE_BYTES", "12345", 1);
  ::setenv("QORV_DOWNLOAD_CHECK_DEADLINE_SECONDS", "4", 1);
  timing = download_timing_from_environment();
  EXPECT_EQ(timing.check_deadline_seconds, 4);
  EXPECT_EQ(timing.depot_settings(100000).transferTimeoutS, 102);
  EXPECT_EQ(timing.depot_settings(100000).lowSpeedLimit, 1000);
  EXPECT_EQ(timing.depot_settings().assumedFreeSpace, 12345u);
  EXPECT_EQ(timing.document_settings().assumedFreeSpace, 12345u);
}

// A sink with waits of its own: the jobs made for it take them.
template <typename Fake>
class Short : public Fake {
 public:
  download_timing download_settings() override {
    download_timing t;
    t.retry_tick_ms = 7;
    t.connect_timeout_ms = 1234;
    t.stall_seconds = 3;
    return t;
  }
};

TEST(DownloadTiming, JobsTakeTheirContextsWaits) {
  auto depots = std::make_shared<Short<FakeDepotSink>>();
  auto checks = std::make_shared<Short<FakeCheckSink>>();
  auto depot = std::make_shared<qorv::pipeline::depot_download_job>(depots);
  EXPECT_EQ(depot->settings().retryTickMs, 7);
  EXPECT_EQ(depot->settings().retryDelays, (std::vector<std::int32_t>{10, 20, 60}));
  EXPECT_EQ(depot->settings().connectTimeoutMs, 1234);
  EXPECT_EQ(depot->settings().lowSpeedTimeS, 3);
  auto summary = std::make_shared<qorv::pipeline::short_json_download_job>(checks, "https://h/u.json",
                                                                          qorv::downloader::DownloadJob::Headers{});
  EXPECT_EQ(summary->settings().retryTickMs, 7);
  EXPECT_EQ(summary->settings().retryDelays, (std::vector<std::int32_t>{5, 10, 20}));
}

// The configuration's waits reach the pipeline's depot jobs: a depot broken off mid-body is
// fetched again after ten short ticks, where the product's ticks would wait ten seconds.
TEST_F(PipelineSiteTest, ADroppedDepotIsRetriedAfterTheConfiguredTick) {
  publish(recipe(json::array({depot_recipe("core", 200000, 3)})));
  json routes = site["routes"];
  for (const auto& path : {std::string("/depots/core"), std::string("/depots/core.xz")})
    if (routes.contains(path))
      routes[path]["script"] = json::array({{{"close_after", 40}}, json::object()});
  server.set_routes(routes);
  auto c = make_configuration();
  c->downloads.retry_tick_ms = 20;
  const auto watched = watch_downloads();
  make_pipeline(c);
  pipeline->start();
  ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
  ASSERT_GE(record.wait_state(Status::UPDATE_READY), 0) << ::testing::PrintToString(record.states());
  EXPECT_EQ(depot_hits("core"), 2u) << json(server.requests()).dump();
  EXPECT_EQ(next_state("core"), Depot::PRESENT);
  // The retry waited while the pipeline said so.
  bool counted_down = false;
  for (const auto& s : record.all()) counted_down = counted_down || s.retry_countdown() != 0;
  EXPECT_TRUE(counted_down);
  // The depot job waited the configured tick, not the product's second (ten of which a clock
  // could not tell from a loaded machine's delay).
  EXPECT_EQ(watched->last_to("/depots/core").retry_tick_ms, 20);
}

// A check's documents end together by the check's deadline, however long each may take by its own
// limits (ten minutes an attempt, above the floor, four attempts): a summary or details that drip
// just above the speed floor are handed over with no more than the deadline left, and end the
// check with a time-out (6) long before their body could have come, each fetched at most once a
// back end. A later honest check goes through.
TEST_F(PipelineSiteTest, ACheckEndsByItsDeadlineHoweverSlowItsDocuments) {
  publish(recipe(json::array({depot_recipe("core", 2000, 5)})));
  const json honest = site["routes"];
  const auto watched = watch_downloads();
  for (const std::string document : {"update.json", "details.json"}) {
    SCOPED_TRACE(document);
    const std::string path = kUpdatePath + "/" + document;
    json routes = honest;
    // 25 bytes a second, above the floor of 20: about 80 s for 2,000 bytes, on every attempt.
    routes[path] = {{"body", std::string(2000, ' ')}, {"trickle", {{"bytes", 5}, {"interval_ms", 200}}}};
    server.set_routes(routes);
    auto c = make_configuration();
    c->downloads.retry_tick_ms = 1;
    c->downloads.check_deadline_seconds = 3;
    make_pipeline(c);
    pipeline->start();
    const auto asked = hits(path);
    const auto from = record.size();
    ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
    // The body drips for 80 s on every attempt: a time-out within the wait is the deadline's.
    const int ended = record.wait_for([](const Status& s) { return s.state() == Status::UPDATER_ERROR; }, from,
                                      qorv::test::hung_bound());
    ASSERT_GE(ended, 0) << ::testing::PrintToString(record.states());
    EXPECT_EQ(record.all()[static_cast<std::size_t>(ended)].error_code(), 6);
    // What was left of the check's three seconds when the document was handed over; load only
    // makes it less.
    const auto handed = watched->last_to(path);
    EXPECT_GE(handed.transfer_seconds, 1);
    EXPECT_LE(handed.transfer_seconds, c->downloads.check_deadline_seconds);
    EXPECT_LE(hits(path) - asked, 1u) << json(server.requests()).dump();

    server.set_routes(honest);
    const auto again = record.size();
    ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
    EXPECT_GE(record.wait_state(Status::UPDATE_READY, again), 0) << ::testing::PrintToString(record.states());
    drop_pipeline();
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
  }
}

// A depot's stated size is unsigned: the deadline it buys holds the depot's whole download, every
// attempt, back end and simpler form together, not each attempt anew (four attempts on each of two
// back ends, then the plain form, multiplied it). A depot that drips just above the speed floor for
// longer than its deadline is handed over with no more than the deadline, and once that has passed
// the road ends in a time-out (6) without fetching another form; the next download of the depot
// starts a deadline of its own and brings it.
TEST_F(PipelineSiteTest, ADepotsDeadlineHoldsItsWholeDownloadHoweverManyAttemptsAndForms) {
  publish(recipe(json::array({depot_recipe("core", 2000, 5)})));
  const json honest = site["routes"];
  json routes = honest;
  // 25 bytes a second, above the floor of 20: about 80 s for each form's body, on every attempt.
  for (const std::string path : {"/depots/core", "/depots/core.xz"}) {
    if (!routes.contains(path)) continue;
    routes[path]["trickle"] = {{"bytes", 5}, {"interval_ms", 200}};
  }
  server.set_routes(routes);
  auto c = make_configuration();
  c->downloads.retry_tick_ms = 1;
  c->downloads.depot_floor_bytes_per_second = 20;
  c->downloads.depot_deadline_seconds = 2;
  c->downloads.depot_size_seconds_max = 1;  // the bound's edge: 2,000 bytes at the floor would take 100 s
  const std::int64_t deadline = 3;
  const auto watched = watch_downloads();
  make_pipeline(c);
  pipeline->start();
  ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
  const int ended = record.wait_for([](const Status& s) { return s.state() == Status::UPDATER_ERROR; }, 0,
                                    std::chrono::seconds(60));
  ASSERT_GE(ended, 0) << ::testing::PrintToString(record.states());
  EXPECT_EQ(record.all()[static_cast<std::size_t>(ended)].error_code(), 6)
      << record.all()[static_cast<std::size_t>(ended)].error_message();
  const auto handed = watched->last_to("/depots/core.xz");
  EXPECT_GE(handed.transfer_seconds, 1);
  EXPECT_LE(handed.transfer_seconds, deadline);
  // The xz form once on the first back end (a second may be handed the last moments of the
  // deadline); the plain form, asked after the deadline, never.
  EXPECT_LE(hits("/depots/core.xz"), 2u) << json(server.requests()).dump();
  EXPECT_EQ(hits("/depots/core"), 0u) << json(server.requests()).dump();

  server.set_routes(honest);
  const auto again = record.size();
  ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
  EXPECT_GE(record.wait_state(Status::UPDATE_READY, again), 0) << ::testing::PrintToString(record.states());
}

}  // namespace
}  // namespace qorv::pipeline_test
