// Hands the requests of one endpoint to their handlers, one at a time, in arrival order.
#include "router/message_queue_impl.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common_protocol/message.pb.h"
#include "concurrent/concurrent_exception.h"
#include "protocol/json.h"
#include "router/endpoint_context.h"
#include "router/request_impl.h"
#include "router/router_impl.h"
#include "router_reports.h"
#include "utils/log.h"

namespace qorv::router {
namespace {
thread_local int poster_depth = 0;
}

bool message_queue_impl::serving_on_poster() { return poster_depth > 0; }

message_queue_impl::message_queue_impl(std::weak_ptr<router_impl> router, std::string name)
    : router_(std::move(router)), name_(std::move(name)) {}

message_queue_impl::~message_queue_impl() { unregister_all(); }

std::shared_ptr<message_queue_impl> message_queue_impl::self() {
  return std::static_pointer_cast<message_queue_impl>(shared_from_this());
}

uint32_t message_queue_impl::register_handler(uint32_t verb, const std::string& path, request_handler handler,
                                              std::shared_ptr<google::protobuf::Message> prototype) {
  auto router = router_.lock();
  if (!router) {
    QORV_LOG_ERROR("Router instance has disappeared in message_queue_impl::register_handler()!\n");
    return 0;
  }
  const uint32_t token = router->add_route(self(), verb, path, std::move(handler), std::move(prototype));
  if (token != 0) {
    std::lock_guard guard(lock_);
    tokens_.push_back(token);
    QORV_LOG_DEBUG("Successfully registered for subscription path : %s \n", path.c_str());
  }
  return token;
}

void message_queue_impl::unregister_endpoint(uint32_t token) {
  if (token == 0) return;
  auto router = router_.lock();
  if (!router) {
    QORV_LOG_ERROR("Router instance has disappeared in message_queue_impl::unregister_endpoint()!\n");
    return;
  }
  router->unregister(token);
  std::lock_guard guard(lock_);
  tokens_.remove(token);
}

protocol::RegistrationTokens message_queue_impl::registration_tokens() {
  protocol::RegistrationTokens result;
  std::lock_guard guard(lock_);
  for (uint32_t token : tokens_) result.add_tokens(token);
  return result;
}

void message_queue_impl::unregister_all() {
  std::list<uint32_t> taken;
  {
    std::lock_guard guard(lock_);
    taken.swap(tokens_);
  }
  if (taken.empty()) return;
  auto router = router_.lock();
  if (!router) {
    QORV_LOG_ERROR("Router instance has disappeared in message_queue_impl::unregister_all()!\n");
    return;
  }
  for (uint32_t token : taken) router->unregister(token);
}

std::string message_queue_impl::name() { return name_; }

void message_queue_impl::set_idle_wait(int checks, int interval_ms) {
  idle_checks_ = checks;
  idle_interval_ms_ = interval_ms;
}

void message_queue_impl::wait_until_idle() {
  const int checks = idle_checks_;
  // Looked at before the first pause too: a queue that is already idle (every queue at a normal
  // shut-down) does not hold its stopping thread for a whole interval. The limit stays `checks`
  // intervals.
  for (int i = 0;; ++i) {
    {
      std::lock_guard guard(lock_);
      const size_t busy = (servicing_ ? 1 : 0) + (current_ ? 1 : 0) + pending_.size() + queued_.size();
      if (busy == 0) return;
    }
    if (i >= checks) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(idle_interval_ms_.load()));
  }
  QORV_LOG_ERROR("Stopping message queue timed out. Giving up.\n");
}

std::list<request_ptr> message_queue_impl::queued_requests() {
  std::lock_guard guard(lock_);
  return {queued_.begin(), queued_.end()};
}

std::list<request_ptr> message_queue_impl::pending_requests() {
  std::lock_guard guard(lock_);
  return {pending_.begin(), pending_.end()};
}

size_t message_queue_impl::pending_count() {
  std::lock_guard guard(lock_);
  return pending_.size();
}

void message_queue_impl::start() {
  std::lock_guard guard(lock_);
  if (processing_enabled_.load()) return;
  processing_enabled_ = true;
  if (auto router = router_.lock())
    router->schedule(self());
  else
    QORV_LOG_ERROR("Router has dissapeared in message_queue_impl::start()!\n");
}

bool message_queue_impl::pause_processing() { return processing_enabled_.exchange(false); }

bool message_queue_impl::is_processing_enabled() { return processing_enabled_.load(); }

