#pragma once
// What every download job reports through, whatever its group: the waits and limits it is made
// with, the error status and the crash-report handler, and the report's stay (begin_report,
// end_report). The depot road's groups and the update check's groups get a wider sink that adds
// their own reports (depot_sink.h, check/check_sink.h); the keymaster's jobs need nothing more.
//
// A job or group holds its sink weakly and locks it for each step, so a report that arrives after
// the pipeline is gone does nothing. Every operation may be called from any thread (downloader
// workers, progress timers); none is called with a group's lock or mutex held.

#include <cstdint>
#include <memory>
#include <string>

#include "pipeline/download_timing.h"
#include "pipeline/reporting_handler.h"

namespace qorv::pipeline {

class download_sink {
 public:
  virtual ~download_sink() = default;

  // The pipeline enters its error status with this code and message.
  virtual void set_error(std::int32_t code, const std::string& message) = 0;
  // May be empty.
  virtual std::shared_ptr<ireporting_handler> get_reporting_handler() = 0;
  // The waits and limits of the jobs made for this sink.
  virtual download_timing download_settings() { return download_timing_from_environment(); }
  // Every report of a job made for this sink runs between begin_report and end_report. False: the
  // sink's owner is ending, and the report does nothing at all.
  virtual bool begin_report() { return true; }
  virtual void end_report() {}
};

// One report's stay: holds the sink (when there is one) and its begin and end.
class report_scope {
 public:
  explicit report_scope(std::shared_ptr<download_sink> sink)
      : sink_(std::move(sink)), open_(!sink_ || sink_->begin_report()) {}
  ~report_scope() {
    if (sink_ && open_) sink_->end_report();
  }
  report_scope(const report_scope&) = delete;
  report_scope& operator=(const report_scope&) = delete;
  explicit operator bool() const { return open_; }

 private:
  std::shared_ptr<download_sink> sink_;
  const bool open_;
};

}  // namespace qorv::pipeline
