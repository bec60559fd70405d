#pragma once
// Download groups and the pipeline's download job.
//
// A group collects jobs in a file queue and a memory queue, hands them to the downloader in one
// step (file jobs first), keeps the started jobs in a running table and the jobs still to be
// uncompressed in an uncompressing table, sums their bytes and calls its hooks when a job ends,
// when every download has ended and when nothing is left. The kinds of group turn those hooks into
// reports to the pipeline.
//
// Groups and jobs live in shared pointers: a group holds its jobs, a job holds its group and its
// sink (the pipeline's, download_sink.h) weakly, so a late report of a job whose group or pipeline
// is gone does nothing.
// Lock order: a job's lock, then a derived group's mutex, then the group's reader-writer lock. No
// lock of a job or of the group's table is held while a hook of the other side runs.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common_protocol/updates.pb.h"
#include "pipeline/download/document_limits.h"
#include "pipeline/download/download_sink.h"
#include "qorv_downloader/DownloadJob.h"
#include "qorv_downloader/Downloader.h"
#include "utils/object_oriented/shared_object.h"
#include "utils/threading/rw_lock.h"

namespace qorv::pipeline {

class download_group;

// What a group holds and calls. Never made by itself.
class download_group_job : public qorv::downloader::DownloadJob {
 public:
  using DownloadContext = qorv::protocol::updates::Depot_DownloadContext;

  explicit download_group_job(const qorv::downloader::DownloadJobSettings& settings);
  ~download_group_job() override = default;

  virtual void get_uncompress_progress(std::uint64_t& done, std::uint64_t& total) = 0;
  virtual DownloadContext get_download_context() = 0;
  virtual void on_download_tick() = 0;
  virtual void on_download_complete(std::uint8_t result) = 0;
  virtual void on_retry_countdown(std::int32_t code, std::uint32_t seconds_left) = 0;
  virtual bool needs_uncompress() = 0;
  virtual void start_uncompress() = 0;

  // The owning group, or empty when the job has none or it is gone.
  std::shared_ptr<download_group> get_group();

 protected:
  friend class download_group;
  void set_group(const std::weak_ptr<download_group>& group);

  utils::threading::RWLock job_lock_;  // guards the three fields below
  std::weak_ptr<download_group> group_;
  std::int32_t retry_code_ = 0;
  std::uint32_t retry_seconds_left_ = 0;
};

class download_group : public utils::object_oriented::SharedObject<download_group> {
 public:
  using DownloadContext = qorv::protocol::updates::Depot_DownloadContext;

  // std::invalid_argument "Null downloader !" for an empty downloader.
  explicit download_group(std::shared_ptr<qorv::downloader::Downloader> downloader);
  ~download_group() override = default;

  // Queue a job (the file queue for downloads into a file, the memory queue for bodies kept in
  // memory); nothing is started.
  void add_file_job(const std::shared_ptr<download_group_job>& job);
  void add_memory_job(const std::shared_ptr<download_group_job>& job);
  // Hands every queued job to the downloader, file jobs first, in queue order. The number the
  // downloader took: each of those reports its end; a group that took none reports nothing.
  std::size_t start_jobs();
  // Every job handed over from now on ends by `end` whatever its own limits (DownloadJob::setEndBy);
  // nothing: only their own limits.
  void set_end_by(std::optional<std::chrono::steady_clock::time_point> end);
  std::optional<std::chrono::steady_clock::time_point> end_by() const;
  // Aborts and forgets the running and uncompressing jobs; queued jobs stay queued.
  void cancel();
  // As cancel, and the byte counters start again from zero.
  virtual void reset();

  virtual void on_download_progress() {}
  virtual void on_downloads_finished() {}
  virtual void on_job_retry_countdown(std::int32_t /*code*/, std::uint32_t /*seconds_left*/) {}
  virtual void on_uncompress_progress() {}
  virtual void on_all_jobs_done() {}
  virtual void redownload_compressed(const DownloadContext& /*context*/) {}
  virtual void redownload_plain(const DownloadContext& /*context*/) {}
  virtual void on_cancel_begin() {}
  virtual void on_cancel_end() {}
  virtual void on_reset_begin() {}
  virtual void on_reset_end() {}

  // Bookkeeping of a job's end (called by the job, no job lock held): the job leaves the running
  // table; a job that is not in it (cancelled, reset) changes nothing.
  void job_download_completed(const std::shared_ptr<download_group_job>& job, std::uint8_t result);
  void job_uncompress_finished(const std::shared_ptr<download_group_job>& job);

