// IPC nodes: connections by random ID, one read outstanding, queued writes, observers' events.
#include "ipc/Node.h"

#include <algorithm>

#include "utils/log.h"
#include "utils/string/format.h"
#include "utils/uuid.h"

namespace qorv::ipc {

std::string newId() { return utils::uuid::UuidV4().to_string(); }

bool TransportLineWanted(Log::Level level) { return level != Log::Debug || utils::log::enabled(utils::log::debug); }

// ---------------------------------------------------------------------------------------------
// Observable and ObserverWrapper

bool Observable::addObserver(const std::string& key, const std::shared_ptr<Observer>& observer) {
  if (key.empty()) return false;
  std::lock_guard lock(observers_mutex);
  auto found = observers->find(key);
  if (found != observers->end() && !found->second.expired()) return false;
  auto table = std::make_shared<Table>(*observers);
  (*table)[key] = observer;
  observers = std::move(table);
  return true;
}

bool Observable::removeObserver(const std::string& key) {
  if (key.empty()) return false;
  std::lock_guard lock(observers_mutex);
  if (observers->find(key) == observers->end()) return false;
  auto table = std::make_shared<Table>(*observers);
  table->erase(key);
  observers = std::move(table);
  return true;
}

void Observable::notify(const std::function<void(std::string_view, const std::shared_ptr<Observer>&)>& function) {
  if (!function) return;
  forEachObserver(function);
}

ObserverWrapper::ObserverWrapper() : lambda_(std::make_shared<LambdaObserver>()) {
  lambda_->onOpen = [this](std::string_view id) { OnOpen(id); };
  lambda_->onData = [this](std::string_view id, const std::vector<uint8_t>& bytes) { OnData(id, bytes); };
  lambda_->onWritten = [this](std::string_view id) { OnWritten(id); };
  lambda_->onClose = [this](std::string_view id) { OnClose(id); };
  lambda_->onLog = [this](std::string_view id, Log::Level level, const std::string& text) { OnLog(id, level, text); };
}

ObserverWrapper::~ObserverWrapper() { lambda_.reset(); }

bool ObserverWrapper::observe(const std::string& key, Observable& observable) {
  return observable.addObserver(key, lambda_);
}

// ---------------------------------------------------------------------------------------------
// ConnectionWrapper

std::shared_ptr<ConnectionWrapper> ConnectionWrapper::create(std::string id,
                                                             std::shared_ptr<local_connection::Connection> connection) {
  auto wrapper = std::make_shared<ConnectionWrapper>(std::move(id), std::move(connection));
  std::weak_ptr<ConnectionWrapper> weak = wrapper;
  wrapper->connection->addLogSink(std::make_unique<ConnectionSink>(
      [weak](Log::Level level, const std::string& text) {
        if (auto w = weak.lock())
          w->forEachObserver([&](std::string_view, const std::shared_ptr<Observer>& o) { o->OnLog(w->id, level, text); });
      },
      TransportLineWanted));
  return wrapper;
}

ConnectionWrapper::ConnectionWrapper(std::string id, std::shared_ptr<local_connection::Connection> connection)
    : id(std::move(id)), connection(std::move(connection)) {}

void ConnectionWrapper::startRead() {
  // The callback captures only `this` (no allocation each time); the wrapper is kept alive by the
  // reference stored for the operation, taken back when it completes.
  read_keep_alive = shared_from_this();
  reading = true;
  connection->asyncRead(
      [this](local_connection::ErrorCode error, const std::vector<uint8_t>& bytes) { onReadDone(error, bytes); });
}

size_t ConnectionWrapper::pump() {
  std::string refused;
  size_t written = 0;
  {
    std::lock_guard lock(wrapper_mutex);
    if (!open) return 0;
    if (!reading) startRead();
    written = pumpLocked(refused);
  }
  reportRefused(refused);
  return written;
}

size_t ConnectionWrapper::pumpLocked(std::string& refused) {
  size_t written = 0;
  while (!writing && !write_queue.empty()) {
    std::vector<uint8_t> buffer = std::move(write_queue.front());
    write_queue.pop_front();
    queued_bytes -= buffer.size();
    written += writeLocked(buffer, refused);
  }
  return written;
}

size_t ConnectionWrapper::writeLocked(const std::vector<uint8_t>& buffer, std::string& refused) {
  try {
    // A buffer that leaves at once needs no completion; otherwise the completion, which takes
    // wrapper_mutex first, finds the keep-alive set below.
    if (connection->writeOrQueue(buffer, [this](local_connection::ErrorCode error) { onWriteDone(error); })) return 1;
    write_keep_alive = shared_from_this();
    writing = true;
  } catch (const std::exception& e) {
    writing = false;
    write_keep_alive.reset();
    // A buffer the transport will not take is dropped here rather than thrown into the I/O
    // thread; the connection goes on with the next one.
    refused = utils::string::format("Dropped a buffer of %zu bytes: %s", buffer.size(), e.what());
  }
  return 0;
}

void ConnectionWrapper::reportRefused(const std::string& refused) {
  if (!refused.empty())
    forEachObserver([&](std::string_view, const std::shared_ptr<Observer>& o) { o->OnLog(id, Log::Error, refused); });
}

void ConnectionWrapper::reportWritten(size_t count) {
  for (size_t i = 0; i < count; ++i)
    forEachObserver([&](std::string_view, const std::shared_ptr<Observer>& o) { o->OnWritten(id); });
}

void ConnectionWrapper::onReadDone(local_connection::ErrorCode error, const std::vector<uint8_t>& bytes) {
  // The next read's start and the observers' handling of these bytes ask the log level at every
  // step: one look answers them all.
  const utils::log::LevelScope log_levels;
  std::shared_ptr<ConnectionWrapper> self;
  bool report = false;
  bool deliver = false;
  {
    std::lock_guard lock(wrapper_mutex);
    self = std::move(read_keep_alive);
    reading = false;
    if (!open || error != 0) {
      report = shutdown() && notify_on_close;
    } else {
      // The next read is asked for here, before the observers see these bytes; the transport
      // starts it once this call has returned. No pump afterwards has to take this lock while a
      // sender that the observers have just woken holds it across its send.
      startRead();
      deliver = true;
    }
  }
  if (error == local_connection::Failure) {
    // A frame cut short: the stream cannot be trusted past it.
    const std::string text = "Truncated frame on connection " + id + "; closing it";
    forEachObserver([&](std::string_view, const std::shared_ptr<Observer>& o) { o->OnLog(id, Log::Warning, text); });
  }
  if (report) notifyClose();
  // Nothing is delivered once the connection is closed: an observer that closes it on bad data
  // sees no frame that was already buffered behind it.
  if (deliver)
    forEachObserver([&](std::string_view, const std::shared_ptr<Observer>& o) { o->OnData(id, bytes); });
}

void ConnectionWrapper::onWriteDone(local_connection::ErrorCode error) {
  std::shared_ptr<ConnectionWrapper> self;
  {
    std::lock_guard lock(wrapper_mutex);
    self = std::move(write_keep_alive);
  }
  if (!complete(error, writing)) return;
  forEachObserver([&](std::string_view, const std::shared_ptr<Observer>& o) { o->OnWritten(id); });
  // What was queued behind this write goes on from here.
  if (const size_t written = pump()) reportWritten(written);
}

bool ConnectionWrapper::send(const std::vector<uint8_t>& bytes, size_t& written) {
  std::string refused;
  {
    std::lock_guard lock(wrapper_mutex);
    if (!open || bytes.empty()) return false;
    if (!reading) startRead();
    if (!writing && write_queue.empty()) {
      // Nothing ahead of these bytes: they go to the transport as they are, in one lock.
      written = writeLocked(bytes, refused);
    } else {
      if (!write_queue.empty() && queued_bytes + bytes.size() > kMaxQueuedBytes) return false;
      queued_bytes += bytes.size();
      write_queue.push_back(bytes);
      written = pumpLocked(refused);
    }
  }
  reportRefused(refused);
  return true;
}

bool ConnectionWrapper::shutdown() {
  if (open) {
    connection->close();
    open = false;
    write_queue.clear();
    queued_bytes = 0;
  }
  return !reading && !writing;
}

bool ConnectionWrapper::complete(int32_t error, bool& flag) {
  bool report = false;
  {
    std::lock_guard lock(wrapper_mutex);
    flag = false;
    if (!open || error != 0) report = shutdown() && notify_on_close;
  }
  if (report) notifyClose();
  return error == 0;
}

bool ConnectionWrapper::readUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point until) {
  return connection->readUntil(done, until);
}

