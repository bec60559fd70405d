// Download groups and the pipeline's download job.
#include "pipeline/download/download_group.h"

#include <stdexcept>

#include "utils/log.h"

namespace qorv::pipeline {

using utils::threading::ReaderLockGuard;
using utils::threading::WriterLockGuard;

// Queues download jobs in a group, hands them to the downloader and reports when the downloads,
// and then the uncompressing, have ended. A job is queued by add_file_job or add_memory_job,
// enters the running table in start_jobs, and leaves it through job_download_completed, either for
// good or for the uncompressing table until job_uncompress_finished. The downloader's callbacks
// arrive at pipeline_download_job, which passes them on to the group. lock_ guards the group's
// queues, tables and counters, while job_lock_ guards a job's group reference and retry state. The
// group's hooks run after lock_ is released.
download_group_job::download_group_job(const qorv::downloader::DownloadJobSettings& settings)
    : DownloadJob(settings) {}

// The caller gets a shared pointer that keeps the group alive while it is in use, or null once the
// group is gone. The stored reference is weak because the group holds its jobs by shared pointer,
// and a strong one back would let the two keep each other alive.
std::shared_ptr<download_group> download_group_job::get_group() {
  ReaderLockGuard guard(job_lock_);
  return group_.lock();
}

void download_group_job::set_group(const std::weak_ptr<download_group>& group) {
  WriterLockGuard guard(job_lock_);
  group_ = group;
}

download_group::download_group(std::shared_ptr<qorv::downloader::Downloader> downloader)
    : downloader_(std::move(downloader)) {
  if (!downloader_)
    throw std::invalid_argument("Null downloader !");
}

// weak_from_this gives an empty reference unless a shared pointer already owns the group, and the
// job's reports would then reach no group.
void download_group::add_file_job(const std::shared_ptr<download_group_job>& job) {
  if (!job)
    return;
  // The job's lock comes before the group's: set the reference first.
  job->set_group(weak_from_this());
  WriterLockGuard guard(lock_);
  file_queue_.push_back(job);
}

void download_group::add_memory_job(const std::shared_ptr<download_group_job>& job) {
  if (!job)
    return;
  job->set_group(weak_from_this());
  WriterLockGuard guard(lock_);
  memory_queue_.push_back(job);
}

// Empties both queues, file jobs first, and returns how many jobs the downloader accepted. A
// refused job is logged and not counted, so three queued jobs with one refused give 2.
std::size_t download_group::start_jobs() {
  WriterLockGuard guard(lock_);
  std::size_t taken = 0;
  // A job's completion may run before this returns; it waits for the lock and then finds itself
  // in the running table. A job the downloader refused never completes, so it leaves the table.
  auto hand_over = [this, &taken](std::vector<std::shared_ptr<download_group_job>>& queue, bool to_file) {
    auto jobs = std::move(queue);
    // A moved-from vector is valid but its contents are unspecified; clear makes it empty for
    // certain.
    queue.clear();
    for (const auto& job : jobs) {
      if (end_by_)
        job->setEndBy(*end_by_);
      running_.insert(job);
      try {
        if (to_file)
          downloader_->enqueueFileDownload(job);
        else
          downloader_->enqueueMemoryDownload(job);
        ++taken;
      } catch (const std::exception& e) {
        running_.erase(job);
        QORV_LOG_ERROR("download_group: the downloader refused %s: %s\n", job->getUrl().c_str(), e.what());
      }
    }
  };
  hand_over(file_queue_, true);
  hand_over(memory_queue_, false);
  return taken;
}

// Reaches only jobs handed over by a later start_jobs; those already running keep the end they
// were given. Without a value, start_jobs sets no end on its jobs.
void download_group::set_end_by(std::optional<std::chrono::steady_clock::time_point> end) {
  WriterLockGuard guard(lock_);
  end_by_ = end;
}

std::optional<std::chrono::steady_clock::time_point> download_group::end_by() const {
  ReaderLockGuard guard(lock_);
  return end_by_;
}

// Takes no lock itself: cancel and reset call it with lock_ held for writing. Emptying the tables
// also silences late reports, since both completion methods return when the job is no longer
// listed.
void download_group::abort_jobs() {
  for (const auto& job : running_)
    job->abort();
  running_.clear();
  uncompressing_.clear();
}

// The hooks stand outside the locked block so that they can call methods that take lock_
// themselves, such as running_count.
void download_group::cancel() {
  on_cancel_begin();
  {
    WriterLockGuard guard(lock_);
    abort_jobs();
  }
  on_cancel_end();
}

void download_group::reset() {
  on_reset_begin();
  {
    WriterLockGuard guard(lock_);
    abort_jobs();
    // Zeroed under the same lock as the abort: a completion that arrives later finds its job gone
    // from the table and cannot add its bytes to the fresh counters.
    downloaded_done_ = downloaded_total_ = uncompressed_done_ = uncompressed_total_ = 0;
  }
  on_reset_end();
}

void download_group::job_download_completed(const std::shared_ptr<download_group_job>& job, std::uint8_t result) {
  bool running_empty = false;
  bool all_empty = false;
  {
    WriterLockGuard guard(lock_);
    // A second report for the same job, or one that comes after cancel, stops here, so its bytes
    // are counted once.
    if (running_.erase(job) == 0)
      return;
    std::uint64_t done = 0, total = 0;
    job->getProgress(done, total);
    // Both counters grow by the bytes received: a job that stopped at 30 of 100 bytes adds 30 to
    // each.
    downloaded_done_ += done;
    downloaded_total_ += done;
    // Moving the job under the same lock leaves no moment in which both tables look empty while
    // work remains. If the last running job needs uncompressing, running_empty is true and
    // all_empty is false, so only on_downloads_finished is called.
    if (result == qorv::downloader::Success && job->needs_uncompress())
      uncompressing_.insert(job);
    running_empty = running_.empty();
    all_empty = running_empty && uncompressing_.empty();
  }
  if (running_empty)
    on_downloads_finished();
  if (all_empty)
    on_all_jobs_done();
}

// The group's last job may end in either completion method, so this one also tests both tables
// before it calls on_all_jobs_done.
void download_group::job_uncompress_finished(const std::shared_ptr<download_group_job>& job) {
  bool all_empty = false;
  {
    WriterLockGuard guard(lock_);
    if (uncompressing_.erase(job) == 0)
      return;
    std::uint64_t done = 0, total = 0;
    job->get_uncompress_progress(done, total);
    uncompressed_done_ += done;
    uncompressed_total_ += done;
    all_empty = running_.empty() && uncompressing_.empty();
  }
  if (all_empty)
    on_all_jobs_done();
}

std::size_t download_group::running_count() const {
  ReaderLockGuard guard(lock_);
  return running_.size();
}

std::size_t download_group::uncompressing_count() const {
  ReaderLockGuard guard(lock_);
  return uncompressing_.size();
}

std::size_t download_group::queued_count() const {
  ReaderLockGuard guard(lock_);
  return file_queue_.size() + memory_queue_.size();
}

void download_group::downloaded_counters(std::uint64_t& done, std::uint64_t& total) const {
  ReaderLockGuard guard(lock_);
  done = downloaded_done_;
  total = downloaded_total_;
}

void download_group::uncompressed_counters(std::uint64_t& done, std::uint64_t& total) const {
  ReaderLockGuard guard(lock_);
  done = uncompressed_done_;
  total = uncompressed_total_;
}

pipeline_download_job::pipeline_download_job(const std::shared_ptr<download_sink>& sink,
                                             const qorv::downloader::DownloadJobSettings& settings)
    : download_group_job(settings), context_(sink) {}

pipeline_download_job::~pipeline_download_job() = default;

// Without a sink, the timing is read from the environment on each call.
qorv::downloader::DownloadJobSettings pipeline_download_job::document_settings(
    const std::shared_ptr<download_sink>& sink) {
  return (sink ? sink->download_settings() : download_timing_from_environment()).document_settings();
}

qorv::downloader::DownloadJobSettings pipeline_download_job::document_settings(
    const std::shared_ptr<download_sink>& sink, const document_limits& kind) {
  auto settings = document_settings(sink);
  settings.memoryLimit = kind.body_bytes;
  return settings;
}

// Shares ownership with the pointer the group stored, which lets the group find the job in its
// tables. The static cast needs no check, because this object is itself a download_group_job.
std::shared_ptr<download_group_job> pipeline_download_job::self() {
  return std::static_pointer_cast<download_group_job>(shared_from_this());
}

void pipeline_download_job::onDownloadEnded() {
  const report_scope scope(context());
  if (!scope)
    return;
  {
    WriterLockGuard guard(job_lock_);
    // Cleared before the hook and the notice, so that neither meets the code of an earlier retry.
    retry_code_ = 0;
  }
  on_download_tick();
  notify_progress();
}

void pipeline_download_job::onDownloadCompleted(std::uint8_t result) {
  // A pipeline that is ending waits for this report, or drops it when it comes too late.
  const report_scope scope(context());
  if (!scope)
    return;
  try {
    on_download_complete(result);
  } catch (const std::exception& e) {
    // The group must still learn that the job ended, or it would wait for it forever.
    QORV_LOG_ERROR("Download job %s: completion failed: %s\n", getUrl().c_str(), e.what());
  }
  // The group must hear first: it enters the job in the uncompressing table, where
  // job_uncompress_finished has to find it.
  notify_download_completed(result);
  if (result == qorv::downloader::Success)
    start_uncompress();
}

void pipeline_download_job::onProgress(std::uint32_t code, std::uint32_t seconds_left) {
  const report_scope scope(context());
  if (!scope)
    return;
  {
    WriterLockGuard guard(job_lock_);
    retry_code_ = static_cast<std::int32_t>(code);
    retry_seconds_left_ = seconds_left;
  }
  // The write lock ended with the block above, because notify_retry_countdown takes job_lock_
  // again to find the group and to read the two values back.
  on_retry_countdown(static_cast<std::int32_t>(code), seconds_left);
  notify_retry_countdown();
}

// With zeros from here, job_uncompress_finished adds nothing to the group's counters.
void pipeline_download_job::get_uncompress_progress(std::uint64_t& done, std::uint64_t& total) {
  done = 0;
  total = 0;
}

pipeline_download_job::DownloadContext pipeline_download_job::get_download_context() {
  return {};
}

void pipeline_download_job::report_error(std::int32_t code, const std::string& message) {
  if (auto pipeline = context())
    pipeline->set_error(code, message);
}

// Tag "a" and message "b" reach the handler as "a: b". Without a pipeline or a handler the event
// is dropped.
void pipeline_download_job::report_event(const std::string& tag, const std::string& message) {
  auto pipeline = context();
  if (!pipeline)
    return;
  if (auto handler = pipeline->get_reporting_handler())
    handler->report_error("pipeline", tag + ": " + message);
}

void pipeline_download_job::notify_progress() {
  if (auto group = get_group())
    group->on_download_progress();
}

void pipeline_download_job::notify_retry_countdown() {
  // get_group takes job_lock_ itself, so it is called before the locked block and not inside it.
  // The block copies code and seconds together, so that both belong to the same report.
  auto group = get_group();
  std::int32_t code = 0;
  std::uint32_t seconds = 0;
  {
    ReaderLockGuard guard(job_lock_);
    code = retry_code_;
    seconds = retry_seconds_left_;
  }
  if (group)
    group->on_job_retry_countdown(code, seconds);
}

void pipeline_download_job::notify_download_completed(std::uint8_t result) {
  if (auto group = get_group())
    group->job_download_completed(self(), result);
}

void pipeline_download_job::notify_uncompress_progress() {
  if (auto group = get_group())
    group->on_uncompress_progress();
}

void pipeline_download_job::notify_uncompress_finished() {
  if (auto group = get_group())
    group->job_uncompress_finished(self());
}

void pipeline_download_job::request_plain_redownload() {
  if (auto group = get_group())
    group->redownload_plain(get_download_context());
}

void pipeline_download_job::request_compressed_redownload() {
  if (auto group = get_group())
    group->redownload_compressed(get_download_context());
}

}  // namespace qorv::pipeline
