// The pipe client's machinery: its I/O thread, the connect loop and the owner's weak wrapper.
#include "LocalClientImpl.h"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <system_error>

#include "local_connection/PeerIdentity.h"
#include "winapi/pipe_socket.h"

namespace qorv::local_connection {

namespace Log {
// Decides before any formatting whether the text is needed at all; an empty sink list gives false,
// so logging without sinks costs only this loop.
bool wanted(const SinkList& sinks, Level level) {
  for (const auto& sink : sinks)
    if (sink->wants(level)) return true;
  return false;
}

void write(const SinkList& sinks, Level level, const char* format, ...) {
  if (!wanted(sinks, level)) return;
  char stack[512];
  va_list args;
  va_start(args, format);
  // The first vsnprintf uses up args, so a second pass over the same arguments needs its own copy,
  // taken beforehand.
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(stack, sizeof(stack), format, args);
  va_end(args);
  std::string text;
  // A negative result means formatting failed; the raw format string is logged so that the message
  // is not lost.
  if (needed < 0) {
    text = format;
  } else if (static_cast<size_t>(needed) < sizeof(stack)) {
    text.assign(stack, static_cast<size_t>(needed));
  } else {
    // Reached when the text and its terminator do not fit in 512 bytes. With needed = 600 the
    // string grows to 601 so that vsnprintf can write the terminator, then is cut back to 600.
    text.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(text.data(), text.size(), format, copy);
    text.resize(static_cast<size_t>(needed));
  }
  va_end(copy);
  // Asks each sink again, because wanted() only established that at least one of them takes this
  // level.
  for (const auto& sink : sinks)
    if (sink->wants(level)) sink->log(level, text);
}
}  // namespace Log

LocalClient::LocalClient(LocalClientParameters parameters)
    : m_impl(std::make_unique<impl::LocalClientImpl>(std::move(parameters))) {}

// Defaulted here, where LocalClientImpl is a complete type, as the deleter of m_impl requires.
LocalClient::~LocalClient() = default;

void LocalClient::addLogSink(std::unique_ptr<Log::SinkInterface> sink) { m_impl->addLogSink(std::move(sink)); }

// Passes an empty failure callback, which asyncConnect tests for before calling.
bool LocalClient::start(OnConnected onConnected) { return m_impl->start(std::move(onConnected), {}); }

bool LocalClient::start(OnConnected onConnected, OnConnectFailed onConnectFailed) {
  return m_impl->start(std::move(onConnected), std::move(onConnectFailed));
}

bool LocalClient::stop() { return m_impl->stop(); }

namespace impl {

void ConnectionWrapper::addLogSink(std::unique_ptr<Log::SinkInterface> sink) {
  if (auto c = m_connection.lock()) c->addLogSink(std::move(sink));
}
// The locked pointer keeps the connection alive for the length of the call. Once the connection is
// gone, onRead is dropped without being called.
void ConnectionWrapper::asyncRead(ReadCallback onRead) {
  if (auto c = m_connection.lock()) c->asyncRead(std::move(onRead));
}
void ConnectionWrapper::write(const std::vector<uint8_t>& payload, WriteCallback done) {
  if (auto c = m_connection.lock()) c->write(payload, std::move(done));
}
bool ConnectionWrapper::writeOrQueue(const std::vector<uint8_t>& payload, WriteCallback done) {
  if (auto c = m_connection.lock()) return c->writeOrQueue(payload, std::move(done));
  return false;
}
// Without a connection there is nothing to wait for, so the condition is evaluated once and the
// deadline is ignored.
bool ConnectionWrapper::readUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point until) {
  if (auto c = m_connection.lock()) return c->readUntil(done, until);
  return done();
}
void ConnectionWrapper::close() {
  if (auto c = m_connection.lock()) c->close();
}
std::string ConnectionWrapper::description() {
  auto c = m_connection.lock();
  return c ? c->description() : std::string();
}
RemoteInfo ConnectionWrapper::remoteInfo() {
  auto c = m_connection.lock();
  return c ? c->remoteInfo() : RemoteInfo{};
}

namespace {
// Consecutive busy-pipe waits within one attempt before it reports PipeBusy.
constexpr int kMaxBusyWaits = 10;
// While a frame has left or arrived within this window, the I/O thread looks for the next event
// instead of sleeping: an answer that comes within it is taken without waking the thread, which on
// a machine whose idle processors halt costs tens of microseconds a round trip. Idle, it sleeps.
constexpr int64_t kLiveWindowNs = 100 * 1000;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Looking pays only while the peer can run beside this thread.
bool otherProcessorAvailable() {
  DWORD_PTR mine = 0;
  DWORD_PTR all = 0;
  // Clearing the lowest set bit leaves something only if two or more processors are allowed: 0110
  // & 0101 = 0100 is true, 0100 & 0011 = 0 is false. A failed query also counts as false.
  return GetProcessAffinityMask(GetCurrentProcess(), &mine, &all) && (mine & (mine - 1)) != 0;
}
}  // namespace

// Makes one blocking attempt and returns nullopt on success. The pipe handle is closed on every
// path that opened it, so the caller has nothing to release.
std::optional<ClientConnectionError> connectPipe(const std::shared_ptr<Connection>& connection,
                                                 const LocalClientParameters& parameters, const Log::SinkList& sinks) {
  auto pipe = std::dynamic_pointer_cast<ConnectionImpl>(connection);
  if (!pipe) return Failed;
  const std::string path = "\\\\.\\pipe\\" + parameters.pipeName;
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int busy = 0;; ++busy) {
    handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                         nullptr);
    if (handle != INVALID_HANDLE_VALUE) break;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return PipeNotFound;
    if (error == ERROR_ACCESS_DENIED) {
      Log::write(sinks, Log::Error, "Refusing the pipe server of %s: not a trusted pipe of this machine", path.c_str());
      return AccessDenied;
    }
    if (error != ERROR_PIPE_BUSY) return Failed;
    // A successful wait reserves nothing, since another client may take the free instance first,
    // hence the new open. With a limit of 10 there are at most ten waits and eleven opens.
    if (busy >= kMaxBusyWaits || !WaitNamedPipeA(path.c_str(), NMPWAIT_USE_DEFAULT_WAIT)) return PipeBusy;
  }
  // The server is checked before the handle is turned into a socket, so a refused peer never
  // reaches the connection object.
  if (!checkSignerPolicy(parameters.signerPolicy, handle, ServerSide)) {
    CloseHandle(handle);
    return SignerRefused;
  }
  // Has to come before CloseHandle, as it queries the peer through the open handle.
  RemoteInfo info = makeRemoteInfo(handle, ServerSide);
  // The connection gets its own descriptor of the socket; the handle is closed right after.
  descriptors::descriptor socket = qorv::winapi::take_pipe_socket(handle);
  const void* shown = handle;
  CloseHandle(handle);
  // Tested only after the close, so that a failed takeover does not leak the handle.
  if (!socket) return Failed;
  std::error_code error;
  if (!pipe->assign(std::move(socket), shown, error)) return Failed;
  pipe->buildDescription(std::move(info), shown);
  return std::nullopt;
}