void message_queue_impl::log_busy() {
  // Only a trace: skip it when nobody reads info lines. The size, not every waiting request: a
  // flooding peer would otherwise make each push cost as much as the whole queue.
  if (!utils::log::enabled(utils::log::info)) return;
  QORV_LOG_INFO(" processing is active for %s:\n", name_.c_str());
  size_t queued = 0;
  {
    std::lock_guard guard(lock_);
    if (current_) QORV_LOG_INFO("  current %s\n", current_->to_string().c_str());
    queued = queued_.size();
  }
  QORV_LOG_INFO("Q(%s): queued size %d\n", name_.c_str(), static_cast<int>(queued));
}

bool message_queue_impl::push_request(const request_ptr& request) {
  // Life-cycle requests and other direct pushes always go to a processing job.
  return enqueue(request, utils::log::enabled(utils::log::info), false);
}

bool message_queue_impl::push_request(request_ptr request, bool info) {
  return enqueue(std::move(request), info, run_on_poster_.load(std::memory_order_relaxed));
}

bool message_queue_impl::enqueue(request_ptr request, bool info, bool may_run_here) {
  bool start_job = false;
  {
    std::lock_guard guard(lock_);
    if (info) QORV_LOG_INFO("pushing request %s onto %s\n", request->to_string().c_str(), name_.c_str());
    // Every request is a request_impl (the class is final and made only by make_request).
    auto* impl = static_cast<request_impl*>(request.get());
    if (!impl->records_queue(this)) impl->set_message_queue(shared_from_this());
    const bool busy = !queued_.empty() || servicing_ || current_ != nullptr;
    // Without the router's callback queue a completion would run its callback here, under the
    // poster's router locks, where a callback that posts could deadlock: a job serves it then.
    if (!busy && may_run_here && processing_enabled_.load() && router_callback_queue()) {
      // Marked in service before the guard goes: later posts queue behind this one.
      servicing_ = true;
      current_ = request.get();
      hand_over(request);
    } else {
      queued_.push_back(std::move(request));
      arrivals_.store(arrivals_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      if (!busy && info) QORV_LOG_INFO(" starting new processing job for %s\n", name_.c_str());
      start_job = !busy;
      may_run_here = false;
    }
  }
  // Scheduled after the lock is let go: the woken worker's first act is to take it.
  if (start_job) return schedule_processing("Router has dissapeard in message_queue_impl::push_request()!\n");
  if (may_run_here) {
    serve_here(request);
    return true;
  }
  if (info) log_busy();
  return false;
}

void message_queue_impl::serve_here(const request_ptr& request) {
  request::status st = request::detached;
  try {
    ++poster_depth;
    st = handle(request);
    --poster_depth;
  } catch (...) {
    --poster_depth;
    std::lock_guard guard(lock_);
    if (current_ == request.get()) current_ = nullptr;
    servicing_ = false;
    throw;
  }
  bool start_job = false;
  {
    std::lock_guard guard(lock_);
    if (st == request::detached && current_ == request.get()) current_ = nullptr;
    servicing_ = false;
    // What was posted meanwhile waited behind this request; a job serves it now (a request that
    // still waits for its answer schedules it when finalized).
    start_job = !queued_.empty() && current_ == nullptr;
  }
  if (start_job) schedule_processing("Router has disappeared in message_queue_impl::push_request()!\n");
}

bool message_queue_impl::schedule_processing(const char* gone) {
  if (auto router = router_.lock()) {
    router->schedule(self());
    return true;
  }
  QORV_LOG_ERROR("%s", gone);
  return false;
}

request::status message_queue_impl::handle(const request_ptr& request) {
  auto* impl = static_cast<request_impl*>(request.get());
  // The route's own handler, held through its route for the call: no copy per request.
  std::shared_ptr<endpoint_context> route;
  const request_handler* handler = impl->handler_for_call(route);
  if (handler == nullptr) return answer_unhandled(request);
  return run_timed(request, *handler, utils::log::enabled(utils::log::debug));
}

request::status message_queue_impl::answer_unhandled(const request_ptr& request) {
  QORV_LOG_ERROR("Q(%s): De-queued a request (%s), but it doesn't have a handler!\n", name_.c_str(),
                 request->to_string().c_str());
  // Left pending it would wedge the queue for good; answer it instead.
  request->complete_with_error(protocol::Result::UNREACHABLE, std::string());
  return request::completed;
}

request::status message_queue_impl::run_timed(const request_ptr& request, const request_handler& handler, bool debug) {
  const auto began = debug ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  const request::status st = run_handler(request, handler);
  if (debug) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    QORV_LOG_DEBUG("Q(%s): handled  %s [%u ms]\n", name_.c_str(), request->to_string().c_str(),
                   static_cast<unsigned>(elapsed));
  }
  return st;
}

