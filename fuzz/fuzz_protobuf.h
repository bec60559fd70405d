#pragma once
// The protobuf runtime logs every malformed input it meets to standard error; a fuzzing run meets
// millions, so the runtime's lines are dropped.

#include <google/protobuf/stubs/logging.h>

#include <string>

namespace qorv::fuzz {

inline void drop_protobuf_log_lines() {
  static const bool done = [] {
    google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
    return true;
  }();
  (void)done;
}

}  // namespace qorv::fuzz
