// The updater proxy: the updater service's routes, served here and forwarded over its pipe.
#include "router/endpoint_updater_proxy.h"


#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "common_protocol/message.pb.h"
#include "concurrent/dp_queue.h"
#include "constants/feature_flags.h"
#include "protocol/json.h"
#include "router/message_bytes.h"
#include "router/router.h"
#include "router/reply_reader.h"
#include "router/request_impl.h"
#include "router/router_impl.h"
#include "qorv_util/feature_flags_loader.h"
#include "qorv_util/protobuf_utils.h"
#include "utils/log.h"
#include "utils/threading/thread_name.h"
#include "utils/uuid.h"

namespace qorv::router {

namespace {

// The process-wide counter of forwarded messages; changed only under a proxy's connection_mutex
// (the program has a single proxy).
uint64_t next_message_id = 0;

const char* const kIpcType = "protobuf";
const char* const kTimerName = "Updater proxy timer";
// Remote broadcasts re-sent by one background job before it makes room for other jobs.
constexpr size_t kResendBatch = 64;
// The largest forwarding buffer kept for the next forward.
constexpr size_t kKeptSendBuffer = 64 * 1024;

std::vector<uint8_t> wrap(const protocol::Message& message) {
  return ipc::SerializeMessage(ipc::IpcMessage(kIpcType, message.SerializeAsString()));
}

void put_be32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

// The IPC message that forwards `message` under the message id `id`, serialised once, straight
// into `out` (its capacity kept from one forward to the next). The id is field 1 of a Message:
// written first, ahead of the request's own fields, it gives the bytes a copy with the id set
// would serialise to, without the copy. The message's own fields are written directly unless it
// carries fields only protobuf knows how to write back.
void forward_bytes(const protocol::Message& message, uint64_t id, std::vector<uint8_t>& out) {
  if (!message.msg_id().empty()) {
    protocol::Message copy = message;
    copy.set_msg_id(std::to_string(id));
    out = wrap(copy);
    return;
  }
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
  const auto digit_count = static_cast<size_t>(end - digits);
  size_t body = 0;
  const bool plain = message_bytes::size_of(message, body);
  const size_t type_length = std::strlen(kIpcType);
  const size_t payload_length = 2 + digit_count + body;
  out.resize(8 + type_length + payload_length);
  uint8_t* at = out.data();
  put_be32(at, static_cast<uint32_t>(type_length));
  std::memcpy(at + 4, kIpcType, type_length);
  at += 4 + type_length;
  put_be32(at, static_cast<uint32_t>(payload_length));
  at += 4;
  *at++ = 0x0A;  // field 1, length-delimited
  *at++ = static_cast<uint8_t>(digit_count);
  std::memcpy(at, digits, digit_count);
  at += digit_count;
  if (plain)
    message_bytes::write(message, at);
  else
    message.SerializeWithCachedSizesToArray(at);
}

std::string verb_name(const protocol::Message& message) { return protocol::Message::Verb_Name(message.verb()); }

// Peer bytes as printable text for a log line: at most 256 bytes, others as \xNN.
std::string printable(const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < 256; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  if (bytes.size() > 256) out += "...";
  return out;
}

// A reply's message id: leading white space skipped, then decimal digits up to the first other
// character. False when no digit comes first or the number does not fit 64 bits.
bool parse_message_id(const std::string& text, uint64_t& id) {
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  if (at == text.size() || text[at] < '0' || text[at] > '9') return false;
  uint64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  id = value;
  return true;
}

void ask_llc_check() {
  // Asked before every connect as the product does; the signer policy stays 0 whatever it says.
  if (auto* flags = util::feature_flags::features::instance())
    (void)flags->is_enabled(constants::feature_flags::llc_check, true);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Harvesting the template's routes

updater_harvesting_queue::updater_harvesting_queue(endpoint_updater_proxy* proxy)
    : message_queue_impl(std::weak_ptr<router_impl>(), "harvesting_queue"), proxy_(proxy) {}

uint32_t updater_harvesting_queue::register_handler(uint32_t verb, const std::string& path, request_handler,
                                                    std::shared_ptr<google::protobuf::Message> prototype) {
  proxy_->record_route(static_cast<int32_t>(verb), path, std::move(prototype));
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Life cycle

std::shared_ptr<endpoint_updater_proxy> create_updater_proxy(const std::string& remote_name) {
  return endpoint_updater_proxy::create(remote_name);
}

std::shared_ptr<endpoint_updater_proxy> endpoint_updater_proxy::create(const std::string& remote_name) {
  return create(remote_name, settings{});
}

std::shared_ptr<endpoint_updater_proxy> endpoint_updater_proxy::create(const std::string& remote_name, settings config) {
  return std::shared_ptr<endpoint_updater_proxy>(new endpoint_updater_proxy(remote_name, config));
}

endpoint_updater_proxy::endpoint_updater_proxy(std::string name, settings config)
    : settings_(config),
      client_node(ipc::ClientNode::create()),
      receive_buffer(config.max_frame),
      remote_name(std::move(name)) {
  QORV_LOG_INFO("Creating endpoint updater proxy for %s\n", remote_name.c_str());
  observe(utils::uuid::UuidV4().to_string(), *client_node);
}

endpoint_updater_proxy::~endpoint_updater_proxy() {
  QORV_LOG_INFO("Destroying endpoint updater proxy for %s\n", remote_name.c_str());
  stopping.store(true);
  // No IPC event may reach the members below once they start going away, and none may hold a
  // request back (arming a new timer) after the timer has been taken.
  {
    std::lock_guard lock(client_mutex);
    client_node->disconnect();
  }
  // Held requests go without completion.
  decltype(held_requests) dropped;
  {
    std::lock_guard lock(connection_mutex);
    dropped.swap(held_requests);
    timer_stop = true;
  }
  timer_wake.notify_all();
  if (proxy_timer.joinable()) proxy_timer.join();
  jobs_in_flight.wait_for_zero();
}

void endpoint_updater_proxy::reset_message_ids() { next_message_id = 0; }

void endpoint_updater_proxy::record_route(int32_t kind, const std::string& path,
                                          std::shared_ptr<google::protobuf::Message> prototype) {
  std::lock_guard lock(connection_mutex);
  routes.emplace(std::make_pair(kind, path), std::move(prototype));  // the first declaration wins
}

void endpoint_updater_proxy::set_local_endpoint(std::shared_ptr<endpoint_base> local) {
  if (!local) return;
  auto queue = std::make_shared<updater_harvesting_queue>(this);
  local->set_message_queue(queue);
  local->register_routes();
  local.reset();
}

void endpoint_updater_proxy::register_routes() {
  std::weak_ptr<endpoint_updater_proxy> weak = std::static_pointer_cast<endpoint_updater_proxy>(shared_from_this());
  {
    std::lock_guard lock(connection_mutex);
    as_helper = weak;
  }
  // The forwarding handler only takes connection_mutex and the pipe's locks, never blocks (sends
  // are queued, unsent requests held back) and posts nothing back into the router, so an idle
  // queue may run it on the posting thread and save two thread hand-offs.
  if (auto* queue = dynamic_cast<message_queue_impl*>(get_message_queue().get())) queue->run_on_poster_when_idle(true);
  for (const auto& [key, prototype] : routes) {
    const auto& [kind, path] = key;
    if (kind == protocol::Message::BROADCAST) {
      declare_route(kind, path, nullptr, prototype, nullptr);
      continue;
    }
    declare_route(
        kind, path,
        [weak](std::shared_ptr<request> r) -> request::status {
          auto self = weak.lock();
          if (!self)
            throw std::runtime_error("Failed to get strong ptr to:  class qorv::router::endpoint_updater_proxy");
          return self->proxying_handler(std::move(r));
        },
        prototype, nullptr);
  }
}

local_connection::LocalClientParameters endpoint_updater_proxy::client_parameters() const {
  local_connection::LocalClientParameters p;
  p.pipeName = remote_name;
  p.pollIntervalMs = 0;  // one attempt; the proxy reconnects by itself
  p.maxBufferSize = settings_.max_frame;
  p.flag = true;
  p.signerPolicy = 0;
  return p;
}

request::status endpoint_updater_proxy::on_start(std::shared_ptr<request> request) {
  ask_llc_check();
  {
    std::lock_guard lock(client_mutex);
    stopping.store(false);
    client_node->connect(client_parameters());
  }
  return request->complete();
}

request::status endpoint_updater_proxy::on_stop(std::shared_ptr<request> request) {
  {
    std::lock_guard lock(client_mutex);
    stopping.store(true);
    client_node->disconnect();
  }
  return request->complete();
}

// ---------------------------------------------------------------------------------------------
// Requests

request::status endpoint_updater_proxy::proxying_handler(std::shared_ptr<request> r) {
  std::lock_guard lock(connection_mutex);
  if (r->is_broadcast() && r->message().origin() == remote_origin) {
    QORV_LOG_INFO("Stopping broadcast for %s\n", r->to_string().c_str());
    return r->complete();
  }
  if (!_send_request_to_remote(r)) {
    QORV_LOG_INFO("Queueing up message (proxy not connected yet): %s\n", r->to_string().c_str());
    hold_back(r);
  }
  return r->detach();
}

bool endpoint_updater_proxy::_send_request_to_remote(const request_ptr& r) {
  if (!clear_to_send.load()) return false;
  const uint64_t id = ++next_message_id;
  const protocol::Message& message = r->message();
  forward_bytes(message, id, send_buffer);
  const bool sent = client_node->send(connection_id, send_buffer);
  // A large note's buffer is not kept for the small ones that follow.
  if (send_buffer.capacity() > kKeptSendBuffer) std::vector<uint8_t>().swap(send_buffer);
  if (!sent) return false;
  if (utils::log::enabled(utils::log::info)) {
    protocol::Message copy = message;
    copy.set_msg_id(std::to_string(id));
    QORV_LOG_INFO("Forwarded via proxy: %s %s\n%s\n", verb_name(copy).c_str(), copy.path().c_str(),
                  util::protobuf::to_string(copy, true, true).c_str());
  }
  if (pending_requests.size() >= settings_.max_pending) {
    // The oldest request has waited longest for a reply that is not coming.
    auto oldest = pending_requests.begin();
    QORV_LOG_WARN("Too many requests wait for a reply; giving up on %s\n", oldest->second->to_string().c_str());
    oldest->second->complete_with_error(protocol::Result::UNREACHABLE, "no reply from the updater service");
    pending_requests.erase(oldest);
  }
  if (spare_pending.empty()) {
    pending_requests.emplace(id, r);
  } else {
    spare_pending.key() = id;
    spare_pending.mapped() = r;
    pending_requests.insert(std::move(spare_pending));
  }
  if (!as_helper.expired()) static_cast<request_impl*>(r.get())->set_wait_helper(as_helper);
  return true;
}

void endpoint_updater_proxy::help_until(const std::function<bool()>& ready, std::chrono::steady_clock::time_point until) {
  // Kept per thread: the connection's id is copied without an allocation once a thread has one.
  thread_local std::string id;
  {
    std::lock_guard lock(connection_mutex);
    if (!clear_to_send.load()) return;
    id.assign(connection_id);
  }
  client_node->readUntil(id, ready, until);
}

void endpoint_updater_proxy::hold_back(const request_ptr& r) {
  if (held_requests.size() >= settings_.max_held) {
    QORV_LOG_WARN("Too many requests held back; refusing %s\n", r->to_string().c_str());
    r->complete_with_error(protocol::Result::UNREACHABLE, "too many requests wait for the updater service");
    return;
  }
  held_requests.emplace_back(std::chrono::steady_clock::now() + settings_.hold_back, r);
  arm_timer();
}

void endpoint_updater_proxy::arm_timer() {
  // Deadlines only ever grow at the back, so the sleeping timer needs a wake-up only when it has
  // nothing to wait for yet; one thread serves every held request.
  if (held_requests.empty() || timer_stop) return;
  if (!proxy_timer.joinable()) {
    proxy_timer = std::thread([this] { run_timer(); });
    return;
  }
  if (held_requests.size() == 1) timer_wake.notify_one();
}

void endpoint_updater_proxy::run_timer() {
  utils::threading::set_thread_name(kTimerName);
  std::unique_lock lock(connection_mutex);
  while (!timer_stop) {
    if (held_requests.empty()) {
      timer_wake.wait(lock);
      continue;
    }
    const auto deadline = held_requests.front().first;
    if (std::chrono::steady_clock::now() <= deadline) {
      timer_wake.wait_until(lock, deadline);
      continue;
    }
    try {
      QORV_LOG_INFO("ProxyTimer: returning unsent messages as UNREACHABLE...\n");
      while (!held_requests.empty() && held_requests.front().first < std::chrono::steady_clock::now()) {
        auto r = std::move(held_requests.front().second);
        held_requests.pop_front();
        QORV_LOG_ERROR("UNREACHABLE: %s\n", r->to_string().c_str());
        r->complete_with_error(protocol::Result::UNREACHABLE, std::string());
      }
    } catch (const std::exception& e) {
      QORV_LOG_ERROR("%s\n", e.what());
    } catch (...) {
      QORV_LOG_ERROR("Caught unknown exception!");
    }
  }
}

size_t endpoint_updater_proxy::held_count() {
  std::lock_guard lock(connection_mutex);
  return held_requests.size();
}

size_t endpoint_updater_proxy::pending_count() {
  std::lock_guard lock(connection_mutex);
  return pending_requests.size();
}

uint64_t endpoint_updater_proxy::dropped_broadcast_count() {
  std::lock_guard lock(broadcast_mutex);
  return dropped_broadcasts;
}

std::string endpoint_updater_proxy::current_connection_id() {
  std::lock_guard lock(connection_mutex);
  return connection_id;
}

// ---------------------------------------------------------------------------------------------
// IPC events

void endpoint_updater_proxy::OnOpen(std::string_view id) {
  {
    std::lock_guard lock(connection_mutex);
    connection_id = std::string(id);
    // A new stream: nothing of an earlier connection may be taken as the start of its data.
    receive_buffer.clear();
  }
  for (const auto& [key, prototype] : routes) {
    if (stopping.load()) {
      QORV_LOG_INFO("Received the stop request during external broadcasts subscription\n");
      return;
    }
    if (key.first != protocol::Message::BROADCAST) continue;
    protocol::Message subscribe;
    subscribe.set_verb(protocol::Message::SUBSCRIBE);
    subscribe.set_path(key.second);
    if (client_node->send(std::string(id), wrap(subscribe)))
      QORV_LOG_INFO("Subscribed to broadcasts for %s\n", key.second.c_str());
  }
}

void endpoint_updater_proxy::OnData(std::string_view id, const std::vector<uint8_t>& bytes) {
  // Messages that lie whole in this read are handled where they lie; only what straddles reads
  // is copied into the receive buffer.
  std::array<std::string_view, 4> in_place;
  size_t in_place_count = 0;
  std::vector<std::string_view> more_in_place;
  std::vector<std::unique_ptr<ipc::IpcMessage>> reassembled;
  bool malformed = false;
  {
    std::lock_guard lock(connection_mutex);
    receive_buffer.consume(bytes.data(), bytes.size(), [&](std::string_view, std::string_view payload) {
      if (in_place_count < in_place.size())
        in_place[in_place_count++] = payload;
      else
        more_in_place.push_back(payload);
    });
    auto& decoded = receive_buffer.messages();
    if (!decoded.empty()) {
      reassembled.reserve(decoded.size());
      for (auto& message : decoded) reassembled.push_back(std::move(message));
      decoded.clear();
    }
    if (receive_buffer.malformed()) {
      malformed = true;
      receive_buffer.clear();
    }
  }
  // One call takes one of the two roads, so the order of the messages is kept.
  bool ok = true;
  for (const auto& message : reassembled) ok = ok && HandleResponse(std::string_view(message->payload));
  for (size_t i = 0; i < in_place_count; ++i) ok = ok && HandleResponse(in_place[i]);
  for (const auto& payload : more_in_place) ok = ok && HandleResponse(payload);
  if (malformed || !ok) {
    QORV_LOG_ERROR("Malformed data from the updater service on connection %s; closing it\n", std::string(id).c_str());
    client_node->close(std::string(id));
  }
}

bool endpoint_updater_proxy::HandleResponse(const ipc::IpcMessage& ipc_message) {
  return HandleResponse(std::string_view(ipc_message.payload));
}

bool endpoint_updater_proxy::HandleResponse(std::string_view payload) {
  if (payload.empty()) {
    QORV_LOG_ERROR("The response is empty!\n");
    return true;
  }
  reply_reader reader;
  protocol::Message* parsed = reader.read(payload);
  if (parsed == nullptr) {
    QORV_LOG_ERROR("Failed to deserialize '%s'!\n", printable(std::string(payload)).c_str());
    return true;
  }
  protocol::Message& message = *parsed;
  if (utils::log::enabled(utils::log::info)) {
    QORV_LOG_INFO("proxy received %s %s\n", verb_name(message).c_str(), message.path().c_str());
    QORV_LOG_INFO("  Full Message: %s\n", protocol::to_log_json(message).c_str());
  }

  if (message.verb() == protocol::Message::BROADCAST) {
    queue_remote_broadcast(protocol::Message(message), payload.size());  // the kept message stays this thread's
    return true;
  }

  std::unique_lock lock(connection_mutex);
  if (message.verb() == protocol::Message::OPTIONS && message.path() == "/") {
    QORV_LOG_INFO("Received OOB message from remote site. Remote Origin: %s\n", message.origin().c_str());
    remote_origin = message.origin();
    QORV_LOG_INFO("We are now clear to send messages...\n");
    clear_to_send.store(true);
    auto held = std::move(held_requests);
    held_requests.clear();
    for (auto& [deadline, r] : held) {
      if (!r) {
        QORV_LOG_WARN("Empty request was found. Ignoring it.\n");
        continue;
      }
      QORV_LOG_INFO(" Sending queued up message: %s\n", r->to_string().c_str());
      if (!_send_request_to_remote(r)) {
        QORV_LOG_ERROR(" Could not send messages %s, holding it back...\n", r->to_string().c_str());
        hold_back(r);
      }
    }
    QORV_LOG_INFO("Done with remote initialization.\n");
    return true;
  }

  if (message.msg_id().empty()) {
    QORV_LOG_ERROR("The message has no msg_id field!\n");
    return true;
  }
  uint64_t id = 0;
  if (!parse_message_id(message.msg_id(), id)) {
    QORV_LOG_ERROR("Received message with a malformed id '%s'\n", printable(message.msg_id()).c_str());
    return false;
  }
  auto found = pending_requests.find(id);
  if (found == pending_requests.end()) {
    QORV_LOG_ERROR("Received message with id %lld, but there's no request pending for it!\n", static_cast<long long>(id));
    return true;
  }
  auto entry = pending_requests.extract(found);
  auto r = std::move(entry.mapped());
  spare_pending = std::move(entry);
  // Completed without the lock: the sender wakes now and its next note takes the lock at once.
  lock.unlock();
  static_cast<request_impl*>(r.get())->complete_taking(message);
  return true;
}

void endpoint_updater_proxy::OnWritten(std::string_view) {}

void endpoint_updater_proxy::queue_remote_broadcast(protocol::Message message, size_t bytes) {
  bool post = false;
  {
    std::lock_guard lock(broadcast_mutex);
    if (settings_.max_remote_broadcasts == 0 || bytes > settings_.max_remote_broadcast_bytes) {
      count_dropped_broadcast();
      return;
    }
    while (remote_broadcasts.size() >= settings_.max_remote_broadcasts ||
           settings_.max_remote_broadcast_bytes - remote_broadcast_bytes < bytes) {
      remote_broadcast_bytes -= remote_broadcasts.front().bytes;
      remote_broadcasts.pop_front();
      count_dropped_broadcast();
    }
    remote_broadcasts.push_back({std::move(message), bytes});
    remote_broadcast_bytes += bytes;
    if (!resend_posted && !resend_stalled) resend_posted = post = true;
  }
  if (post) post_resend();
}

void endpoint_updater_proxy::count_dropped_broadcast() {
  // Counted on every drop, logged at the first and then every thousandth.
  if (dropped_broadcasts++ % 1000 == 0)
    QORV_LOG_WARN("Too many broadcasts from the updater service wait to be re-sent; %llu dropped so far\n",
                  static_cast<unsigned long long>(dropped_broadcasts));
}

void endpoint_updater_proxy::clear_remote_broadcasts() {
  remote_broadcasts.clear();
  remote_broadcast_bytes = 0;
}

void endpoint_updater_proxy::post_resend() {
  jobs_in_flight.increment();
  const bool posted = concurrent::dpAsync([this](bool cancelled) {
    if (!cancelled) {
      resend_remote_broadcasts();
    } else {
      std::lock_guard lock(broadcast_mutex);
      clear_remote_broadcasts();
      resend_posted = false;
    }
    jobs_in_flight.decrement();
  });
  if (!posted) {
    std::lock_guard lock(broadcast_mutex);
    clear_remote_broadcasts();
    resend_posted = false;
    jobs_in_flight.decrement();
  }
}

void endpoint_updater_proxy::resend_remote_broadcasts() {
  auto impl = router_impl::current();
  const message_queue* own_queue = get_message_queue().get();
  // Weak, not shared: this job may run while the destructor waits for it, when no owner is left.
  const std::weak_ptr<endpoint_base> weak = weak_from_this();
  for (size_t sent = 0;; ++sent) {
    remote_broadcast next;
    {
      std::lock_guard lock(broadcast_mutex);
      if (remote_broadcasts.empty() || stopping.load()) {
        clear_remote_broadcasts();
        resend_posted = false;
        return;
      }
      if (sent == kResendBatch) break;
      if (!delivery_has_room()) {
        // The delivery that completes next posts this job again.
        resend_posted = false;
        resend_stalled = true;
        return;
      }
      next = std::move(remote_broadcasts.front());
      remote_broadcast_bytes -= next.bytes;
      remote_broadcasts.pop_front();
    }
    // Local subscribers see the remote's origin; the proxy's own routes are passed by, so what
    // came from the pipe never goes back to it.
    if (!impl) continue;
    const size_t bytes = next.bytes;
    const size_t deliveries =
        impl->send_message_skipping(std::move(next.message), own_queue, [weak, bytes](const std::shared_ptr<request>&) {
          if (auto self = weak.lock()) static_cast<endpoint_updater_proxy&>(*self).broadcast_delivered(bytes);
        });
    std::lock_guard lock(broadcast_mutex);
    broadcasts_in_delivery += static_cast<int64_t>(deliveries);
    broadcast_bytes_in_delivery += static_cast<int64_t>(deliveries * bytes);
  }
  // More are waiting: go on in a new job, behind what others have posted meanwhile.
  post_resend();
}

bool endpoint_updater_proxy::delivery_has_room() const {
  return broadcasts_in_delivery < static_cast<int64_t>(settings_.max_broadcasts_in_delivery) &&
         broadcast_bytes_in_delivery < static_cast<int64_t>(settings_.max_broadcast_bytes_in_delivery);
}

void endpoint_updater_proxy::broadcast_delivered(size_t bytes) {
  bool post = false;
  {
    std::lock_guard lock(broadcast_mutex);
    --broadcasts_in_delivery;
    broadcast_bytes_in_delivery -= static_cast<int64_t>(bytes);
    if (resend_stalled && delivery_has_room()) {
      resend_stalled = false;
      if (!resend_posted && !remote_broadcasts.empty()) resend_posted = post = true;
    }
  }
  if (post) post_resend();
}

void endpoint_updater_proxy::OnClose(std::string_view) {
  std::map<uint64_t, request_ptr> unanswered;
  {
    std::lock_guard lock(connection_mutex);
    clear_to_send.store(false);
    connection_id.clear();
    unanswered.swap(pending_requests);
  }
  // The ids are this connection's: no later connection can answer them.
  for (auto& [id, r] : unanswered) {
    QORV_LOG_ERROR("Connection to the updater service closed before the reply to %s (message id %llu)\n",
                   r->to_string().c_str(), static_cast<unsigned long long>(id));
    r->complete_with_error(protocol::Result::UNREACHABLE, "connection to the updater service closed");
  }
  // Counted before the check, so that a destructor that set `stopping` either sees this job or
  // this call sees `stopping`.
  jobs_in_flight.increment();
  if (stopping.load()) {
    jobs_in_flight.decrement();
    return;
  }
  auto queue = concurrent::dpBackgroundQueue();
  if (!queue) {
    jobs_in_flight.decrement();
    return;
  }
  const std::string name = queue->asyncAfter(
      settings_.reconnect_delay_ms,
      [this](bool cancelled) {
        if (!cancelled) reconnect();
        jobs_in_flight.decrement();
      },
      std::string());
  if (name.empty()) jobs_in_flight.decrement();
}

void endpoint_updater_proxy::reconnect() {
  ask_llc_check();
  std::lock_guard lock(client_mutex);
  if (stopping.load()) return;
  client_node->disconnect();
  client_node->connect(client_parameters());
}

void endpoint_updater_proxy::OnLog(std::string_view id, ipc::Log::Level level, const std::string& text) {
  const std::string who(id);
  if (level == ipc::Log::Error)
    QORV_LOG_ERROR("IPC connection %s: %s\n", who.c_str(), text.c_str());
  else if (level == ipc::Log::Warning)
    QORV_LOG_WARN("IPC connection %s: %s\n", who.c_str(), text.c_str());
  else
    QORV_LOG_DEBUG("IPC connection %s: %s\n", who.c_str(), text.c_str());
}

}  // namespace qorv::router