LocalClientImpl::LocalClientImpl(LocalClientParameters parameters)
    : m_parameters(std::move(parameters)), m_retryTimer(m_context) {}

// Must not run on the I/O thread: stop() throws there, and an exception leaving a destructor ends
// the process.
LocalClientImpl::~LocalClientImpl() {
  stop();
  m_connection.reset();
}

// Null sinks are ignored, which lets the logging loops dereference every entry unchecked.
void LocalClientImpl::addLogSink(std::unique_ptr<Log::SinkInterface> sink) {
  if (sink) m_sinks.push_back(std::move(sink));
}

// True means that the thread was launched, not that a connection exists; the outcome arrives
// through the callbacks on that thread.
bool LocalClientImpl::start(OnConnected onConnected, OnConnectFailed onConnectFailed) {
  std::lock_guard lock(m_mutex);
  if (m_running || !onConnected) return false;
  Log::write(m_sinks, Log::Debug, "LocalClientImpl::start(): posting initial connection attempt.");
  asio::post(m_context, [this, onConnected = std::move(onConnected), onConnectFailed = std::move(onConnectFailed)]() {
    callback(onConnected, onConnectFailed);
  });
  m_stopConnecting = false;
  // Keeps run_one() from returning 0 while nothing is pending, for instance after the last failed
  // attempt. stop() releases it.
  m_work = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(m_context.get_executor());
  Log::write(m_sinks, Log::Debug, "LocalClientImpl::start(): starting thread.");
  m_thread = std::thread([this] { thread(); });
  m_running = true;
  return true;
}

void LocalClientImpl::thread() {
  Log::write(m_sinks, Log::Debug, "LocalClientImpl::thread: about to run context.");
  // One handler at a time, so that the thread may look on before it sleeps again.
  const bool spin = otherProcessorAvailable();
  for (;;) {
    if (spin) spinWhileLive();
    if (m_context.run_one() == 0) break;
  }
  Log::write(m_sinks, Log::Debug, "LocalClientImpl::thread: finished running.");
}

