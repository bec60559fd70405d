// The only implementation of request.
#include "router/request_impl.h"

#include <atomic>
#include <memory>
#include <new>
#include <thread>

#include "concurrent/dp_queue.h"
#include "protocol/envelope.h"
#include "router/endpoint_context.h"
#include "router/future_result_impl.h"
#include "router/message_queue_impl.h"
#include "router/router.h"
#include "router/router_impl.h"
#include "utils/log.h"

namespace qorv::router {
namespace {

std::atomic<int64_t> next_request_id{0};

const google::protobuf::Any& empty_any() {
  static const google::protobuf::Any any;
  return any;
}

// Freed blocks of one type, kept by the thread that freed them for its next allocation of that
// type. A sender makes a request per post and frees it with the answer: a run of posts outgrows
// the allocator's own small per-thread cache, and then every request cost a search of its bins.
// Bounded; blocks beyond the bound, and any freed while the thread ends, go back to the heap.
template <class T>
class free_blocks {
 public:
  static constexpr size_t capacity = 128;
  free_blocks() = default;
  free_blocks(const free_blocks&) = delete;
  free_blocks& operator=(const free_blocks&) = delete;
  ~free_blocks() {
    ended() = true;
    while (head_ != nullptr) {
      node* n = head_;
      head_ = n->next;
      std::allocator<T>().deallocate(reinterpret_cast<T*>(n), 1);
    }
  }

  // This thread's list, or null once the thread's lists are being destroyed.
  static free_blocks* mine() {
    if (ended()) return nullptr;
    thread_local free_blocks list;
    return &list;
  }
  void* take() {
    if (head_ == nullptr) return nullptr;
    node* n = head_;
    head_ = n->next;
    --count_;
    return n;
  }
  bool give(void* block) {
    if (count_ == capacity) return false;
    auto* n = ::new (block) node;
    n->next = head_;
    head_ = n;
    ++count_;
    return true;
  }

 private:
  struct node {
    node* next;
  };
  static_assert(sizeof(T) >= sizeof(node) && alignof(T) >= alignof(node));
  // Trivially destructible, so readable until the thread is gone.
  static bool& ended() {
    thread_local bool flag = false;
    return flag;
  }
  node* head_ = nullptr;
  size_t count_ = 0;
};

// Allocates single objects through the thread's free_blocks of their type.
template <class T>
struct block_allocator {
  using value_type = T;
  block_allocator() = default;
  template <class U>
  block_allocator(const block_allocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n == 1)
      if (auto* list = free_blocks<T>::mine())
        if (void* block = list->take()) return static_cast<T*>(block);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n == 1)
      if (auto* list = free_blocks<T>::mine(); list != nullptr && list->give(p)) return;
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const block_allocator<U>&) const noexcept {
    return true;
  }
};

// The largest string whose storage a kept message keeps for the next post.
constexpr size_t kKeptString = 64 * 1024;

// The message of the last request this thread freed, cleared, and its payload apart (a cleared
// message would free it), for this thread's next post: a sender that posts, waits and lets go of
// each answer makes its messages without an allocation. Strings keep their storage, up to a bound.
class kept_message {
 public:
  kept_message() = default;
  kept_message(const kept_message&) = delete;
  kept_message& operator=(const kept_message&) = delete;
  ~kept_message() { ended() = true; }

  // This thread's, or null once the thread's objects are being destroyed.
  static kept_message* mine() {
    if (ended()) return nullptr;
    thread_local kept_message kept;
    return &kept;
  }
  void keep(protocol::Message& message) {
    if (message.has_payload()) {
      std::unique_ptr<google::protobuf::Any> any(message.release_payload());
      if (!payload_ && any->value().capacity() <= kKeptString && any->type_url().capacity() <= kKeptString) {
        any->Clear();
        payload_ = std::move(any);
      }
    }
    if (held_ || message.msg_id().capacity() > kKeptString || message.path().capacity() > kKeptString ||
        message.origin().capacity() > kKeptString)
      return;
    message.Clear();
    message_.Swap(&message);
    held_ = true;
  }
  protocol::Message take(bool with_payload) {
    protocol::Message message;
    if (held_) {
      message.Swap(&message_);
      held_ = false;
    }
    if (with_payload && payload_) message.set_allocated_payload(payload_.release());
    return message;
  }

