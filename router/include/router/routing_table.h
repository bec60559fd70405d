#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>

#include "router/endpoint_context.h"
#include "router/message_queue.h"

namespace qorv::router {

// Routes by exact path; routes of one path keep their registration order.
using routing_table = std::multimap<const std::string, std::shared_ptr<endpoint_context>>;

// Every message queue the router made.
using message_queue_list = std::list<std::shared_ptr<message_queue>>;

}  // namespace qorv::router
