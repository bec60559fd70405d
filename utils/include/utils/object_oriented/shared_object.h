#pragma once

#include <memory>

#include "utils/object_oriented/non_copyable.h"

namespace utils::object_oriented {

// Base of objects that are created and held through std::shared_ptr and hand out shared
// references to themselves (requests, future results, message queues, download jobs, ...).
template <class T>
class SharedObject : public NonCopyable, public std::enable_shared_from_this<T> {
 public:
  virtual ~SharedObject() = default;

 protected:
  SharedObject() = default;
};

}  // namespace utils::object_oriented
