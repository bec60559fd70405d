// The client end of one pipe: framed reads and a queue of framed writes over a stream socket.
#include "local_connection/impl/ConnectionImpl.h"

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "concurrent/futex.h"
#include "utils/string/format.h"
#include "winapi/pipe_socket.h"
#include "utils/string/unicode.h"

namespace qorv::local_connection {

ErrorCode mapErrorCode(int32_t systemError) {
  if (systemError == 0) return Success;
  if (systemError == kErrorBrokenPipe) return Disconnected;
  return systemError;
}

int32_t platformError(const std::error_code& given) {
  if (!given) return 0;
  // The socket's calls report error numbers in the standard library's categories, the I/O layer in
  // one of its own that compares equal to neither: the same numbers are read as the I/O layer's.
  const bool errorNumber = given.category() == std::system_category() || given.category() == std::generic_category();
  const std::error_code error = errorNumber ? std::error_code(given.value(), asio::error::get_system_category()) : given;
  if (error == asio::error::operation_aborted) return kErrorOperationAborted;
  if (error == asio::error::bad_descriptor) return kErrorNotOpen;
  if (error == asio::error::eof || error == asio::error::connection_reset || error == asio::error::broken_pipe ||
      error == asio::error::not_connected || error == asio::error::shut_down)
    return kErrorBrokenPipe;
  return error.value();
}

namespace impl {

namespace {
// A reply a moment away is worth a caller's wait; a slow one is left to the I/O thread, so a
// waiter never holds the reads for long.
constexpr int kQuietMs = 2;
// The body of a large frame is read in steps of this size, so memory follows the bytes that
// actually arrive rather than the length the peer announced.
constexpr size_t kReadStep = 64 * 1024;
// The buffer that receives whatever the socket has; frames that fit are cut from it.
constexpr size_t kInCapacity = 16 * 1024;

// The connection whose read callback runs on this thread.
thread_local const ConnectionImpl* t_reading = nullptr;

uint32_t le32(const std::array<uint8_t, 4>& b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}
}  // namespace

ConnectionImpl::ConnectionImpl(asio::io_context& context, uint64_t maxBufferSize, ClosedCallback closed,
                               std::chrono::microseconds tick)
    : m_context(context),
      m_watchLoop(context),
      m_strand(asio::make_strand(context)),
      m_maxBufferSize(maxBufferSize),
      m_tick(tick),
      m_ticker(context),
      m_closed(std::move(closed)) {}

ConnectionImpl::~ConnectionImpl() {
  // The watch keeps its descriptor: the loop's wait lets go of it without closing it.
  if (m_watchLoop.is_open()) (void)m_watchLoop.release();
}

void ConnectionImpl::markTraffic() {
  m_lastTraffic.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count(),
                      std::memory_order_relaxed);
}

std::shared_ptr<ConnectionImpl> ConnectionImpl::self() {
  return std::static_pointer_cast<ConnectionImpl>(shared_from_this());
}

void ConnectionImpl::addLogSink(std::unique_ptr<Log::SinkInterface> sink) {
  if (sink) m_sinks.push_back(std::move(sink));
}

bool ConnectionImpl::assign(descriptors::descriptor socket, const void*, std::error_code& error) {
  if (!socket || !m_watch.open(socket.get())) {
    error = std::make_error_code(std::errc::bad_file_descriptor);
    return false;
  }
  m_watchLoop.assign(m_watch.descriptor(), error);
  if (error) {
    m_watch.close();
    return false;
  }
  m_socket = std::move(socket);
  m_waitingReceives = winapi::bound_pipe_receive_wait(m_socket.get(), kQuietMs);
  m_open.store(true, std::memory_order_release);
  return true;
}

void ConnectionImpl::watch(std::shared_ptr<ConnectionImpl> me) {
  if (m_watching || !isOpen()) return;
  m_watching = true;
  m_watchLoop.async_wait(asio::posix::descriptor_base::wait_read,
                         asio::bind_executor(m_strand, [this, me = std::move(me)](const std::error_code& ec) mutable {
                           onWatch(std::move(me), ec);
                         }));
}

void ConnectionImpl::onWatch(std::shared_ptr<ConnectionImpl> me, const std::error_code& error) {
  m_watching = false;
  if (!isOpen()) return;  // closed: close() ended what waited
  if (error && error != asio::error::operation_aborted) return;
  if (!error) {
    const unsigned told = m_watch.take();
    if ((told & winapi::pipe_watch::writable) != 0 && m_writeWaits) {
      m_writeWaits = false;
      startWrite();
    }
    if ((told & winapi::pipe_watch::readable) != 0) onReadable(me);
  }
  // While a read waits for the socket, or a caller reads in its place (and asks again when it lets
  // go), or a write waits, the loop watches on (a wait given up when nothing was left to wait for
  // included: something may have come to wait meanwhile).
  if (m_reader.load(std::memory_order_acquire) != kIo || m_writeWaits) watch(std::move(me));
}

void ConnectionImpl::stopWatching() {
  // Nothing is left to wait for: the loop lets go of its wait, and of this connection with it.
  std::error_code ignored;
  if (m_watching && !m_writeWaits && m_watchLoop.is_open()) m_watchLoop.cancel(ignored);
}

void ConnectionImpl::asyncRead(ReadCallback onRead) {
  Log::write(m_sinks, Log::Debug, "AsyncRead start...");
  auto me = self();  // throws std::bad_weak_ptr when not owned by a shared pointer
  if (t_reading == this) {
    // Asked for by the read's own callback (the usual case): the thread that delivered it goes on
    // once that callback has returned.
    m_onRead = std::move(onRead);
    m_readAgain = true;
    return;
  }
  // Never run inside this call: the caller may hold locks that the callback takes.
  asio::post(m_strand, [this, me, onRead = std::move(onRead)]() mutable {
    m_onRead = std::move(onRead);
    beginRead(std::move(me));
  });
}

void ConnectionImpl::beginRead(std::shared_ptr<ConnectionImpl> me) {
  if (!isOpen()) {
    // Closed: whatever was received and not taken goes with the stream, as it would in the pipe.
    m_inBegin = m_inEnd = 0;
    asio::post(m_strand, [this, me] {
      Log::write(m_sinks, Log::Error, "Errorcode: %ld %s", static_cast<long>(kErrorNotOpen), "not open");
      finishRead(kErrorNotOpen);
    });
    return;
  }
  if (m_inEnd - m_inBegin >= 4) {
    // A frame may already wait in the buffer: served on a turn of its own, so that a peer's burst
    // of frames is not served by ever deeper calls.
    asio::post(m_strand, [this, me]() mutable { serveRead(std::move(me)); });
    return;
  }
  readMore(std::move(me));
}

bool ConnectionImpl::deliver(ErrorCode code) {
  // Moved out first: the callback usually asks for the next read, which sets m_onRead again.
  ReadCallback onRead = std::move(m_onRead);
  m_onRead = nullptr;
  if (!onRead) return false;
  m_readAgain = false;
  {
    struct Leave {
      const ConnectionImpl* before;
      ~Leave() { t_reading = before; }
    } leave{t_reading};
    t_reading = this;
    onRead(code, m_readBuffer);
  }
  const bool again = m_readAgain && m_onRead;
  m_readAgain = false;
  return again;
}

void ConnectionImpl::finishRead(ErrorCode code) {
  if (deliver(code))
    beginRead(self());
  else if (!m_onRead)
    stopWatching();
}

ConnectionImpl::Buffered ConnectionImpl::buffered() const {
  const size_t buffered = m_inEnd - m_inBegin;
  if (buffered < 4) return Buffered::more;
  std::array<uint8_t, 4> header{};
  std::memcpy(header.data(), m_in.data() + m_inBegin, 4);
  const uint32_t length = le32(header);
  if (length > m_maxBufferSize) return Buffered::io;
  if (buffered - 4 >= length) return Buffered::whole;
  return 4 + static_cast<size_t>(length) > kInCapacity ? Buffered::io : Buffered::more;
}

void ConnectionImpl::takeFrame() {
  std::array<uint8_t, 4> header{};
  std::memcpy(header.data(), m_in.data() + m_inBegin, 4);
  const uint32_t length = le32(header);
  const uint8_t* body = m_in.data() + m_inBegin + 4;
  m_readBuffer.assign(body, body + length);
  m_inBegin += 4 + static_cast<size_t>(length);
  if (m_inBegin == m_inEnd) m_inBegin = m_inEnd = 0;
  Log::write(m_sinks, Log::Debug, "Connection: async_read completed. ErrorCodeValue:%ld Bytes:%ld", 0L,
             static_cast<long>(length));
  markTraffic();
}

void ConnectionImpl::serveRead(std::shared_ptr<ConnectionImpl> me) {
  switch (buffered()) {
    case Buffered::more:
      readMore(std::move(me));
      return;
    case Buffered::whole:
      takeFrame();
      m_callerTookLast.store(false, std::memory_order_relaxed);
      finishRead(Success);
      return;
    case Buffered::io:
      break;
  }
  std::array<uint8_t, 4> header{};
  std::memcpy(header.data(), m_in.data() + m_inBegin, 4);
  const uint32_t length = le32(header);
  if (length > m_maxBufferSize) {
    // Refused before anything is allocated for it.
    Log::write(m_sinks, Log::Error, "Buffer size (%ld) exceeds maximum buffer size (%ld)", static_cast<long>(length),
               static_cast<long>(m_maxBufferSize));
    m_inBegin += 4;
    finishRead(BufferTooLarge);
    return;
  }
  // Too large for the shared buffer: what came so far starts the frame's own buffer.
  Log::write(m_sinks, Log::Debug, "Connection: read of %ld bytes pending...", static_cast<long>(length));
  m_readBuffer.assign(m_in.data() + m_inBegin + 4, m_in.data() + m_inEnd);
  const size_t received = m_readBuffer.size();
  m_inBegin = m_inEnd = 0;
  readBody(length, received);
}

long ConnectionImpl::receive(int& error, bool wait) {
  if (m_inBegin != 0) {
    // The start of a frame moves to the front; only a partial frame is ever left to move.
    std::memmove(m_in.data(), m_in.data() + m_inBegin, m_inEnd - m_inBegin);
    m_inEnd -= m_inBegin;
    m_inBegin = 0;
  }
  if (m_in.size() < kInCapacity) m_in.resize(kInCapacity);
  size_t got = 0;
  error = 0;
  const auto take = wait ? winapi::receive_pipe_waiting : winapi::receive_pipe_now;
  if (take(m_socket.get(), m_in.data() + m_inEnd, m_in.size() - m_inEnd, got, error)) {
    m_inEnd += got;
    return static_cast<long>(got);
  }
  return error == 0 ? -1 : -2;
}

void ConnectionImpl::failRead(int32_t error, const char* text) {
  const size_t buffered = m_inEnd - m_inBegin;
  m_inBegin = m_inEnd = 0;
  if (buffered < 4) {
    Log::write(m_sinks, Log::Error, "Errorcode: %ld %s", static_cast<long>(error), text);
    finishRead(mapErrorCode(error));
  } else {
    // The peer went in the middle of a frame.
    Log::write(m_sinks, Log::Debug, "Connection: async_read completed. ErrorCodeValue:%ld Bytes:%ld",
               static_cast<long>(error), static_cast<long>(buffered - 4));
    finishRead(Failure);
  }
}

void ConnectionImpl::readMore(std::shared_ptr<ConnectionImpl> me) {
  if (!isOpen()) {
    failRead(kErrorNotOpen, "not open");
    return;
  }
  int error = 0;
  const long got = receive(error);
  if (got > 0) {
    // Served on a turn of its own, as a buffered frame is.
    asio::post(m_strand, [this, me]() mutable { serveRead(std::move(me)); });
    return;
  }
  if (got == 0) {
    failRead(kErrorBrokenPipe, "End of file");
    return;
  }
  if (got == -2) {
    const std::error_code code(error, std::system_category());
    failRead(platformError(code), code.message().c_str());
    return;
  }
  // Nothing yet: wait for the socket, and let a caller read meanwhile.
  if (!m_waitArmed.load(std::memory_order_relaxed)) armWait();
  watch(std::move(me));
  m_reader.store(kIdle, std::memory_order_release);
}

void ConnectionImpl::onReadable(std::shared_ptr<ConnectionImpl> me) {
  // Told once: asked for again only by the next owner that waits.
  m_waitArmed.store(false, std::memory_order_relaxed);
  uint32_t state = m_reader.load(std::memory_order_acquire);
  // Woken for a frame while callers take the frames: from now on they pass the reads on to each
  // other without the watch, and the ticker looks after what nobody waits for.
  if ((state & kOwner) == kCaller || m_callerTookLast.load(std::memory_order_relaxed)) startTicker(me);
  for (;;) {
    if ((state & ~kUnwatched) == kIdle) {
      if (m_reader.compare_exchange_weak(state, kIo, std::memory_order_acquire)) break;
      continue;
    }
    if ((state & kOwner) == kCaller) {
      // A caller reads: it takes what came, and asks again, when it lets go.
      if ((state & kMissed) == 0 && !m_reader.compare_exchange_weak(state, state | kMissed, std::memory_order_acq_rel))
        continue;
      return;
    }
    // Already the I/O thread's: a large frame's body waits for more, or nothing does (an end told
    // unasked; the next read meets it).
    if (m_bodyWaiting) {
      m_bodyWaiting = false;
      readBody(m_bodyLength, m_bodyReceived);
    }
    return;
  }
  readMore(std::move(me));
}

bool ConnectionImpl::callerServe(const std::function<bool()>* done, bool wait,
                                 std::chrono::steady_clock::time_point until, bool* got_it) {
  for (;;) {
    Buffered state = buffered();
    while (m_onRead && state == Buffered::whole) {
      takeFrame();
      m_callerTookLast.store(true, std::memory_order_relaxed);
      if (!deliver(Success)) break;
      state = buffered();
    }
    if (!m_onRead) {
      // No read is asked for: the next one starts on the I/O thread, from the buffer.
      callerHandOff(false);
      return false;
    }
    if (state == Buffered::io) {
      callerHandOff(true);
      return false;
    }
    if (done != nullptr && (*done)()) {
      if (got_it != nullptr) *got_it = true;
      return true;
    }
    int error = 0;
    long got = -1;
    const auto left =
        wait ? std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count() : 0;
    if (wait && left <= 0) return true;
    if (wait && left >= kQuietMs && m_waitingReceives) {
      // One call waits for the reply (or takes one that is there already) and receives it.
      got = receive(error, true);
      if (got == -1) return true;
    } else {
      // Tried before any wait: a reply that came while this thread was busy elsewhere (or off its
      // processor) is there already, and a wait would only tell so.
      got = receive(error);
      if (got == -1 && wait) {
        if (!winapi::wait_pipe_readable(m_socket.get(), static_cast<int>(std::min<long>(left, kQuietMs)))) return true;
        got = receive(error);
      }
    }
    if (got > 0) continue;
    if (got != -1) {
      // The end or an error: the I/O thread meets it again and reports it.
      callerHandOff(true);
      return false;
    }
    if (!wait) return true;
  }
}

void ConnectionImpl::armWait() {
  m_waitArmed.store(true, std::memory_order_relaxed);
  m_watch.ask_readable(true);
}

void ConnectionImpl::callerRelease(bool unwatched) {
  uint32_t state = m_reader.load(std::memory_order_acquire);
  for (;;) {
    if ((state & kMissed) != 0) {
      // The I/O thread's wait ended while this thread read: what came after this thread's last
      // receive is still there, and nobody watches the socket. Take it, then watch again.
      if (!m_reader.compare_exchange_weak(state, state & ~kMissed, std::memory_order_acq_rel)) continue;
      if (!callerServe(nullptr, false, {})) return;
      armWait();
      state = m_reader.load(std::memory_order_acquire);
      continue;
    }
    // Read against the ticker's stop (both sequentially consistent): a ticker that stops after
    // this look sees this caller still reading, or the reads unwatched, and goes on or takes them.
    const bool pass = unwatched && !m_waitArmed.load(std::memory_order_relaxed) &&
                      m_ticking.load(std::memory_order_seq_cst);
    // Otherwise asked again before the reads are the I/O thread's to wait for (taken back when
    // they were taken).
    if (!pass && !m_waitArmed.load(std::memory_order_relaxed)) armWait();
    if (!m_reader.compare_exchange_weak(state, pass ? kIdle | kUnwatched : kIdle, std::memory_order_seq_cst)) continue;
    if (pass) m_unwatchedReleases.fetch_add(1, std::memory_order_relaxed);
    if ((state & kWake) != 0) concurrent::futex_wake(m_reader, INT_MAX);
    return;
  }
}

void ConnectionImpl::startTicker(std::shared_ptr<ConnectionImpl> me) {
  if (m_ticking.exchange(true, std::memory_order_seq_cst)) return;
  m_releasesSeen = m_unwatchedReleases.load(std::memory_order_relaxed);
  m_ticker.expires_after(m_tick);
  m_ticker.async_wait(asio::bind_executor(
      m_strand, [this, me = std::move(me)](const std::error_code& ec) mutable { onTick(std::move(me), ec); }));
}

void ConnectionImpl::onTick(std::shared_ptr<ConnectionImpl> me, const std::error_code& error) {
  m_ticking.store(false, std::memory_order_seq_cst);
  if (error || !isOpen()) return;
  const uint32_t releases = m_unwatchedReleases.load(std::memory_order_relaxed);
  uint32_t state = m_reader.load(std::memory_order_seq_cst);
  // A caller reads now (and may let go unwatched, having seen the ticker run), or callers came
  // since the last tick: the next tick looks again.
  if ((state & kOwner) == kCaller || releases != m_releasesSeen) {
    startTicker(std::move(me));
    return;
  }
  // Quiet for a whole tick: unwatched reads go back to the I/O thread, which takes what came
  // meanwhile and waits for the socket again.
  while (state == (kIdle | kUnwatched)) {
    if (m_reader.compare_exchange_weak(state, kIo, std::memory_order_seq_cst)) {
      readMore(std::move(me));
      return;
    }
  }
  if ((state & kOwner) == kCaller) startTicker(std::move(me));
}

void ConnectionImpl::callerHandOff(bool resume) {
  const uint32_t before = m_reader.exchange(kIo, std::memory_order_acq_rel);
  if ((before & kWake) != 0) concurrent::futex_wake(m_reader, INT_MAX);
  asio::post(m_strand, [this, resume, me = self()]() mutable {
    if (resume && m_onRead)
      beginRead(std::move(me));
    else if (!m_onRead)
      stopWatching();
  });
}

bool ConnectionImpl::readUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point until) {
  uint32_t idle = m_reader.load(std::memory_order_relaxed);
  do {
    if ((idle & ~kUnwatched) != kIdle) return done();
  } while (!m_reader.compare_exchange_weak(idle, kCaller, std::memory_order_acquire));
  const auto me = self();
  // What this thread receives wakes no one else meanwhile.
  if (m_waitArmed.exchange(false, std::memory_order_relaxed)) m_watch.ask_readable(false);
  bool got = false;
  // Having what it waited for, the caller lets go unwatched: another is likely to come soon.
  if (callerServe(&done, true, until, &got)) callerRelease(got);
  return got || done();
}