void LocalClientImpl::spinWhileLive() {
  // A look that caught nothing is skipped for a while, so that a peer whose answers always take
  // longer costs next to nothing.
  if (!m_connection || !m_spin.worth_trying()) return;
  bool caught = false;
  // Not while a waiting caller reads the socket itself: there is nothing for this thread to catch.
  while (!m_context.stopped() && m_connection->isOpen() && !m_connection->readByCaller() &&
         nowNs() - m_connection->lastTraffic() < kLiveWindowNs) {
    // Non-blocking: runs whatever is ready, the socket's events included.
    if (m_context.poll() != 0) {
      caught = true;
      continue;
    }
    for (int i = 0; i < 16; ++i) concurrent::cpu_relax();
  }
  m_spin.spun(caught);
}

void LocalClientImpl::callback(OnConnected onConnected, OnConnectFailed onConnectFailed) {
  Log::write(m_sinks, Log::Debug, "LocalClientImpl::callback: creating new connection.");
  const uint64_t limit = m_parameters.maxBufferSize == 0 ? kDefaultMaxBufferSize : m_parameters.maxBufferSize;
  // This one object is handed from attempt to attempt until a connect succeeds or the attempts
  // end.
  auto connection = std::make_shared<ConnectionImpl>(m_context, limit, nullptr);
  Log::write(m_sinks, Log::Debug, "LocalClientImpl::callback: posting async connect...");
  asyncConnect(std::move(connection), std::move(onConnected), std::move(onConnectFailed));
}

void LocalClientImpl::asyncConnect(std::shared_ptr<ConnectionImpl> connection, OnConnected onConnected,
                                   OnConnectFailed onConnectFailed) {
  // Catches a retry whose timer had already expired when stop() cancelled it; such a handler
  // arrives without operation_aborted.
  if (m_stopConnecting) {
    Log::write(m_sinks, Log::Debug, "LocalClientImpl::asyncConnect(): m_stopConnecting is TRUE => getting out.");
    return;
  }
  auto failure = connectPipe(connection, m_parameters, m_sinks);
  if (!failure) {
    connected(connection, onConnected);
    return;
  }
  // Called after every failed attempt, including those that will be retried.
  if (onConnectFailed) onConnectFailed(*failure);
  // An interval below 1 means a single attempt.
  if (m_parameters.pollIntervalMs < 1) {
    Log::write(m_sinks, Log::Error, "LocalClientImpl::asyncConnection(): failed to connect. Giving up.");
    return;
  }
  Log::write(m_sinks, Log::Debug, "Client failed to connect: polling again in %ld ms",
             static_cast<long>(m_parameters.pollIntervalMs));
  m_retryTimer.cancel();
  const auto now = std::chrono::steady_clock::now();
  // Bounds the delay so that now + delay cannot overflow the clock. An interval of 500 ms passes
  // unchanged, while one beyond the remaining range is cut to that range.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now);
  const auto delay = std::chrono::milliseconds(std::min<int64_t>(m_parameters.pollIntervalMs, room.count()));
  m_retryTimer.expires_at(now + delay);
  m_retryTimer.async_wait([this, connection = std::move(connection), onConnected = std::move(onConnected),
                           onConnectFailed = std::move(onConnectFailed)](const std::error_code& ec) mutable {
    if (ec == asio::error::operation_aborted) return;
    asyncConnect(std::move(connection), std::move(onConnected), std::move(onConnectFailed));
  });
}

void LocalClientImpl::connected(const std::shared_ptr<ConnectionImpl>& connection, const OnConnected& onConnected) {
  // Stored before the callback runs because the wrapper holds only a weak reference; this member
  // keeps the connection alive.
  m_connection = connection;
  onConnected(std::make_shared<ConnectionWrapper>(m_connection));
}

bool LocalClientImpl::stop() {
  std::lock_guard lock(m_mutex);
  if (!m_running) return false;
  // From another thread this queues the shutdown on the I/O thread, so the timer and connection
  // are not touched while a handler uses them.
  asio::dispatch(m_context, [this]() {
    m_stopConnecting = true;
    m_retryTimer.cancel();
    if (m_connection) m_connection->close();
    m_work.reset();
  });
  // A thread cannot join itself. On the I/O thread the dispatch above has already run inline, so
  // shutdown is under way, and m_running stays true for a later stop() from another thread to
  // join.
  if (m_thread.get_id() == std::this_thread::get_id())
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  m_thread.join();
  // Safe to drop only after the join, when the I/O thread can no longer be using it.
  m_connection.reset();
  m_running = false;
  return true;
}

}  // namespace impl
}  // namespace qorv::local_connection
