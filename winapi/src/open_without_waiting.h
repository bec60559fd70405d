#pragma once
// Opening a file by name without waiting for a FIFO's other end.

#include "descriptors/descriptor.h"

namespace qorv::winapi::detail {

// Opens `name` (relative to `folder`, or AT_FDCWD) as openat would, without waiting at the open for
// a FIFO's other end: a FIFO planted at a file's name answers at once, and its transfers block
// after as any file's do (O_NONBLOCK is taken off again unless `flags` asked for it).
descriptors::descriptor open_without_waiting(int folder, const char* name, int flags, unsigned mode = 0);

}  // namespace qorv::winapi::detail
