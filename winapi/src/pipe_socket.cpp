// A pipe client's socket handed to an event loop of its own.
#include "winapi/pipe_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include "winapi/named_pipe.h"

namespace qorv::winapi {

namespace {
// What each registration of the watch says when it is told.
constexpr uint64_t kReadTag = 1;
constexpr uint64_t kWriteTag = 2;

// Rearms a registration: one-shot mode disables it after each report until it is modified again.
// The tag must be passed every time, since the modification replaces the stored data as well.
bool ask(int poller, int socket, uint64_t tag, uint32_t events) {
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.u64 = tag;
  return ::epoll_ctl(poller, EPOLL_CTL_MOD, socket, &event) == 0;
}
}  // namespace

// The result is a duplicate that the caller owns, so the socket stays open when the pipe handle is
// closed. A pipe without a descriptor gives an empty one.
descriptors::descriptor take_pipe_socket(HANDLE pipe) {
  const int socket = pipe_descriptor(pipe);
  return descriptors::descriptor(socket < 0 ? -1 : ::fcntl(socket, F_DUPFD_CLOEXEC, 0));
}

// Sends both parts in one call without joining them. The count covers the two together and may
// stop inside either: with parts of 4 and 100 bytes, 50 means 46 of the second went out. A result
// of 0 with error 0 can mean the socket is full. MSG_NOSIGNAL turns a closed peer into EPIPE
// instead of a signal.
std::size_t send_pipe_now(int socket, const void* first, std::size_t first_size, const void* second,
                          std::size_t second_size, int& error) {
  iovec parts[2] = {{const_cast<void*>(first), first_size}, {const_cast<void*>(second), second_size}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  error = 0;
  for (;;) {
    const ssize_t sent = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
    return 0;
  }
}

namespace {
// True with received 0 is the peer's orderly end on a stream socket when size is not 0. False with
// error 0 means nothing arrived, either at once or within the receive timeout.
bool receive_pipe(int socket, void* into, std::size_t size, int flags, std::size_t& received, int& error) {
  received = 0;
  error = 0;
  for (;;) {
    const ssize_t got = ::recv(socket, into, size, flags);
    if (got >= 0) {
      received = static_cast<std::size_t>(got);
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
    return false;
  }
}
}  // namespace

bool receive_pipe_now(int socket, void* into, std::size_t size, std::size_t& received, int& error) {
  return receive_pipe(socket, into, size, MSG_DONTWAIT, received, error);
}

bool receive_pipe_waiting(int socket, void* into, std::size_t size, std::size_t& received, int& error) {
  return receive_pipe(socket, into, size, 0, received, error);
}

bool bound_pipe_receive_wait(int socket, int milliseconds) {
  // Every other call on the socket passes MSG_DONTWAIT, so only the waiting receive blocks, and
  // the receive timeout bounds it.
  const timeval bound{milliseconds / 1000, (milliseconds % 1000) * 1000};
  // Zero is refused because the socket option reads it as no limit at all. 1500 ms becomes 1 s and
  // 500000 µs.
  if (milliseconds <= 0 || ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0) return false;
  const int flags = ::fcntl(socket, F_GETFL);
  // O_NONBLOCK belongs to the open socket and is shared by its duplicates, so clearing it here
  // changes them too.
  return flags >= 0 && ((flags & O_NONBLOCK) == 0 || ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) == 0);
}

bool wait_pipe_readable(int socket, int milliseconds) {
  pollfd watched{socket, POLLIN, 0};
  // A negative time would make poll wait forever, so it becomes an immediate check. A hangup or
  // error also counts as ready, leaving the next receive to tell which.
  const int ready = ::poll(&watched, 1, milliseconds < 0 ? 0 : milliseconds);
  return ready > 0;
}

// Unlike closing one descriptor, this ends the connection for each duplicate and wakes a receive
// blocked on it.
void shut_pipe_socket(int socket) { (void)::shutdown(socket, SHUT_RDWR); }

bool pipe_watch::open(int socket) {
  close();
  descriptors::descriptor poller(::epoll_create1(EPOLL_CLOEXEC));
  // The poller refuses the same descriptor twice, so writing is watched through a duplicate. That
  // gives each direction its own one-shot registration, and rearming one leaves the other alone.
  descriptors::descriptor writer(socket < 0 ? -1 : ::fcntl(socket, F_DUPFD_CLOEXEC, 0));
  if (!poller || !writer) return false;
  // Both start with nothing asked for (an end or an error is still told once).
  epoll_event read{};
  read.events = EPOLLONESHOT;
  read.data.u64 = kReadTag;
  epoll_event write{};
  write.events = EPOLLONESHOT;
  write.data.u64 = kWriteTag;
  if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, socket, &read) != 0 ||
      ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, writer.get(), &write) != 0)
    return false;
  // The members are set only once both registrations succeeded, so a failed open leaves the watch
  // closed. The socket itself is borrowed and must stay open while it is watched.
  poller_ = std::move(poller);
  writer_ = std::move(writer);
  socket_ = socket;
  return true;
}

bool pipe_watch::ask_readable(bool on) {
  return poller_ && ask(poller_.get(), socket_, kReadTag, on ? static_cast<uint32_t>(EPOLLIN) : 0U);
}

bool pipe_watch::ask_writable() { return poller_ && ask(poller_.get(), writer_.get(), kWriteTag, EPOLLOUT); }

unsigned pipe_watch::take() {
  if (!poller_) return 0;
  epoll_event events[2];
  int count = 0;
  do {
    // Zero timeout makes this a pure collection of what is already pending. A reported direction
    // stays silent until it is asked for again.
    count = ::epoll_wait(poller_.get(), events, 2, 0);
  } while (count < 0 && errno == EINTR);
  unsigned told = 0;
  for (int i = 0; i < count; ++i) told |= events[i].data.u64 == kReadTag ? readable : writable;
  return told;
}

void pipe_watch::close() {
  // The socket's registration goes with the last descriptor of it that the poller knows.
  poller_.reset();
  writer_.reset();
  socket_ = -1;
}

}  // namespace qorv::winapi
