#pragma once
// The router's own subscription path: endpoint notifications travel as BROADCAST envelopes on it.
// One definition of each for the whole program (inline: not a copy per including source file to
// build before main and destroy at exit), built before main and never written.

#include <string>

namespace qorv::constants::routes {

inline const std::string subscribe_event = "/subscribe/event";

}  // namespace qorv::constants::routes
