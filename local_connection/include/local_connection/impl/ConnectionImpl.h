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

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/strand.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "local_connection/Connection.h"

namespace qorv::local_connection::impl {

class ConnectionImpl : public Connection, public std::enable_shared_from_this<Connection> {
 public:
  using ClosedCallback = std::function<void(std::shared_ptr<Connection>)>;

  ConnectionImpl(asio::io_context& context, uint64_t maxBufferSize, ClosedCallback closed);
  ~ConnectionImpl() override;

  void addLogSink(std::unique_ptr<Log::SinkInterface> sink) override;
  void asyncRead(ReadCallback onRead) override;
  void write(const std::vector<uint8_t>& payload, WriteCallback done) override;
  bool writeOrQueue(const std::vector<uint8_t>& payload, WriteCallback done) override;
  void close() override;
  std::string description() override;
  RemoteInfo remoteInfo() override;

  // Takes over a connected stream socket descriptor (the connection then owns it). `handle` is the
  // pipe handle it came from, shown in the description.
  bool assign(int descriptor, const void* handle, std::error_code& error);
  void buildDescription(RemoteInfo info, const void* handle);
  bool isOpen() const { return m_socket.is_open(); }
  // When a frame last left or arrived whole (steady clock, nanoseconds); 0 before the first.
  int64_t lastTraffic() const { return m_lastTraffic.load(std::memory_order_relaxed); }
  uint64_t maxBufferSize() const { return m_maxBufferSize; }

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
  void readMore(std::shared_ptr<ConnectionImpl> me);
  void readBody(std::shared_ptr<ConnectionImpl> me, uint32_t length, size_t received);
  // Calls the pending read's callback once, with m_readBuffer; then begins the read that the
  // callback asked for, if it did.
  void finishRead(ErrorCode code);
  void startWrite();
  void markTraffic();
  std::shared_ptr<ConnectionImpl> self();

  asio::io_context& m_context;
  asio::local::stream_protocol::socket m_socket;
  asio::strand<asio::io_context::executor_type> m_strand;
  const uint64_t m_maxBufferSize;
  // Received bytes not handed out yet are m_in[m_inBegin, m_inEnd); strand only.
  std::vector<uint8_t> m_in;
  size_t m_inBegin = 0;
  size_t m_inEnd = 0;
  std::vector<uint8_t> m_readBuffer;  // the frame handed to the read callback, reused
  ReadCallback m_onRead;              // the one read in progress
  bool m_inReadCallback = false;      // strand only: a read's callback is running
  bool m_readAgain = false;           // strand only: that callback asked for the next read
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
