#pragma once
// An spdlog sink in front of another sink that lets line filters rewrite or drop each record
// before the inner sink formats and writes it. Filters see the message text only; a text left
// empty drops the record and the filters after it do not run.
//
// Thread-safe: spdlog's base sink takes this sink's mutex around each record, so filters run one
// record at a time; the inner sink's own mutex is taken inside.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "qorv_logging/logging_settings.h"

namespace qorv::logging {

class FilteredLogSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The inner sink formats with `pattern` (local time, "\r\n" line ends) from now on; later
  // set_pattern/set_formatter calls on this sink leave the inner sink alone.
  FilteredLogSink(std::shared_ptr<spdlog::sinks::sink> inner, const std::vector<LogFilter>& filters,
                  const std::string& pattern);

  const std::shared_ptr<spdlog::sinks::sink>& inner() const { return inner_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  std::shared_ptr<spdlog::sinks::sink> inner_;
  std::vector<LogFilter> filters_;
};

}  // namespace qorv::logging
