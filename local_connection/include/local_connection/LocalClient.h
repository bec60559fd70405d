#pragma once
// The client end of a named pipe served by another process, opened on an I/O thread of its own.
// The owner makes a client, adds log sinks, starts it once and stops (or destroys) it from any
// thread but the client's own I/O thread. Callbacks run on the I/O thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "local_connection/Connection.h"
#include "local_connection/Log.h"

namespace qorv::local_connection {

struct LocalClientParameters {
  std::string pipeName;         // opened as "\\.\pipe\" + pipeName
  int64_t pollIntervalMs = 0;   // wait before the next attempt; below 1: no further attempt
  uint64_t maxBufferSize = 0;   // size limit of one message; 0 means 0xFFFFFFFE
  bool flag = false;            // carried, not consulted
  int32_t signerPolicy = 1;     // 0 none, 1 signed by the maker's publisher, other: refuse all
};

inline constexpr uint64_t kDefaultMaxBufferSize = 0xFFFFFFFEull;

// Why a connect attempt failed.
enum ClientConnectionError : int32_t {
  Failed = 1,
  PipeNotFound = 2,
  SignerRefused = 3,
  AccessDenied = 4,
  PipeBusy = 5,
};

using OnConnected = std::function<void(std::shared_ptr<Connection>)>;
using OnConnectFailed = std::function<void(ClientConnectionError)>;

class ILocalClient {
 public:
  virtual ~ILocalClient() = default;
  virtual void addLogSink(std::unique_ptr<Log::SinkInterface> sink) = 0;
  virtual bool start(OnConnected onConnected) = 0;
  virtual bool start(OnConnected onConnected, OnConnectFailed onConnectFailed) = 0;
  virtual bool stop() = 0;
};

namespace impl {
class LocalClientImpl;
}

class LocalClient : public ILocalClient {
 public:
  explicit LocalClient(LocalClientParameters parameters);
  ~LocalClient() override;
  LocalClient(const LocalClient&) = delete;
  LocalClient& operator=(const LocalClient&) = delete;

  // Sinks are added before start; a null sink is ignored.
  void addLogSink(std::unique_ptr<Log::SinkInterface> sink) override;
  // False when already started or `onConnected` is empty.
  bool start(OnConnected onConnected) override;
  bool start(OnConnected onConnected, OnConnectFailed onConnectFailed) override;
  // Stops the attempts, closes the connection and joins the I/O thread; false when not running.
  // Throws std::system_error (resource deadlock) when called on the I/O thread.
  bool stop() override;

 private:
  std::unique_ptr<impl::LocalClientImpl> m_impl;
};

}  // namespace qorv::local_connection