 private:
  // Trivially destructible, so readable until the thread is gone.
  static bool& ended() {
    thread_local bool flag = false;
    return flag;
  }
  protocol::Message message_;
  bool held_ = false;
  std::unique_ptr<google::protobuf::Any> payload_;
};

}  // namespace

std::shared_ptr<request_impl> request_impl::make(const std::shared_ptr<endpoint_context>& parent,
                                                 protocol::Message&& message, completion_callback callback,
                                                 const std::shared_ptr<future_result_impl>& future) {
  return std::allocate_shared<request_impl>(block_allocator<request_impl>(), parent, std::move(message),
                                            std::move(callback), future);
}

std::shared_ptr<request_impl> request_impl::make(const std::shared_ptr<endpoint_context>& parent,
                                                 protocol::Message&& message, with_own_future_t) {
  return std::allocate_shared<request_impl>(block_allocator<request_impl>(), parent, std::move(message),
                                            with_own_future);
}

int64_t request_impl::peek_next_id() { return next_request_id.load(); }

request_impl::request_impl(const std::string& path, request_handler handler, completion_callback callback)
    : id_(next_request_id.fetch_add(1)), handler_(std::move(handler)), callback_(std::move(callback)) {
  message_.set_path(path);
  message_.set_verb(protocol::Message::SET);
}

request_impl::request_impl(const std::shared_ptr<endpoint_context>& parent, protocol::Message&& message,
                           completion_callback callback, const std::shared_ptr<future_result_impl>& future)
    : id_(next_request_id.fetch_add(1)),
      message_(std::move(message)),
      parent_(parent),
      callback_(std::move(callback)),
      future_(future) {
  // A message carried a result only when it was built to report one (no router): mirror it.
  code_.store(result_code_unlocked(), std::memory_order_relaxed);
  // A routed request goes to its route's queue: record it now, while nobody else sees it.
  if (parent_ && parent_->queue()) {
    queue_from_route_ = true;
    queue_tag_.store(parent_->queue().get(), std::memory_order_release);
  }
}

request_impl::~request_impl() {
  // message_ must not free the result it was lent.
  if (message_.has_result() && &message_.result() == &result_block_) message_.unsafe_arena_release_result();
  if (auto* kept = kept_message::mine()) kept->keep(message_);
}

protocol::Message request_impl::reused_message(bool with_payload) {
  if (auto* kept = kept_message::mine()) return kept->take(with_payload);
  return {};
}

request_impl::request_impl(const std::shared_ptr<endpoint_context>& parent, protocol::Message&& message,
                           with_own_future_t)
    : request_impl(parent, std::move(message), nullptr) {
  has_own_future_ = true;
}

request_ptr make_request(const std::string& path, request_handler handler, completion_callback callback) {
  return std::make_shared<request_impl>(path, std::move(handler), std::move(callback));
}

request_ptr make_request(const std::shared_ptr<endpoint_context>& parent, const protocol::Message& message,
                         completion_callback callback) {
  return request_impl::make(parent, protocol::Message(message), std::move(callback));
}

request_ptr make_request(const std::shared_ptr<endpoint_context>& parent, protocol::Message&& message,
                         completion_callback callback) {
  return request_impl::make(parent, std::move(message), std::move(callback));
}

const protocol::Message& request_impl::message() const {
  std::lock_guard guard(lock_);
  return message_;
}

protocol::Message request_impl::message_copy() const {
  std::lock_guard guard(lock_);
  return message_;
}

request_handler request_impl::handler() const {
  std::lock_guard guard(lock_);
  return parent_ ? parent_->handler() : handler_;
}

const request_handler* request_impl::handler_for_call(std::shared_ptr<endpoint_context>& keep) const {
  if (!rerouted_.load(std::memory_order_acquire)) {
    // Route and handler are as constructed and nobody writes them any more: no lock.
    if (parent_) return parent_->handler() ? &parent_->handler() : nullptr;
    return handler_ ? &handler_ : nullptr;
  }
  std::lock_guard guard(lock_);
  if (parent_) {
    // A route's handler never changes while the route lives; holding the route keeps it.
    keep = parent_;
    return keep->handler() ? &keep->handler() : nullptr;
  }
  // Set at construction only: a request without a route keeps its own handler for good.
  return handler_ ? &handler_ : nullptr;
}

