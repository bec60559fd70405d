#pragma once
// A listening Unix domain stream socket that plays the server end of a named pipe in tests, and
// small blocking helpers for the raw descriptors of accepted connections.

#include <cstdint>
#include <string>
#include <vector>

namespace qorv::test {

class UnixSocketServer {
 public:
  // Binds and listens on `path` (an old socket file there is replaced). Throws std::runtime_error.
  explicit UnixSocketServer(const std::string& path, int backlog = 16);
  ~UnixSocketServer();
  UnixSocketServer(const UnixSocketServer&) = delete;
  UnixSocketServer& operator=(const UnixSocketServer&) = delete;

  // The next connection's descriptor (owned by the caller), or -1 when none came in time.
  int accept(int timeout_ms);
  const std::string& path() const { return path_; }
  int descriptor() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Writes all bytes; false on error.
bool write_all(int fd, const void* data, size_t size);
bool write_all(int fd, const std::string& bytes);
// Reads exactly `size` bytes within `timeout_ms`; false on end of stream, error or time-out.
bool read_exact(int fd, void* data, size_t size, int timeout_ms);
// One frame: 4-byte little-endian length, then the bytes. Empty optional-like: false on failure.
bool read_frame(int fd, std::string& payload, int timeout_ms);
std::string frame(const std::string& payload);
// True when the peer closed the stream (a read returns 0) within `timeout_ms`; data read before
// the end is discarded.
bool wait_closed(int fd, int timeout_ms);

}  // namespace qorv::test
