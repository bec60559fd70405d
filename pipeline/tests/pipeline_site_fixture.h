#pragma once
// A whole pipeline over the Python update server: the test's machine root and data folder, a
// signed update site served over HTTPS on 127.0.0.1, the real downloader, a file storage, and a
// record of every status the pipeline announced, to wait on.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "concurrent/dp_queue.h"
#include "pipeline/pipeline_impl.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "qorv_downloader/Downloader.h"
#include "test_support/pipeline/storage_fixture.h"
#include "test_support/https_test_server.h"
#include "test_support/temp_machine_root.h"
#include "test_support/update_site.h"
#include "test_support/command.h"

namespace qorv::pipeline_test {

using nlohmann::json;
using Status = qorv::protocol::updates::Status;
using Depot = qorv::protocol::updates::Depot;

inline const std::string kAppGroup = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";
inline const std::string kMachineId(64, 'a');
inline const std::string kUpdatePath = "/pipeline/v2/update/ambitplus4/win/public";

// `n` hex digits of a repeating but not constant pattern: file content for capsules.
inline std::string pattern_hex(int n, int seed) {
  std::string h;
  for (int i = 0; i < n; ++i) h += "0123456789abcdef"[(i * seed + i / 7) % 16];
  return h;
}

// A required depot with one file of `bytes` bytes.
inline json depot_recipe(const std::string& name, int bytes, int seed, json extra = json::object()) {
  json depot = {{"name", name},
                {"files", {{{"name", name + "/data.bin"}, {"mode", 420}, {"data_hex", pattern_hex(2 * bytes, seed)}}}},
                {"details_extra", {{"required", true}}}};
  for (auto& [k, v] : extra.items()) depot["details_extra"][k] = v;
  return depot;
}

// What a download of `depot` of build `build` is started with: the bytes its record names.
inline Depot::DownloadContext download_context_of(const std::string& build, const Depot& depot, Depot::Usage usage) {
  Depot::DownloadContext context;
  context.set_build_id(build);
  context.set_depot_name(depot.name());
  context.set_usage(usage);
  context.set_url(depot.url());
  context.set_mac(depot.mac());
  context.set_size(depot.size());
  context.set_key(depot.key());
  context.set_iv(depot.iv());
  context.set_cipher_suite(depot.cipher_suite());
  *context.mutable_signatures() = depot.signatures();
  return context;
}

// Every status the pipeline announced, in order.
class StatusRecord {
 public:
  void add(const Status& status) {
    std::lock_guard lock(mutex_);
    seen_.push_back(status);
    changed_.notify_all();
  }
  std::vector<Status> all() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<int> states() {
    std::lock_guard lock(mutex_);
    std::vector<int> out;
    for (const auto& s : seen_)
      if (out.empty() || out.back() != s.state()) out.push_back(s.state());
    return out;
  }
  // Waits until some status recorded from `from` on satisfies `pred`; its index, or -1.
  int wait_for(const std::function<bool(const Status&)>& pred, std::size_t from = 0,
               std::chrono::milliseconds limit = qorv::test::hung_bound()) {
    std::unique_lock lock(mutex_);
    int found = -1;
    changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < seen_.size(); ++i)
        if (pred(seen_[i])) {
          found = static_cast<int>(i);
          return true;
        }
      return false;
    });
    return found;
  }
  int wait_state(int state, std::size_t from = 0) {
    return wait_for([state](const Status& s) { return s.state() == state; }, from);
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Status> seen_;
};

// Every depot-state change the pipeline announced.
class DepotRecord {
 public:
  void add(const qorv::protocol::updates::Depot_Info& info) {
    std::lock_guard lock(mutex_);
    seen_.push_back(info);
    changed_.notify_all();
  }
  // Waits until `name` of `build` was announced in `state`.
  bool wait(const std::string& build, const std::string& name, Depot::State state,
            std::chrono::milliseconds limit = qorv::test::hung_bound()) {
    return wait_any(build, name, {state}, limit).has_value();
  }
  // Waits until `name` of `build` was announced in one of `states`: the first such, or nullopt.
  std::optional<Depot::State> wait_any(const std::string& build, const std::string& name,
                                       std::initializer_list<Depot::State> states,
                                       std::chrono::milliseconds limit = qorv::test::hung_bound()) {
    std::unique_lock lock(mutex_);
    std::optional<Depot::State> found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& info : seen_)
        if (info.build_id() == build && info.name() == name &&
            std::find(states.begin(), states.end(), info.state()) != states.end()) {
          found = info.state();
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<qorv::protocol::updates::Depot_Info> all() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<qorv::protocol::updates::Depot_Info> seen_;
};

// While it lives, holds every report of the given name (an operation of the pipeline's sinks)
// between the relay it came through and the pipeline's lock, until released: a report of a check
// or of a download that a later check or a stop overtakes.
class HeldReports {
 public:
  // `own_thread_only`: only the reports made by report_on_own_thread are held.
  explicit HeldReports(std::string report, bool own_thread_only = false) : state_(std::make_shared<state>()) {
    state_->report = std::move(report);
    state_->own_thread_only = own_thread_only;
    qorv::pipeline::set_report_hook(
        [s = state_](const char* report, const std::shared_ptr<qorv::pipeline::download_sink>& relay) {
          std::unique_lock lock(s->mutex);
          if (s->released || s->report != report) return;
          if (s->own_thread_only && s->own_thread != std::this_thread::get_id()) return;
          s->relays.push_back(relay);
          s->changed.notify_all();
          s->changed.wait(lock, [&] { return s->released; });
        });
  }
  ~HeldReports() {
    release();
    qorv::pipeline::set_report_hook({});
  }
  HeldReports(const HeldReports&) = delete;
  HeldReports& operator=(const HeldReports&) = delete;

