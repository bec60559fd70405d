#pragma once
// What the download groups and their jobs need of the update pipeline: its channel and region, its
// status (progress, retry countdown, error, unpacking), depot state changes, the hand-over of a
// downloaded depot and the ends of an update check and of an update-details request.
//
// The pipeline implements it; groups and jobs hold it weakly and lock it for each step, so a report
// that arrives after the pipeline is gone does nothing. Every operation may be called from any
// thread (downloader workers, progress timers); none is called with a group's lock or mutex held.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common_protocol/updates.pb.h"
#include "pipeline/access_group_info.h"
#include "pipeline/depot_file/depot_temporary_file.h"
#include "pipeline/download_timing.h"
#include "pipeline/reporting_handler.h"

namespace qorv::pipeline {

// The end of an update check: the build the summary named (empty when it failed) and the access
// groups whose keys changed, in the order reported.
struct update_check_result {
  std::string build_id;
  std::vector<access_group_def> access_groups;
};

// A parsed update-details document: its depository, the build's access group and whether a key
// content document of the request was accepted. `taken` and `new_build` are the pipeline's
// judgement (take_details): the details were judged and taken, and they prepared a new next build.
struct details_result {
  qorv::protocol::updates::Depository depository;
  std::string build_access_group;
  bool keys_ready = false;
  bool taken = false;
  bool new_build = false;
};

class pipeline_download_context {
 public:
  using Channel = qorv::protocol::updates::Channel;
  using DownloadContext = qorv::protocol::updates::Depot_DownloadContext;
  using DepotState = qorv::protocol::updates::Depot_State;

  // Status.ProgressType
  static constexpr std::int32_t progress_download = 0;
  static constexpr std::int32_t progress_uncompress = 1;

  virtual ~pipeline_download_context() = default;

  // The stored channel with the keymaster's access groups.
  virtual Channel channel_configuration() = 0;
  // The region of the current depository.
  virtual std::string current_region() = 0;
  // UPDATE_DOWNLOADING -> UPDATE_UNPACKING; otherwise nothing.
  virtual void set_unpacking() = 0;
  // A downloaded, MAC-checked depot `file` (its digest known): the pipeline verifies it and puts it
  // in place, on the calling thread. The file stays the job's (it goes with the job).
  virtual void on_depot_downloaded(const DownloadContext& context, const depot_temporary_file& file) = 0;
  virtual void remove_from_cache(const std::string& mac) = 0;
  // The pipeline enters its error status with this code and message.
  virtual void set_error(std::int32_t code, const std::string& message) = 0;
  virtual void set_progress(std::int32_t type, float percent, float rate, std::uint64_t done,
                            std::uint64_t total) = 0;
  virtual void set_retry_countdown(std::int32_t code, std::uint32_t seconds_left) = 0;
  // Compare-and-set of the depot named by the context's build_id and depot_name.
  virtual bool set_depot_state(const DownloadContext& context, DepotState from, DepotState to) = 0;
  // May be empty.
  virtual std::shared_ptr<ireporting_handler> get_reporting_handler() = 0;
  virtual void on_update_check_result(const update_check_result& result) = 0;
  virtual void on_update_details_result(const details_result& result) = 0;
  // Details just parsed, before anything of them takes effect: judged against the check that asked
  // for them and, when taken, what they set is committed in this one step (the build's access
  // group and the next build; `taken`, `new_build` and the group whose keys to fetch are filled
  // in). False when they are refused (the error is set) or no check asks for them: nothing changed,
  // and no key of their group is fetched.
  virtual bool take_details(details_result& details) {
    details.taken = true;
    return true;
  }
  // The private folder depot downloads are written to and decoded in; null when there is none, and
  // then no depot is downloaded.
  virtual std::shared_ptr<const depot_temporaries> temporaries() { return nullptr; }
  // The waits and limits of the jobs made for this context.
  virtual download_timing download_settings() { return download_timing_from_environment(); }
  // Every report of a job made for this context runs between begin_report and end_report. False:
  // the context's owner is ending, and the report does nothing at all.
  virtual bool begin_report() { return true; }
  virtual void end_report() {}
};

// One report's stay: holds the context (when there is one) and its begin and end.
class report_scope {
 public:
  explicit report_scope(std::shared_ptr<pipeline_download_context> context)
      : context_(std::move(context)), open_(!context_ || context_->begin_report()) {}
  ~report_scope() {
    if (context_ && open_) context_->end_report();
  }
  report_scope(const report_scope&) = delete;
  report_scope& operator=(const report_scope&) = delete;
  explicit operator bool() const { return open_; }

 private:
  std::shared_ptr<pipeline_download_context> context_;
  const bool open_;
};

}  // namespace qorv::pipeline