void ConnectionWrapper::close(bool notify) {
  bool report = false;
  {
    std::lock_guard lock(wrapper_mutex);
    const bool wasOpen = open;
    notify_on_close = notify;
    report = shutdown() && notify && wasOpen;
  }
  if (report) notifyClose();
}

void ConnectionWrapper::notifyClose() {
  forEachObserver([&](std::string_view, const std::shared_ptr<Observer>& o) { o->OnClose(id); });
}

// ---------------------------------------------------------------------------------------------
// Node

Node::Node() : node_id(newId()) { sinks.push_back(makeNodeSink()); }

Node::~Node() = default;

std::unique_ptr<Log::SinkInterface> Node::makeNodeSink() {
  return std::make_unique<ConnectionSink>([this](Log::Level level, const std::string& text) {
    forEachObserver([&](std::string_view, const std::shared_ptr<Observer>& o) { o->OnLog(node_id, level, text); });
  });
}

void Node::log(Log::Level level, const std::string& text) {
  for (const auto& sink : sinks) sink->log(level, text);
}

bool Node::send(const std::string& id, const std::vector<uint8_t>& bytes) {
  if (bytes.size() >= max_buffer.load()) return false;
  std::shared_ptr<ConnectionWrapper> wrapper;
  {
    // Only the look-up under the node's lock: the I/O thread pumps the same connection after
    // every event and need not wait for this thread's send to leave the socket.
    std::lock_guard lock(node_mutex);
    auto found = connections.find(id);
    if (found == connections.end()) return false;
    wrapper = found->second;
  }
  size_t written = 0;
  if (!wrapper->send(bytes, written)) return false;
  if (written != 0) wrapper->reportWritten(written);
  return true;
}

