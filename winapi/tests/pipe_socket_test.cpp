// A pipe's socket handed to an event loop: its owner, and the watch that tells readiness only
// when asked.
#include "winapi/pipe_socket.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "test_support/temp_machine_root.h"
#include "test_support/unix_socket_server.h"
#include "winapi/named_pipe.h"
#include "test_support/command.h"

namespace {

using qorv::winapi::pipe_watch;

// Whether the watch's descriptor says something was told, without waiting.
bool signalled(const pipe_watch& watch) {
  pollfd watched{watch.descriptor(), POLLIN, 0};
  return ::poll(&watched, 1, 0) == 1;
}

TEST(PipeSocket, TakenSocketIsOwnedAndOutlivesTheHandle) {
  qorv::test::TempMachineRoot root;
  qorv::test::UnixSocketServer server(qorv::winapi::pipe_socket_path("taken"));
  HANDLE pipe = CreateFileA("//./PIPE/Taken", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  const int peer = server.accept(qorv::test::hung_ms());
  ASSERT_GE(peer, 0);
  qorv::descriptors::descriptor socket = qorv::winapi::take_pipe_socket(pipe);
  ASSERT_TRUE(socket);
  EXPECT_TRUE(CloseHandle(pipe));
  int error = -1;
  EXPECT_EQ(qorv::winapi::send_pipe_now(socket.get(), "pi", 2, "ng", 2, error), 4u);
  EXPECT_EQ(error, 0);
  char buffer[4];
  ASSERT_TRUE(qorv::test::read_exact(peer, buffer, 4, qorv::test::hung_ms()));
  EXPECT_EQ(std::string(buffer, 4), "ping");
  // The owner's going is the socket's end.
  socket.reset();
  EXPECT_TRUE(qorv::test::wait_closed(peer, qorv::test::hung_ms()));
  ::close(peer);
  EXPECT_FALSE(qorv::winapi::take_pipe_socket(INVALID_HANDLE_VALUE));
}

TEST(PipeSocket, WatchTellsOnlyWhatWasAskedAndOnceEach) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const qorv::descriptors::descriptor mine(fds[0]), peer(fds[1]);
  pipe_watch watch;
  ASSERT_TRUE(watch.open(mine.get()));
  // Writable from the start, but not asked for: nothing told.
  EXPECT_FALSE(signalled(watch));
  ASSERT_TRUE(watch.ask_writable());
  EXPECT_TRUE(signalled(watch));
  EXPECT_EQ(watch.take(), pipe_watch::writable);
  EXPECT_FALSE(signalled(watch));

  // Bytes that come while nobody asked wake nothing; asking then tells at once.
  ASSERT_EQ(::send(peer.get(), "a", 1, 0), 1);
  EXPECT_FALSE(signalled(watch));
  ASSERT_TRUE(watch.ask_readable(true));
  EXPECT_EQ(watch.take(), pipe_watch::readable);
  // Told once: the bytes still there tell nothing more until asked again.
  EXPECT_EQ(watch.take(), 0u);
  // Taken back before anything came: what comes later is not told.
  char byte = 0;
  ASSERT_EQ(::recv(mine.get(), &byte, 1, 0), 1);
  ASSERT_TRUE(watch.ask_readable(true));
  EXPECT_FALSE(signalled(watch));
  ASSERT_TRUE(watch.ask_readable(false));
  ASSERT_EQ(::send(peer.get(), "b", 1, 0), 1);
  EXPECT_FALSE(signalled(watch));
  EXPECT_EQ(watch.take(), 0u);
  watch.close();
  EXPECT_EQ(watch.descriptor(), -1);
  EXPECT_FALSE(watch.ask_readable(true));
  EXPECT_EQ(watch.take(), 0u);
}

TEST(PipeSocket, WatchTellsThePeersEndUnasked) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const qorv::descriptors::descriptor mine(fds[0]);
  qorv::descriptors::descriptor peer(fds[1]);
  pipe_watch watch;
  ASSERT_TRUE(watch.open(mine.get()));
  ASSERT_TRUE(watch.ask_readable(false));
  peer.reset();
  ASSERT_TRUE(signalled(watch));
  EXPECT_NE(watch.take() & pipe_watch::readable, 0u);
  char byte = 0;
  size_t got = 1;
  int error = -1;
  EXPECT_TRUE(qorv::winapi::receive_pipe_now(mine.get(), &byte, 1, got, error));
  EXPECT_EQ(got, 0u);
}

