// The depot group: one depot job per depot of an update, with progress and retries reported.
#include "pipeline/download/capsule_download_group.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "constants/pipeline_names.h"
#include "utils/log.h"

namespace qorv::pipeline {

using utils::threading::ReaderLockGuard;

namespace {

// Wall-clock time in units of 100 nanoseconds: 10,000 to the millisecond, which the rate
// computation divides by.
std::int64_t system_ticks() {
  using ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
  return std::chrono::duration_cast<ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Puts the larger depots first. Under the stable sort, depots of equal size keep the order they
// were queued in.
bool compare_depot_jobs(const std::shared_ptr<download_group_job>& a, const std::shared_ptr<download_group_job>& b) {
  auto* da = dynamic_cast<depot_download_job*>(a.get());
  auto* db = dynamic_cast<depot_download_job*>(b.get());
  if (!da || !db)
    return false;
  return da->get_download_context().size() > db->get_download_context().size();
}

// The most a depot's transfer may bring: its stated size for the depot itself, a little more for a
// compressed or differential form (incompressible data grows slightly). The details admit only
// sizes from 1 byte to 64 GiB; anything else falls to the downloader's own cap (0), never to none.
std::uint64_t transfer_limit(std::uint64_t size, bool encoded) {
  if (size == 0 || size > qorv::constants::pipeline_names::largest_depot_size) return 0;
  // The allowance is an eighth of the size plus 64 KiB: an encoded depot of 8,000,000 bytes may
  // bring 8,000,000 + 1,000,000 + 65,536 = 9,065,536 bytes, a plain one exactly 8,000,000.
  return encoded ? size + size / 8 + (64u << 10) : size;
}

}  // namespace

// The sink is held weakly, so the group does not keep it alive: each use locks it first and does
// nothing once it is gone. The clock can be replaced by the caller, and the first rate interval
// runs from construction.
capsule_download_group::capsule_download_group(std::shared_ptr<qorv::downloader::Downloader> downloader,
                                               std::weak_ptr<depot_sink> owner, clock_function now)
    : download_group(std::move(downloader)), owner_(std::move(owner)), now_(now ? std::move(now) : system_ticks) {
  last_time_ = now_();
}

// Builds a job with its private file and its deadline; the caller adds the URL, the limits and the
// context. Null means that the sink has already been told why, so callers just return.
std::shared_ptr<depot_download_job> capsule_download_group::make_depot_job(
    const std::shared_ptr<depot_sink>& owner, const DownloadContext& context, bool begins) {
  auto temporaries = owner->temporaries();
  if (!temporaries) {
    // Only a private folder is written to: without one the depot waits, and the pipeline says why.
    QORV_LOG_ERROR("No private folder to download depot '%s' to\n", context.depot_name().c_str());
    owner->set_depot_state(context, qorv::protocol::updates::Depot::DOWNLOADING,
                           qorv::protocol::updates::Depot::REQUESTED);
    owner->set_error(qorv::downloader::WriteError, depot_download_job::failure_text(qorv::downloader::WriteError));
    return nullptr;
  }
  auto job = std::make_shared<depot_download_job>(owner, context.size());
  job->set_temporaries(std::move(temporaries));
  // The deadline belongs to the depot's content, not to the job, so the differential, compressed
  // and plain attempts share one. With a timeout of 600 seconds, a differential attempt that fails
  // after 400 leaves 200 to the form that follows. Only a call with `begins` set starts the time
  // anew.
  const std::string depot = context.build_id() + '\n' + context.depot_name() + '\n' + context.mac();
  std::lock_guard lock(ends_mutex_);
  auto& end = ends_[depot];
  if (begins) end = std::chrono::steady_clock::now() + std::chrono::seconds(job->settings().transferTimeoutS);
  job->setEndBy(end);
  return job;
}

void capsule_download_group::download_compressed_depot_async(const DownloadContext& context,
                                                             std::int32_t compression) {
  queue_compressed(context, compression, true);
}

// `begins` is true for a new request and false for a fallback, which must keep the deadline
// already running. The job is only queued here; start_capsule_download sets it going.
void capsule_download_group::queue_compressed(const DownloadContext& context, std::int32_t compression, bool begins) {
  auto owner = owner_.lock();
  if (!owner)
    return;
  std::string suffix;
  if (compression == depot_download_job::compression_plain) {
    QORV_LOG_INFO("Downloading depot '%s' of build_id '%s'...\n", context.depot_name().c_str(),
                  context.build_id().c_str());
  } else if (compression == depot_download_job::compression_lzma) {
    QORV_LOG_INFO("Downloading LZMA-compressed depot '%s' of build_id '%s'...\n", context.depot_name().c_str(),
                  context.build_id().c_str());
    suffix = ".xz";
  } else {
    QORV_LOG_ERROR("Invalid compression type : %d\n", compression);
    // Thrown before a job is made, so an unknown compression leaves neither a queued job nor a
    // changed deadline.
    throw std::runtime_error("Invalid compression type");
  }
  auto job = make_depot_job(owner, context, begins);
  if (!job)
    return;
  job->set_compression(compression);
  job->set_download_context(context);
  job->setUrl(context.url() + suffix);
  job->setExpectedSize(context.size());
  job->setFileSizeLimit(transfer_limit(context.size(), compression != depot_download_job::compression_plain));
  add_file_job(job);
}

// A differential download always begins a new deadline, being the first form tried; its fallbacks
// go through redownload.
void capsule_download_group::download_differential_depot_async(const DownloadContext& context,
                                                               std::unique_ptr<patch_source> source) {
  auto owner = owner_.lock();
  if (!owner)
    return;
  QORV_LOG_DEBUG("Downloading depot '%s' of build_id '%s'...\n", context.depot_name().c_str(),
                 context.build_id().c_str());
  auto job = make_depot_job(owner, context, true);
  if (!job)
    return;
  // The patch is addressed by the MAC of the cached depot it starts from: the depot's URL followed
  // by ".delta-" and that MAC. This is read before `source` is moved into the job, after which the
  // pointer is null.
  std::string url = context.url();
  if (source)
    url += ".delta-" + source->depot.mac();
  job->set_patch_source(std::move(source));
  job->set_download_context(context);
  job->setUrl(url);
  job->setExpectedSize(context.size());
  job->setFileSizeLimit(transfer_limit(context.size(), true));
  add_file_job(job);
}

std::int64_t capsule_download_group::count_depot_jobs() const {
  const auto guard = reading();
  return std::count_if(file_queue_.begin(), file_queue_.end(),
                       [](const auto& job) { return dynamic_cast<depot_download_job*>(job.get()) != nullptr; });
}

// An empty queue is no error and returns quietly, whereas a queue from which nothing could be
// started throws. The lock taken for sorting is released before the jobs start.
void capsule_download_group::start_capsule_download() {
  const auto count = count_depot_jobs();
  QORV_LOG_INFO("Starting download of %d jobs\n", static_cast<int>(count));
  if (count == 0)
    return;
  {
    const auto guard = writing();
    if (file_queue_.size() >= 2)
      std::stable_sort(file_queue_.begin(), file_queue_.end(), compare_depot_jobs);
  }
  // Jobs the downloader took none of would never report: the caller ends the road instead.
  if (start_jobs() == 0) throw std::runtime_error("the downloader took none of the depot jobs");
}

// Counts the jobs already started, where count_depot_jobs counts those still queued.
std::int64_t capsule_download_group::count_running_depot_jobs() const {
  const auto guard = reading();
  return std::count_if(running_.begin(), running_.end(),
                       [](const auto& job) { return dynamic_cast<depot_download_job*>(job.get()) != nullptr; });
}

std::int64_t capsule_download_group::count_uncompressing_jobs() const {
  const auto guard = reading();
  return static_cast<std::int64_t>(uncompressing_.size());
}

// The kept totals come first and the running jobs are added to them, so the sum covers more than
// what is running now.
void capsule_download_group::sum_download_progress(std::uint64_t& done, std::uint64_t& total) const {
  const auto guard = reading();
  done = downloaded_done_;
  total = downloaded_total_;
  for (const auto& job : running_) {
    std::uint64_t d = 0, t = 0;
    job->getProgress(d, t);
    done += d;
    total += t;
  }
}

void capsule_download_group::sum_uncompress_progress(std::uint64_t& done, std::uint64_t& total) const {
  const auto guard = reading();
  done = uncompressed_done_;
  total = uncompressed_total_;
  for (const auto& job : uncompressing_) {
    std::uint64_t d = 0, t = 0;
    job->get_uncompress_progress(d, t);
    done += d;
    total += t;
  }
}

float capsule_download_group::percent_of(std::uint64_t done, std::uint64_t total) {
  if (total == 0)
    return 0.0f;
  return static_cast<float>(done) * 100.0f / static_cast<float>(total);
}

// The figures are taken under the mutex, but the sink is called after it is released, because the
// pipeline's own lock must be taken before this one.
void capsule_download_group::on_download_progress() {
  std::shared_ptr<depot_sink> report_to;
  float percent = 0, rate = 0;
  std::uint64_t done = 0, total = 0;
  {
    std::lock_guard lock(mutex_);
    if (count_running_depot_jobs() == 0)
      return;
    sum_download_progress(done, total);
    percent = percent_of(done, total);
    const auto now = now_();
    // Ticks become whole milliseconds, then seconds: 25,000,000 ticks are 2,500 ms, or 2.5 s.
    const float elapsed = static_cast<float>((now - last_time_) / 10000) / 1000.0f;
    // Less than a millisecond comes out as 0, and a clock set back as a negative time; neither can
    // be divided by. The interval restarts, while `last_done_` stays, so the bytes count in the
    // next one.
    if (!(elapsed > 0)) {
      last_time_ = now;
      return;
    }
    const auto delta = static_cast<std::int64_t>(done) - last_done_;
    // The new rate is averaged with the last one to smooth jumps: 3,000,000 bytes in 1.5 s are
    // 2,000,000 per second, and after a last rate of 1,000,000 the result is 1,500,000. The
    // difference counts by its size, since the sum can also shrink.
    rate = (static_cast<float>(std::llabs(delta)) / elapsed + last_rate_) * 0.5f;
    // Reports are held to about one a second. Calls 0.4 s apart add up to 0.4, 0.8 and 1.2, so the
    // third one reports. The rate is updated on the calls between as well.
    time_since_report_ += elapsed;
    if (time_since_report_ >= 1.0f) {
      time_since_report_ = 0;
      report_to = owner_.lock();
    }
    last_done_ = static_cast<std::int64_t>(done);
    last_rate_ = rate;
    last_time_ = now;
  }
  if (!report_to)
    return;
  QORV_LOG_DEBUG("Reporting progress : percent: '%f' | rate: %f | now_sum: %llu | now_total: %llu\n", percent, rate,
                 static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
  if (done != 0)
    report_to->set_progress(depot_sink::progress_download, percent, rate, done, total);
}

// Moving the last time forward keeps the wait before a retry out of the next rate interval, where
// it would pull the rate down.
void capsule_download_group::on_job_retry_countdown(std::int32_t code, std::uint32_t seconds_left) {
  std::shared_ptr<depot_sink> owner;
  {
    std::lock_guard lock(mutex_);
    last_time_ = now_();
    owner = owner_.lock();
  }
  if (owner)
    owner->set_retry_countdown(code, seconds_left);
}

void capsule_download_group::on_uncompress_progress() {
  std::shared_ptr<depot_sink> owner;
  std::uint64_t done = 0, total = 0;
  {
    std::lock_guard lock(mutex_);
    // Unpacking is reported only once no depot is downloading any more, so the two kinds of
    // progress do not alternate in the status.
    if (count_uncompressing_jobs() == 0 || count_running_depot_jobs() != 0)
      return;
    last_time_ = now_();
    sum_uncompress_progress(done, total);
    owner = owner_.lock();
  }
  if (owner)
    owner->set_progress(depot_sink::progress_uncompress, percent_of(done, total), 0.0f, done, total);
}

// With nothing to decode, the status goes without an unpacking phase.
void capsule_download_group::on_downloads_finished() {
  if (count_uncompressing_jobs() == 0)
    return;
  if (auto owner = owner_.lock())
    owner->set_unpacking();
}

void capsule_download_group::redownload_compressed(const DownloadContext& context) {
  redownload(context, depot_download_job::compression_lzma);
}

void capsule_download_group::redownload_plain(const DownloadContext& context) {
  redownload(context, depot_download_job::compression_plain);
}

// Queues a simpler form of a depot whose earlier form failed, and starts it at once, keeping the
// depot's deadline. A refusal to start is caught here and becomes the sink's error, since the job
// that asked has nobody to pass an exception to.
void capsule_download_group::redownload(const DownloadContext& context, std::int32_t compression) {
  std::string refused;
  {
    std::lock_guard lock(mutex_);
    queue_compressed(context, compression, false);
    try {
      start_capsule_download();
    } catch (const std::exception& e) {
      refused = e.what();
    }
  }
  // Told with the group's mutex free: the pipeline's lock comes first.
  if (refused.empty()) return;
  QORV_LOG_ERROR("Depot %s could not be fetched again: %s\n", context.depot_name().c_str(), refused.c_str());
  if (auto owner = owner_.lock())
    owner->set_error(qorv::downloader::GenericFailure,
                     "Failed to fetch depot '" + context.depot_name() + "' again: " + refused);
}

}  // namespace qorv::pipeline
