#pragma once
// The pipe client's machinery: its I/O context and thread, the connect loop and the weak wrapper
// that the owner receives in place of the connection itself. While frames come and go, the I/O
// thread looks for the next event for a moment before it sleeps (never when the process may use
// a single processor); idle, it sleeps.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "concurrent/adaptive_spin.h"
#include "local_connection/LocalClient.h"
#include "local_connection/impl/ConnectionImpl.h"

namespace qorv::local_connection::impl {

// Forwards to the client's current connection while it exists; does nothing afterwards.
class ConnectionWrapper : public Connection {
 public:
  explicit ConnectionWrapper(std::weak_ptr<ConnectionImpl> connection) : m_connection(std::move(connection)) {}
  void addLogSink(std::unique_ptr<Log::SinkInterface> sink) override;
  void asyncRead(ReadCallback onRead) override;
  void write(const std::vector<uint8_t>& payload, WriteCallback done) override;
  bool writeOrQueue(const std::vector<uint8_t>& payload, WriteCallback done) override;
  bool readUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point until) override;
  void close() override;
  std::string description() override;
  RemoteInfo remoteInfo() override;

 private:
  std::weak_ptr<ConnectionImpl> m_connection;
};

// The result of one attempt to open the pipe: empty on success.
std::optional<ClientConnectionError> connectPipe(const std::shared_ptr<Connection>& connection,
                                                 const LocalClientParameters& parameters, const Log::SinkList& sinks);

class LocalClientImpl {
 public:
  explicit LocalClientImpl(LocalClientParameters parameters);
  ~LocalClientImpl();

  void addLogSink(std::unique_ptr<Log::SinkInterface> sink);
  bool start(OnConnected onConnected, OnConnectFailed onConnectFailed);
  bool stop();

 private:
  void thread();
  // On the I/O thread: runs what becomes ready, without sleeping, while the connection's
  // traffic is live (a frame left or arrived within the last moment).
  void spinWhileLive();
  void callback(OnConnected onConnected, OnConnectFailed onConnectFailed);
  void asyncConnect(std::shared_ptr<ConnectionImpl> connection, OnConnected onConnected,
                    OnConnectFailed onConnectFailed);
  void connected(const std::shared_ptr<ConnectionImpl>& connection, const OnConnected& onConnected);

  LocalClientParameters m_parameters;
  std::shared_ptr<ConnectionImpl> m_connection;
  asio::io_context m_context;
  std::shared_ptr<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
  asio::steady_timer m_retryTimer;
  std::thread m_thread;
  Log::SinkList m_sinks;
  std::mutex m_mutex;
  bool m_running = false;
  bool m_stopConnecting = false;
  concurrent::adaptive_spin m_spin;  // I/O thread only
};

}  // namespace qorv::local_connection::impl
