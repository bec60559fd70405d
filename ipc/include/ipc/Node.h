#pragma once
// IPC nodes: connections named by random IDs, one read always outstanding on each, a write
// queue with one write in flight, and the five events relayed to the node's observers.
//
// Lock order: ClientNode's client_mutex, then node_mutex, then a wrapper's wrapper_mutex (node_mutex
// only finds a connection; a wrapper is pumped with its own lock alone); no lock
// of this layer is held while observers are called (but client_mutex during disconnect). Events
// arrive on the pipe client's I/O thread, except OnClose during disconnect, OnWritten of a
// buffer that left whole within `send`: that one is reported on the sending thread once `send`
// has released this layer's locks (observers must not take locks that a sender holds around it),
// and OnData delivered to a thread in readUntil (which holds no lock of this layer then).

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/Observer.h"
#include "local_connection/Connection.h"
#include "local_connection/LocalClient.h"

namespace qorv::ipc {

using local_connection::LocalClientParameters;

// The bytes one connection may hold waiting to be written: a peer that stops reading makes sends
// fail beyond it instead of growing the queue without end.
inline constexpr size_t kMaxQueuedBytes = 64 * 1024 * 1024;

// A version-4 UUID in its 36-character lower-case text form.
std::string newId();

// Relays log lines to a callable; does nothing when it is empty. A `wants` filter, when given,
// says which levels are worth formatting and relaying at all.
class ConnectionSink : public Log::SinkInterface {
 public:
  explicit ConnectionSink(std::function<void(Log::Level, const std::string&)> relay,
                          std::function<bool(Log::Level)> wants = {})
      : relay_(std::move(relay)), wants_(std::move(wants)) {}
  void log(Log::Level level, const std::string& message) override {
    if (relay_) relay_(level, message);
  }
  bool wants(Log::Level level) const override { return relay_ && (!wants_ || wants_(level)); }

 private:
  std::function<void(Log::Level, const std::string&)> relay_;
  std::function<bool(Log::Level)> wants_;
};

// The transport's debug lines only while the process logs at debug level; warnings and errors
// always.
bool TransportLineWanted(Log::Level level);

// One connection of a node, always owned through shared pointers (the node's table and every
// read or write in flight).
class ConnectionWrapper : public std::enable_shared_from_this<ConnectionWrapper>, public Observable {
 public:
  static std::shared_ptr<ConnectionWrapper> create(std::string id, std::shared_ptr<local_connection::Connection> connection);
  ConnectionWrapper(std::string id, std::shared_ptr<local_connection::Connection> connection);
  ~ConnectionWrapper() override = default;

  // Starts a read when none is in flight and a write when none is and the queue is not empty.
  // Returns how many buffers left whole at once; the caller reports them with reportWritten
  // once it holds no lock of this layer. A completed read starts the next one itself, and a
  // completed write the next write.
  size_t pump();
  // Tells the observers OnWritten `count` times.
  void reportWritten(size_t count);
  // Writes `bytes` on the calling thread when nothing is queued or in flight (no copy is made
  // when they leave whole at once); otherwise queues a copy behind what waits. False when closed,
  // `bytes` is empty or the queue already holds kMaxQueuedBytes. `written` (1 or 0) says whether
  // they left whole; the caller reports that with reportWritten once it holds no lock of this layer.
  bool send(const std::vector<uint8_t>& bytes, size_t& written);
  // Lets the calling thread read this connection's frames itself while it waits for `done` (see
  // local_connection::Connection::readUntil); OnData then reaches the observers on this thread.
  // Returns `done()`.
  bool readUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point until);
  // Closes the connection; OnClose follows once nothing is in flight (when `notify`).
  void close(bool notify);
  const std::string& connectionId() const { return id; }

 private:
  // Under wrapper_mutex, no read in flight.
  void startRead();
  // Under wrapper_mutex, no write in flight: hands `buffer` to the transport. 1 when it left
  // whole; 0 when its write is now in flight, or when the transport refused it (`refused` says
  // why).
  size_t writeLocked(const std::vector<uint8_t>& buffer, std::string& refused);
  // Under wrapper_mutex: writes from the queue until a write is in flight or the queue is empty.
  size_t pumpLocked(std::string& refused);
  void reportRefused(const std::string& refused);
  void onReadDone(local_connection::ErrorCode error, const std::vector<uint8_t>& bytes);
  void onWriteDone(local_connection::ErrorCode error);
  bool complete(int32_t error, bool& flag);
  bool shutdown();
  void notifyClose();

  const std::string id;
  std::shared_ptr<local_connection::Connection> connection;
  std::deque<std::vector<uint8_t>> write_queue;
  size_t queued_bytes = 0;  // the sum of the sizes in write_queue
  std::mutex wrapper_mutex;
  bool open = true;
  bool reading = false;
  bool writing = false;
  bool notify_on_close = true;
  // Keep the wrapper alive while its read or write is in flight.
  std::shared_ptr<ConnectionWrapper> read_keep_alive;
  std::shared_ptr<ConnectionWrapper> write_keep_alive;
};

class Node : public Observable, public Observer {
 public:
  Node();
  ~Node() override;

  virtual std::shared_ptr<Node> self() = 0;
  virtual bool connect(LocalClientParameters parameters) = 0;
  virtual bool disconnect() = 0;

  // True when the bytes were written or queued on the open connection `id`; false as well for a
  // buffer that the transport would refuse (at or above its size limit). Only bytes that have to
  // wait behind others, or that the socket does not take at once, are copied.
  bool send(const std::string& id, const std::vector<uint8_t>& bytes);
  // Closes the connection `id` (OnClose follows); false when there is none.
  bool close(const std::string& id);
  // The connection `id`'s readUntil; `done()` when there is no such connection.
  bool readUntil(std::string_view id, const std::function<bool()>& done, std::chrono::steady_clock::time_point until);
  const std::string& nodeId() const { return node_id; }

  // The node observes its connections.
  void OnOpen(std::string_view id) override;
  void OnData(std::string_view id, const std::vector<uint8_t>& bytes) override;
  void OnWritten(std::string_view id) override;
  void OnClose(std::string_view id) override;
  void OnLog(std::string_view id, Log::Level level, const std::string& text) override;

 protected:
  void addConnection(const std::string& id, const std::shared_ptr<ConnectionWrapper>& wrapper);
  void closeAll();
  void log(Log::Level level, const std::string& text);
  std::unique_ptr<Log::SinkInterface> makeNodeSink();

  const std::string node_id;
  std::map<std::string, std::shared_ptr<ConnectionWrapper>, std::less<>> connections;
  Log::SinkList sinks;
  std::mutex node_mutex;
  // The transport's size limit of one message for the current connections.
  std::atomic<uint64_t> max_buffer{local_connection::kDefaultMaxBufferSize};
};

class ClientNode : public std::enable_shared_from_this<ClientNode>, public Node {
 public:
  static std::shared_ptr<ClientNode> create();
  ~ClientNode() override;

  std::shared_ptr<Node> self() override { return shared_from_this(); }
  // Starts a new pipe client; false when one exists.
  bool connect(LocalClientParameters parameters) override;
  // Closes every connection and stops the pipe client; false when there was none. Must not be
  // called on the client's I/O thread (from an event).
  bool disconnect() override;

 protected:
  ClientNode() = default;

 private:
  void onConnected(std::shared_ptr<local_connection::Connection> connection);
  void onConnectFailed(local_connection::ClientConnectionError error);

  std::unique_ptr<local_connection::LocalClient> client;
  std::mutex client_mutex;
};

}  // namespace qorv::ipc
