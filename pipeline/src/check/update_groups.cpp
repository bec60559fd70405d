// The document and key groups of the pipeline.
#include "pipeline/check/update_groups.h"

#include <algorithm>

#include "pipeline/check/update_document_jobs.h"
#include "pipeline/keymaster/keymaster_jobs.h"
#include "utils/log.h"

namespace qorv::pipeline {

using utils::threading::ReaderLockGuard;

namespace {

template <typename Job, typename Table>
std::size_t count_of(const Table& table) {
  return std::count_if(table.begin(), table.end(),
                       [](const auto& job) { return dynamic_cast<Job*>(job.get()) != nullptr; });
}

}  // namespace

// ---- check ----

check_download_group::check_download_group(std::shared_ptr<qorv::downloader::Downloader> downloader,
                                           std::weak_ptr<check_sink> owner)
    : download_group(std::move(downloader)), owner_(std::move(owner)) {}

bool check_download_group::add_check_jobs(const std::string& url, const std::string& build_id,
                                          const std::shared_ptr<keymaster>& keys, const request_headers& headers) {
  std::lock_guard lock(mutex_);
  {
    const auto guard = reading();
    if (count_of<short_json_download_job>(running_) > 0)
      return false;
  }
  auto pipeline = owner_.lock();
  if (!pipeline)
    return false;
  download_group::reset();
  result_ = {};
  // One end for every document of the check, the details' and keys' included (the pipeline passes
  // it on to the details group).
  set_end_by(std::chrono::steady_clock::now() + std::chrono::seconds(pipeline->download_settings().check_deadline_seconds));
  if (keys) {
    std::weak_ptr<check_download_group> weak = std::static_pointer_cast<check_download_group>(shared_from_this());
    keys->check_last_modified(build_id, shared_from_this(), pipeline, [weak](const access_group_def& def) {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mutex_);
        self->result_.access_groups.push_back(def);
      }
    });
  }
  add_memory_job(std::make_shared<short_json_download_job>(pipeline, url, headers));
  return true;
}

void check_download_group::set_build_id(const std::string& build_id) {
  std::lock_guard lock(mutex_);
  result_.build_id = build_id;
}

update_check_result check_download_group::result() {
  std::lock_guard lock(mutex_);
  return result_;
}

void check_download_group::reset() {
  std::lock_guard lock(mutex_);
  download_group::reset();
  result_ = {};
}

void check_download_group::on_downloads_finished() {
  update_check_result copy;
  {
    std::lock_guard lock(mutex_);
    copy = result_;
  }
  if (auto pipeline = owner_.lock())
    pipeline->on_update_check_result(copy);
}

// ---- details ----

details_download_group::details_download_group(std::shared_ptr<qorv::downloader::Downloader> downloader,
                                               std::weak_ptr<check_sink> owner, std::weak_ptr<keymaster> keys)
    : download_group(std::move(downloader)), owner_(std::move(owner)), keymaster_(std::move(keys)) {}

bool details_download_group::add_details_jobs(const std::string& url, const request_headers& headers) {
  std::lock_guard lock(mutex_);
  {
    const auto guard = reading();
    if (count_of<long_json_download_job>(running_) > 0)
      return false;
  }
  auto pipeline = owner_.lock();
  if (!pipeline)
    return false;
  download_group::reset();
  result_ = {};
  requested_.clear();
  add_memory_job(std::make_shared<long_json_download_job>(pipeline, url, headers));
  return true;
}

bool details_download_group::add_keys_content_jobs(const std::vector<access_group_def>& groups) {
  std::lock_guard lock(mutex_);
  {
    const auto guard = reading();
    if (count_of<keymaster_content_job>(running_) > 0)
      return false;
  }
  return request_keys_content(groups);
}

bool details_download_group::request_keys_content(const std::vector<access_group_def>& groups) {
  auto pipeline = owner_.lock();
  auto keys = keymaster_.lock();
  if (!pipeline || !keys)
    return false;
  // One key document a group for the whole check, whoever asks for it (the stamp watch, the
  // installed build's missing keys, the details): a group's keys and stamp are the group's.
  std::vector<access_group_def> unasked;
  for (const auto& group : groups)
    if (requested_.insert(group.uuid).second) unasked.push_back(group);
  if (unasked.empty())
    return false;
  std::weak_ptr<details_download_group> weak = std::static_pointer_cast<details_download_group>(shared_from_this());
  keys->download_keys(unasked, shared_from_this(), pipeline, [weak](const access_group_def&) {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mutex_);
      self->result_.keys_ready = true;
    }
  });
  return true;
}

void details_download_group::set_details_result(const details_result& details) {
  // Judged, and what they set committed, by the pipeline before anything here changes (and without
  // our mutex: the pipeline's lock comes first). Refused details leave the result as it was and
  // fetch no key of the group they name.
  details_result taken = details;
  auto pipeline = owner_.lock();
  if (!pipeline || !pipeline->take_details(taken))
    return;
  std::lock_guard lock(mutex_);
  const bool accepted_before = result_.keys_ready;
  result_ = std::move(taken);
  result_.keys_ready = accepted_before || details.keys_ready;
  if (!result_.build_access_group.empty() && !requested_.count(result_.build_access_group)) {
    if (request_keys_content({{result_.build_access_group, result_.depository.build_id()}}))
      start_jobs();
  }
}

