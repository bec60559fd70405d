#pragma once
// The updater proxy: serves, in this process, the routes of the suite's updater service, which
// runs in another process behind the named pipe "\\.\pipe\<remote name>".
//
// Created through create_updater_proxy and always held by std::shared_ptr (the router keeps one;
// route handlers hold weak references). Threads: router workers run on_start/on_stop and the
// forwarding handler, which runs on the posting thread instead while the proxy's queue is idle;
// the pipe client's I/O thread delivers the IPC events; one timer thread per proxy, started with
// the first held request, completes held requests whose time is up;
// reconnects and the re-sending of remote broadcasts run on the background queue. Lock order:
// client_mutex, then the client node's locks, then connection_mutex; connection_mutex may be held
// while sending (the IPC layer's locks come after it). broadcast_mutex is taken alone.
//
// What arrives from the pipe is never sent back to it: remote broadcasts are re-sent locally
// past the proxy's own routes, through a bounded queue of their own, so that a flooding service
// delays neither local requests nor the proxy's queue. A subscriber that falls behind holds back
// the re-sending: no broadcast is re-sent while max_broadcasts_in_delivery deliveries, or their
// max_broadcast_bytes_in_delivery, wait in the subscribers' queues, and the rest wait in the
// proxy's queue, whose oldest make room for the newest.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common_protocol/message.pb.h"
#include "ipc/IpcMessage.h"
#include "ipc/Node.h"
#include "router/endpoint_proxy.h"
#include "router/future_result_impl.h"
#include "router/message_queue_impl.h"
#include "utils/threading/util_reference_counter.h"

namespace qorv::router {

class endpoint_updater_proxy;

// Counts the background jobs that refer to an object; its owner waits for zero when torn down.
class dispatch_helper {
 public:
  util::reference_counter jobs_in_flight;
};

// A message queue that records the routes an endpoint declares instead of registering them.
class updater_harvesting_queue : public message_queue_impl {
 public:
  explicit updater_harvesting_queue(endpoint_updater_proxy* proxy);
  uint32_t register_handler(uint32_t verb, const std::string& path, request_handler handler,
                            std::shared_ptr<google::protobuf::Message> prototype) override;

