#pragma once
// The client end of one pipe: framed reads and a queue of framed writes over a stream socket.
//
// Created on the local client's I/O context and always owned through std::shared_ptr (the client
// and every read or write in flight hold one). Reads take whatever the socket has into one buffer
// kept for the connection's life and cut frames from it, so a steady stream of small frames costs
// one receive per batch and no allocation; a frame too large for that buffer is read on into the
// frame's own buffer in steps. All completion work runs on the connection's strand
// on the client's single I/O thread; write and close may be called from any thread. A write with
// nothing queued or in flight goes out at once on the caller's thread (a send that does not block);
// only what the socket does not take at once, and what comes behind it, is left to the I/O thread.
//
// The event loop never watches the socket itself: it watches a pipe_watch, which tells it of the
// socket's readiness only while the reads' owner or a waiting write asked for it. So a frame that
// a caller in readUntil receives wakes no I/O thread.
//
// Reads belong to one thread at a time (m_reader): the I/O thread, or, while the I/O thread only
// waits for the socket, a caller in readUntil. The read state (m_in, m_readBuffer, m_onRead,
// m_readAgain) is touched only by that owner. The I/O thread waits for the socket to become readable
// and receives itself (no receive of the event loop's own), so a waiting caller can take its place
// without either one taking bytes meant for the other.
//
// Callers that come one after another (a sender that waits for each reply) would each take the
// watch's question back and ask it again, two system calls a frame. Once the I/O thread meets such
// callers (it is woken for a frame while callers take the frames), it keeps a ticker of its own
// (a tick, 1 ms) while they come, and a caller that got what it waited for lets go without asking:
// the reads wait unwatched (kUnwatched) for the next caller. A tick that finds no caller came since
// the last one takes the unwatched reads back to the I/O thread's wait, so a frame nobody waits for
// (a broadcast, the reply to a sender that never waits) is read at most two ticks late.

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "descriptors/descriptor.h"
#include "local_connection/Connection.h"
#include "winapi/pipe_socket.h"

namespace qorv::local_connection::impl {

class ConnectionImpl : public Connection, public std::enable_shared_from_this<Connection> {
 public:
  using ClosedCallback = std::function<void(std::shared_ptr<Connection>)>;

  // `tick`: how long unwatched reads may wait for the next caller (see above).
  ConnectionImpl(asio::io_context& context, uint64_t maxBufferSize, ClosedCallback closed,
                 std::chrono::microseconds tick = std::chrono::milliseconds(1));
  ~ConnectionImpl() override;

  void addLogSink(std::unique_ptr<Log::SinkInterface> sink) override;
  void asyncRead(ReadCallback onRead) override;
  void write(const std::vector<uint8_t>& payload, WriteCallback done) override;
  bool writeOrQueue(const std::vector<uint8_t>& payload, WriteCallback done) override;
  bool readUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point until) override;
  void close() override;
  std::string description() override;
  RemoteInfo remoteInfo() override;

  // Takes over a connected stream socket (closed here on failure). `handle` is the pipe handle it
  // came from, shown in the description. On the I/O thread.
  bool assign(descriptors::descriptor socket, const void* handle, std::error_code& error);
  void buildDescription(RemoteInfo info, const void* handle);
  bool isOpen() const { return m_open.load(std::memory_order_acquire); }
  // When a frame last left or arrived whole (steady clock, nanoseconds); 0 before the first.
  int64_t lastTraffic() const { return m_lastTraffic.load(std::memory_order_relaxed); }
  uint64_t maxBufferSize() const { return m_maxBufferSize; }
  // Whether the pending read waits for the socket, so that a caller in readUntil may take over.
  bool readWaitsForSocket() const { return (m_reader.load(std::memory_order_acquire) & ~kUnwatched) == kIdle; }
  // Whether a caller in readUntil reads the socket now, or took the last frame that arrived: the
  // I/O thread then has nothing to look out for.
  bool readByCaller() const {
    return (m_reader.load(std::memory_order_relaxed) & kOwner) == kCaller || m_callerTookLast.load(std::memory_order_relaxed);
  }