uint32_t ConnectionImpl::seizeReads() {
  uint32_t state = m_reader.load(std::memory_order_acquire);
  for (;;) {
    if ((state & kOwner) != kCaller) {
      if (state == kIo) return kIo;
      if (m_reader.compare_exchange_weak(state, kIo, std::memory_order_acquire)) return state;
      continue;
    }
    const uint32_t asleep = state | kWake;
    if (state != asleep && !m_reader.compare_exchange_weak(state, asleep, std::memory_order_acq_rel)) continue;
    concurrent::futex_wait(m_reader, asleep);
    state = m_reader.load(std::memory_order_acquire);
  }
}

void ConnectionImpl::readBody(uint32_t length, size_t received) {
  int32_t error = 0;
  while (received < length && isOpen()) {
    const size_t step = std::min<size_t>(kReadStep, length - received);
    m_readBuffer.resize(received + step);
    size_t got = 0;
    int failed = 0;
    const bool took = winapi::receive_pipe_now(m_socket.get(), m_readBuffer.data() + received, step, got, failed);
    m_readBuffer.resize(received + got);
    if (took && got > 0) {
      received += got;
      continue;
    }
    if (!took && failed == 0) {
      // Nothing yet: the rest of the body is waited for.
      m_bodyWaiting = true;
      m_bodyLength = length;
      m_bodyReceived = received;
      armWait();
      watch(self());
      return;
    }
    error = took ? kErrorBrokenPipe : platformError(std::error_code(failed, std::system_category()));
    break;
  }
  if (received < length && error == 0) error = kErrorOperationAborted;  // closed meanwhile
  if (received < length || error != 0)
    Log::write(m_sinks, Log::Debug, "Connection: async_read completed. ErrorCodeValue:%ld Bytes:%ld",
               static_cast<long>(error), static_cast<long>(received));
  if (received == length) markTraffic();
  finishRead(received == length ? Success : Failure);
}