details_result details_download_group::result() {
  std::lock_guard lock(mutex_);
  return result_;
}

void details_download_group::reset() {
  std::lock_guard lock(mutex_);
  download_group::reset();
  result_ = {};
  requested_.clear();
}

void details_download_group::on_downloads_finished() {
  details_result copy;
  {
    std::lock_guard lock(mutex_);
    copy = result_;
  }
  if (auto pipeline = owner_.lock())
    pipeline->on_update_details_result(copy);
}

// ---- key refresh ----

keys_refresh_download_group::keys_refresh_download_group(std::shared_ptr<qorv::downloader::Downloader> downloader,
                                                         std::weak_ptr<download_sink> owner,
                                                         std::weak_ptr<keymaster> keys,
                                                         std::chrono::milliseconds wait_limit)
    : download_group(std::move(downloader)),
      owner_(std::move(owner)),
      keymaster_(std::move(keys)),
      wait_limit_(wait_limit) {}

void keys_refresh_download_group::add_group(const access_group_def& group) {
  std::lock_guard lock(list_mutex_);
  pending_.push_back(group);
}

void keys_refresh_download_group::clear_groups() {
  std::lock_guard lock(list_mutex_);
  pending_.clear();
}

std::vector<access_group_def> keys_refresh_download_group::pending() {
  std::lock_guard lock(list_mutex_);
  return pending_;
}

bool keys_refresh_download_group::processing() {
  std::lock_guard lock(state_mutex_);
  return processing_;
}

bool keys_refresh_download_group::prepare_keys_content_jobs() {
  std::lock_guard lock(list_mutex_);
  if (pending_.empty()) {
    QORV_LOG_DEBUG("keys_refresh_download_group: No new groups to fetch keys\n");
    return false;
  }
  {
    const auto guard = reading();
    if (count_of<keymaster_content_job>(running_) > 0)
      return false;
  }
  auto pipeline = owner_.lock();
  auto keys = keymaster_.lock();
  if (!pipeline || !keys)
    return false;
  std::weak_ptr<keys_refresh_download_group> weak =
      std::static_pointer_cast<keys_refresh_download_group>(shared_from_this());
  // The callback runs on a job's thread while this list mutex is free again: it only clears.
  keys->download_keys(pending_, shared_from_this(), pipeline, [weak](const access_group_def&) {
    if (auto self = weak.lock()) {
      QORV_LOG_DEBUG("keys_refresh_download_group: keys downloaded\n");
      self->clear_groups();
    }
  });
  return true;
}

bool keys_refresh_download_group::redownload_keys() {
  std::lock_guard lock(state_mutex_);
  if (!processing_ && prepare_keys_content_jobs()) {
    // A pass the downloader took no job of would never end: no refresh runs then.
    if (start_jobs() == 0) {
      QORV_LOG_ERROR("keys_refresh_download_group: the downloader took none of the key jobs\n");
      return false;
    }
    processing_ = true;
    passes_ = 1;
    return true;
  }
  QORV_LOG_ERROR("Cannot redownload_keys - Group is already processing keys download\n");
  return false;
}

void keys_refresh_download_group::on_downloads_finished() {
  std::string failure;
  {
    std::lock_guard lock(state_mutex_);
    if (passes_ < max_passes && prepare_keys_content_jobs()) {
      ++passes_;
      if (start_jobs() > 0) return;
      QORV_LOG_ERROR("keys_refresh_download_group: the downloader took none of the key jobs\n");
    }
    if (!pending().empty()) {
      QORV_LOG_ERROR("keys_refresh_download_group: no keys after %d passes, giving up\n", passes_);
      failure = "keys_refresh_download_group: no keys after " + std::to_string(passes_) + " passes";
    }
    processing_ = false;
  }
  // Reported with the state lock free: the pipeline holds its own lock while it asks whether this
  // group is processing, so taking the pipeline's lock under the state lock could deadlock.
  if (!failure.empty())
    if (auto pipeline = owner_.lock())
      if (auto handler = pipeline->get_reporting_handler()) handler->report_error("pipeline", failure);
  ended_.notify_all();
}

bool keys_refresh_download_group::wait_for_keys_processing() {
  std::unique_lock lock(state_mutex_);
  QORV_LOG_DEBUG("keys_refresh_download_group: waiting for keys processing\n");
  if (processing_ && !ended_.wait_for(lock, wait_limit_, [this] { return !processing_; })) {
    // The passes go on: only their end clears the flag, or a second refresh could start and the
    // old pass would then clear the new one's.
    QORV_LOG_ERROR("keys_refresh_download_group: keys processing timeout\n");
    return false;
  }
  QORV_LOG_DEBUG("keys_refresh_download_group: waiting finished\n");
  return true;
}

}  // namespace qorv::pipeline
