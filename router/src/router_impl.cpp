// The router's implementation: routing table, held-back messages, endpoints, queue, watchdog.
#include "router/router_impl.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "common_protocol/message.pb.h"
#include "concurrent/dp_queue.h"
#include "protocol/envelope.h"
#include "protocol/json.h"
#include "concurrent/job.h"
#include "concurrent/job_queue.h"
#include "diagnostic/heart_beat_listener.h"
#include "router/endpoint_lifecycler.h"
#include "router/future_result_impl.h"
#include "router/queue_mutex.h"
#include "router/request_impl.h"
#include "router/router_endpoint.h"
#include "router_reports.h"
#include "utils/log.h"

namespace qorv::router {
namespace {

// Held for a pointer copy or two at a time.
queue_mutex slots_mutex;
// Weak, so that being current does not keep a router alive.
std::weak_ptr<router_impl> current_router;
// Compared by address in clear_current, which also runs from the destructor, where the weak
// reference has already expired and can no longer tell which router it meant.
const router_impl* current_router_raw = nullptr;
std::shared_ptr<concurrent::DpQueue> callback_queue_slot;
// Changed, under slots_mutex, whenever current_router is. Every post looks the router up: a
// thread keeps its own copy of the reference and takes the lock only when this has moved on.
std::atomic<uint64_t> current_router_version{1};
// Version 0 is below the global counter's starting value of 1, so a thread's first lookup always
// copies the reference.
struct current_router_copy {
  uint64_t version = 0;
  std::weak_ptr<router_impl> router;
};
thread_local current_router_copy current_router_seen;

// Registration tokens: one process-wide counter, touched only under a routing table's writer lock.
uint32_t next_token = 1;

// Runs one message queue on a worker of "router".
class process_queue_job final : public concurrent::Job {
 public:
  process_queue_job(std::weak_ptr<router_impl> router, std::shared_ptr<message_queue_impl> queue)
      : concurrent::Job(std::string()), router_(std::move(router)), queue_(std::move(queue)) {}

  // A discarded job leaves the requests in their queue; teardown cancels those still waiting once
  // the job queue has gone. Exceptions are caught and logged here, so they do not reach the worker
  // that runs the job.
  void execute(bool discarded) override {
    if (discarded) return;
    // Only tested, not locked: a strong reference held here could become the last one, and the
    // router would then be destroyed, job queue included, on one of that queue's own workers.
    if (router_.expired()) return;
    try {
      queue_->process_next_request();
    } catch (const std::exception& e) {
      QORV_LOG_ERROR("Router process queue exception: %s\n", e.what());
    } catch (...) {
      QORV_LOG_ERROR("Router process queue unknown exception\n");
    }
  }