void ConnectionImpl::write(const std::vector<uint8_t>& payload, WriteCallback done) {
  auto me = self();
  if (!writeOrQueue(payload, done)) return;
  // Completion still runs on the strand, as for every other write: callers may hold their own
  // locks here that the callback takes.
  asio::post(m_strand, [me, done = std::move(done)] {
    if (done) done(Success);
  });
}

bool ConnectionImpl::writeOrQueue(const std::vector<uint8_t>& payload, WriteCallback done) {
  if (payload.size() >= m_maxBufferSize)
    throw std::runtime_error("cannot write buffers larger than configured maximum size");
  std::unique_lock lock(m_writeMutex);
  const bool idle = !m_writing && m_writeQueue.empty();
  const size_t sent = idle ? sendNow(payload) : 0;
  markTraffic();
  if (sent == payload.size() + 4) return true;
  auto me = self();
  m_writeQueue.push_back(Pending{payload, std::move(done), sent});
  if (m_writing) return false;
  m_writing = true;
  lock.unlock();
  asio::dispatch(m_strand, [this, me] { startWrite(); });
  return false;
}

size_t ConnectionImpl::sendNow(const std::vector<uint8_t>& payload) {
  if (!isOpen()) return 0;
  std::array<uint8_t, 4> header{};
  const auto length = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) header[static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (8 * i));
  // A failure is met again, and reported, by the I/O thread's write.
  int error = 0;
  return winapi::send_pipe_now(m_socket.get(), header.data(), header.size(), payload.data(), payload.size(), error);
}

