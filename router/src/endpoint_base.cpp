// The handlers of one route of an endpoint and the token of its queue registration.
#include "router/endpoint_base.h"

#include <future>
#include <random>

#include "common_protocol/message.pb.h"
#include "concurrent/dp_queue.h"
#include "router/message_queue_impl.h"
#include "router/request_impl.h"
#include "router/router_impl.h"
#include "constants/subscription_routes.h"
#include "router_reports.h"
#include "utils/log.h"

namespace qorv::router {

std::string make_handler_token() {
  // One per thread: setting a device up costs far more than a draw, and declaring an endpoint's
  // routes draws a token per route. A draw takes about a microsecond of the processor's entropy
  // source and gives 32 random bits, so four draws make the 16 bytes (a draw per byte cost the
  // utility's start-up, which declares the updates routes twice, about a millisecond).
  thread_local std::random_device device;
  static_assert(sizeof(std::random_device::result_type) >= 4);
  unsigned char bytes[16];
  for (int i = 0; i < 16; i += 4) {
    const auto word = static_cast<uint32_t>(device());
    for (int k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(word >> (8 * k));
  }
  static const char digits[] = "0123456789abcdef";
  std::string token;
  token.reserve(32);
  for (unsigned char b : bytes) {
    token.push_back(digits[b >> 4]);
    token.push_back(digits[b & 0x0f]);
  }
  return token;
}

endpoint_base::endpoint_base(std::string name, std::shared_ptr<message_queue> queue) : name_(std::move(name)) {
  if (queue) {
    queue_ = std::move(queue);
    queue_given_ = true;
  } else if (auto impl = router_impl::current()) {
    queue_ = impl->create_message_queue(name_);
  } else {
    // Without a router the endpoint still gets a queue, one that no router serves, so that every
    // operation finds a queue (registrations through it are refused).
    QORV_LOG_ERROR("Router isn't valid.\n");
    queue_ = std::make_shared<message_queue_impl>(std::weak_ptr<router_impl>(), name_);
  }
  build_lifecycle();
  QORV_LOG_INFO("constructor: endpoint %s (%p) shall be now considered constructed.\n", name_.c_str(),
                static_cast<void*>(this));
}

endpoint_base::~endpoint_base() {
  std::lock_guard lock(mutex_);
  if (!queue_given_) {
    if (auto impl = router_impl::current()) impl->remove_message_queue(queue_);
    queue_.reset();
  }
  observers_.clear();
  QORV_LOG_INFO("destructor: endpoint %s (%p) shall be considered deleted now.\n", name_.c_str(),
                static_cast<void*>(this));
}

void endpoint_base::build_lifecycle() {
  init_ = lifecycle_.add_state("init", nullptr, nullptr);
  starting_ = lifecycle_.add_state("starting", nullptr, nullptr);
  started_ = lifecycle_.add_state("started", nullptr, nullptr);
  stopping_ = lifecycle_.add_state("stopping", nullptr, nullptr);
  stopped_ = lifecycle_.add_state("stopped", nullptr, nullptr);
  lifecycle_.add_transition(init_, starting_, "start");
  lifecycle_.add_transition(starting_, started_, "started");
  lifecycle_.add_transition(started_, stopping_, "stop");
  lifecycle_.add_transition(stopping_, stopped_, "stopped");
  lifecycle_.add_transition(stopped_, starting_, "start");
  lifecycle_.set_initial_state(init_);
  starting_->set_on_enter([this] {
    std::lock_guard lock(mutex_);
    for (const auto& o : observers_) o->on_will_start();
    on_will_start();
    if (queue_) queue_->start();
  });
  started_->set_on_enter([this] {
    on_started();
    std::lock_guard lock(mutex_);
    for (const auto& o : observers_) o->on_started();
  });
  stopping_->set_on_enter([this] {
    on_will_stop();
    std::lock_guard lock(mutex_);
    for (const auto& o : observers_) o->on_will_stop();
  });
  stopped_->set_on_enter([this] {
    on_stopped();
    std::lock_guard lock(mutex_);
    for (const auto& o : observers_) o->on_stopped();
  });
  lifecycle_.start();
}

request::status endpoint_base::on_start(std::shared_ptr<request> request) { return request->complete(); }
request::status endpoint_base::on_stop(std::shared_ptr<request> request) { return request->complete(); }

bool endpoint_base::on_heart_beat(uint32_t) {
  QORV_LOG_DEBUG("on_heart_beat default: %s\n", name_.c_str());
  return true;
}

bool endpoint_base::heart_beat(uint32_t value) {
  std::lock_guard lock(mutex_);
  const bool result = on_heart_beat(value);
  for (const auto& o : observers_) o->on_heart_beat(value);
  return result;
}

void endpoint_base::notify_synchronous_event(const protocol::Message& event) {
  std::lock_guard lock(mutex_);
  auto it = event_subscribers_.find(event.path());
  if (it == event_subscribers_.end()) {
    QORV_LOG_WARN("no subscribers for event %s\n", event.path().c_str());
    return;
  }
  for (const auto& subscriber : it->second) subscriber(event);
}

void endpoint_base::wait_until_idle() {
  std::shared_ptr<message_queue> queue;
  {
    std::lock_guard lock(mutex_);
    queue = queue_;
  }
  // Waited without the endpoint's mutex: a handler still running on the queue may need it.
  if (queue) queue->wait_until_idle();
}

std::shared_ptr<message_queue> endpoint_base::get_message_queue() {
  std::lock_guard lock(mutex_);
  return queue_;
}

void endpoint_base::set_message_queue(std::shared_ptr<message_queue> queue) {
  std::lock_guard lock(mutex_);
  queue_ = std::move(queue);
}

void endpoint_base::push_request(const request_ptr& request) {
  std::lock_guard lock(mutex_);
  if (auto* impl = dynamic_cast<message_queue_impl*>(queue_.get())) impl->push_request(request);
}

bool endpoint_base::fire(const char* event) {
  std::lock_guard lock(mutex_);
  return lifecycle_.process_event(event);
}

bool endpoint_base::trigger_start() { return fire("start"); }
bool endpoint_base::trigger_started() { return fire("started"); }
bool endpoint_base::trigger_stop() { return fire("stop"); }
bool endpoint_base::trigger_stopped() { return fire("stopped"); }

std::string endpoint_base::lifecycle_state() {
  std::lock_guard lock(mutex_);
  const auto* current = lifecycle_.current_state();
  return current ? current->name() : std::string();
}

void endpoint_base::register_all_routes() {
  register_routes();
  std::lock_guard lock(mutex_);
  for (const auto& o : observers_) o->register_routes();
}

void endpoint_base::clear_routes() {
  reserved_hook();
  std::lock_guard lock(mutex_);
  for (const auto& o : observers_) o->reserved_hook();
  if (queue_) queue_->unregister_all();
  {
    std::lock_guard table(table_mutex_);
    for (const auto& [kind, by_path] : handler_table_)
      for (const auto& [path, pair] : by_path) pair->cleared.store(true, std::memory_order_release);
    handler_table_.clear();
  }
  event_subscribers_.clear();
}

void endpoint_base::add_observer(std::shared_ptr<endpoint_interface> observer) {
  std::lock_guard lock(mutex_);
  observers_.push_back(std::move(observer));
}

void endpoint_base::add_event_subscriber(const std::string& path, event_subscriber subscriber) {
  std::lock_guard lock(mutex_);
  event_subscribers_[path].push_back(std::move(subscriber));
}

std::shared_ptr<handlers_token_pair> endpoint_base::find_handlers(int32_t kind, const std::string& path) {
  std::lock_guard lock(table_mutex_);
  auto by_kind = handler_table_.find(kind);
  if (by_kind == handler_table_.end()) return nullptr;
  auto by_path = by_kind->second.find(path);
  return by_path == by_kind->second.end() ? nullptr : by_path->second;
}

void endpoint_base::declare_route(int32_t kind, const std::string& path, request_handler handler,
                                  std::shared_ptr<google::protobuf::Message> prototype, std::string* handler_token) {
  std::lock_guard lock(mutex_);
  auto pair = find_handlers(kind, path);
  if (!pair) {
    pair = std::make_shared<handlers_token_pair>();
    request_handler dispatcher;
    if (handler) {
      // The dispatcher holds the endpoint weakly: the router's table must not keep it alive.
      std::weak_ptr<endpoint_base> weak = weak_from_this();
      std::weak_ptr<handlers_token_pair> declared = pair;
      dispatcher = [kind, path, weak, declared](std::shared_ptr<request> r) -> request::status {
        auto self = weak.lock();
        if (!self) return r->complete_with_error(protocol::Result::UNREACHABLE, std::string());
        return self->dispatch_request(kind, path, declared, std::move(r));
      };
    }
    pair->token = queue_ ? queue_->register_handler(static_cast<uint32_t>(kind), path, dispatcher, prototype) : 0;
  }
  if (pair->token == 0) return;
  if (handler) {
    if (pair->handlers.empty()) notify(5, path);
    std::string token = make_handler_token();
    {
      std::lock_guard table(table_mutex_);
      pair->handlers.emplace_back(handler, token);
      pair->has_handler.store(true, std::memory_order_release);
    }
    if (handler_token != nullptr) *handler_token = token;
  }
  std::lock_guard table(table_mutex_);
  handler_table_[kind][path] = pair;
}

void endpoint_base::register_get_handler(const std::string& path, request_handler handler,
                                         std::shared_ptr<google::protobuf::Message> prototype) {
  declare_route(1, path, std::move(handler), std::move(prototype), nullptr);
}

void endpoint_base::register_set_handler(const std::string& path, request_handler handler,
                                         std::shared_ptr<google::protobuf::Message> prototype) {
  declare_route(2, path, std::move(handler), std::move(prototype), nullptr);
}

void endpoint_base::register_broadcast(const std::string& path, std::shared_ptr<google::protobuf::Message> prototype) {
  declare_route(3, path, nullptr, std::move(prototype), nullptr);
}

void endpoint_base::register_remove_handler(const std::string& path, request_handler handler,
                                            std::shared_ptr<google::protobuf::Message> prototype) {
  declare_route(4, path, std::move(handler), std::move(prototype), nullptr);
}

void endpoint_base::register_subscription(const std::string& path, request_handler handler) {
  declare_route(5, path, std::move(handler), nullptr, nullptr);
}

void endpoint_base::register_get_set_remove(const std::string& path, request_handler handler,
                                            std::shared_ptr<google::protobuf::Message> prototype) {
  register_get_handler(path, handler, prototype);
  register_set_handler(path, handler, prototype);
  register_remove_handler(path, handler, prototype);
}

namespace {

protocol::Message message_of(const request_ptr& request) {
  if (auto impl = std::dynamic_pointer_cast<request_impl>(request)) return impl->message_copy();
  return request->message();
}

void run_subscriber(const request_ptr& copy, const request_handler& handler) {
  int32_t code = protocol::Result::SUCCESS;
  std::string text;
  try {
    handler(copy);
  } catch (const request_unpack_exception& e) {
    code = protocol::Result::INVALID_ARG;
    text = e.what();
  } catch (const std::exception& e) {
    code = protocol::Result::FAULTED;
    text = detail::describe_exception(e);
  } catch (...) {
    code = protocol::Result::FAULTED;
    text = "Handler raised an unknown exception.";
  }
  if (!copy->is_completed()) copy->complete_with_error(code, text);
}

// Subscriber deliveries run on a fixed pool rather than a thread each, so a flood of broadcasts
// cannot make threads without bound.
std::shared_ptr<concurrent::DpQueue> subscriber_pool() {
  static const auto pool = std::make_shared<concurrent::DpQueue>("router subscribers", 4, 100000);
  return pool;
}

// One subscriber's delivery. Whoever claims it first runs it: a pool worker, or the dispatching
// thread when it finds the delivery not started yet, so a full pool never holds a delivery back
// and nested broadcasts cannot wait on each other.
struct subscriber_delivery {
  request_ptr copy;
  const request_handler* handler = nullptr;
  std::shared_ptr<handlers_token_pair> pair;  // keeps the handler alive
  std::atomic<bool> claimed{false};
  std::promise<void> done;
  void run() {
    run_subscriber(copy, *handler);
    done.set_value();
  }
};

}  // namespace

request::status endpoint_base::dispatch_request(int32_t kind, const std::string& path,
                                                const std::weak_ptr<handlers_token_pair>& declared,
                                                request_ptr request) {
  if (kind != 5) {
    // The route's own pair, while the table still holds it (held here, it keeps the handler alive).
    if (auto own = declared.lock();
        own && !own->cleared.load(std::memory_order_acquire) && own->has_handler.load(std::memory_order_acquire)) {
      if (own->handlers.empty()) return request->complete_with_error(protocol::Result::UNREACHABLE, std::string());
      return own->handlers.front().first(std::move(request));
    }
  }
  // The handlers are looked up under the table's lock and called through references: entries are
  // only ever appended to a route's list, and the pair (held here) keeps them alive, so nothing is
  // copied per request. Not the endpoint's mutex: a dispatch may run on a poster that holds the
  // routing table's reader lock, while declarations hold the mutex and take its writer lock.
  std::shared_ptr<handlers_token_pair> pair;
  const request_handler* first = nullptr;
  std::vector<const request_handler*> subscribers;
  {
    std::lock_guard lock(table_mutex_);
    auto by_kind = handler_table_.find(kind);
    if (by_kind != handler_table_.end()) {
      auto by_path = by_kind->second.find(path);
      if (by_path != by_kind->second.end()) pair = by_path->second;
    }
    if (pair && pair->token != 0 && !pair->handlers.empty()) {
      first = &pair->handlers.front().first;
      if (kind == 5)
        for (const auto& entry : pair->handlers) subscribers.push_back(&entry.first);
    }
  }
  if (first == nullptr) return request->complete_with_error(protocol::Result::UNREACHABLE, std::string());
  if (kind == 5) {
    std::vector<std::shared_ptr<subscriber_delivery>> deliveries;
    const protocol::Message message = message_of(request);
    auto pool = subscriber_pool();
    for (const request_handler* handler : subscribers) {
      auto delivery = std::make_shared<subscriber_delivery>();
      delivery->copy = make_request(nullptr, message, nullptr);
      delivery->handler = handler;
      delivery->pair = pair;
      // The first one is kept for this thread, which would otherwise only wait.
      if (!deliveries.empty())
        pool->async([delivery](bool discarded) {
          if (!discarded && !delivery->claimed.exchange(true)) delivery->run();
        });
      deliveries.push_back(std::move(delivery));
    }
    const auto st = request->complete();
    for (auto& delivery : deliveries) {
      if (!delivery->claimed.exchange(true))
        delivery->run();
      else
        delivery->done.get_future().wait();
    }
    return st;
  }
  return (*first)(std::move(request));
}

void endpoint_base::notify(int32_t verb, const std::string& path) {
  protocol::Message inner;
  inner.set_verb(static_cast<protocol::Message::Verb>(verb));
  inner.set_path(path);
  inner.set_origin("internal");
  protocol::Message envelope;
  envelope.set_verb(protocol::Message::BROADCAST);
  envelope.set_path(constants::routes::subscribe_event);
  envelope.mutable_payload()->PackFrom(inner);
  if (auto impl = router_impl::current()) {
    impl->send_message(std::move(envelope), nullptr);
  } else {
    QORV_LOG_DEBUG("Skipping send_message: router not available. Path: %s", path.c_str());
  }
}

}  // namespace qorv::router
