#pragma once
// The router's own subscription path: endpoint notifications travel as BROADCAST envelopes on it.
// Each including source file holds its own copy, built before main and never written.

#include <string>

namespace qorv::constants::routes {

const std::string subscribe_event = "/subscribe/event";

}  // namespace qorv::constants::routes
