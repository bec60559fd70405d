#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qorv::diagnostic {

// Something that answers heart beats (every router endpoint is one).
class heart_beat_source {
 public:
  virtual ~heart_beat_source() = default;
  virtual bool heart_beat(uint32_t value) = 0;
  // A one-byte flag reported with the source; false after construction.
  uint8_t heart_beat_flag() const { return heart_beat_flag_; }

 protected:
  uint8_t heart_beat_flag_ = 0;
};

// One endpoint as the endpoints callback lists it.
struct heart_beat_source_entry {
  std::string name;
  std::weak_ptr<heart_beat_source> source;
  uint8_t flag = 0;
};

using heart_beat_endpoints_callback = std::function<std::vector<heart_beat_source_entry>()>;

}  // namespace qorv::diagnostic