 private:
  std::weak_ptr<router_impl> router_;
  std::shared_ptr<message_queue_impl> queue_;
};

// Gives the address of a request_handler wrapped inside another, and null for any other content.
// Two handlers that both give null count as the same one, so add_route then tells routes apart by
// queue, verb and path alone.
const void* handler_identity(const request_handler& handler) {
  if (const auto* inner = handler.target<request_handler>()) return inner;
  return nullptr;
}

}  // namespace

// Null before the first router is built and after the teardown of the router whose queue is in the
// slot.
std::shared_ptr<concurrent::DpQueue> router_callback_queue() {
  std::lock_guard lock(slots_mutex);
  return callback_queue_slot;
}

std::shared_ptr<router_impl> router_impl::current() {
  auto& seen = current_router_seen;
  if (seen.version != current_router_version.load(std::memory_order_acquire)) {
    std::lock_guard lock(slots_mutex);
    seen.router = current_router;
    // Relaxed is enough here, because the counter changes under the mutex held at this point. The
    // reference and the version copied together therefore belong together.
    seen.version = current_router_version.load(std::memory_order_relaxed);
  }
  // The copy may be up to date and the router still gone; lock() then gives null, which callers
  // must check.
  return seen.router.lock();
}

// Needs a shared_ptr that already owns the object, since weak_from_this() is empty during
// construction. A router installed later simply replaces the earlier one.
void router_impl::install_as_current() {
  std::lock_guard lock(slots_mutex);
  current_router = weak_from_this();
  current_router_raw = this;
  current_router_version.fetch_add(1, std::memory_order_release);
}

void router_impl::clear_current(const router_impl* impl) {
  std::lock_guard lock(slots_mutex);
  // Only the router that is still current may clear the slot. If A is installed and then B, the
  // destruction of A leaves B in place.
  if (current_router_raw == impl) {
    current_router.reset();
    current_router_raw = nullptr;
    current_router_version.fetch_add(1, std::memory_order_release);
  }
}

// Between 8 and 10 workers whatever the machine: 4 processors give 8, 9 give 9 and 32 give 10.
uint32_t router_impl::worker_count_for(uint32_t processors) { return std::clamp<uint32_t>(processors, 8u, 10u); }

router_impl::router_impl(std::string name, uint64_t watchdog_period_ms)
    : name_(std::move(name)),
      job_queue_(std::make_shared<concurrent::JobQueue>(2, 1)),
      watchdog_(std::make_unique<router_watchdog>(watchdog_period_ms)) {
  // The three states decide what becomes of a message: idle holds it back, active routes it and
  // down cancels it. The way through them is a ring, from idle to active to down and back to idle.
  idle_ = state_.add_state("idle", nullptr, nullptr);
  active_ = state_.add_state("active", nullptr, nullptr);
  down_ = state_.add_state("down", nullptr, nullptr);
  state_.add_transition(idle_, active_, "activate");
  state_.add_transition(active_, down_, "shutdown");
  state_.add_transition(down_, idle_, "reset");
  state_.set_initial_state(idle_);
  job_queue_->setLimit(3, worker_count_for(detail::processor_count()));
  job_queue_->setName("router");
  {
    std::lock_guard lock(slots_mutex);
    // The first router makes the queue, and another one built while it is in the slot shares it.
    // Teardown empties the slot, so that a later router gets a fresh queue.
    if (!callback_queue_slot) callback_queue_slot = std::make_shared<concurrent::DpQueue>("router callback", 4, 100000);
    callback_queue_ = callback_queue_slot;
  }
  state_.start();
}

// After the facade's destructor has done the same work, both calls find nothing left: the slot no
// longer names this router, and teardown returns early because the job queue has already been
// taken.
router_impl::~router_impl() {
  clear_current(this);
  teardown();
}

// Takes the router down in a fixed order: the watchdog, the callback queue, the job queue with its
// workers, and last the requests nobody will serve any more. May be called again; the second call
// finds both queue members empty and returns before the cancelling.
void router_impl::teardown() {
  if (watchdog_) watchdog_->stop();
  std::shared_ptr<concurrent::DpQueue> callbacks;
  {
    std::lock_guard lock(slots_mutex);
    // The slot may already hold another router's queue, which must stay.
    if (callback_queue_ && callback_queue_slot == callback_queue_) callback_queue_slot.reset();
    callbacks.swap(callback_queue_);
  }
  // Let the callbacks already queued run before the queue goes.
  if (callbacks) callbacks->wait();
  callbacks.reset();
  std::shared_ptr<concurrent::JobQueue> jobs;
  {
    std::lock_guard lock(job_queue_mutex_);
    // Swapped out under the mutex that schedule() takes: from here on it finds null and enqueues
    // nothing, so the number of outside references can only fall while the loop below waits.
    jobs.swap(job_queue_);
  }
  // A scheduling thread may hold the queue for the moment of an enqueue; the queue must go here,
  // never on one of its own workers.
  while (jobs && jobs.use_count() > 1) std::this_thread::yield();
  const bool had_jobs = jobs != nullptr;
  jobs.reset();
  if (!had_jobs) return;
  // Nothing serves the queues any more: answer what still waits in them rather than leave it.
  std::list<std::shared_ptr<message_queue>> queues;
  {
    util::reader_lock_guard guard(message_queue_list_lock_);
    // Copied so that the cancelling below runs without the list locks: it completes requests, and
    // a completion may call back into the router. After perform_shutdown both lists are empty, so
    // this matters for a router that goes without having been stopped.
    queues = message_queue_list_;
  }
  {
    util::reader_lock_guard guard(endpoint_list_lock_);
    for (const auto& e : endpoint_list_)
      if (auto q = e->get_message_queue()) queues.push_back(q);
  }
  for (const auto& q : queues)
    if (auto impl = std::dynamic_pointer_cast<message_queue_impl>(q)) impl->cancel_queued("system is shutting down.");
}

void router_impl::reset() {
  // Lowered first, so that a new message consults the state under the held-back lock instead of
  // going straight to the routes.
  active_now_.store(false);
  state_.restart();
  state_.process_event("reset");
}

std::string router_impl::state_name() {
  const auto* current = state_.current_state();
  if (current == idle_.get()) return "idle";
  if (current == active_.get()) return "active";
  if (current == down_.get()) return "down";
  return {};
}

size_t router_impl::held_back_count() {
  util::reader_lock_guard guard(held_back_lock_);
  return held_back_list_.size();
}

// Only puts the endpoint on the list, with its queue paused. Its routes are registered and it is
// started by perform_startup, which works on a copy of the list taken near its beginning, so an
// endpoint added after that copy is not part of that run.
void router_impl::register_endpoint(const std::shared_ptr<endpoint_base>& endpoint) {
  QORV_LOG_DEBUG("registering new endpoint: %p: %s\n", static_cast<void*>(endpoint.get()), endpoint->name().c_str());
  util::writer_lock_guard guard(endpoint_list_lock_);
  if (auto queue = endpoint->get_message_queue()) queue->pause_processing();
  endpoint_list_.push_back(endpoint);
}

// Runs in phases whose order matters: register the routes of all endpoints, become active, start
// the endpoints, then send what was held back. With the routes in place before the state changes,
// the first message sent directly does not fail with NO_SUCH_PATH merely because its endpoint came
// late in the list. Blocks the caller through the wait for the endpoints.
void router_impl::perform_startup() {
  register_endpoint(std::make_shared<router_endpoint>(this));
  std::list<std::shared_ptr<endpoint_base>> endpoints;
  {
    util::writer_lock_guard guard(endpoint_list_lock_);
    // A copy, so that the endpoints' own code below runs without the list lock and may call the
    // router.
    endpoints = endpoint_list_;
  }
  for (const auto& e : endpoints) {
    QORV_LOG_INFO("calling register_routes() for %s\n", e->name().c_str());
    e->register_all_routes();
  }
  {
    // Under the held-back lock, so that a post cannot see "idle" and append after the list drained.
    util::writer_lock_guard guard(held_back_lock_);
    state_.process_event("activate");
    // A sender that still reads false takes the held-back lock and looks at the state again, so a
    // late view of this flag costs it a lock but does not hold its message back.
    active_now_.store(true, std::memory_order_release);
  }
  auto lifecycler = endpoint_lifecycler_impl::create();
  for (const auto& e : endpoints) {
    QORV_LOG_INFO("starting %s\n", e->name().c_str());
    lifecycler->start_endpoint(e);
  }
  QORV_LOG_INFO("waiting for endpoints to finish starting...\n");
  // The result is not used: after the timeout startup goes on, and the held-back messages are sent
  // even if an endpoint is still starting.
  lifecycler->wait_for_endpoints_with_timeout(start_wait_ms);
  QORV_LOG_INFO("all endpoints have now started...\n");
  for (;;) {
    // Takes one request at a time, so the lock is free while it is sent; a handler or completion
    // run by the sending may itself send. Nothing is appended once the state is active, so the
    // loop ends. Held-back messages keep their order among themselves, but one sent directly since
    // activation may overtake them.
    request_ptr r;
    {
      util::writer_lock_guard guard(held_back_lock_);
      if (held_back_list_.empty()) break;
      r = held_back_list_.front();
      held_back_list_.pop_front();
    }
    auto impl = std::static_pointer_cast<request_impl>(r);
    protocol::Message message = impl->message_copy();
    QORV_LOG_DEBUG("Sending delayed message to >%s<\n", message.path().c_str());
    // A request with a future came from post_message, whose caller already waits on that future,
    // so this very request must be sent. Any other is sent anew from its message and callback,
    // which lets send_message make one request for each matching route.
    if (impl->has_future())
      send_request(r);
    else
      send_message(std::move(message), impl->completion_callback_copy());
  }
  // Lets send_message skip the tracker lookup when there was none at startup. Set after the loop
  // above, so it does not cover the messages sent there.
  tracker_present_ = get_operation_tracker() != nullptr;
  if (detail::heart_beat_flag_enabled()) {
    // Weak, because the callback is kept outside the router and must not keep it alive; once the
    // router has gone it reports an empty list.
    std::weak_ptr<router_impl> weak = weak_from_this();
    diagnostic::set_heart_beat_endpoints_callback([weak] {
      auto self = weak.lock();
      return self ? self->list_heart_beat_sources() : std::vector<diagnostic::heart_beat_source_entry>{};
    });
  }
}

// The reverse of startup: the endpoints stop while the router is still active, so messages they
// send while stopping are still routed. Only then does the state go down, and queues, routes and
// endpoints are let go. An endpoint that misses the time limit is logged and does not hold up the
// rest.
void router_impl::perform_shutdown() {
  if (detail::heart_beat_flag_enabled()) diagnostic::clear_heart_beat_endpoints_callback(true);
  std::list<std::shared_ptr<endpoint_base>> endpoints;
  {
    util::writer_lock_guard guard(endpoint_list_lock_);
    endpoints = endpoint_list_;
  }
  auto lifecycler = endpoint_lifecycler_impl::create();
  for (const auto& e : endpoints) {
    QORV_LOG_INFO("stopping %s\n", e->name().c_str());
    lifecycler->stop_endpoint(e);
  }
  QORV_LOG_INFO("waiting for endpoints to finish stopping...\n");
  const bool stopped = lifecycler->wait_for_endpoints_with_timeout(stop_wait_ms);
  QORV_LOG_INFO("all endpoints have now stopped...\n");
  if (!stopped) QORV_LOG_WARN("WARNING: Some endpoints did not transition to STOPPED in due time!\n");
  {
    util::writer_lock_guard guard(held_back_lock_);
    // Flag and state change under the held-back lock. A sender that gets the lock afterwards sees
    // "down" and cancels its message; one that read the flag earlier may still go to the routes.
    active_now_.store(false, std::memory_order_release);
    state_.process_event("shutdown");
  }
  {
    util::writer_lock_guard guard(message_queue_list_lock_);
    for (const auto& q : message_queue_list_) q->unregister_all();
    message_queue_list_.clear();
  }
  util::writer_lock_guard guard(endpoint_list_lock_);
  // All routes go before the first wait. Clearing and waiting endpoint by endpoint would let one
  // still at work route new requests to another whose turn has not come.
  for (const auto& e : endpoint_list_) e->clear_routes();
  for (const auto& e : endpoint_list_) e->wait_until_idle();
  tracker_present_ = false;
  // Drops the list's references, including the built-in endpoint's; perform_startup makes a new
  // one of those each time.
  while (!endpoint_list_.empty()) {
    QORV_LOG_WARN("Removing endpoint: %s\n", endpoint_list_.front()->name().c_str());
    endpoint_list_.pop_front();
  }
}

std::vector<diagnostic::heart_beat_source_entry> router_impl::list_heart_beat_sources() {
  std::vector<diagnostic::heart_beat_source_entry> entries;
  util::reader_lock_guard guard(endpoint_list_lock_);
  for (const auto& e : endpoint_list_) {
    std::shared_ptr<diagnostic::heart_beat_source> source = e;
    entries.push_back({e->name(), source, e->heart_beat_flag()});
  }
  return entries;
}

// Checked before a message is held back, cancelled or routed. A result that is present with code 0
// passes; any other code is refused. For a refused message a post gets INVALID_ARG in its future,
// while a send returns 0 and does not call its callback.
bool router_impl::is_valid_message(const protocol::Message& message) {
  if (message.verb() == protocol::Message::SUBSCRIBE) {
    QORV_LOG_ERROR(
        "ERROR: It is NOT valid to send a message with verb 'SUBSCRIBE'! Use the endpoint_base function "
        "'register_subscription' instead!\n");
    return false;
  }
  if (message.verb() == protocol::Message::UNSUBSCRIBE) {
    QORV_LOG_ERROR(
        "ERROR: It is NOT valid to send a message with verb 'UNSUBSCRIBE'! Unsubscribing is usually done by "
        "deleting the message_queue!\n");
    return false;
  }
  if (message.has_result() && message.result().code() != 0) {
    QORV_LOG_ERROR(
        "ERROR: It is NOT valid to send a message which has the RESULT already filled in! Make sure to use a "
        "CLEARED Message protocol buffer when sending messages");
    return false;
  }
  return true;
}

void router_impl::log_busy_queue(const std::shared_ptr<endpoint_context>& route) {
  if (!utils::log::enabled(utils::log::info)) return;
  // The size only: listing the queue on every refused push costs as much as the flood behind it.
  QORV_LOG_INFO("Queue %s busy processing other job (%zu pending)\n", route->queue()->name().c_str(),
                route->queue()->pending_count());
}

// Requires routing_table_lock_ to be held by the caller. Works in one of three ways: `existing` is
// sent as it is, `future` is filled for a post, or each delivery gets the callback. The return
// value counts for the last way only: the number of routes reached, or 1 if there was none. A
// broadcast to a path with two BROADCAST routes and one GET route returns 2; the other two ways
// return 0.
size_t router_impl::dispatch_locked(protocol::Message& message, std::shared_ptr<future_result_impl>* future,
                                  completion_callback callback, const request_ptr& existing,
                                  const message_queue* skipped) {
  // An answer that no route gives goes to the post's future, made for it when no request was.
  const auto answer_post = [&](int32_t code, const std::string& what) {
    if (!*future) *future = future_result_impl::create();
    (*future)->set_error(message, code, what);
  };
  // An existing request is routed by its own path and verb; a new one by the message's, which
  // the last request made here takes over.
  auto* existing_impl = static_cast<request_impl*>(existing.get());
  // For a new message this refers into the message itself, which the last delivery moves away.
  // After the loop it is read only when nothing matched, and then nothing has been moved.
  const std::string& path = existing_impl ? existing_impl->path_ref() : message.path();
  const int32_t verb = existing_impl ? existing_impl->verb_value() : static_cast<int32_t>(message.verb());
  auto range = routing_table_.equal_range(path);
  if (range.first == range.second) {
    // Built before the message is moved into a request below, because it reads the path.
    const std::string what = utils::string::format("message path '%s' not found.", path.c_str());
    if (existing)
      existing->complete_with_error(protocol::Result::NO_SUCH_PATH, what);
    else if (future)
      answer_post(protocol::Result::NO_SUCH_PATH, what);
    else if (callback)
      make_request(nullptr, std::move(message), std::move(callback))->complete_with_error(protocol::Result::NO_SUCH_PATH, what);
    return existing || future ? 0 : 1;
  }
  // GET and SET go to the first matching route alone; other verbs go to every route of the path
  // that has the same verb.
  const bool first_only = verb == protocol::Message::GET || verb == protocol::Message::SET;
  // A route whose queue is `skipped` counts as no match at all, so if it is the only candidate the
  // message ends in the "no handler" answer below.
  const auto matches = [&](const std::shared_ptr<endpoint_context>& route) {
    return route->verb() == verb &&
           (skipped == nullptr || static_cast<const message_queue*>(route->queue().get()) != skipped);
  };
  size_t matched = 0;
  const bool info = utils::log::enabled(utils::log::info);
  for (auto it = range.first; it != range.second; ++it) {
    const auto& route = it->second;
    if (!matches(route)) continue;
    ++matched;
    request_ptr r;
    if (existing) {
      existing_impl->attach_route(route);
      r = existing;
    } else {
      // Looks ahead for another match to learn whether the message may be moved. With routes A, C
      // and B where C has a different verb, A finds B ahead and gets a copy; B finds none and
      // takes the original.
      bool last = first_only;
      if (!last) {
        auto next = std::next(it);
        while (next != range.second && !matches(next->second)) ++next;
        last = next == range.second;
      }
      // A null `future` pointer means a send, so the callback goes along. For a post, the first
      // delivery creates the future together with its request, and later deliveries share that
      // one, which is why the pointer it points to is tested next.
      const auto make = [&](protocol::Message&& taken) -> request_ptr {
        if (future == nullptr)
          return request_impl::make(route, std::move(taken), last ? std::move(callback) : callback);
        if (*future) return request_impl::make(route, std::move(taken), nullptr, *future);
        auto made = request_impl::make(route, std::move(taken), request_impl::with_own_future);
        *future = request_impl::own_future(made);
        return made;
      };
      // Only the last delivery takes the message and the callback over; the ones before copy.
      r = last ? make(std::move(message)) : make(protocol::Message(message));
    }
    // The queue takes the request over; a refused one stays here.
    const auto outcome = route->push(std::move(r), info);
    if (outcome == endpoint_context::push_outcome::refused) {
      // Refused by a route being unregistered: answer rather than drop the request.
      r->complete_with_error(protocol::Result::CANCELLED, "endpoint was unregistered.");
    } else if (outcome == endpoint_context::push_outcome::queued && info) {
      log_busy_queue(route);
    }
    if (first_only) break;
  }
  // The path is known, but no route on it has this verb outside the skipped queue: a SET to a path
  // with only a GET route gets INVALID_ARG, not NO_SUCH_PATH.
  if (!matched) {
    const std::string what = utils::string::format("no handler for '%s %s'.", protocol::verb_name(verb).c_str(), path.c_str());
    if (existing)
      existing->complete_with_error(protocol::Result::INVALID_ARG, what);
    else if (future)
      answer_post(protocol::Result::INVALID_ARG, what);
    else
      make_request(nullptr, std::move(message), std::move(callback))->complete_with_error(protocol::Result::INVALID_ARG, what);
    return existing || future ? 0 : 1;
  }
  return existing || future ? 0 : matched;
}

// Every way out returns a future: already answered for an invalid or cancelled message, pending
// for one held back, and otherwise the one dispatch_locked fills in.
future_result_ptr router_impl::post_message(protocol::Message&& message) {
  // A post that an idle queue serves here asks the log level at every step on its way to the
  // handler and in it: one look answers them all.
  const utils::log::LevelScope log_levels;
  if (!is_valid_message(message)) {
    QORV_LOG_ERROR("Trying to send invalid message! - not sending it.\n");
    auto future = future_result_impl::create();
    future->set_error(message, protocol::Result::INVALID_ARG, "message invalid!");
    return future;
  }
  if (message.origin().empty()) message.set_origin(name_);
  bool cancel = false;
  // Once started, a post needs no lock to learn that it may go straight to its routes.
  if (!active_now_.load(std::memory_order_acquire)) {
    util::writer_lock_guard held(held_back_lock_);
    // Read again under the lock, because startup may have finished since the flag was read. If the
    // state is now active, the message is neither held back nor cancelled but goes on to the
    // routes.
    const auto* st = state_.current_state();
    if (st == idle_.get()) {
      QORV_LOG_DEBUG("Message to >%s< is being held back until we're done with startup...\n", message.path().c_str());
      auto future = future_result_impl::create();
      // Made without a route; dispatch_locked attaches one when perform_startup sends the request.
      auto r = std::make_shared<request_impl>(nullptr, std::move(message), nullptr, future);
      future->own(r);
      held_back_list_.push_back(std::move(r));
      return future;
    }
    cancel = st != active_.get();
  }
  if (cancel) {
    QORV_LOG_DEBUG("Message to >%s< is being cancelled because we're shutting down...\n", message.path().c_str());
    auto future = future_result_impl::create();
    auto r = std::make_shared<request_impl>(nullptr, std::move(message), nullptr, future);
    future->own(r);
    r->complete_with_error(protocol::Result::CANCELLED, "system is shutting down.");
    return future;
  }
  // Left null on purpose: dispatch_locked sets it with the first request made, or with an error
  // answer when no route matches.
  std::shared_ptr<future_result_impl> future;
  util::reader_lock_guard guard(routing_table_lock_);
  dispatch_locked(message, &future, nullptr, nullptr);
  return future;
}

void router_impl::send_message(protocol::Message message, completion_callback callback) {
  send_message_impl(std::move(message), std::move(callback), nullptr);
}

size_t router_impl::send_message_skipping(protocol::Message message, const message_queue* skipped,
                                          completion_callback callback) {
  return send_message_impl(std::move(message), std::move(callback), skipped);
}

// Returns 0 for an invalid message, 1 for one held back or cancelled, and otherwise the count from
// dispatch_locked.
size_t router_impl::send_message_impl(protocol::Message message, completion_callback callback,
                                    const message_queue* skipped) {
  if (!is_valid_message(message)) {
    QORV_LOG_ERROR("Trying to send invalid message! - not sending it.\n");
    return 0;
  }
  if (message.origin().empty()) message.set_origin(name_);
  bool cancel = false;
  if (!active_now_.load(std::memory_order_acquire)) {
    util::writer_lock_guard held(held_back_lock_);
    const auto* st = state_.current_state();
    if (st == idle_.get()) {
      QORV_LOG_DEBUG("Message to >%s< is being held back until we're done with startup...\n", message.path().c_str());
      held_back_list_.push_back(make_request(nullptr, std::move(message), std::move(callback)));
      return 1;
    }
    cancel = st != active_.get();
  }
  // Completed only after the held-back lock is released, since the callback may send another
  // message and would need that lock.
  if (cancel) {
    QORV_LOG_DEBUG("Message to >%s< is being cancelled because we're shutting down...\n", message.path().c_str());
    make_request(nullptr, std::move(message), std::move(callback))->complete_with_error(protocol::Result::CANCELLED, "system is shutting down.");
    return 1;
  }
  if (tracker_present_) {
    if (auto* tracker = get_operation_tracker()) {
      const uint64_t token = tracker->track(message.path(), "<");
      // Wraps the callback so that completion ends the tracking. The tracker is fetched again
      // then, as it may have gone meanwhile. The wrapper is set even when the caller gave no
      // callback, so dispatch_locked also completes a message whose path is not found, and its
      // token is untracked.
      callback = [token, previous = std::move(callback)](std::shared_ptr<request> r) {
        if (auto* t = get_operation_tracker()) t->untrack(token);
        if (previous) previous(std::move(r));
      };
    }
  }
  util::reader_lock_guard guard(routing_table_lock_);
  return dispatch_locked(message, nullptr, std::move(callback), nullptr, skipped);
}

// Routes a request that already exists, by its own path and verb; the empty message only fills the
// parameter. The router's state is not checked here.
void router_impl::send_request(const request_ptr& request) {
  protocol::Message unused;
  util::reader_lock_guard guard(routing_table_lock_);
  dispatch_locked(unused, nullptr, nullptr, request);
}

// Returns the token that unregister takes, or 0 when no route was added: for missing arguments, a
// duplicate or an empty handler. Tokens start at 1, which keeps 0 free for this.
uint32_t router_impl::add_route(const std::shared_ptr<message_queue_impl>& queue, uint32_t verb, const std::string& path,
                                request_handler handler, std::shared_ptr<google::protobuf::Message> prototype) {
  if (!queue || verb == 0 || path.empty()) return 0;
  // Verb 5 is filed as 3, in the registry as well as in the table. Dispatch compares a message's
  // verb with the stored one, so such a route serves messages of verb 3.
  const int32_t stored = verb == 5 ? 3 : static_cast<int32_t>(verb);
  util::writer_lock_guard guard(routing_table_lock_);
  auto range = routing_table_.equal_range(path);
  for (auto it = range.first; it != range.second; ++it) {
    const auto& route = it->second;
    if (route->queue() == queue && route->verb() == stored &&
        handler_identity(route->handler()) == handler_identity(handler))
      return 0;
  }
  // Comes before the handler check, so a path can be described without being served; list_routes
  // then shows it from the registry. emplace keeps an entry that exists, so the first prototype
  // for a verb and path stays.
  if (prototype) route_registry_.emplace(std::make_pair(stored, path), prototype);
  if (!handler) return 0;
  const uint32_t token = next_token++;
  routing_table_.emplace(path, std::make_shared<endpoint_context>(token, stored, path, queue, std::move(handler)));
  return token;
}

// Throws for token 0, which add_route returns for "no route"; a token not in the table is ignored.
// The table is keyed by path, so the token is found by walking all of it.
void router_impl::unregister(uint32_t token) {
  if (token == 0) throw std::invalid_argument("cannot unregister invalid tokens!");
  std::shared_ptr<endpoint_context> removed;
  {
    util::writer_lock_guard guard(routing_table_lock_);
    for (auto it = routing_table_.begin(); it != routing_table_.end(); ++it) {
      if (it->second->token() == token) {
        // Keeps the route alive past the erase, for the call after the lock is released.
        removed = it->second;
        routing_table_.erase(it);
        break;
      }
    }
  }
  // Told after the table's lock is released: cancelling the requests it holds completes them, and
  // no completion runs under the routing table's lock. The route has left the table already, so no
  // dispatch reaches it in between.
  if (removed) removed->unregister();
}

std::shared_ptr<message_queue> router_impl::create_message_queue(const std::string& name) {
  // The queue is given a weak reference to the router while the router's list holds the queue, so
  // the two do not keep each other alive.
  auto queue = std::make_shared<message_queue_impl>(weak_from_this(), name);
  util::writer_lock_guard guard(message_queue_list_lock_);
  message_queue_list_.push_back(queue);
  return queue;
}

// The caller's pointer is null afterwards. A null queue is accepted and changes nothing. The
// routes are unregistered after the list lock is released, because that can complete requests and
// so run callbacks.
void router_impl::remove_message_queue(std::shared_ptr<message_queue>& queue) {
  {
    util::writer_lock_guard guard(message_queue_list_lock_);
    message_queue_list_.remove(queue);
  }
  if (queue) queue->unregister_all();
  queue.reset();
}

void router_impl::schedule(const std::shared_ptr<message_queue_impl>& queue) {
  if (!queue->is_processing_enabled()) return;
  std::shared_ptr<concurrent::JobQueue> jobs;
  {
    std::lock_guard lock(job_queue_mutex_);
    // A short-lived copy, so that the enqueue runs outside the mutex; teardown waits until such
    // copies have gone before it destroys the queue. Null means teardown has begun, and the
    // request stays in its queue to be cancelled there.
    jobs = job_queue_;
  }
  if (!jobs) return;
  try {
    jobs->enqueue(std::make_unique<process_queue_job>(weak_from_this(), queue));
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("Router process queue exception: %s\n", e.what());
  }
}

}  // namespace qorv::router

