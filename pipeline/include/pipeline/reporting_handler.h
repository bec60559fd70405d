#pragma once
// The pipeline's crash-report handler, below every room that reports: the download groups and
// jobs, the keymaster and the engine hold it, the program that runs the pipeline gives it.

#include <string>

namespace qorv::pipeline {

// One event per call, already formatted.
class ireporting_handler {
 public:
  virtual ~ireporting_handler() = default;
  virtual void report_info(const std::string& category, const std::string& text) = 0;
  virtual void report_error(const std::string& category, const std::string& text) = 0;
};

}  // namespace qorv::pipeline
