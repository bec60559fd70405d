#pragma once

#include <string>

namespace utils::threading {

// Names the calling thread. The system keeps at most 15 bytes, so the name given to it is cut at
// a character boundary; the full name stays readable through thread_name(). Text that is not
// valid UTF-8 gives an empty name. Never fails visibly.
void set_thread_name(const std::string& name);

// The full name the calling thread last gave itself with set_thread_name (empty when none).
const std::string& thread_name();

// The name the system holds for the calling thread (at most 15 bytes).
std::string system_thread_name();

}  // namespace utils::threading
