/*
 * Gives tests a listening Unix socket and the byte-level helpers to talk over its connections. The
 * server binds its path on construction and removes it on destruction; accept hands out
 * descriptors that the caller must close. frame and read_frame are the two ends of one format, a
 * four-byte length followed by the payload, and write_all and read_exact hide partial transfers.
 */
#include "test_support/unix_socket_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "winapi/named_pipe.h"

namespace qorv::test {

UnixSocketServer::UnixSocketServer(const std::string& path, int backlog) : path_(path) {
  ::unlink(path.c_str());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  int error = winapi::bind_socket_file(fd_, path);
  if (error == 0 && ::listen(fd_, backlog) != 0) error = errno;
  if (error != 0) {
    // The text is taken before close, which may change what errno holds.
    const std::string reason = std::strerror(error);
    ::close(fd_);
    throw std::runtime_error("cannot listen on " + path + ": " + reason);
  }
}

UnixSocketServer::~UnixSocketServer() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

int UnixSocketServer::accept(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that has gone
    // into a false result instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool write_all(int fd, const std::string& bytes) { return write_all(fd, bytes.data(), bytes.size()); }

bool read_exact(int fd, void* data, size_t size, int timeout_ms) {
  char* p = static_cast<char*>(data);
  // One deadline covers the whole read, so a peer that sends a byte at a time cannot stretch it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (size > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool read_frame(int fd, std::string& payload, int timeout_ms) {
  unsigned char header[4];
  if (!read_exact(fd, header, 4, timeout_ms)) return false;
  // The lowest byte comes first: 05 01 00 00 means 5 + 256 = 261 bytes. The payload read then gets
  // a full timeout_ms of its own.
  const uint32_t length = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
                          static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
  payload.assign(length, '\0');
  return length == 0 || read_exact(fd, payload.data(), length, timeout_ms);
}

std::string frame(const std::string& payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  std::string out{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF), static_cast<char>((n >> 16) & 0xFF),
                  static_cast<char>((n >> 24) & 0xFF)};
  return out + payload;
}

// Discards whatever still arrives until the peer closes. A reset counts as closed too, while
// running out of time gives false.
bool wait_closed(int fd, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return errno == ECONNRESET;
  }
}

}  // namespace qorv::test