  // Waits until a report is held; the relay it came through, or null.
  std::shared_ptr<qorv::pipeline::download_sink> wait_held(
      std::chrono::milliseconds limit = qorv::test::hung_bound()) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, limit, [&] { return !state_->relays.empty(); });
    return state_->relays.empty() ? nullptr : state_->relays.front();
  }
  // Runs `report` on a thread of its own (joined by the caller).
  std::thread report_on_own_thread(std::function<void()> report) {
    return std::thread([s = state_, report = std::move(report)] {
      {
        std::lock_guard lock(s->mutex);
        s->own_thread = std::this_thread::get_id();
      }
      report();
    });
  }
  // Lets the held reports and every later one through.
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct state {
    std::mutex mutex;
    std::condition_variable changed;
    std::string report;
    bool released = false;
    bool own_thread_only = false;
    std::thread::id own_thread;
    std::vector<std::shared_ptr<qorv::pipeline::download_sink>> relays;
  };
  const std::shared_ptr<state> state_;
};

// The downloader, and a watch on every job handed to it: a job it has let go has made its last
// report (nothing of a job runs after its completion), and the limits its first attempt had.
class WatchedDownloader : public qorv::downloader::Downloader {
 public:
  struct handed {
    std::weak_ptr<qorv::downloader::DownloadJob> job;
    std::int64_t transfer_seconds = 0;  // the first attempt's limit, cut to the job's end
    std::int64_t retry_tick_ms = 0;
  };
  explicit WatchedDownloader(std::shared_ptr<qorv::downloader::Downloader> inner) : inner_(std::move(inner)) {}
  void enqueueFileDownload(const std::shared_ptr<qorv::downloader::DownloadJob>& job) override {
    watch(job);
    inner_->enqueueFileDownload(job);
  }
  void enqueueMemoryDownload(const std::shared_ptr<qorv::downloader::DownloadJob>& job) override {
    watch(job);
    inner_->enqueueMemoryDownload(job);
  }
  void start() override { inner_->start(); }
  void stop(bool abort_running) override { inner_->stop(abort_running); }
  // The last job handed over whose address holds `part`; an empty one when none was.
  handed last_to(const std::string& part) {
    std::lock_guard lock(mutex_);
    for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it)
      if (it->first.find(part) != std::string::npos) return it->second;
    return {};
  }

 private:
  void watch(const std::shared_ptr<qorv::downloader::DownloadJob>& job) {
    if (!job) return;
    std::lock_guard lock(mutex_);
    jobs_.emplace_back(job->getUrl(), handed{job, job->attemptSettings().transferTimeoutS, job->settings().retryTickMs});
  }
  const std::shared_ptr<qorv::downloader::Downloader> inner_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, handed>> jobs_;
};

class PipelineSiteTest : public ::testing::Test {
 protected:
  PipelineSiteTest() : data((root.path() / "data").string()) {
    server.trust_in(root.path());
    std::filesystem::create_directories(data);
    qorv::concurrent::dpInit();
  }
  ~PipelineSiteTest() override { drop_pipeline(); }

  // The observers are taken back first: a report running on another thread may keep the
  // pipeline alive a little longer than this test.
  void drop_pipeline() {
    if (!pipeline) return;
    pipeline->set_status_callback(nullptr);
    pipeline->set_depot_info_callback(nullptr);
    pipeline.reset();
  }