void ConnectionImpl::startWrite() {
  auto me = self();
  std::unique_lock lock(m_writeMutex);
  for (;;) {
    if (m_writeQueue.empty()) {
      m_writing = false;
      return;
    }
    if (!isOpen()) {
      lock.unlock();
      failWrite(kErrorNotOpen);
      return;
    }
    // The front stays where it is while other threads append (a deque keeps its elements in place).
    Pending& front = m_writeQueue.front();
    const size_t whole = front.payload.size() + 4;
    if (front.sent < whole) {
      m_writeHeader = static_cast<uint32_t>(front.payload.size());
      for (int i = 0; i < 4; ++i)
        m_writeHeaderBytes[static_cast<size_t>(i)] = static_cast<uint8_t>(m_writeHeader >> (8 * i));
      // Header and payload leave in one gather write, less what was sent already.
      const size_t headerSent = std::min<size_t>(front.sent, 4);
      const size_t payloadSent = front.sent > 4 ? front.sent - 4 : 0;
      int error = 0;
      const size_t sent = winapi::send_pipe_now(m_socket.get(), m_writeHeaderBytes.data() + headerSent, 4 - headerSent,
                                                front.payload.data() + payloadSent,
                                                front.payload.size() - payloadSent, error);
      front.sent += sent;
      if (error != 0) {
        lock.unlock();
        failWrite(mapErrorCode(platformError(std::error_code(error, std::system_category()))));
        return;
      }
      if (front.sent < whole) {
        if (sent != 0) continue;
        // The socket is full: the rest goes when it takes bytes again.
        m_writeWaits = true;
        m_watch.ask_writable();
        lock.unlock();
        watch(std::move(me));
        return;
      }
    }
    Pending entry = std::move(m_writeQueue.front());
    m_writeQueue.pop_front();
    markTraffic();
    lock.unlock();
    if (entry.done) entry.done(Success);
    lock.lock();
  }
}

