// The routing table's entry for one registration.
#include "router/endpoint_context.h"

#include "router/message_queue_impl.h"
#include "utils/log.h"

namespace qorv::router {

// Ties one route to its queue and gates that queue by an atomic state: push() passes requests on
// while the entry is idle or processing, and unregister() changes the state and purges what is
// queued under the token.
endpoint_context::endpoint_context(uint32_t token, int32_t verb, std::string path,
                                   std::shared_ptr<message_queue_impl> queue, request_handler handler)
    : token_(token), verb_(verb), path_(std::move(path)), queue_(std::move(queue)), handler_(std::move(handler)) {}

int32_t endpoint_context::state() { return state_.load(std::memory_order_acquire); }

// False covers a refused request as well as one queued without being scheduled; push() tells the
// two apart.
bool endpoint_context::push_request(const request_ptr& request) {
  return push(request_ptr(request), utils::log::enabled(utils::log::info)) == push_outcome::scheduled;
}

endpoint_context::push_outcome endpoint_context::push(request_ptr&& request, bool info) {
  const int32_t state = state_.load(std::memory_order_acquire);
  if (state != idle && state != processing) {
    QORV_LOG_WARN("Message was sent to a non-idle or non-processing endpoint!\n");
    return push_outcome::refused;
  }
  return queue_->push_request(std::move(request), info) ? push_outcome::scheduled : push_outcome::queued;
}

void endpoint_context::unregister() {
  // Stored before the purge, so a push that sees the new state is refused and adds nothing behind
  // it.
  state_.store(unregistered, std::memory_order_release);
  queue_->purge_requests(token_);
}

}  // namespace qorv::router
