#pragma once
// A pipe client's socket handed to an event loop of its own (asio), and the calls such a loop makes
// on it outside itself. The stand-in's pipes are Unix stream sockets (named_pipe.h); these calls
// exist for code that runs its own loop over one instead of ReadFile/WriteFile.

#include <cstddef>

#include "descriptors/descriptor.h"
#include "winapi/handles.h"

namespace qorv::winapi {

// A close-on-exec duplicate of the pipe's socket, owned by the caller; the handle may be closed at
// once. Holds nothing on failure.
descriptors::descriptor take_pipe_socket(HANDLE pipe);

// Sends `first` then `second` in one gather write without waiting and without a signal when the
// peer has gone: the bytes taken. 0 with `error` 0 when the socket takes none now, else the error
// number.
std::size_t send_pipe_now(int socket, const void* first, std::size_t first_size, const void* second,
                          std::size_t second_size, int& error);

// Takes what the socket holds now into `into`, without waiting. True with `received` > 0 for bytes,
// true with 0 at the end of the stream; false with `error` 0 when nothing is there yet, else the
// error number.
bool receive_pipe_now(int socket, void* into, std::size_t size, std::size_t& received, int& error);

// Waits up to `milliseconds` for the socket to have bytes, an end or an error to take; false when
// the time passed first.
bool wait_pipe_readable(int socket, int milliseconds);

// Lets the socket's waiting receives (receive_pipe_waiting) wait at most about `milliseconds`
// (rounded up to the system's clock tick); its other calls here never wait. False when the socket
// refuses, and its receives then never wait.
bool bound_pipe_receive_wait(int socket, int milliseconds);

// As receive_pipe_now, but waits for bytes, an end or an error up to the socket's bound (one call
// where a wait and a receive would take two): false with `error` 0 when none came within it.
bool receive_pipe_waiting(int socket, void* into, std::size_t size, std::size_t& received, int& error);

// Ends both directions of the socket: a thread that waits to read it wakes to its end.
void shut_pipe_socket(int socket);

// Tells an event loop when a pipe socket can be read or written, each only when asked for and once
// for each asking, through one descriptor that the loop waits on (it becomes readable when something
// asked for came). While nothing is asked for, the socket's traffic wakes no one: a thread that
// reads the socket itself meanwhile does so without the loop waking for each frame. The end of the
// socket or an error on it may be told once without being asked for. Asking may come from any
// thread; take() from one thread at a time.
class pipe_watch {
 public:
  enum : unsigned { readable = 1, writable = 2 };

  // Watches `socket`, which must stay open while the watch is (close() first). False when the
  // watch cannot be made.
  bool open(int socket);
  // The descriptor the loop waits on; -1 when not open. The watch keeps it.
  int descriptor() const { return poller_.get(); }
  // Asks to be told once when the socket has bytes or its end to take; with false, takes back
  // what was asked and not told yet. False when the socket cannot be watched.
  bool ask_readable(bool on);
  // Asks to be told once when the socket takes bytes again.
  bool ask_writable();
  // What was told since the last call (readable, writable), without waiting.
  unsigned take();
  void close();

 private:
  descriptors::descriptor poller_;
  descriptors::descriptor writer_;  // the socket again: a second interest, for writing
  int socket_ = -1;
};

}  // namespace qorv::winapi