 private:
  struct Pending {
    std::vector<uint8_t> payload;
    WriteCallback done;
    size_t sent = 0;  // bytes of header and payload already sent from the caller's thread
  };
  // Under m_writeMutex, nothing queued or in flight: sends what the socket takes at once; the bytes
  // sent, 0 when it took none or failed (the I/O thread then meets the failure itself).
  size_t sendNow(const std::vector<uint8_t>& payload);
  // On the strand, with m_onRead set: reports a closed socket, or serves a buffered frame on a
  // later turn, or reads the socket.
  void beginRead(std::shared_ptr<ConnectionImpl> me);
  // On the strand: hands a buffered frame (or a refused length) to the pending read, else reads on.
  void serveRead(std::shared_ptr<ConnectionImpl> me);
  // On the strand: receives what the socket has, or waits for it to become readable and lets a
  // caller read meanwhile.
  void readMore(std::shared_ptr<ConnectionImpl> me);
  void onReadable(std::shared_ptr<ConnectionImpl> me);
  // The reads' owner: asks to be told when the socket becomes readable (once at a time).
  void armWait();
  // On the strand: waits (again) for the watch to tell something, while the connection is open.
  void watch(std::shared_ptr<ConnectionImpl> me);
  void onWatch(std::shared_ptr<ConnectionImpl> me, const std::error_code& error);
  // On the strand, when no read is asked for: ends the loop's wait unless a write waits.
  void stopWatching();
  // Ends the pending read with `error`; a partial frame makes it Failure.
  void failRead(int32_t error, const char* text);
  // What the buffer's first frame needs: more bytes, nothing (it is whole), or the I/O thread (its
  // length is refused, or it is too large for the shared buffer).
  enum class Buffered { more, whole, io };
  Buffered buffered() const;
  // Moves the whole frame at the front of the buffer into m_readBuffer.
  void takeFrame();
  // Receives into the shared buffer: bytes (> 0), 0 at the end, -1 when nothing is there (with
  // `wait`, nothing came within the socket's bound), or -2 with `error` set.
  long receive(int& error, bool wait = false);
  // Calls the pending read's callback once with `code`; true when it asked for the next read.
  bool deliver(ErrorCode code);
  // A caller in readUntil: serves buffered frames and receives until `done` or the socket has
  // nothing. 1 when it may let go, 0 when the reads go back to the I/O thread (already done).
  // `got` tells whether it stopped because `done()` held.
  bool callerServe(const std::function<bool()>* done, bool wait, std::chrono::steady_clock::time_point until,
                   bool* got = nullptr);
  // A caller lets the reads go: to the I/O thread's waiting, taking what came while it read; with
  // `unwatched`, and while the ticker runs, to the next caller without asking the watch.
  void callerRelease(bool unwatched);
  // On the strand: starts the ticker unless it runs.
  void startTicker(std::shared_ptr<ConnectionImpl> me);
  void onTick(std::shared_ptr<ConnectionImpl> me, const std::error_code& error);
  // A caller hands the reads to the I/O thread, which goes on from where it stopped when `resume`.
  void callerHandOff(bool resume);
  // On the strand: waits until no caller reads, then keeps the reads. The owner it took over from.
  uint32_t seizeReads();
  // On the strand: receives a large frame's body into m_readBuffer (which holds `received` bytes of
  // it) until it is whole, waiting for the socket between steps.
  void readBody(uint32_t length, size_t received);
  // Calls the pending read's callback once, with m_readBuffer; then begins the read that the
  // callback asked for, if it did.
  void finishRead(ErrorCode code);
  // On the strand, with m_writing set: sends the queue's front (and what follows) as far as the
  // socket takes it, then waits for the socket to take more.
  void startWrite();
  // On the strand: ends the write in flight with `code`, the next one waiting for the next write call.
  void failWrite(ErrorCode code);
  void markTraffic();
  std::shared_ptr<ConnectionImpl> self();

  asio::io_context& m_context;
  descriptors::descriptor m_socket;  // closed by close() on the strand, under m_writeMutex
  std::atomic<bool> m_open{false};
  bool m_waitingReceives = false;  // set by assign: the socket's waiting receive is bounded
  winapi::pipe_watch m_watch;
  asio::posix::stream_descriptor m_watchLoop;  // the event loop's wait on m_watch (not owning it)
  bool m_watching = false;                     // strand only: a wait on m_watchLoop is in flight
  bool m_writeWaits = false;                   // strand only: a write waits for the socket to take more
  asio::strand<asio::io_context::executor_type> m_strand;
  const uint64_t m_maxBufferSize;
  // Received bytes not handed out yet are m_in[m_inBegin, m_inEnd); strand only.
  std::vector<uint8_t> m_in;
  size_t m_inBegin = 0;
  size_t m_inEnd = 0;
  std::vector<uint8_t> m_readBuffer;  // the frame handed to the read callback, reused
  ReadCallback m_onRead;              // the one read in progress
  bool m_readAgain = false;           // the read's callback asked for the next read
  // Who reads: kIo (the I/O thread; also while no read is pending), kIdle (a read is pending and
  // the I/O thread waits for the socket: a caller may take over), kCaller; with kMissed when the
  // I/O thread saw the socket readable while a caller read, and kWake when a seizer sleeps on it;
  // kIdle with kUnwatched while the reads wait for the next caller and the ticker, not the socket.
  static constexpr uint32_t kIdle = 0, kIo = 1, kCaller = 2, kOwner = 3, kMissed = 4, kWake = 8, kUnwatched = 16;
  std::atomic<uint32_t> m_reader{kIo};
  // The ticker: runs on the strand while callers take the frames one after another.
  const std::chrono::microseconds m_tick;
  asio::steady_timer m_ticker;
  std::atomic<bool> m_ticking{false};
  std::atomic<uint32_t> m_unwatchedReleases{0};  // callers that let go unwatched, counted
  uint32_t m_releasesSeen = 0;                   // strand only: that count at the last tick
  std::atomic<bool> m_callerTookLast{false};  // the last frame went to a caller in readUntil
  // Readability was asked for and not told yet. Set by the reads' owner; cleared by whoever takes
  // it back or by the I/O thread when it is told.
  std::atomic<bool> m_waitArmed{false};
  // Strand only: a large frame's body waits for the socket (its length and the bytes so far).
  bool m_bodyWaiting = false;
  uint32_t m_bodyLength = 0;
  size_t m_bodyReceived = 0;
  // Guards the write queue and state, and the socket's closing against a send on another thread.
  std::mutex m_writeMutex;
  bool m_writing = false;
  uint32_t m_writeHeader = 0;
  std::array<uint8_t, 4> m_writeHeaderBytes{};
  std::deque<Pending> m_writeQueue;
  Log::SinkList m_sinks;
  ClosedCallback m_closed;
  std::atomic<bool> m_closing{false};
  std::atomic<int64_t> m_lastTraffic{0};
  RemoteInfo m_remoteInfo;
};

}  // namespace qorv::local_connection::impl
