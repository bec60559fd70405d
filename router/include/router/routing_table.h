#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>

#include "router/endpoint_context.h"
#include "router/message_queue.h"
#include "util/rw_lock.h"

namespace qorv::router {

// Routes by exact path; routes of one path keep their registration order.
class routing_table : public std::multimap<const std::string, std::shared_ptr<endpoint_context>>,
                      public util::rw_lockable {};

// Every message queue the router made.
class message_queue_list : public std::list<std::shared_ptr<message_queue>>, public util::rw_lockable {};

}  // namespace qorv::router