request::status message_queue_impl::run_handler(const request_ptr& request, const request_handler& handler) {
  try {
    return handler(request);
  } catch (const request_unpack_exception& e) {
    return request->complete_with_error(protocol::Result::INVALID_ARG, e.what());
  } catch (const concurrent::ConcurrentException& e) {
    const std::string text = detail::describe_exception(e);
    QORV_LOG_ERROR("message handler raised exception: %s\n", text.c_str());
    detail::report_handler_exception(detail::exception_type_name(e), request->to_string(), e.what(), true);
    return request->complete_with_error(protocol::Result::FAULTED, text);
  } catch (const std::exception& e) {
    const std::string text = detail::describe_exception(e);
    QORV_LOG_ERROR("message handler raised exception: %s\n", text.c_str());
    detail::report_handler_exception(detail::exception_type_name(e), request->to_string(), e.what(), false);
    return request->complete_with_error(protocol::Result::FAULTED, text);
  } catch (...) {
    QORV_LOG_ERROR("message handler raised and unknown exception!\n");
    detail::report_unknown_handler_exception(request->to_string());
    return request->complete_with_error(protocol::Result::FAULTED, "Handler raised an unknown exception.");
  }
}

void message_queue_impl::process_next_request() {
  {
    std::lock_guard guard(lock_);
    // Another job serves the queue: it goes on with what is queued. Clearing the flag here would
    // let a third job take the next request while that job's handler still runs.
    if (servicing_) return;
    servicing_ = true;
  }
  try {
    serve_requests();
  } catch (...) {
    std::lock_guard guard(lock_);
    servicing_ = false;
    throw;
  }
}

namespace {

thread_local message_queue_impl::serving_turn* active_turn = nullptr;

// Makes a turn the thread's own for the length of one handler call (serving loops may nest).
class turn_scope {
 public:
  explicit turn_scope(message_queue_impl::serving_turn& turn) : previous_(active_turn) { active_turn = &turn; }
  ~turn_scope() { active_turn = previous_; }
  turn_scope(const turn_scope&) = delete;
  turn_scope& operator=(const turn_scope&) = delete;

 private:
  message_queue_impl::serving_turn* previous_;
};

}  // namespace

message_queue_impl::serving_turn* message_queue_impl::current_turn() { return active_turn; }

void message_queue_impl::serve_requests() {
  request_ptr request;
  // Whether the loop took a request since it last waited for one to arrive.
  bool served = false;
  for (;;) {
    if (!request) {
      uint64_t arrived = 0;
      {
        std::lock_guard guard(lock_);
        if (current_ || (queued_.empty() && !served)) {
          QORV_LOG_INFO("finished processing requests on queue '%s'\n", name_.c_str());
          servicing_ = false;
          return;
        }
        if (queued_.empty()) {
          arrived = arrivals_.load(std::memory_order_relaxed);
        } else {
          request = std::move(queued_.front());
          queued_.pop_front();
          served = true;
          // Answered while it waited (a time limit, a cancellation): already finalized, so made
          // current it would hold the queue for good.
          if (request->is_completed()) {
            request.reset();
            continue;
          }
          current_ = request.get();
          hand_over(request);
        }
      }
      if (!request) {
        // A sender often posts again within a microsecond: the loop waits that long (posts
        // meanwhile only queue, as the queue is still being served) rather than end, and have
        // the next post schedule a new job and wake another worker for it.
        served = false;
        wait_for_arrival(arrived);
        continue;
      }
    }
    auto* impl = static_cast<request_impl*>(request.get());
    // The route's own handler, held through its route for the call: no copy per request.
    std::shared_ptr<endpoint_context> route;
    const request_handler* handler = impl->handler_for_call(route);
    if (handler != nullptr) {
      serving_turn turn;
      turn.queue = this;
      turn.handed = request.get();
      turn.debug = utils::log::enabled(utils::log::debug);
      request::status st;
      {
        turn_scope scope(turn);
        st = run_timed(request, *handler, turn.debug);
      }
      if (turn.finalized) {
        // Let go of already; the next request (if any) is current and pending. One cancelled
        // while this handler still ran was finalized by its cancellation: its handler never runs.
        request = std::move(turn.next);
        if (request && request->is_completed()) request.reset();
        continue;
      }
      if (st == request::detached) {
        std::lock_guard guard(lock_);
        if (current_ == request.get()) current_ = nullptr;
      }
    } else {
      answer_unhandled(request);
    }
    request.reset();
  }
}

