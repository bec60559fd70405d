#include "winapi/pipe_socket.h"

#include <fcntl.h>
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

}  // namespace qorv::winapi
