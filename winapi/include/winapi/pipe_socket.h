#pragma once
// A pipe client's socket handed to an event loop of its own (asio), and the one write such a loop
// makes outside itself. The stand-in's pipes are Unix stream sockets (named_pipe.h); these calls
// exist for code that runs its own loop over one instead of ReadFile/WriteFile.

#include <cstddef>

#include "winapi/handles.h"

namespace qorv::winapi {

// A close-on-exec duplicate of the pipe's socket, owned by the caller (close it with
// close_pipe_socket unless an event loop took it); the handle may be closed at once. -1 on failure.
int take_pipe_socket(HANDLE pipe);
void close_pipe_socket(int socket);

// Sends `first` then `second` in one gather write without waiting and without a signal when the
// peer has gone: the bytes taken (0 when none could be, or on error).
std::size_t send_pipe_now(int socket, const void* first, std::size_t first_size, const void* second,
                          std::size_t second_size);

// Takes what the socket holds now into `into`, without waiting. True with `received` > 0 for bytes,
// true with 0 at the end of the stream; false with `error` 0 when nothing is there yet, else the
// error number.
bool receive_pipe_now(int socket, void* into, std::size_t size, std::size_t& received, int& error);

// Waits up to `milliseconds` for the socket to have bytes, an end or an error to take; false when
// the time passed first.
bool wait_pipe_readable(int socket, int milliseconds);

}  // namespace qorv::winapi