void message_queue_impl::wait_for_arrival(uint64_t arrived) {
  arrival_spin_.spin_until(arrival_spins, [&] { return arrivals_.load(std::memory_order_relaxed) != arrived; });
}

void message_queue_impl::hand_over(const request_ptr& request) {
  pending_.push_back(request);
  static_cast<request_impl*>(request.get())->set_handed_over(true);
}

void message_queue_impl::let_go(request_impl& request) {
  // One never handed over (cancelled while it waited) is not searched for among those that were.
  if (!request.handed_over()) return;
  request.set_handed_over(false);
  const router::request* gone = &request;
  const auto held = [&](const request_ptr& r) { return r.get() == gone; };
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(), held), pending_.end());
}

void message_queue_impl::log_finalized(const request_impl& request, bool ok) {
  if (ok) {
    QORV_LOG_DEBUG("Q(%s): finalized %s\n%.10000s%s", name_.c_str(), request.to_string().c_str(), "", "");
  } else {
    const std::string json = protocol::to_log_json(request.message_copy());
    QORV_LOG_DEBUG("Q(%s): finalized %s\n%.10000s%s", name_.c_str(), request.to_string().c_str(), json.c_str(),
                   "\n");
  }
}

void message_queue_impl::finalize_request(const request_ptr& request) { finalize_request(request, request->succeeded()); }

void message_queue_impl::finalize_request(const request_ptr& request, bool ok) {
  auto& impl = static_cast<request_impl&>(*request);
  if (utils::log::enabled(utils::log::debug)) log_finalized(impl, ok);
  bool start_job = false;
  {
    std::lock_guard guard(lock_);
    let_go(impl);
    if (current_ == request.get()) current_ = nullptr;
    // While another request is current, a job would find nothing to do: whoever lets that one go
    // schedules. A stop that cancels a million requests behind a deferred one would otherwise
    // queue a job for each.
    start_job = !queued_.empty() && !servicing_ && !current_;
  }
  if (!start_job) return;
  QORV_LOG_DEBUG("Q(%s): queue not empty and not being serviced... requesting new thread...\n", name_.c_str());
  schedule_processing("Router has disappeared in message_queue_impl::finalize_request()!\n");
}

void message_queue_impl::finalize_in_turn(serving_turn& turn, request_impl& request, bool ok) {
  if (turn.debug) log_finalized(request, ok);
  turn.handed = nullptr;
  turn.finalized = true;
  std::lock_guard guard(lock_);
  let_go(request);
  if (current_ == &request) current_ = nullptr;
  // The loop is serving (no job to schedule): hand it the next request now, as its own next
  // lock would. It is not called before the running handler returns.
  while (!current_ && !queued_.empty() && queued_.front()->is_completed()) queued_.pop_front();
  if (current_ || queued_.empty()) return;
  turn.next = std::move(queued_.front());
  queued_.pop_front();
  current_ = turn.next.get();
  hand_over(turn.next);
}

void message_queue_impl::cancel_queued(const std::string& what) {
  std::deque<request_ptr> taken;
  {
    std::lock_guard guard(lock_);
    taken.swap(queued_);
  }
  for (const auto& r : taken) r->complete_with_error(protocol::Result::CANCELLED, what);
}

namespace {

// Moves the requests routed through `token` out of `from` into `taken`, both in their order, in one
// pass: erasing each from the middle would move the rest every time, which a queue of a million
// requests makes quadratic while the queue's lock is held.
template <class Sequence>
void take_routed_through(Sequence& from, uint32_t token, std::vector<request_ptr>& taken) {
  auto kept = from.begin();
  for (auto it = from.begin(); it != from.end(); ++it) {
    if ((*it)->parent_id() == token) {
      // Out of the queue's hands: its completion has nothing to let go of.
      static_cast<request_impl*>(it->get())->set_handed_over(false);
      taken.push_back(std::move(*it));
    } else {
      if (kept != it) *kept = std::move(*it);
      ++kept;
    }
  }
  from.erase(kept, from.end());
}

}  // namespace

void message_queue_impl::purge_requests(uint32_t token) {
  std::vector<request_ptr> taken;
  {
    std::lock_guard guard(lock_);
    take_routed_through(queued_, token, taken);
    take_routed_through(pending_, token, taken);
  }
  // Queued ones first, front first, then the pending ones; each completion finalizes it here.
  for (const auto& r : taken) r->complete_with_error(protocol::Result::CANCELLED, "endpoint was unregistered.");
}

}  // namespace qorv::router
