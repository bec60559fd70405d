#pragma once

namespace qorv::util {

// Base of every class of the qorv::util lock and singleton family: copying is deleted.
class non_copyable {
 public:
  non_copyable(const non_copyable&) = delete;
  non_copyable& operator=(const non_copyable&) = delete;

 protected:
  non_copyable() = default;
  ~non_copyable() = default;
};

}  // namespace qorv::util