void ConnectionImpl::failWrite(ErrorCode code) {
  std::unique_lock lock(m_writeMutex);
  if (!m_writing || m_writeQueue.empty()) return;
  Pending entry = std::move(m_writeQueue.front());
  m_writeQueue.pop_front();
  // After a failure the next message waits for the next write call.
  m_writing = false;
  lock.unlock();
  if (entry.done) entry.done(code);
}

void ConnectionImpl::close() {
  if (m_closing.exchange(true)) return;
  std::weak_ptr<Connection> weak = weak_from_this();
  asio::post(m_strand, [this, weak]() {
    auto me = weak.lock();
    if (!me) return;
    bool closed = false;
    int failure = 0;
    // A caller reading the socket sees the shutdown and lets go; the descriptor closes only then.
    if (isOpen()) winapi::shut_pipe_socket(m_socket.get());
    const uint32_t seized = seizeReads();
    {
      std::lock_guard lock(m_writeMutex);
      if (isOpen()) {
        m_open.store(false, std::memory_order_release);
        // The loop's wait ends (cancelled) and lets go of the watch, which closes before the socket.
        (void)m_watchLoop.release();
        m_watch.close();
        if (!m_socket.close()) failure = errno;
        closed = true;
      }
    }
    m_waitArmed.store(false, std::memory_order_relaxed);
    m_writeWaits = false;
    m_ticker.cancel();
    // What waited for the socket ends as cancelled: a read, a large frame's body, a write.
    if ((seized & ~kUnwatched) == kIdle) failRead(kErrorOperationAborted, "Operation aborted.");
    if (m_bodyWaiting) {
      m_bodyWaiting = false;
      readBody(m_bodyLength, m_bodyReceived);
    }
    if (closed) failWrite(kErrorOperationAborted);
    if (failure != 0) {
      const std::string text = "close: " + std::system_category().message(failure);
      Log::write(m_sinks, Log::Warning, "Deleting the socket upon closing the connection threw: %s", text.c_str());
    }
    if (m_closed) m_closed(me);
  });
}

std::string ConnectionImpl::description() { return m_remoteInfo.description; }

RemoteInfo ConnectionImpl::remoteInfo() { return m_remoteInfo; }

void ConnectionImpl::buildDescription(RemoteInfo info, const void* handle) {
  std::string text = utils::string::format("Conn:%016" PRIXPTR " Handle:%016" PRIXPTR " Remote Info: ",
                                           reinterpret_cast<uintptr_t>(this), reinterpret_cast<uintptr_t>(handle));
  if (info.processId) text += " PID:" + std::to_string(*info.processId);
  if (info.startTime) text += " start_time:" + std::to_string(*info.startTime * 100);
  if (info.imagePath) {
    std::string narrow;  // UTF-8 is this process's narrow code page
    utils::string::unicode::wide_to_utf8(*info.imagePath, narrow);
    text += " Path:" + narrow + (info.isSigned ? " Signed:Yes" : " Signed:No");
  }
  info.description = std::move(text);
  m_remoteInfo = std::move(info);
}

}  // namespace impl
}  // namespace qorv::local_connection
