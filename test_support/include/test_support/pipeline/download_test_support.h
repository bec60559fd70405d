#pragma once
// Fakes of the download tests: the pipeline's sinks, each recording what the groups and jobs that
// report through it report, and a downloader that only records what it was handed so that a test
// completes the jobs itself.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/check/check_sink.h"
#include "pipeline/download/depot_sink.h"
#include "pipeline/download/download_group.h"
#include "qorv_downloader/Downloader.h"
#include "test_support/command.h"
#include "winapi/path_mapping.h"

namespace qorv::pipeline_test {

struct ReportedError {
  std::int32_t code;
  std::string message;
};

struct ReportedProgress {
  std::int32_t type;
  float percent;
  float rate;
  std::uint64_t done;
  std::uint64_t total;
};

class RecordingHandler : public qorv::pipeline::ireporting_handler {
 public:
  void report_info(const std::string& category, const std::string& text) override {
    std::lock_guard lock(mutex);
    infos.push_back(category + "|" + text);
  }
  void report_error(const std::string& category, const std::string& text) override {
    std::lock_guard lock(mutex);
    errors.push_back(category + "|" + text);
  }
  std::vector<std::string> error_events() {
    std::lock_guard lock(mutex);
    return errors;
  }
  std::mutex mutex;
  std::vector<std::string> infos;
  std::vector<std::string> errors;
};

// Every job's sink as a fake: records the errors it is told and hands out its handler. Every report
// also takes the fake's lock, as the pipeline's operations take its own lock. The fakes of the
// depot road's and the update check's sinks add their own reports.
template <typename Sink>
class FakeSinkOf : public Sink {
 public:
  std::mutex pipeline_lock;

  void set_error(std::int32_t code, const std::string& message) override {
    record([&] { errors.push_back({code, message}); });
  }
  std::shared_ptr<qorv::pipeline::ireporting_handler> get_reporting_handler() override {
    std::lock_guard guard(pipeline_lock);
    return handler;
  }

  // Waits (bounded generously) until `done` holds; the fake's lock is held while it is asked.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = qorv::test::hung_bound()) {
    std::unique_lock guard(pipeline_lock);
    return changed.wait_for(guard, limit, done);
  }
  template <typename T>
  T read(const std::function<T()>& f) {
    std::lock_guard guard(pipeline_lock);
    return f();
  }

  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::vector<ReportedError> errors;
  std::condition_variable changed;

 protected:
  template <typename F>
  void record(F&& f) {
    {
      std::lock_guard guard(pipeline_lock);
      f();
    }
    changed.notify_all();
  }
};

// What the keymaster's jobs and a bare group's jobs report through.
using FakeSink = FakeSinkOf<qorv::pipeline::download_sink>;

// The depot road's sink: depot states kept as compare-and-set like the storage does, and what
// the depot group and its jobs report.
class FakeDepotSink : public FakeSinkOf<qorv::pipeline::depot_sink> {
 public:
  using Depot = qorv::protocol::updates::Depot;

  void set_unpacking() override { record([&] { ++unpacking_calls; }); }
  void on_depot_downloaded(const DownloadContext& context, const qorv::pipeline::depot_temporary_file& file) override {
    // The file is the job's and goes with it: keep its bytes now.
    auto bytes = qorv::test::read_file(qorv::winapi::to_linux_path(file.display_path()));
    record([&] {
      downloaded.push_back(context);
      downloaded_files.push_back(file);
      downloaded_bytes[context.depot_name()] = bytes;
      states[context.depot_name()] = Depot::VERIFYING;
    });
  }
  void remove_from_cache(const std::string& mac) override { record([&] { removed_from_cache.push_back(mac); }); }
  void set_progress(std::int32_t type, float percent, float rate, std::uint64_t done, std::uint64_t total) override {
    record([&] { progress.push_back({type, percent, rate, done, total}); });
  }
  void set_retry_countdown(std::int32_t code, std::uint32_t seconds_left) override {
    record([&] { countdowns.emplace_back(code, seconds_left); });
  }
  bool set_depot_state(const DownloadContext& context, DepotState from, DepotState to) override {
    bool moved = false;
    record([&] {
      auto& state = states[context.depot_name()];
      moved = state == from;
      if (moved)
        state = to;
      transitions.push_back(context.depot_name() + ":" + std::to_string(from) + ">" + std::to_string(to) +
                            (moved ? "" : "!"));
    });
    return moved;
  }
  std::shared_ptr<const qorv::pipeline::depot_temporaries> temporaries() override {
    std::lock_guard guard(pipeline_lock);
    return depot_folder;
  }

  void set_state(const std::string& depot, Depot::State state) {
    std::lock_guard guard(pipeline_lock);
    states[depot] = state;
  }
  Depot::State state_of(const std::string& depot) {
    std::lock_guard guard(pipeline_lock);
    return states[depot];
  }

  // Where depot jobs write and decode; none by default (depots are then not downloaded).
  std::shared_ptr<const qorv::pipeline::depot_temporaries> depot_folder;
  int unpacking_calls = 0;
  std::vector<DownloadContext> downloaded;
  std::vector<qorv::pipeline::depot_temporary_file> downloaded_files;
  std::map<std::string, std::string> downloaded_bytes;
  std::vector<std::string> removed_from_cache;
  std::vector<ReportedProgress> progress;
  std::vector<std::pair<std::int32_t, std::uint32_t>> countdowns;
  std::map<std::string, Depot::State> states;
  std::vector<std::string> transitions;
};

// The update check's sink: the channel and region the documents are read with, and what the
// check's and details' groups report.
class FakeCheckSink : public FakeSinkOf<qorv::pipeline::check_sink> {
 public:
  Channel channel_configuration() override {
    std::lock_guard guard(pipeline_lock);
    return channel;
  }
  std::string current_region() override {
    std::lock_guard guard(pipeline_lock);
    return region;
  }
  void on_update_check_result(const qorv::pipeline::update_check_result& result) override {
    record([&] { check_results.push_back(result); });
  }
  void on_update_details_result(const qorv::pipeline::details_result& result) override {
    record([&] { details_results.push_back(result); });
  }
  // Takes details as `take` says (every one, committing nothing, without it).
  bool take_details(qorv::pipeline::details_result& details) override {
    std::function<bool(qorv::pipeline::details_result&)> judge;
    {
      std::lock_guard guard(pipeline_lock);
      judge = take;
    }
    details.taken = true;
    return !judge || judge(details);
  }
  std::function<bool(qorv::pipeline::details_result&)> take;

  Channel channel;
  std::string region = "us";
  std::vector<qorv::pipeline::update_check_result> check_results;
  std::vector<qorv::pipeline::details_result> details_results;
};

// Records the jobs handed to it, in order, with their kind ("file" or "memory").
class RecordingDownloader : public qorv::downloader::Downloader {
 public:
  void enqueueFileDownload(const std::shared_ptr<qorv::downloader::DownloadJob>& job) override {
    std::lock_guard lock(mutex);
    jobs.push_back({"file", job});
  }
  void enqueueMemoryDownload(const std::shared_ptr<qorv::downloader::DownloadJob>& job) override {
    std::lock_guard lock(mutex);
    jobs.push_back({"memory", job});
  }
  void start() override {}
  void stop(bool) override {}

  std::vector<std::pair<std::string, std::shared_ptr<qorv::downloader::DownloadJob>>> taken() {
    std::lock_guard lock(mutex);
    return jobs;
  }

  std::mutex mutex;
  std::vector<std::pair<std::string, std::shared_ptr<qorv::downloader::DownloadJob>>> jobs;
};

}  // namespace qorv::pipeline_test
