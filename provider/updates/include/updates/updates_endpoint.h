#pragma once
// Factory of the updates endpoint "updates".

#include <memory>

#include "router/endpoint_base.h"
#include "router/message_queue.h"

namespace qorv::updates {

// Makes an updates endpoint and wires its self reference. `queue` may be empty: the endpoint base
// then makes its own queue through the router. Nothing is registered or started here.
std::shared_ptr<router::endpoint_base> create_updates_endpoint(std::shared_ptr<router::message_queue> queue);

}  // namespace qorv::updates