bool Node::close(const std::string& id) {
  std::shared_ptr<ConnectionWrapper> wrapper;
  {
    std::lock_guard lock(node_mutex);
    auto found = connections.find(id);
    if (found == connections.end()) return false;
    wrapper = found->second;
  }
  wrapper->close(true);
  return true;
}

bool Node::readUntil(std::string_view id, const std::function<bool()>& done,
                     std::chrono::steady_clock::time_point until) {
  std::shared_ptr<ConnectionWrapper> wrapper;
  {
    std::lock_guard lock(node_mutex);
    auto found = connections.find(id);
    if (found == connections.end()) return done();
    wrapper = found->second;
  }
  return wrapper->readUntil(done, until);
}

void Node::addConnection(const std::string& id, const std::shared_ptr<ConnectionWrapper>& wrapper) {
  wrapper->addObserver(node_id, self());
  {
    std::lock_guard lock(node_mutex);
    connections.emplace(id, wrapper);
  }
  if (const size_t written = wrapper->pump()) wrapper->reportWritten(written);
}

void Node::closeAll() {
  std::map<std::string, std::shared_ptr<ConnectionWrapper>, std::less<>> closing;
  {
    std::lock_guard lock(node_mutex);
    closing.swap(connections);
  }
  for (auto& [id, wrapper] : closing) wrapper->close(true);
}

void Node::OnOpen(std::string_view) {}

// A connection starts its next read and its next write itself; the node only relays.
void Node::OnData(std::string_view id, const std::vector<uint8_t>& bytes) {
  forEachObserver([&](std::string_view, const std::shared_ptr<Observer>& o) { o->OnData(id, bytes); });
}

void Node::OnWritten(std::string_view id) {
  forEachObserver([&](std::string_view, const std::shared_ptr<Observer>& o) { o->OnWritten(id); });
}

void Node::OnClose(std::string_view id) {
  log(Log::Debug, utils::string::format("The connection %s has been closed", std::string(id).c_str()));
  forEachObserver([&](std::string_view, const std::shared_ptr<Observer>& o) { o->OnClose(id); });
  std::lock_guard lock(node_mutex);
  auto found = connections.find(id);
  if (found != connections.end()) {
    found->second->removeObserver(node_id);
    connections.erase(found);
  }
}

void Node::OnLog(std::string_view id, Log::Level level, const std::string& text) {
  forEachObserver([&](std::string_view, const std::shared_ptr<Observer>& o) { o->OnLog(id, level, text); });
}

// ---------------------------------------------------------------------------------------------
// ClientNode

std::shared_ptr<ClientNode> ClientNode::create() { return std::shared_ptr<ClientNode>(new ClientNode()); }

ClientNode::~ClientNode() {
  std::lock_guard lock(client_mutex);
  client.reset();  // stops the pipe client and joins its thread before the members go
}

bool ClientNode::connect(LocalClientParameters parameters) {
  std::lock_guard lock(client_mutex);
  if (client) return false;
  max_buffer.store(parameters.maxBufferSize == 0 ? local_connection::kDefaultMaxBufferSize : parameters.maxBufferSize);
  client = std::make_unique<local_connection::LocalClient>(std::move(parameters));
  client->addLogSink(makeNodeSink());
  client->start([this](std::shared_ptr<local_connection::Connection> c) { onConnected(std::move(c)); },
                [this](local_connection::ClientConnectionError e) { onConnectFailed(e); });
  return true;
}

bool ClientNode::disconnect() {
  std::lock_guard lock(client_mutex);
  if (!client) return false;
  closeAll();
  client->stop();
  client.reset();
  return true;
}

void ClientNode::onConnected(std::shared_ptr<local_connection::Connection> connection) {
  const std::string id = newId();
  auto wrapper = ConnectionWrapper::create(id, std::move(connection));
  addConnection(id, wrapper);
  log(Log::Debug, utils::string::format("The new connection has been established with ID %s", id.c_str()));
  forEachObserver([&](std::string_view, const std::shared_ptr<Observer>& o) { o->OnOpen(id); });
}

void ClientNode::onConnectFailed(local_connection::ClientConnectionError) {
  log(Log::Error, "Failed to establish the connection");
  forEachObserver([&](std::string_view, const std::shared_ptr<Observer>& o) { o->OnClose(node_id); });
}

}  // namespace qorv::ipc