uint32_t request_impl::parent_id() const {
  // A route given at construction is never written again (as for handler_for_call): a purge reads
  // it for every queued request, so no lock then.
  if (!rerouted_.load(std::memory_order_acquire)) return parent_ ? parent_->token() : 0;
  std::lock_guard guard(lock_);
  return parent_ ? parent_->token() : 0;
}

bool request_impl::is_get() const { return message_.verb() == protocol::Message::GET; }
bool request_impl::is_set() const { return message_.verb() == protocol::Message::SET; }
bool request_impl::is_remove() const { return message_.verb() == protocol::Message::REMOVE; }
bool request_impl::is_subscribe() const { return message_.verb() == protocol::Message::SUBSCRIBE; }
bool request_impl::is_broadcast() const { return message_.verb() == protocol::Message::BROADCAST; }

std::string request_impl::path() const { return message_.path(); }

int32_t request_impl::result_code_unlocked() const {
  return message_.has_result() ? static_cast<int32_t>(message_.result().code()) : 0;
}

bool request_impl::unpack_unlocked(google::protobuf::Message& target) const {
  if (result_code_unlocked() < 0) return false;
  return message_.payload().UnpackTo(&target);
}

bool request_impl::unpack_payload(google::protobuf::Message& target) const {
  std::lock_guard guard(lock_);
  return unpack_unlocked(target);
}

void request_impl::unpack_payload_or_throw(google::protobuf::Message& target) const {
  std::lock_guard guard(lock_);
  if (result_code_unlocked() < 0) {
    QORV_LOG_ERROR("Request status is not OK! '%s'\n", message_.path().c_str());
    throw request_unpack_exception("Request status is not OK! " + message_.path());
  }
  if (!unpack_unlocked(target)) {
    QORV_LOG_ERROR("Wrong payload format! '%s'\n", message_.path().c_str());
    throw request_unpack_exception("Wrong payload format!");
  }
}

const google::protobuf::Any& request_impl::payload() const {
  std::lock_guard guard(lock_);
  return message_.has_payload() ? message_.payload() : empty_any();
}

std::string request_impl::to_string() const {
  // Id, verb and path never change: no lock, so the watchdog may call this under its own lock.
  return utils::string::format("[%lld - %s %s]", static_cast<long long>(id_), protocol::verb_name(message_.verb()).c_str(),
                               message_.path().c_str());
}

request::status request_impl::complete(const google::protobuf::Message& result) {
  return settle(1, std::string(), payload_action::pack, &result);
}

request::status request_impl::complete() { return settle(1, std::string(), payload_action::keep, nullptr); }

request::status request_impl::complete_with_error(int32_t code, const std::string& what) {
  return settle(code, what, payload_action::keep, nullptr);
}