 private:
  endpoint_updater_proxy* proxy_;  // not owned; the proxy outlives the harvest
};

class endpoint_updater_proxy : public endpoint_proxy,
                               public dispatch_helper,
                               public ipc::ObserverWrapper,
                               public wait_helper {
 public:
  // The waits and limits of the proxy. Tests shorten the waits; the limits bound what a silent or
  // hostile updater service can make this process hold.
  struct settings {
    std::chrono::nanoseconds hold_back = std::chrono::seconds(60);  // how long a request waits unsent
    int64_t reconnect_delay_ms = 500;                                // after a lost or failed connection
    size_t max_held = 10000;                                         // requests waiting to be sent
    size_t max_pending = 10000;                                      // requests sent, waiting for a reply
    uint64_t max_frame = 16 * 1024 * 1024;                           // largest frame taken from the pipe
    size_t max_remote_broadcasts = 1000;                             // broadcasts waiting to be re-sent
    size_t max_remote_broadcast_bytes = 2 * 1024 * 1024;             // their bytes as read from the pipe
    size_t max_broadcasts_in_delivery = 100;  // re-sent, not yet handled by every subscriber
    size_t max_broadcast_bytes_in_delivery = 2 * 1024 * 1024;  // their bytes, counted for each subscriber
  };

  static std::shared_ptr<endpoint_updater_proxy> create(const std::string& remote_name);
  static std::shared_ptr<endpoint_updater_proxy> create(const std::string& remote_name, settings config);
  ~endpoint_updater_proxy() override;

  // endpoint_interface
  void register_routes() override;
  request::status on_start(std::shared_ptr<request> request) override;
  request::status on_stop(std::shared_ptr<request> request) override;
  // endpoint_proxy: records the template's routes. Called once, before registration.
  void set_local_endpoint(std::shared_ptr<endpoint_base> local) override;

  // The handler of every recorded route but the BROADCAST declarations.
  request::status proxying_handler(std::shared_ptr<request> request);
  // Handles one message from the remote service. False when the message is malformed (its
  // message id is not a decimal number that fits 64 bits): the connection is then dropped.
  bool HandleResponse(const ipc::IpcMessage& message);
  // The same for the payload of an IPC message (its type is not examined).
  bool HandleResponse(std::string_view payload);

  // wait_helper: a sender waiting for a forwarded request's reply reads the pipe itself while the
  // pipe client's I/O thread only waits for it (replies to others that it meets are handled too).
  void help_until(const std::function<bool()>& ready, std::chrono::steady_clock::time_point until) override;

  // ipc::Observer, called on the pipe client's I/O thread, or on a sender's thread in help_until.
  void OnOpen(std::string_view id) override;
  void OnData(std::string_view id, const std::vector<uint8_t>& bytes) override;
  void OnWritten(std::string_view id) override;
  void OnClose(std::string_view id) override;
  void OnLog(std::string_view id, ipc::Log::Level level, const std::string& text) override;

  // What the proxy holds now (for diagnostics and tests).
  size_t held_count();
  size_t pending_count();
  // Remote broadcasts dropped because the queue of broadcasts to re-send was full (in count or
  // bytes), or because one alone was larger than the queue's bytes.
  uint64_t dropped_broadcast_count();
  bool clear_to_send_now() const { return clear_to_send.load(); }
  std::string current_connection_id();
  // Starts the process-wide message-id counter again from 1 (tests run several proxies in turn).
  static void reset_message_ids();

 protected:
  endpoint_updater_proxy(std::string remote_name, settings config);

 private:
  friend class updater_harvesting_queue;

  // These expect connection_mutex held.
  bool _send_request_to_remote(const request_ptr& request);
  void hold_back(const request_ptr& request);
  void arm_timer();
  // The timer thread: sleeps until the oldest held request's deadline, then completes what is due.
  void run_timer();
  void reconnect();
  // Keeps the broadcast, read from the pipe as `bytes` bytes, for re-sending: the oldest waiting
  // ones make room for it, and one larger than the queue's bytes is dropped itself.
  void queue_remote_broadcast(protocol::Message message, size_t bytes);
  // These expect broadcast_mutex held.
  void count_dropped_broadcast();
  void clear_remote_broadcasts();
  // A subscriber has handled one re-sent broadcast of `bytes`: re-sending goes on if it waited
  // for room.
  void broadcast_delivered(size_t bytes);
  // Whether another broadcast may be re-sent; under broadcast_mutex.
  bool delivery_has_room() const;
  void resend_remote_broadcasts();
  // Posts resend_remote_broadcasts to the background queue; without one the waiting ones go.
  void post_resend();
  local_connection::LocalClientParameters client_parameters() const;
  void record_route(int32_t kind, const std::string& path, std::shared_ptr<google::protobuf::Message> prototype);

  const settings settings_;
  std::weak_ptr<wait_helper> as_helper;  // this proxy, set once routes are registered
  std::map<std::pair<int32_t, std::string>, std::shared_ptr<google::protobuf::Message>> routes;
  std::shared_ptr<ipc::ClientNode> client_node;
  ipc::MessageBuffer receive_buffer;
  const std::string remote_name;
  std::string remote_origin;
  std::string connection_id;
  std::mutex connection_mutex;
  std::mutex client_mutex;
  std::atomic<bool> clear_to_send{false};
  std::atomic<bool> stopping{false};
  std::map<uint64_t, request_ptr> pending_requests;
  // The entry of the last answered request, reused for the next forward; holds no request.
  std::map<uint64_t, request_ptr>::node_type spare_pending;
  std::vector<uint8_t> send_buffer;  // every forward is serialised into it; under connection_mutex
  std::deque<std::pair<std::chrono::steady_clock::time_point, request_ptr>> held_requests;
  std::thread proxy_timer;           // started with the first held request, joined by the destructor
  std::condition_variable timer_wake;  // waited on with connection_mutex
  bool timer_stop = false;

  std::mutex broadcast_mutex;
  struct remote_broadcast {
    protocol::Message message;
    size_t bytes = 0;
  };
  std::deque<remote_broadcast> remote_broadcasts;
  size_t remote_broadcast_bytes = 0;  // the sum of the waiting ones' bytes
  // Deliveries begun and not completed; below zero for a moment when one completes before its
  // broadcast's deliveries are counted.
  int64_t broadcasts_in_delivery = 0;
  int64_t broadcast_bytes_in_delivery = 0;
  bool resend_stalled = false;  // re-sending waits for a delivery to complete
  bool resend_posted = false;
  uint64_t dropped_broadcasts = 0;
};

// The factory the program's start-up uses; `remote_name` is also the pipe's name.
std::shared_ptr<endpoint_updater_proxy> create_updater_proxy(const std::string& remote_name);

}  // namespace qorv::router
