#pragma once
// An interface whose implementation is chosen by the platform the code is built for: the
// interface derives from bridge<itself>, and the platform's source file defines `create`.

#include <memory>

namespace qorv::util {

template <typename Interface>
struct bridge {
  // A new instance of the platform's implementation, owned by the caller.
  static std::unique_ptr<Interface> create();

 protected:
  bridge() = default;
  ~bridge() = default;
};

}  // namespace qorv::util
