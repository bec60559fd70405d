#pragma once

#include "utils/object_oriented/non_copyable.h"

namespace qorv::util {

// This family's name for the one non-copyable base: the lock, counter and singleton classes of
// qorv::util derive from it under this name.
using non_copyable = ::utils::object_oriented::NonCopyable;

}  // namespace qorv::util