request::status request_impl::settle(int32_t code, const std::string& what, payload_action action,
                                     const google::protobuf::Message* source, google::protobuf::Any* taken) {
  std::shared_ptr<message_queue> queue;
  std::shared_ptr<future_result_impl> future;
  bool has_callback = false;
  // Answered by its own handler on the thread that serves its queue: the serving loop holds the
  // queue, and its turn finalizes the request together with taking the next one.
  message_queue_impl::serving_turn* turn = message_queue_impl::current_turn();
  if (turn != nullptr && (turn->handed != this || !records_queue(turn->queue))) turn = nullptr;
  {
    // The one lock of a completion: check, set the result, and take what must be told.
    std::lock_guard completion(lock_);
    const int32_t existing = result_code_unlocked();
    if (existing == 0) {
      // Never repack the payload of an answered request: the first answer stays whole.
      switch (action) {
        case payload_action::keep: break;
        case payload_action::pack: message_.mutable_payload()->PackFrom(*source); break;
        // Always another payload (an Any): its own copy, without the reflection of a generic one.
        case payload_action::copy:
          message_.mutable_payload()->CopyFrom(static_cast<const google::protobuf::Any&>(*source));
          break;
        case payload_action::clear: message_.clear_payload(); break;
        case payload_action::take: message_.mutable_payload()->Swap(taken); break;
      }
    }
    if (existing == -4) {
      QORV_LOG_INFO("Router::completing cancelled request: %s\n", to_string().c_str());
    } else if (existing != 0) {
      if (code != -4) {
        QORV_LOG_WARN("Request (%s) has completed already (code 0x%08x). Do NOT call complete_* on it again!\n",
                      to_string().c_str(), static_cast<unsigned>(existing));
      }
      return completed;
    } else if (code == 0) {
      QORV_LOG_ERROR("Request (%s): Cannot complete with code INVALID!\n", to_string().c_str());
      return completed;
    } else {
      if (!message_.has_result()) message_.unsafe_arena_set_allocated_result(&result_block_);
      auto* result = message_.mutable_result();
      result->set_code(static_cast<protocol::Result::Code>(code));
      if (!what.empty() || !result->what().empty()) result->set_what(what);
      code_.store(code, std::memory_order_release);
      if (turn == nullptr) queue = queue_from_route_ ? parent_->queue() : queue_.lock();
      if (!has_own_future_) future = future_.lock();
      has_callback = static_cast<bool>(callback_);
    }
    if (existing == -4) {
      // Cancelled before: only the watchdog is told.
      code = 0;
    }
  }
  unwatch();
  if (code == 0) return completed;
  if (code != 1) {
    QORV_LOG_WARN("Request (%s) failed with %08x: %s\n", to_string().c_str(), static_cast<unsigned>(code),
                  what.c_str());
  }
  // Answered in its handler's turn, the serving loop holds the request for the whole call, and
  // neither the turn nor the future made inside it takes a reference: none is made then.
  request_ptr self;
  if (turn != nullptr) {
    turn->queue->finalize_in_turn(*turn, *this, code == 1);
  } else {
    self = shared_from_this();
    if (queue) static_cast<message_queue_impl*>(queue.get())->finalize_request(self, code == 1);
  }
  if (has_callback) {
    if (!self) self = shared_from_this();
    auto callback_queue = router_callback_queue();
    auto job = [self](bool) { static_cast<request_impl*>(self.get())->run_callback(); };
    // Without the callback queue (no router any more) or when it refuses the job, the callback
    // still runs, here: a sender must never lose its completion.
    if (!callback_queue || !callback_queue->async(job)) {
      if (message_queue_impl::serving_on_poster()) {
        // This thread holds the router's reader lock for its post: a callback that posts could
        // deadlock here, so it runs on a thread of its own.
        QORV_LOG_WARN("Request (%s): no callback queue, running its callback on a thread of its own\n",
                      to_string().c_str());
        std::thread(job, false).detach();
      } else {
        QORV_LOG_WARN("Request (%s): no callback queue, running its callback on the completing thread\n",
                      to_string().c_str());
        run_callback();
      }
    }
  }
  if (has_own_future_) {
    own_future_.set_owner_result();
  } else if (future) {
    if (!self) self = shared_from_this();
    future->set_result(self);
  }
  return completed;
}

void request_impl::run_callback() {
  // Once the request is completed nothing but this job touches the callback, and the job was
  // queued after the completion released the lock: no lock needed to take it out.
  completion_callback callback = std::move(callback_);
  callback_ = nullptr;
  if (!callback) return;
  try {
    callback(shared_from_this());
  } catch (const request_unpack_exception& e) {
    QORV_LOG_WARN("Callback failed to unpack payload: %s. Continuing processing...\n", e.what());
  } catch (const std::exception& e) {
    // A callback's failure must not take down the callback worker.
    QORV_LOG_ERROR("Callback raised exception: %s\n", e.what());
  } catch (...) {
    QORV_LOG_ERROR("Callback raised an unknown exception\n");
  }
}

request::status request_impl::complete_from(const std::shared_ptr<request>& other) {
  const int32_t code = other->result_code();
  const std::string what = other->result_what();
  return settle(code, what, payload_action::copy, &other->payload());
}

request::status request_impl::complete_from(const protocol::Message& reply) {
  const int32_t code = reply.has_result() ? static_cast<int32_t>(reply.result().code()) : 0;
  // The reply's own text (an empty one without a result), not a copy of it.
  const std::string& what = reply.has_result() ? reply.result().what() : protocol::Result::default_instance().what();
  return settle(code, what, reply.has_payload() ? payload_action::copy : payload_action::clear, &reply.payload());
}

