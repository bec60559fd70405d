#pragma once
// The depot group: one depot job per depot of an update (full, xz-compressed or differential),
// started largest first, with download progress (percent and a smoothed rate, about once a second),
// retry countdowns and uncompress progress reported to the pipeline, and the next simpler form of a
// depot queued when a job asks for it.
//
// Made once by the pipeline; the download requests and start_capsule_download run on the
// pipeline's threads, the reports on downloader workers and progress timers. The group's mutex
// serialises its reports and re-download requests; it is never held while the pipeline is called.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pipeline/download/depot_download_job.h"
#include "pipeline/download/download_group.h"

namespace qorv::pipeline {

class capsule_download_group : public download_group {
 public:
  // 100-ns ticks of the system clock; tests give their own.
  using clock_function = std::function<std::int64_t()>;

  capsule_download_group(std::shared_ptr<qorv::downloader::Downloader> downloader,
                         std::weak_ptr<depot_sink> owner, clock_function now = {});
  ~capsule_download_group() override = default;

  // Compression 0 (plain) or 1 (xz, the URL gets ".xz"); another value throws std::runtime_error
  // "Invalid compression type" and queues nothing. Each call from the road begins a depot's
  // download: its forms, attempts and back ends together end by the depot's deadline
  // (download_timing::depot_settings), counted from here; a simpler form a job falls back to
  // (redownload_*) keeps the end its download began with.
  void download_compressed_depot_async(const DownloadContext& context, std::int32_t compression);
  // The URL gets ".delta-" and the cached depot's mac.
  void download_differential_depot_async(const DownloadContext& context, std::unique_ptr<patch_source> source);
  std::int64_t count_depot_jobs() const;
  // Sorts the file queue largest depot first and starts every queued job; std::runtime_error when
  // the downloader took none of them.
  void start_capsule_download();
  std::int64_t count_running_depot_jobs() const;
  std::int64_t count_uncompressing_jobs() const;
  void sum_download_progress(std::uint64_t& done, std::uint64_t& total) const;
  void sum_uncompress_progress(std::uint64_t& done, std::uint64_t& total) const;

  void on_download_progress() override;
  void on_downloads_finished() override;
  void on_job_retry_countdown(std::int32_t code, std::uint32_t seconds_left) override;
  void on_uncompress_progress() override;
  void redownload_compressed(const DownloadContext& context) override;
  void redownload_plain(const DownloadContext& context) override;

  // done * 100 / total, 0 when nothing is known of the total.
  static float percent_of(std::uint64_t done, std::uint64_t total);

 private:
  // A depot job writing into the owner's temporaries folder; null when the owner has none, after
  // the depot went back to REQUESTED with the owner's error. (A re-download, made under the mutex,
  // comes from a job that had the folder, and an owner's folder stays: that path never calls the
  // owner under the mutex.)
  // `begins`: a new download of the depot, which sets its end; otherwise the end it began with.
  std::shared_ptr<depot_download_job> make_depot_job(const std::shared_ptr<depot_sink>& owner,
                                                     const DownloadContext& context, bool begins);
  void queue_compressed(const DownloadContext& context, std::int32_t compression, bool begins);
  // Queues the depot again in that form and starts it; a download the downloader refused is the
  // owner's error.
  void redownload(const DownloadContext& context, std::int32_t compression);

  std::weak_ptr<depot_sink> owner_;
  clock_function now_;
  std::int64_t last_time_ = 0;
  std::int64_t last_done_ = 0;
  float last_rate_ = 0;
  float time_since_report_ = 0;
  std::mutex mutex_;
  // When each depot's download (build, name and MAC) ends, whatever form is fetched: the stated
  // size is unsigned, so a forged one buys one bounded deadline, not one per attempt and form.
  std::mutex ends_mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> ends_;
};

}  // namespace qorv::pipeline