  // Under the group's reader lock, for tests and the derived groups.
  std::size_t running_count() const;
  std::size_t uncompressing_count() const;
  std::size_t queued_count() const;
  void downloaded_counters(std::uint64_t& done, std::uint64_t& total) const;
  void uncompressed_counters(std::uint64_t& done, std::uint64_t& total) const;

 protected:
  // The group's lock over the queues, the tables, the counters and end_by_, for a derived group
  // that reads or rearranges them; held as a scoped local: `const auto guard = reading();`.
  utils::threading::ReaderLockGuard reading() const { return utils::threading::ReaderLockGuard(lock_); }
  utils::threading::WriterLockGuard writing() { return utils::threading::WriterLockGuard(lock_); }
  // The caller holds the writer lock.
  void abort_jobs();

  std::shared_ptr<qorv::downloader::Downloader> downloader_;
  std::vector<std::shared_ptr<download_group_job>> memory_queue_;
  std::vector<std::shared_ptr<download_group_job>> file_queue_;
  std::unordered_set<std::shared_ptr<download_group_job>> running_;
  std::unordered_set<std::shared_ptr<download_group_job>> uncompressing_;
  std::uint64_t downloaded_done_ = 0;
  std::uint64_t downloaded_total_ = 0;
  std::uint64_t uncompressed_done_ = 0;
  std::uint64_t uncompressed_total_ = 0;
  std::optional<std::chrono::steady_clock::time_point> end_by_;

 private:
  // Its own: a holder of a group takes no lock of it, only the group's operations do.
  utils::threading::RWLock lock_;
};

// A pipeline download: forwards the downloader's hooks to its group and gives derived jobs empty
// defaults and the reporting operations of every job's sink.
class pipeline_download_job : public download_group_job {
 public:
  pipeline_download_job(const std::shared_ptr<download_sink>& sink, const qorv::downloader::DownloadJobSettings& settings);
  ~pipeline_download_job() override;

  // Settings of the document and key jobs: the sink's (download_timing::document_settings), the
  // defaults without sink.
  static qorv::downloader::DownloadJobSettings document_settings(const std::shared_ptr<download_sink>& sink = nullptr);
  // The same, with the body capped for the document kind (document_limits.h).
  static qorv::downloader::DownloadJobSettings document_settings(const std::shared_ptr<download_sink>& sink,
                                                                 const document_limits& kind);

  // Each hook is one report of the sink (report_scope): none runs once the sink refuses it.
  void onDownloadEnded() override;
  // Runs on_download_complete, then the group's bookkeeping (always, also when the derived hook
  // threw: the exception is logged), then start_uncompress for 200.
  void onDownloadCompleted(std::uint8_t result) override;
  void onProgress(std::uint32_t code, std::uint32_t seconds_left) override;

  void get_uncompress_progress(std::uint64_t& done, std::uint64_t& total) override;
  DownloadContext get_download_context() override;
  void on_download_tick() override {}
  void on_download_complete(std::uint8_t /*result*/) override {}
  void on_retry_countdown(std::int32_t /*code*/, std::uint32_t /*seconds_left*/) override {}
  bool needs_uncompress() override { return false; }
  void start_uncompress() override {}

  // The pipeline's error status with this code and message; nothing when it is gone.
  void report_error(std::int32_t code, const std::string& message);
  // An error-level event "<tag>: <message>" of category "pipeline" through the pipeline's handler.
  void report_event(const std::string& tag, const std::string& message);

 protected:
  std::shared_ptr<download_sink> context() const { return context_.lock(); }
  std::shared_ptr<download_group_job> self();

  void notify_progress();
  void notify_retry_countdown();
  void notify_download_completed(std::uint8_t result);
  void notify_uncompress_progress();
  void notify_uncompress_finished();
  void request_plain_redownload();
  void request_compressed_redownload();

 private:
  std::weak_ptr<download_sink> context_;
};

// A job of a group that reports through a wider sink (the depot road's, the update check's): made
// with that sink alone, and reaching it as such.
template <typename Sink>
class sink_download_job : public pipeline_download_job {
 public:
  sink_download_job(const std::shared_ptr<Sink>& sink, const qorv::downloader::DownloadJobSettings& settings)
      : pipeline_download_job(sink, settings) {}

 protected:
  // The sink the job was made with (every job's sink is its base): null once it is gone.
  std::shared_ptr<Sink> sink() const { return std::static_pointer_cast<Sink>(context()); }
};

}  // namespace qorv::pipeline
