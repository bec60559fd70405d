#pragma once

namespace utils::object_oriented {

// Base of every type that must not be copied (locks, guards, counters, shared objects).
class NonCopyable {
 public:
  NonCopyable(const NonCopyable&) = delete;
  NonCopyable& operator=(const NonCopyable&) = delete;

 protected:
  NonCopyable() = default;
  ~NonCopyable() = default;
};

}  // namespace utils::object_oriented