  // The site's recipe with the required fields filled in.
  json recipe(const json& depots, int build_id = 42, json extra = json::object()) {
    json r = {{"out", (server.folder() / ("site" + std::to_string(++sites))).string()},
              {"host", server.url("")},
              {"update_path", kUpdatePath},
              {"sign", true},
              {"build_id", build_id},
              {"version", "2.0." + std::to_string(build_id)},
              {"access_group", kAppGroup},
              {"depots", depots},
              {"groups",
               {{{"uuid", kAppGroup},
                 {"lastModified", 3},
                 {"keys", {{{"name", "app-key"}, {"version", 1}, {"lastModified", "3"}, {"key", "m"}}}}}}}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  }
  void publish(const json& r) {
    site = qorv::test::make_update_site(r);
    server.set_routes(site["routes"]);
  }

  std::shared_ptr<qorv::pipeline::pipeline_configuration> make_configuration() {
    auto c = qorv::pipeline::test::make_configuration(data);
    c->pipeline_host = server.url("");
    c->pipeline_hosts = {server.url("")};
    c->os_build = "0.0";
    c->public_key = site.value("public_key", std::string());
    return c;
  }
  // A new pipeline over the data folder (a restart of the process, for the files).
  void make_pipeline(std::shared_ptr<qorv::pipeline::pipeline_configuration> c = nullptr,
                     std::uint32_t interval_seconds = 86400) {
    drop_pipeline();
    configuration = c ? c : make_configuration();
    storage = std::make_shared<qorv::pipeline::pipeline_file_storage>(configuration, [] { return std::string("DE"); });
    pipeline = qorv::pipeline::create_pipeline_impl(configuration, storage, downloader, interval_seconds, kMachineId);
    pipeline->set_status_callback([this](const Status& s) { record.add(s); });
    pipeline->set_depot_info_callback([this](const qorv::protocol::updates::Depot_Info& i) { depots.add(i); });
  }

  // Checks, takes the offered build as the next one, and promotes it as the installer would.
  void install_offered_build() {
    make_pipeline();
    pipeline->start();
    const auto from = record.size();
    pipeline->check_for_updates();
    ASSERT_GE(record.wait_state(Status::UPDATE_READY, from), 0) << ::testing::PrintToString(record.states());
    drop_pipeline();
    auto s = std::make_shared<qorv::pipeline::pipeline_file_storage>(make_configuration(),
                                                                     [] { return std::string("DE"); });
    s->prepare();
    ASSERT_TRUE(s->promote_next_to_current());
  }

  // From now on the pipelines made here download through a watch.
  std::shared_ptr<WatchedDownloader> watch_downloads() {
    auto watched = std::make_shared<WatchedDownloader>(downloader);
    downloader = watched;
    return watched;
  }

  Depot::State next_state(const std::string& depot) {
    return storage->get_depot_state(storage->get_build_id(Depot::NEXT), depot);
  }
  std::filesystem::path depot_folder(const std::string& build, const std::string& depot) const {
    return std::filesystem::path(data) / "depots" / build / depot;
  }
  std::size_t hits(const std::string& path) { return server.requests(path).size(); }
  std::size_t depot_hits(const std::string& name) { return hits("/depots/" + name) + hits("/depots/" + name + ".xz"); }

  // Checks once on a new pipeline (after `before_check`, when given): the build offered is refused
  // as one that may not follow the installed build (706) before its details or its depot "core"
  // are fetched, no next build is taken, and the state file `kept` (planted in some form) is left
  // as it was.
  void expect_offer_refused_keeping(const std::filesystem::path& kept, const std::function<void()>& before_check = {}) {
    const auto type = std::filesystem::symlink_status(kept).type();
    const auto size = type == std::filesystem::file_type::regular ? std::filesystem::file_size(kept) : 0;
    const auto details_hits = hits(kUpdatePath + "/details.json");
    const auto core_hits = depot_hits("core");
    make_pipeline();
    pipeline->start();
    if (before_check) before_check();
    const auto from = record.size();
    pipeline->check_for_updates();
    const int failed = record.wait_state(Status::UPDATER_ERROR, from);
    ASSERT_GE(failed, 0) << ::testing::PrintToString(record.states());
    EXPECT_EQ(record.all()[failed].error_code(), qorv::pipeline::pipeline_constants::error_rollback);
    EXPECT_EQ(hits(kUpdatePath + "/details.json"), details_hits);
    EXPECT_EQ(depot_hits("core"), core_hits);
    EXPECT_EQ(storage->get_build_id(Depot::NEXT), "");
    drop_pipeline();
    EXPECT_EQ(std::filesystem::symlink_status(kept).type(), type);
    if (type == std::filesystem::file_type::regular) {
      EXPECT_EQ(std::filesystem::file_size(kept), size);
    }
  }

  qorv::test::TempMachineRoot root;
  qorv::test::HttpsTestServer server;
  std::string data;
  int sites = 0;
  json site;
  std::shared_ptr<qorv::downloader::Downloader> downloader =
      qorv::downloader::makeDownloader({.backends = {qorv::downloader::Curl}}, true);
  std::shared_ptr<qorv::pipeline::pipeline_configuration> configuration;
  std::shared_ptr<qorv::pipeline::pipeline_file_storage> storage;
  StatusRecord record;
  DepotRecord depots;
  std::shared_ptr<qorv::pipeline::pipeline_impl> pipeline;
};

}  // namespace qorv::pipeline_test