// An overlapped pipe's socket never waits in its calls; once bounded, its waiting receive waits for
// bytes or the end, and gives up no sooner than its bound, while the others still never wait.
TEST(PipeSocket, WaitingReceiveWaitsWithinItsBoundOthersNever) {
  qorv::test::TempMachineRoot root;
  qorv::test::UnixSocketServer server(qorv::winapi::pipe_socket_path("bounded"));
  HANDLE pipe = CreateFileA("//./PIPE/Bounded", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  qorv::descriptors::descriptor peer(server.accept(qorv::test::hung_ms()));
  ASSERT_TRUE(peer);
  qorv::descriptors::descriptor socket = qorv::winapi::take_pipe_socket(pipe);
  ASSERT_TRUE(socket);
  EXPECT_TRUE(CloseHandle(pipe));
  EXPECT_FALSE(qorv::winapi::bound_pipe_receive_wait(socket.get(), 0));
  char buffer[8];
  size_t got = 9;
  int error = -1;
  // A bound far beyond the test's time: a call that waited would never come back. The socket
  // keeps it whole (to the system's clock tick).
  ASSERT_TRUE(qorv::winapi::bound_pipe_receive_wait(socket.get(), 3600 * 1000));
  timeval kept{};
  socklen_t kept_size = sizeof kept;
  ASSERT_EQ(::getsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &kept, &kept_size), 0);
  EXPECT_EQ(kept.tv_sec, 3600);
  EXPECT_LT(kept.tv_usec, 20000);
  EXPECT_FALSE(qorv::winapi::receive_pipe_now(socket.get(), buffer, sizeof buffer, got, error));
  EXPECT_EQ(error, 0);
  ASSERT_TRUE(qorv::test::write_all(peer.get(), "ab", 2));
  ASSERT_TRUE(qorv::winapi::receive_pipe_waiting(socket.get(), buffer, sizeof buffer, got, error));
  EXPECT_EQ(std::string(buffer, got), "ab");
  // Nothing comes: the wait ends with nothing, not before its bound.
  ASSERT_TRUE(qorv::winapi::bound_pipe_receive_wait(socket.get(), 50));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(qorv::winapi::receive_pipe_waiting(socket.get(), buffer, sizeof buffer, got, error));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(error, 0);
  peer.reset();
  ASSERT_TRUE(qorv::winapi::receive_pipe_waiting(socket.get(), buffer, sizeof buffer, got, error));
  EXPECT_EQ(got, 0u);
}

// Descriptor 0 is a socket like any other: watched as every other is. A take with nothing to
// tell answers at once, whatever errno an earlier call left behind.
TEST(PipeSocket, ASocketAtDescriptorZeroIsWatched) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const qorv::descriptors::descriptor mine(fds[0]), peer(fds[1]);
  const int standard_input = ::fcntl(0, F_DUPFD_CLOEXEC, 3);  // -1 when there is none
  ASSERT_EQ(::dup2(mine.get(), 0), 0);
  pipe_watch watch;
  const bool watched = watch.open(0);
  const bool told = watched && watch.ask_writable() && watch.take() == pipe_watch::writable;
  errno = EINTR;
  const unsigned nothing = watch.take();
  watch.close();
  if (standard_input >= 0) {
    ::dup2(standard_input, 0);
    ::close(standard_input);
  } else {
    ::close(0);
  }
  EXPECT_TRUE(watched);
  EXPECT_TRUE(told);
  EXPECT_EQ(nothing, 0u);
}

}  // namespace
