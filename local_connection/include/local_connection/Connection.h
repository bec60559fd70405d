#pragma once
// One framed pipe connection: every message is a 4-byte little-endian length and that many bytes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "local_connection/Log.h"

namespace qorv::local_connection {

// Result of one read or one write. Values other than the named ones are the platform's error
// number itself: 995 when pending I/O was cancelled by a close, 10009 when the pipe is not open.
using ErrorCode = int32_t;
inline constexpr ErrorCode Success = 0;
inline constexpr ErrorCode Failure = 1;         // the transfer ended short of its length
inline constexpr ErrorCode BufferTooLarge = 2;  // the announced length exceeds the maximum
inline constexpr ErrorCode Disconnected = 3;    // broken pipe (109): the peer has gone

inline constexpr int32_t kErrorOperationAborted = 995;
inline constexpr int32_t kErrorBrokenPipe = 109;
inline constexpr int32_t kErrorNotOpen = 10009;

// 0 gives Success, 109 gives Disconnected, anything else passes unchanged.
ErrorCode mapErrorCode(int32_t systemError);
// The platform's error number for an error of the I/O layer (cancellation 995, closed 10009,
// end of stream and reset 109); other errors keep their own value.
int32_t platformError(const std::error_code& error);

// What is known of the process at the other end of the pipe.
struct RemoteInfo {
  std::optional<uint64_t> processId;
  std::optional<int64_t> startTime;  // 100-ns units since 1970-01-01 00:00 UTC
  std::optional<std::wstring> imagePath;
  bool isSigned = false;
  std::string description;
};

class Connection {
 public:
  using ReadCallback = std::function<void(ErrorCode, const std::vector<uint8_t>&)>;
  using WriteCallback = std::function<void(ErrorCode)>;

  virtual void addLogSink(std::unique_ptr<Log::SinkInterface> sink) = 0;
  // Reads exactly one message; `onRead` runs once on the connection's I/O thread.
  virtual void asyncRead(ReadCallback onRead) = 0;
  // Queues a copy of `payload`. Throws std::runtime_error when it is not smaller than the maximum.
  virtual void write(const std::vector<uint8_t>& payload, WriteCallback done) = 0;
  // As write, but a payload that leaves whole at once, on the calling thread, returns true and
  // `done` is never called: the caller reports that write itself. Otherwise false, and `done`
  // runs as for write. Saves the I/O thread a wake-up for a write it had no part in.
  virtual bool writeOrQueue(const std::vector<uint8_t>& payload, WriteCallback done) {
    write(payload, std::move(done));
    return false;
  }
  // Lets the calling thread take the reads' place while it waits for `done`: when no other thread is
  // reading, it receives and hands frames to the pending read itself (its callback then runs on this
  // thread) until `done()` holds, `until` passes or the socket stays quiet a moment; anything it
  // cannot finish (an end, an error, a frame too large for the shared buffer) goes back to the
  // connection's I/O thread. Spares a waiter the I/O thread's hand-over. Returns `done()`.
  virtual bool readUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point until) {
    (void)until;
    return done();
  }
  virtual void close() = 0;
  virtual std::string description() = 0;
  virtual RemoteInfo remoteInfo() = 0;
  virtual ~Connection() = default;
};

}  // namespace qorv::local_connection
