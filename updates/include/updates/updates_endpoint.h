#pragma once
// Factory of the updates endpoint "updates".

#include <functional>
#include <memory>

#include "router/endpoint_base.h"
#include "router/message_queue.h"

namespace qorv::pipeline {
struct pipeline_configuration;
}

namespace qorv::updates {

// Makes an updates endpoint with its pipeline and wires its self reference. `queue` may be empty:
// the endpoint base then makes its own queue through the router. Nothing is registered or started
// here. Throws what building the pipeline throws.
std::shared_ptr<router::endpoint_base> create_updates_endpoint(std::shared_ptr<router::message_queue> queue);
// The same, with the pipeline configuration changed by `adjust` before the pipeline is built.
std::shared_ptr<router::endpoint_base> create_updates_endpoint(
    std::shared_ptr<router::message_queue> queue, std::function<void(pipeline::pipeline_configuration&)> adjust);

}  // namespace qorv::updates