namespace qorv::router {
namespace {

// The verb's number comes before the path: verb 1 with "/z" sorts ahead of verb 2 with "/a".
bool route_less(const protocol::Routes_Route& a, const protocol::Routes_Route& b) {
  if (a.verb() != b.verb()) return static_cast<int32_t>(a.verb()) < static_cast<int32_t>(b.verb());
  // std::string compares bytes as unsigned characters, a prefix first.
  return a.path() < b.path();
}

void describe_prototype(protocol::Routes_Route& route, const google::protobuf::Message& prototype) {
  route.set_payload(prototype.GetTypeName());
  route.set_example_json(protocol::example_json(prototype));
}

}  // namespace

// Joins two sources under one lock, so they fit together: the live routes, then the registry
// entries with no live route. Routes of the same verb and path on different queues are listed one
// by one, each with its queue's name as endpoint.
void router_impl::list_routes(protocol::Routes& routes) {
  std::vector<protocol::Routes_Route> list;
  {
    util::writer_lock_guard guard(routing_table_lock_);
    for (const auto& [path, context] : routing_table_) {
      protocol::Routes_Route route;
      route.set_verb(static_cast<protocol::Message::Verb>(context->verb()));
      route.set_path(path);
      auto it = route_registry_.find({context->verb(), path});
      if (it != route_registry_.end() && it->second) describe_prototype(route, *it->second);
      if (context->queue()) route.set_endpoint(context->queue()->name());
      list.push_back(std::move(route));
    }
    // Plain references, not a structured binding: clang 14 cannot capture bindings in a lambda.
    for (const auto& entry : route_registry_) {
      const auto& key = entry.first;
      const auto& prototype = entry.second;
      // Skips a verb and path already taken from the table. What remains was registered without a
      // handler or has lost its route since: unregister leaves the registry alone, so such a path
      // stays listed, without an endpoint name.
      const bool listed = std::any_of(list.begin(), list.end(), [&](const protocol::Routes_Route& r) {
        return static_cast<int32_t>(r.verb()) == key.first && r.path() == key.second;
      });
      if (listed) continue;
      protocol::Routes_Route route;
      route.set_verb(static_cast<protocol::Message::Verb>(key.first));
      route.set_path(key.second);
      if (prototype) describe_prototype(route, *prototype);
      list.push_back(std::move(route));
    }
  }
  // Sorting and filling the reply work on the local list, so the routing table is free again by
  // now. Entries equal in verb and path may come out in either order.
  std::sort(list.begin(), list.end(), route_less);
  for (auto& r : list) *routes.add_route() = std::move(r);
}

}  // namespace qorv::router
