// A pipe client's socket handed to an event loop of its own.
#include "winapi/pipe_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "descriptors/descriptor.h"
#include "winapi/named_pipe.h"

namespace qorv::winapi {

int take_pipe_socket(HANDLE pipe) {
  const int socket = pipe_descriptor(pipe);
  return socket < 0 ? -1 : ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
}

void close_pipe_socket(int socket) {
  // Closed as the owner it is handed back to goes.
  const descriptors::descriptor gone(socket);
}

std::size_t send_pipe_now(int socket, const void* first, std::size_t first_size, const void* second,
                          std::size_t second_size) {
  iovec parts[2] = {{const_cast<void*>(first), first_size}, {const_cast<void*>(second), second_size}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  const ssize_t sent = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

bool receive_pipe_now(int socket, void* into, std::size_t size, std::size_t& received, int& error) {
  received = 0;
  error = 0;
  for (;;) {
    const ssize_t got = ::recv(socket, into, size, MSG_DONTWAIT);
    if (got >= 0) {
      received = static_cast<std::size_t>(got);
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
    return false;
  }
}

bool wait_pipe_readable(int socket, int milliseconds) {
  pollfd watched{socket, POLLIN, 0};
  const int ready = ::poll(&watched, 1, milliseconds < 0 ? 0 : milliseconds);
  return ready > 0;
}

}  // namespace qorv::winapi
