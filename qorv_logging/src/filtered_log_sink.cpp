// A sink that lets line filters rewrite or drop each record before the inner sink.
#include "qorv_logging/filtered_log_sink.h"

#include <spdlog/pattern_formatter.h>

namespace qorv::logging {

FilteredLogSink::FilteredLogSink(std::shared_ptr<spdlog::sinks::sink> inner,
                                 const std::vector<LogFilter>& filters, const std::string& pattern)
    : spdlog::sinks::base_sink<std::mutex>(std::make_unique<spdlog::pattern_formatter>(
          spdlog::pattern_time_type::local, std::string("\r\n"))),
      inner_(std::move(inner)),
      filters_(filters) {
  if (inner_) {
    inner_->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        pattern, spdlog::pattern_time_type::local, std::string("\r\n")));
  }
}

void FilteredLogSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (!inner_) return;
  try {
    if (filters_.empty()) {
      inner_->log(msg);
      return;
    }
    std::string text(msg.payload.data(), msg.payload.size());
    for (const LogFilter& filter : filters_) {
      if (filter) filter(text);
      if (text.empty()) return;
    }
    spdlog::details::log_msg filtered = msg;
    filtered.payload = spdlog::string_view_t(text.data(), text.size());
    inner_->log(filtered);
  } catch (const spdlog::spdlog_ex&) {
    // A failed write of the inner sink loses this record only; the next one is tried again.
  }
}

void FilteredLogSink::flush_() {
  if (inner_) inner_->flush();
}

}  // namespace qorv::logging
