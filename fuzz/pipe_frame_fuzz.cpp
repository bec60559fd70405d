// The pipe connection's frame reader on a stream from a hostile peer: a 4-byte little-endian
// length and that many bytes, again and again, then the end of the stream. The first byte picks the
// largest frame taken. Every frame read is the stream's own bytes at the place they stand, within
// the limit, and the reads end in an error at the latest when the stream does: every whole frame
// within the limit is read, and a frame over it ends the reads as too large.

#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_check.h"
#include "local_connection/impl/ConnectionImpl.h"

using namespace qorv::local_connection;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The whole stream must fit in the socket's buffer: it is written before anything reads it.
  if (size < 1 || size > 65536) return 0;
  const std::uint64_t max = data[0] == 0 ? 1024 * 1024 : data[0];
  const std::uint8_t* stream = data + 1;
  const std::size_t length = size - 1;

  int fds[2];
  QORV_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  int buffer = 256 * 1024;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (length > 0) QORV_FUZZ_CHECK(::write(fds[1], stream, length) == static_cast<ssize_t>(length));
  ::close(fds[1]);

  asio::io_context context;
  int closed = 0;
  auto connection = std::make_shared<impl::ConnectionImpl>(context, max, [&](std::shared_ptr<Connection>) { ++closed; });
  std::error_code error;
  QORV_FUZZ_CHECK(connection->assign(qorv::descriptors::descriptor(fds[0]), nullptr, error));

  // The frames a reader of the format takes: whole ones within the limit, up to the first over it.
  std::size_t whole = 0;
  bool too_large = false;
  for (std::size_t at = 0; length - at >= 4;) {
    const std::uint32_t announced = static_cast<std::uint32_t>(stream[at]) | static_cast<std::uint32_t>(stream[at + 1]) << 8 |
                                    static_cast<std::uint32_t>(stream[at + 2]) << 16 |
                                    static_cast<std::uint32_t>(stream[at + 3]) << 24;
    if (announced > max) {
      too_large = true;
      break;
    }
    if (length - at - 4 < announced) break;
    at += 4 + announced;
    ++whole;
  }

  std::size_t offset = 0;
  std::size_t frames = 0;
  ErrorCode ended = Success;
  for (std::size_t reads = 0;; ++reads) {
    QORV_FUZZ_CHECK(reads <= length / 4 + 1);
    bool answered = false;
    ErrorCode result = Success;
    std::vector<std::uint8_t> frame;
    connection->asyncRead([&](ErrorCode code, const std::vector<std::uint8_t>& bytes) {
      answered = true;
      result = code;
      frame = bytes;
    });
    context.restart();
    context.run();
    QORV_FUZZ_CHECK(answered);
    if (result != Success) {
      ended = result;
      break;
    }
    ++frames;
    QORV_FUZZ_CHECK(frame.size() <= max);
    QORV_FUZZ_CHECK(offset + 4 + frame.size() <= length);
    std::uint32_t announced = 0;
    for (int i = 3; i >= 0; --i) announced = (announced << 8) | stream[offset + static_cast<std::size_t>(i)];
    QORV_FUZZ_CHECK(announced == frame.size());
    QORV_FUZZ_CHECK(frame.empty() || std::memcmp(frame.data(), stream + offset + 4, frame.size()) == 0);
    offset += 4 + frame.size();
  }
  QORV_FUZZ_CHECK(frames == whole);
  QORV_FUZZ_CHECK((ended == BufferTooLarge) == too_large);
  connection->close();
  context.restart();
  context.run();
  return 0;
}
