#pragma once
// The document and key groups of the pipeline: the update check (the summary and the access
// groups' time stamps), the update details (the details and the key content they call for) and
// the key refresh (key content of groups whose keys are missing, with a short wait for the
// result). Each turns the end of a request's downloads into one report to the pipeline.
//
// Made once each by the pipeline's update check, which is the check's and details' sink
// (check_sink.h); the key refresh needs only every job's sink. A group's mutex guards its result and is never held while the
// pipeline is called: the pipeline calls into the groups under its own lock.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pipeline/check/check_sink.h"
#include "pipeline/check/update_document_jobs.h"
#include "pipeline/download/download_group.h"
#include "pipeline/keymaster/keymaster.h"

namespace qorv::pipeline {

using request_headers = std::unordered_map<std::string, std::string>;

class check_download_group : public download_group, public summary_job_sink {
 public:
  check_download_group(std::shared_ptr<qorv::downloader::Downloader> downloader, std::weak_ptr<check_sink> owner);

  // Queues the summary job and the keymaster's time-stamp jobs of the installed build; false when
  // a summary job still runs or the pipeline is gone. Nothing is started.
  bool add_check_jobs(const std::string& url, const std::string& build_id,
                      const std::shared_ptr<keymaster>& keys, const request_headers& headers);
  void set_build_id(const std::string& build_id) override;
  update_check_result result();

  void reset() override;
  void on_downloads_finished() override;

 private:
  std::weak_ptr<check_sink> owner_;
  std::mutex mutex_;
  update_check_result result_;
};

class details_download_group : public download_group, public details_job_sink {
 public:
  details_download_group(std::shared_ptr<qorv::downloader::Downloader> downloader, std::weak_ptr<check_sink> owner,
                         std::weak_ptr<keymaster> keys);

  bool add_details_jobs(const std::string& url, const request_headers& headers);
  bool add_keys_content_jobs(const std::vector<access_group_def>& groups);
  // From the details job: the pipeline judges the details and commits what they set
  // (take_details); taken details are the result and their build's group's keys are fetched when
  // not yet requested. keys_ready stays true once a key document of this request was accepted.
  void set_details_result(const details_result& details) override;
  details_result result();

  void reset() override;
  void on_downloads_finished() override;

 private:
  bool request_keys_content(const std::vector<access_group_def>& groups);  // mutex held

  std::weak_ptr<check_sink> owner_;
  std::weak_ptr<keymaster> keymaster_;
  std::unordered_set<std::string> requested_;
  std::mutex mutex_;
  details_result result_;
};

class keys_refresh_download_group : public download_group {
 public:
  // Passes of key content jobs for the same pending groups before the refresh gives up.
  static constexpr int max_passes = 3;

  keys_refresh_download_group(std::shared_ptr<qorv::downloader::Downloader> downloader,
                              std::weak_ptr<download_sink> owner, std::weak_ptr<keymaster> keys,
                              std::chrono::milliseconds wait_limit = std::chrono::seconds(3));

  void add_group(const access_group_def& group);
  bool prepare_keys_content_jobs();
  // Starts a refresh unless one runs or nothing is pending.
  bool redownload_keys();
  // Waits for the running refresh to end, at most the wait limit; true when it ended. A time-out
  // leaves the refresh running (and counted as running) until its passes end.
  bool wait_for_keys_processing();
  void clear_groups();
  std::vector<access_group_def> pending();
  bool processing();

  void on_downloads_finished() override;

 private:
  std::weak_ptr<download_sink> owner_;
  std::weak_ptr<keymaster> keymaster_;
  std::chrono::milliseconds wait_limit_;
  std::mutex list_mutex_;
  std::vector<access_group_def> pending_;
  std::condition_variable ended_;
  std::mutex state_mutex_;
  bool processing_ = false;
  int passes_ = 0;  // guarded by state_mutex_
};

}  // namespace qorv::pipeline