request::status request_impl::complete_taking(protocol::Message& reply) {
  if (!reply.has_payload()) return complete_from(reply);
  const int32_t code = reply.has_result() ? static_cast<int32_t>(reply.result().code()) : 0;
  const std::string& what = reply.has_result() ? reply.result().what() : protocol::Result::default_instance().what();
  return settle(code, what, payload_action::take, nullptr, reply.mutable_payload());
}

request::status request_impl::mark_for_later(status st) {
  std::lock_guard completion(lock_);
  if (result_code_unlocked() == 0) watch();
  return st;
}

request::status request_impl::defer() { return mark_for_later(deferred); }
request::status request_impl::detach() { return mark_for_later(detached); }

request::status request_impl::forward(const std::string& path, const google::protobuf::Any* payload) {
  forward_to(path, payload);
  return detach();
}

void request_impl::forward_to(const std::string& path, const google::protobuf::Any* payload) {
  protocol::Message outgoing;
  {
    std::lock_guard guard(lock_);
    outgoing.set_verb(message_.verb());
    *outgoing.mutable_payload() = payload ? *payload : message_.payload();
  }
  outgoing.set_path(path);
  // The callback holds this request, so the answer always finds it alive.
  auto self = shared_from_this();
  auto callback = [self](std::shared_ptr<request> answer) {
    QORV_LOG_DEBUG("forwarding completing self:%s with %s\n", self->to_string().c_str(), answer->to_string().c_str());
    self->complete_from(answer);
  };
  if (auto impl = router_impl::current()) {
    impl->send_message(std::move(outgoing), std::move(callback));
  } else {
    complete_with_error(protocol::Result::NOT_READY, "Router isn't valid");
  }
}

bool request_impl::succeeded() const { return result_code() == 1; }
bool request_impl::is_completed() const { return result_code() != 0; }

int32_t request_impl::result_code() const { return code_.load(std::memory_order_acquire); }

std::string request_impl::result_what() const {
  std::lock_guard guard(lock_);
  return message_.has_result() ? message_.result().what() : std::string();
}

void request_impl::set_message_queue(const std::shared_ptr<message_queue>& queue) {
  std::lock_guard guard(lock_);
  queue_ = queue;
  queue_from_route_ = false;
  queue_tag_.store(queue.get(), std::memory_order_release);
}

void request_impl::set_future(const std::shared_ptr<future_result_impl>& future) {
  std::lock_guard guard(lock_);
  future_ = future;
}

void request_impl::set_wait_helper(const std::weak_ptr<wait_helper>& helper) {
  if (has_own_future_) {
    own_future_.set_helper(helper);
    return;
  }
  std::shared_ptr<future_result_impl> future;
  {
    std::lock_guard guard(lock_);
    future = future_.lock();
  }
  if (future) future->set_helper(helper);
}

void request_impl::attach_route(const std::shared_ptr<endpoint_context>& route) {
  std::lock_guard guard(lock_);
  rerouted_.store(true, std::memory_order_release);
  if (queue_from_route_) {
    // The queue stays the one it was made for; the new route may not hold it.
    queue_ = parent_->queue();
    queue_from_route_ = false;
  }
  if (!route) handler_ = nullptr;
  parent_ = route;
}

bool request_impl::has_future() const {
  if (has_own_future_) return true;
  std::lock_guard guard(lock_);
  return !future_.expired();
}

completion_callback request_impl::completion_callback_copy() const {
  std::lock_guard guard(lock_);
  return callback_;
}

void request_impl::watch() {
  if (auto impl = router_impl::current()) {
    watched_.store(true);
    impl->watchdog().track(shared_from_this());
  }
}

void request_impl::unwatch() {
  // Most requests are answered by their handler and never watched: no watchdog work for them,
  // nor a write. A watch happens under the request's lock before any completion takes it, so a
  // completion that took the lock reads it here.
  if (!watched_.load(std::memory_order_relaxed) || !watched_.exchange(false)) return;
  if (auto impl = router_impl::current()) impl->watchdog().untrack(shared_from_this());
}

}  // namespace qorv::router
