// Framing, write queue and close of one pipe connection, over a socket pair.

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "local_connection/impl/ConnectionImpl.h"
#include "test_support/hang_watch.h"
#include "test_support/unix_socket_server.h"
#include "test_support/command.h"

namespace qorv::local_connection {
namespace {

// A fault in the connection may leave a test waiting for good; each test is bounded below the
// program's own limit (which would end it without a word), and one that hangs fails, named with
// the wait it hung in.
const bool kHangsWatched = test::watch_for_hangs(std::chrono::seconds(QORV_TEST_LIMIT_S) * 3 / 4);

TEST(MapErrorCode, Table) {
  struct Row {
    int32_t system;
    ErrorCode expected;
  } rows[] = {{0, Success}, {109, Disconnected}, {995, 995}, {10009, 10009}, {2, 2}, {1, 1}};
  for (const auto& row : rows) EXPECT_EQ(mapErrorCode(row.system), row.expected) << row.system;
}

// An error number reads the same whether the I/O layer or the socket's own call reported it: the
// peer's going in any of its forms is the broken pipe.
TEST(PlatformError, Table) {
  struct Row {
    int number;
    int32_t expected;
  } rows[] = {{0, 0},
              {ECANCELED, kErrorOperationAborted},
              {EBADF, kErrorNotOpen},
              {EPIPE, kErrorBrokenPipe},
              {ECONNRESET, kErrorBrokenPipe},
              {ENOTCONN, kErrorBrokenPipe},
              {ESHUTDOWN, kErrorBrokenPipe},
              {EACCES, EACCES}};
  for (const auto& row : rows)
    for (const std::error_category* category :
         {&std::system_category(), &std::generic_category(), &asio::error::get_system_category()}) {
      SCOPED_TRACE(std::string(category->name()) + " " + std::to_string(row.number));
      EXPECT_EQ(platformError(std::error_code(row.number, *category)), row.expected);
    }
  EXPECT_EQ(platformError(asio::error::eof), kErrorBrokenPipe);
}

// A connection on one end of a socket pair, its I/O context on a thread; `peer` is the other end.
class ConnectionFixture : public ::testing::Test {
 protected:
  void SetUp() override { open(kDefaultMax); }
  void TearDown() override {
    connection.reset();
    work.reset();
    if (io.joinable()) {
      // Each test leaves nothing waiting: the event loop lets go of the connection and runs out of
      // work. One that keeps watching is a fault, reported instead of waited for.
      const test::Waiting waiting("the event loop to let go of the connection at the test's end");
      if (ioEnded.get_future().wait_for(test::hung_bound()) != std::future_status::ready) {
        ADD_FAILURE() << "the event loop still holds the connection with nothing to wait for";
        context.stop();
      }
      io.join();
    }
    if (peer >= 0) ::close(peer);
  }
  void open(uint64_t max) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer = fds[1];
    connection = std::make_shared<impl::ConnectionImpl>(context, max, [this](std::shared_ptr<Connection>) { ++closed; });
    std::error_code ec;
    ASSERT_TRUE(connection->assign(descriptors::descriptor(fds[0]), nullptr, ec));
    io = std::thread([this] {
      context.run();
      ioEnded.set_value();
    });
  }
  // Reads one message and waits for its result; -1 when none came (a failure then, not a hang: the
  // callback keeps its own promise for when it comes late).
  std::pair<ErrorCode, std::vector<uint8_t>> readOne() {
    auto done = std::make_shared<std::promise<std::pair<ErrorCode, std::vector<uint8_t>>>>();
    auto result = done->get_future();
    connection->asyncRead([done](ErrorCode code, const std::vector<uint8_t>& bytes) { done->set_value({code, bytes}); });
    const test::Waiting waiting("a read to end");
    if (result.wait_for(test::hung_bound()) != std::future_status::ready) {
      ADD_FAILURE() << "the read never ended";
      return {-1, {}};
    }
    return result.get();
  }
  ErrorCode writeOne(const std::vector<uint8_t>& payload) {
    auto done = std::make_shared<std::promise<ErrorCode>>();
    auto result = done->get_future();
    connection->write(payload, [done](ErrorCode code) { done->set_value(code); });
    const test::Waiting waiting("a write to end");
    if (result.wait_for(test::hung_bound()) != std::future_status::ready) {
      ADD_FAILURE() << "the write never ended";
      return -1;
    }
    return result.get();
  }

  // A connection of its own on the same I/O thread, in place of the fixture's.
  bool reconnect() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    if (peer >= 0) ::close(peer);
    peer = fds[1];
    connection = std::make_shared<impl::ConnectionImpl>(context, kDefaultMax, nullptr);
    std::error_code ec;
    return connection->assign(descriptors::descriptor(fds[0]), nullptr, ec);
  }

  static constexpr uint64_t kDefaultMax = 0xFFFFFFFEull;
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread io;
  std::promise<void> ioEnded;
  std::shared_ptr<impl::ConnectionImpl> connection;
  int peer = -1;
  std::atomic<int> closed{0};
};

std::string header(uint32_t n) {
  return std::string{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF), static_cast<char>((n >> 16) & 0xFF),
                     static_cast<char>((n >> 24) & 0xFF)};
}

// Waits until `seen` holds, looking again and again; false when it did not within the bound.
bool waitUntil(const std::function<bool()>& seen) {
  const test::Waiting waiting("a state the test looks for again and again");
  const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  while (!seen())
    if (std::chrono::steady_clock::now() > until) return false;
    else std::this_thread::yield();
  return true;
}

TEST_F(ConnectionFixture, ReadsFramesBackToBack) {
  ASSERT_TRUE(test::write_all(peer, test::frame("hello") + test::frame("") + test::frame("x")));
  auto [c1, b1] = readOne();
  EXPECT_EQ(c1, Success);
  EXPECT_EQ(std::string(b1.begin(), b1.end()), "hello");
  auto [c2, b2] = readOne();
  EXPECT_EQ(c2, Success);
  EXPECT_TRUE(b2.empty());
  auto [c3, b3] = readOne();
  EXPECT_EQ(std::string(b3.begin(), b3.end()), "x");
}

TEST_F(ConnectionFixture, LargeFrameArrivesWhole) {
  std::string big(300 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  std::thread writer([&] { test::write_all(peer, test::frame(big)); });
  auto [code, bytes] = readOne();
  if (code != Success) ::shutdown(peer, SHUT_WR);  // the writer would wait for room for good
  const test::Waiting waiting("the writer of the large frame to end");
  writer.join();
  EXPECT_EQ(code, Success);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), big);
}

// Frames cut at every kind of place across the peer's writes, and a frame larger than the
// connection's receive buffer arriving behind small ones in the same write, all come out whole and
// in order.
TEST_F(ConnectionFixture, FramesSplitAnywhereAndLargeAfterSmall) {
  std::string big(40 * 1024 + 3, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const std::string stream = test::frame("first") + test::frame("second") + test::frame(big) + test::frame("last");
  const std::vector<size_t> cuts{2, 5, 9, 17, 20, 4000, 30000};
  std::thread writer([&] {
    size_t at = 0;
    for (size_t cut : cuts) {
      test::write_all(peer, stream.substr(at, cut - at));
      at = cut;
      std::this_thread::yield();
    }
    test::write_all(peer, stream.substr(at));
  });
  for (const std::string& expected : {std::string("first"), std::string("second"), big, std::string("last")}) {
    auto [code, bytes] = readOne();
    EXPECT_EQ(code, Success);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
  }
  writer.join();
}

// A read asked for from the previous read's callback, as the node does: a burst of frames that
// lie in the receive buffer together comes out whole and in order, each callback on a stack no
// deeper than the first's however many frames there are (a peer's burst must not recurse through
// the reader), never one nested in another; and once the buffer is drained the socket is read again
// for what the peer sends later.
TEST_F(ConnectionFixture, ReadAskedFromItsCallbackServesABurstInOrderOnAFlatStack) {
  constexpr size_t kBurst = 3000;
  std::string burst;
  for (size_t i = 0; i < kBurst; ++i) burst += test::frame(std::to_string(i));
  std::vector<std::string> received;
  int depth = 0;
  int deepest = 0;
  const char* firstFrame = nullptr;
  std::ptrdiff_t stackGrowth = 0;
  std::promise<void> burstDone;
  std::promise<void> allDone;
  std::function<void(ErrorCode, const std::vector<uint8_t>&)> onRead = [&](ErrorCode code,
                                                                           const std::vector<uint8_t>& bytes) {
    deepest = std::max(deepest, ++depth);
    const auto* frame = static_cast<const char*>(__builtin_frame_address(0));
    if (firstFrame == nullptr) firstFrame = frame;
    stackGrowth = std::max(stackGrowth, firstFrame - frame);
    if (code == Success) received.emplace_back(bytes.begin(), bytes.end());
    if (code == Success && received.size() == kBurst) burstDone.set_value();
    if (code == Success && received.size() < kBurst + 1)
      connection->asyncRead(onRead);
    else
      allDone.set_value();
    --depth;
  };
  ASSERT_TRUE(test::write_all(peer, burst));
  connection->asyncRead(onRead);
  ASSERT_EQ(burstDone.get_future().wait_for(qorv::test::hung_bound()), std::future_status::ready);
  ASSERT_TRUE(test::write_all(peer, test::frame("later")));
  ASSERT_EQ(allDone.get_future().wait_for(qorv::test::hung_bound()), std::future_status::ready);
  EXPECT_EQ(deepest, 1);
  EXPECT_LT(stackGrowth, 64 * 1024) << "the stack grew with the frames served";
  ASSERT_EQ(received.size(), kBurst + 1);
  for (size_t i = 0; i < kBurst; ++i) ASSERT_EQ(received[i], std::to_string(i));
  EXPECT_EQ(received.back(), "later");
}

// A frame received along with an earlier one but not read yet goes with the stream at close: a
// read started after close reports not-open (10009), as it would with nothing received.
TEST_F(ConnectionFixture, FrameReceivedButNotReadGoesWithClose) {
  ASSERT_TRUE(test::write_all(peer, test::frame("taken") + test::frame("left")));
  auto [code, bytes] = readOne();
  EXPECT_EQ(code, Success);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "taken");
  connection->close();
  EXPECT_EQ(readOne().first, kErrorNotOpen);
}

TEST_F(ConnectionFixture, LengthAboveDefaultMaximumIsRefused) {
  ASSERT_TRUE(test::write_all(peer, header(0xFFFFFFFFu)));
  EXPECT_EQ(readOne().first, BufferTooLarge);
}

// A peer that went with bytes of ours unread is gone as well (the socket reports a reset, not the
// end): the broken pipe, Disconnected.
TEST_F(ConnectionFixture, PeerGoneWithOurBytesUnreadIsDisconnected) {
  ASSERT_EQ(writeOne({'x'}), Success);
  ::close(peer);
  peer = -1;
  EXPECT_EQ(readOne().first, Disconnected);
}

TEST_F(ConnectionFixture, PeerGoneBeforeHeaderIsDisconnected) {
  ::close(peer);
  peer = -1;
  EXPECT_EQ(readOne().first, Disconnected);
}

TEST_F(ConnectionFixture, TruncatedBodyIsFailure) {
  ASSERT_TRUE(test::write_all(peer, header(100) + "only ten b"));
  ::shutdown(peer, SHUT_WR);
  EXPECT_EQ(readOne().first, Failure);
}

// The lines a connection logs.
class LineSink : public Log::SinkInterface {
 public:
  explicit LineSink(std::vector<std::string>& lines) : lines_(lines) {}
  void log(Log::Level, const std::string& message) override { lines_.push_back(message); }

 private:
  std::vector<std::string>& lines_;
};

// A frame cut short by the peer's end is logged with the end's error and how many of its bytes came,
// whether it fitted the shared buffer or was read into its own.
TEST_F(ConnectionFixture, CutFrameIsLoggedWithTheBytesThatCame) {
  const struct {
    std::string sent;
    const char* logged;
  } rows[] = {{header(100) + "only ten b", "Connection: async_read completed. ErrorCodeValue:109 Bytes:10"},
              {header(40000) + std::string(20000, 'c'), "Connection: async_read completed. ErrorCodeValue:109 Bytes:20000"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.logged);
    ASSERT_TRUE(reconnect());
    std::vector<std::string> lines;  // written on the I/O thread, read once the read has ended
    connection->addLogSink(std::make_unique<LineSink>(lines));
    ASSERT_TRUE(test::write_all(peer, row.sent));
    ::shutdown(peer, SHUT_WR);
    EXPECT_EQ(readOne().first, Failure);
    EXPECT_NE(std::find(lines.begin(), lines.end(), row.logged), lines.end());
  }
}

// The peer's end tells a cut frame from no frame by whether a whole length had come: three bytes
// of a length are the plain end (Disconnected), a whole length with no body is a frame cut short.
TEST_F(ConnectionFixture, EndAfterPartOfALengthIsDisconnectedAfterAWholeLengthFailure) {
  struct Row {
    std::string sent;
    ErrorCode expected;
  } rows[] = {{header(3).substr(0, 3), Disconnected}, {header(3), Failure}, {header(3) + "ab", Failure}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sent.size());
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::close(peer);
    peer = fds[1];
    connection = std::make_shared<impl::ConnectionImpl>(context, kDefaultMax, nullptr);
    std::error_code ec;
    ASSERT_TRUE(connection->assign(descriptors::descriptor(fds[0]), nullptr, ec));
    ASSERT_TRUE(test::write_all(peer, row.sent));
    ::shutdown(peer, SHUT_WR);
    EXPECT_EQ(readOne().first, row.expected);
  }
}

// A length within the limit is only a promise: memory follows the bytes that really arrive, so a
// peer announcing nearly 4 GiB and sending ten bytes costs nothing like that.
TEST_F(ConnectionFixture, AnnouncedLengthIsNotAllocatedBeforeTheBytesArrive) {
  ASSERT_TRUE(test::write_all(peer, header(0xF0000000u) + "only ten b"));
  ::shutdown(peer, SHUT_WR);
  std::promise<std::pair<ErrorCode, size_t>> done;
  auto result = done.get_future();
  connection->asyncRead(
      [&done](ErrorCode code, const std::vector<uint8_t>& bytes) { done.set_value({code, bytes.capacity()}); });
  ASSERT_EQ(result.wait_for(qorv::test::hung_bound()), std::future_status::ready);
  auto [code, capacity] = result.get();
  EXPECT_EQ(code, Failure);
  EXPECT_LE(capacity, 1024u * 1024u);
}

TEST_F(ConnectionFixture, WritesFramesAndEmptyPayload) {
  EXPECT_EQ(writeOne({'a', 'b', 'c'}), Success);
  EXPECT_EQ(writeOne({}), Success);
  std::string payload;
  ASSERT_TRUE(test::read_frame(peer, payload, qorv::test::hung_ms()));
  EXPECT_EQ(payload, "abc");
  char zero[4];
  ASSERT_TRUE(test::read_exact(peer, zero, 4, qorv::test::hung_ms()));
  EXPECT_EQ(std::string(zero, 4), std::string(4, '\0'));
}

TEST_F(ConnectionFixture, WritesFromTwoThreadsStayWhole) {
  constexpr int kEach = 200;
  std::atomic<int> done{0};
  auto writer = [&](char c) {
    for (int i = 0; i < kEach; ++i) connection->write(std::vector<uint8_t>(1000 + i, static_cast<uint8_t>(c)), [&](ErrorCode code) {
        EXPECT_EQ(code, Success);
        ++done;
      });
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  int seen_a = 0, seen_b = 0;
  for (int i = 0; i < 2 * kEach; ++i) {
    std::string payload;
    ASSERT_TRUE(test::read_frame(peer, payload, qorv::test::hung_ms()));
    ASSERT_FALSE(payload.empty());
    EXPECT_EQ(payload.find_first_not_of(payload[0]), std::string::npos) << "frames interleaved";
    // Each writer's frames keep their order.
    if (payload[0] == 'a') EXPECT_EQ(payload.size(), 1000u + seen_a++);
    else EXPECT_EQ(payload.size(), 1000u + seen_b++);
  }
  a.join();
  b.join();
  // The callbacks refer to this frame: wait for the last one before leaving it.
  const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  while (done.load() < 2 * kEach && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(done.load(), 2 * kEach);
  EXPECT_EQ(seen_a, kEach);
  EXPECT_EQ(seen_b, kEach);
}

// A write started from a completion (as the IPC layer does) must not start a second write in
// flight beside the one the queue starts.
TEST_F(ConnectionFixture, WriteFromCompletionKeepsOneWriteInFlight) {
  std::atomic<int> done{0};
  std::atomic<int> failures{0};
  std::promise<void> finished;
  std::function<void(ErrorCode)> chain = [&](ErrorCode code) {
    if (code != Success) ++failures;
    const int n = ++done;
    if (n < 50) connection->write(std::vector<uint8_t>(10, static_cast<uint8_t>(n)), chain);
    if (n == 51) finished.set_value();
  };
  connection->write(std::vector<uint8_t>(10, 0), chain);
  connection->write(std::vector<uint8_t>(10, 0xEE), chain);
  for (int i = 0; i < 51; ++i) {
    std::string payload;
    ASSERT_TRUE(test::read_frame(peer, payload, qorv::test::hung_ms())) << i;
    EXPECT_EQ(payload.size(), 10u);
  }
  // The callbacks refer to this frame: wait for the last one before leaving it.
  ASSERT_EQ(finished.get_future().wait_for(qorv::test::hung_bound()), std::future_status::ready);
  EXPECT_EQ(failures.load(), 0);
}

// A write with nothing in flight leaves on the caller's thread: it reaches the peer while the I/O
// thread is busy. One the socket cannot take at once is finished by the I/O thread, whole and
// ahead of the writes queued behind it, and every callback still runs there.
TEST_F(ConnectionFixture, IdleWriteLeavesOnTheCallersThreadTheRestOnTheIoThread) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  asio::post(context, [released] { released.wait(); });  // the I/O thread is busy from here on
  std::atomic<int> done{0};
  std::atomic<int> failures{0};
  const auto io_id = io.get_id();
  auto count = [&](ErrorCode code) {
    if (code != Success || std::this_thread::get_id() != io_id) ++failures;
    ++done;
  };
  connection->write({'n', 'o', 'w'}, count);
  std::string payload;
  ASSERT_TRUE(test::read_frame(peer, payload, qorv::test::hung_ms())) << "the write waited for the I/O thread";
  EXPECT_EQ(payload, "now");
  // Far more than the socket buffers hold, then small ones behind it.
  const std::vector<uint8_t> big(8 * 1024 * 1024, 'b');
  connection->write(big, count);
  for (char c : {'x', 'y'}) connection->write(std::vector<uint8_t>(3, static_cast<uint8_t>(c)), count);
  // One queued whole, its length in three bytes and no two neighbours alike in its payload.
  std::string mixed(0x010203, '\0');
  for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<char>(i * 7 + i / 256);
  connection->write(std::vector<uint8_t>(mixed.begin(), mixed.end()), count);
  EXPECT_EQ(done.load(), 0);
  release.set_value();
  ASSERT_TRUE(test::read_frame(peer, payload, qorv::test::hung_ms()));
  EXPECT_EQ(payload.size(), big.size());
  EXPECT_EQ(payload.find_first_not_of('b'), std::string::npos);
  for (const char* expected : {"xxx", "yyy"}) {
    ASSERT_TRUE(test::read_frame(peer, payload, qorv::test::hung_ms()));
    EXPECT_EQ(payload, expected);
  }
  ASSERT_TRUE(test::read_frame(peer, payload, qorv::test::hung_ms()));
  EXPECT_TRUE(payload == mixed) << payload.size();
  const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  while (done.load() < 5 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(failures.load(), 0);
  // The queue ran dry: a later write goes out as the first did.
  EXPECT_EQ(writeOne({'e', 'n', 'd'}), Success);
  ASSERT_TRUE(test::read_frame(peer, payload, qorv::test::hung_ms()));
  EXPECT_EQ(payload, "end");
}

// A write the socket cannot take whole waits for room without holding the I/O thread: other work
// on it runs while the peer reads nothing, and the frame still arrives whole once the peer reads.
TEST_F(ConnectionFixture, WriteWaitingForRoomLeavesTheIoThreadFree) {
  const std::vector<uint8_t> big(8 * 1024 * 1024, 'w');
  auto written = std::make_shared<std::promise<ErrorCode>>();
  auto result = written->get_future();
  connection->write(big, [written](ErrorCode code) { written->set_value(code); });
  std::promise<void> turn;
  asio::post(context, [&turn] { turn.set_value(); });
  EXPECT_EQ(turn.get_future().wait_for(test::hung_bound()), std::future_status::ready)
      << "the I/O thread stayed in the write while the socket was full";
  std::string payload;
  ASSERT_TRUE(test::read_frame(peer, payload, qorv::test::hung_ms()));
  EXPECT_EQ(payload.size(), big.size());
  EXPECT_EQ(payload.find_first_not_of('w'), std::string::npos);
  ASSERT_EQ(result.wait_for(test::hung_bound()), std::future_status::ready);
  EXPECT_EQ(result.get(), Success);
}

// A write that fails (the peer went while it waited for the socket) leaves the one queued behind it
// waiting for the next write call: a close does not report it, nothing of it being in flight; the
// next write call starts it, and it finds the pipe closed (10009).
TEST_F(ConnectionFixture, WriteBehindAFailedOneWaitsForTheNextWriteCallThroughAClose) {
  std::mutex mutex;
  std::vector<std::pair<char, ErrorCode>> results;
  const auto result = [&](char name) {
    return [&, name](ErrorCode code) {
      std::lock_guard lock(mutex);
      results.emplace_back(name, code);
    };
  };
  const auto reported = [&] {
    std::lock_guard lock(mutex);
    return results;
  };
  // The peer reads nothing: the first cannot leave whole and the second queues behind it.
  connection->write(std::vector<uint8_t>(8 * 1024 * 1024, 'a'), result('a'));
  connection->write({'b'}, result('b'));
  ::close(peer);
  peer = -1;
  ASSERT_TRUE(waitUntil([&] { return !reported().empty(); }));
  ASSERT_EQ(reported().size(), 1u);
  EXPECT_EQ(reported()[0].first, 'a');
  EXPECT_EQ(reported()[0].second, Disconnected);
  connection->close();
  ASSERT_TRUE(waitUntil([&] { return closed.load() == 1; }));
  EXPECT_EQ(reported().size(), 1u) << "the close reported a write that was not in flight";
  connection->write({'c'}, result('c'));
  ASSERT_TRUE(waitUntil([&] { return reported().size() >= 2; }));
  EXPECT_EQ(reported()[1], std::make_pair('b', kErrorNotOpen));
}

TEST_F(ConnectionFixture, CloseCancelsPendingReadThenReadsReportNotOpen) {
  std::promise<ErrorCode> pending;
  connection->asyncRead([&](ErrorCode code, const std::vector<uint8_t>&) { pending.set_value(code); });
  connection->close();
  connection->close();
  auto f = pending.get_future();
  ASSERT_EQ(f.wait_for(qorv::test::hung_bound()), std::future_status::ready);
  EXPECT_EQ(f.get(), 995);
  EXPECT_EQ(readOne().first, 10009);
  EXPECT_EQ(closed.load(), 1);
  EXPECT_TRUE(test::wait_closed(peer, qorv::test::hung_ms()));
}

// Keeps a read pending as the node does (each callback asks for the next, until told to stop) and
// records what each read brought and on which thread.
class ReadRecorder {
 public:
  // `afterErrors`: asks for the next read after any result but the pipe's end or not-open, as a node
  // that keeps a read outstanding while the pipe is open does.
  explicit ReadRecorder(impl::ConnectionImpl& connection, bool afterErrors = false)
      : connection_(connection), afterErrors_(afterErrors) {}
  struct Entry {
    ErrorCode code;
    std::string bytes;
    std::thread::id thread;
  };
  void start() { connection_.asyncRead([this](ErrorCode c, const std::vector<uint8_t>& b) { onRead(c, b); }); }
  void stopAfterNext() { stop_ = true; }
  size_t count() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  bool waitFor(size_t n) {
    const test::Waiting waiting("the recorder's reads to end");
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, qorv::test::hung_bound(), [&] { return entries_.size() >= n; });
  }
  std::vector<Entry> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  void onRead(ErrorCode code, const std::vector<uint8_t>& bytes) {
    // Told under the lock: a waiter that sees the last entry may destroy the recorder at once.
    const bool again =
        !stop_ && (code == Success || (afterErrors_ && code != Disconnected && code != kErrorNotOpen));
    if (again) start();
    std::lock_guard lock(mutex_);
    entries_.push_back({code, std::string(bytes.begin(), bytes.end()), std::this_thread::get_id()});
    changed_.notify_all();
  }
  impl::ConnectionImpl& connection_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
  const bool afterErrors_;
  std::atomic<bool> stop_{false};
};

// Waits until the pending read waits for the socket, when a caller can take over.
bool waitUntilReadWaits(const impl::ConnectionImpl& connection) {
  const test::Waiting waiting("the pending read to wait for the socket");
  const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  while (!connection.readWaitsForSocket())
    if (std::chrono::steady_clock::now() > until) return false;
    else std::this_thread::yield();
  return true;
}

// Waits until the connection has received all that `peer` sent and the I/O thread's turn that
// received it is over (a turn posted behind it has run): whatever it read waits for the socket now.
bool waitUntilAllReceivedAndTurnOver(int peer, asio::io_context& context) {
  if (!waitUntil([peer] {
        int unreceived = -1;
        return ::ioctl(peer, SIOCOUTQ, &unreceived) == 0 && unreceived == 0;
      }))
    return false;
  auto turn = std::make_shared<std::promise<void>>();
  auto over = turn->get_future();
  asio::post(context, [turn] { turn->set_value(); });
  return over.wait_for(qorv::test::hung_bound()) == std::future_status::ready;
}

// A frame too large for the shared buffer whose body comes in parts, the reader gone back to the
// event loop after each: it waits for the rest with the reads kept (a caller meanwhile cannot take
// them), and the body ends in each way a wait ends: whole, cut short by the peer's end, or by a
// close. The reads go on afterwards as before: the next frame waited for, a close's cancellation.
TEST_F(ConnectionFixture, LargeBodyInPartsWithTheReaderAwayBetween) {
  std::string body(40000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + i / 251);
  enum class End { rest, peerEnds, close };
  const struct {
    const char* name;
    End end;
    std::vector<ErrorCode> results;  // the body's, then those of the reads asked for after it
  } rows[] = {{"the rest arrives", End::rest, {Success, Success, kErrorOperationAborted, kErrorNotOpen}},
              {"the peer ends", End::peerEnds, {Failure, Disconnected}},
              {"the connection closes", End::close, {Failure, kErrorNotOpen}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(reconnect());
    ReadRecorder recorder(*connection, true);
    recorder.start();
    ASSERT_TRUE(waitUntilReadWaits(*connection));
    // The length and more than the shared buffer holds, then a part; each taken before the next.
    for (const std::string& part : {header(static_cast<uint32_t>(body.size())) + body.substr(0, 20000), body.substr(20000, 9000)}) {
      ASSERT_TRUE(test::write_all(peer, part));
      ASSERT_TRUE(waitUntilAllReceivedAndTurnOver(peer, context));
      int looks = 0;
      EXPECT_FALSE(connection->readUntil([&] { return ++looks > 1; }, std::chrono::steady_clock::now() + qorv::test::hung_bound()));
      EXPECT_EQ(looks, 1) << "a caller took the reads from a body waiting for its rest";
      EXPECT_EQ(recorder.count(), 0u);
    }
    switch (row.end) {
      case End::rest:
        ASSERT_TRUE(test::write_all(peer, body.substr(29000)));
        ASSERT_TRUE(recorder.waitFor(1));
        // The next read waits for the socket again and takes what comes then; a close ends the one
        // after it, and the read asked for from that one finds the pipe closed.
        ASSERT_TRUE(waitUntilReadWaits(*connection));
        ASSERT_TRUE(test::write_all(peer, test::frame("later")));
        ASSERT_TRUE(recorder.waitFor(2));
        ASSERT_TRUE(waitUntilReadWaits(*connection));
        connection->close();
        break;
      case End::peerEnds:
        ::close(peer);
        peer = -1;
        break;
      case End::close:
        connection->close();
        break;
    }
    ASSERT_TRUE(recorder.waitFor(row.results.size()));
    const auto entries = recorder.entries();
    ASSERT_EQ(entries.size(), row.results.size());
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].code, row.results[i]) << i;
    if (row.end == End::rest) {
      EXPECT_TRUE(entries[0].bytes == body) << entries[0].bytes.size();
      EXPECT_EQ(entries[1].bytes, "later");
    }
  }
}

// A caller in readUntil receives in the I/O thread's place: what the peer sends while it reads
// reaches the pending read on the caller's thread, in order, however it is cut, and the caller
// returns once it has what it waits for. What it cannot finish (a frame larger than the shared
// buffer, the peer's end) and what comes once it has gone are the I/O thread's, and nothing is
// lost or repeated on the way back.
TEST_F(ConnectionFixture, CallerReadsInTheIoThreadsPlaceAndHandsBackWhatItCannotFinish) {
  const std::string big(40 * 1024, 'b');
  struct Row {
    const char* name;
    std::vector<std::string> sent;  // the peer's writes once the caller reads
    size_t waited;                  // frames the caller waits for
    size_t total;                   // frames delivered in all
    size_t onCaller;                // of the frames, the first ones delivered on the caller's thread
    bool peerEnds;                  // the peer goes after its writes
  } rows[] = {
      {"one reply", {test::frame("reply")}, 1, 1, 1, false},
      {"two frames in one write", {test::frame("other") + test::frame("mine")}, 2, 2, 2, false},
      // The caller has what it waits for with another frame behind it: that one is served too,
      // never left in the buffer where no event would tell of it.
      {"a frame behind the awaited one", {test::frame("mine") + test::frame("other")}, 1, 2, 2, false},
      {"a frame cut in its header and body", {std::string("\x05\0", 2), std::string("\0\0he", 4), "llo"}, 1, 1, 1, false},
      {"a frame too large for the shared buffer", {test::frame("small") + test::frame(big)}, 2, 2, 1, false},
      {"the peer's end", {test::frame("last")}, 2, 2, 1, true},
      // Arriving in two parts: one that just fills the shared buffer is the caller's, one a byte
      // larger goes to the I/O thread once its first part is in.
      {"a frame in parts that just fills the shared buffer",
       {header(16 * 1024 - 4) + std::string(8000, 'f'), std::string(16 * 1024 - 4 - 8000, 'f')}, 1, 1, 1, false},
      {"a frame in parts a byte too large for the shared buffer",
       {header(16 * 1024 - 3) + std::string(8000, 'f'), std::string(16 * 1024 - 3 - 8000, 'f')}, 1, 1, 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(reconnect());
    ReadRecorder recorder(*connection);
    recorder.start();
    ASSERT_TRUE(waitUntilReadWaits(*connection));
    size_t next = 0;
    const auto done = [&] {
      // The peer writes one piece each time the caller looks, so that pieces arrive apart.
      if (next < row.sent.size()) {
        EXPECT_TRUE(test::write_all(peer, row.sent[next++]));
        if (next == row.sent.size() && row.peerEnds) {
          ::close(peer);
          peer = -1;
        }
      }
      return recorder.count() >= row.waited;
    };
    {
      const test::Waiting waiting("the caller to take the frames it waits for");
      const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
      while (!connection->readUntil(done, until) && std::chrono::steady_clock::now() < until) {
      }
    }
    ASSERT_TRUE(recorder.waitFor(row.total));
    const auto entries = recorder.entries();
    for (size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(entries[i].thread == std::this_thread::get_id(), i < row.onCaller);
    }
    if (std::string(row.name) == "two frames in one write") {
      EXPECT_EQ(entries[0].bytes, "other");
      EXPECT_EQ(entries[1].bytes, "mine");
    }
    if (std::string(row.name) == "a frame cut in its header and body") {
      EXPECT_EQ(entries[0].bytes, "hello");
    }
    if (std::string(row.name) == "a frame too large for the shared buffer") {
      EXPECT_EQ(entries[1].bytes, big);
    }
    if (row.peerEnds) {
      EXPECT_EQ(entries[1].code, Disconnected);
      continue;
    }
    // Afterwards the I/O thread reads again.
    const size_t before = recorder.count();
    ASSERT_TRUE(test::write_all(peer, test::frame("later")));
    ASSERT_TRUE(recorder.waitFor(before + 1));
    EXPECT_EQ(recorder.entries()[before].bytes, "later");
    EXPECT_NE(recorder.entries()[before].thread, std::this_thread::get_id());
    // The recorder goes with this row: its pending read ends first.
    connection->close();
    ASSERT_TRUE(recorder.waitFor(before + 2));
  }
}

// Callers that take turns at the reads with the I/O thread, while the peer sends in bursts and
// pauses, lose, repeat and reorder nothing: in particular what arrives between a caller's last
// receive and its letting go is still taken.
TEST_F(ConnectionFixture, CallersTakingTurnsWithTheIoThreadLoseNothing) {
  constexpr size_t kFrames = 2000;
  ReadRecorder recorder(*connection);
  recorder.start();
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&, i] {
      size_t seen = 0;
      while (!stop.load()) {
        // Each caller waits for a few more frames, then for none: it lets go at every kind of moment.
        const size_t want = seen + static_cast<size_t>(i);
        connection->readUntil([&] { return (seen = recorder.count()) >= want; },
                              std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
      }
    });
  std::thread writer([&] {
    for (size_t i = 0; i < kFrames; ++i) {
      ASSERT_TRUE(test::write_all(peer, test::frame(std::to_string(i))));
      if (i % 7 == 0) std::this_thread::yield();
    }
  });
  writer.join();
  const bool all = recorder.waitFor(kFrames);
  stop = true;
  for (auto& caller : callers) caller.join();
  ASSERT_TRUE(all) << recorder.count();
  const auto entries = recorder.entries();
  ASSERT_EQ(entries.size(), kFrames);
  for (size_t i = 0; i < kFrames; ++i) ASSERT_EQ(entries[i].bytes, std::to_string(i));
  connection->close();
  EXPECT_TRUE(recorder.waitFor(kFrames + 1));
}

// Close while a caller reads: the caller lets go, the pending read ends with an error, close
// completes and the peer sees the end; nothing waits on anything else.
TEST_F(ConnectionFixture, CloseWhileACallerReadsEndsTheReadAndTheCaller) {
  ReadRecorder recorder(*connection);
  recorder.start();
  ASSERT_TRUE(waitUntilReadWaits(*connection));
  std::atomic<bool> reading{false};
  std::thread caller([&] {
    connection->readUntil(
        [&] {
          reading = true;
          return recorder.count() > 0;
        },
        std::chrono::steady_clock::now() + qorv::test::hung_bound());
  });
  {
    const test::Waiting waiting("the caller to read");
    while (!reading.load()) std::this_thread::yield();
  }
  const test::Waiting waiting("the close, and the caller's read to end with it");
  connection->close();
  caller.join();
  ASSERT_TRUE(recorder.waitFor(1));
  EXPECT_NE(recorder.entries()[0].code, Success);
  EXPECT_TRUE(test::wait_closed(peer, qorv::test::hung_ms()));
  EXPECT_EQ(readOne().first, kErrorNotOpen);
}

// A caller that takes the last frame, no read asked after it, hands the reads back and the event
// loop lets go of its wait for the socket: with nothing to wait for it runs out of work (the
// fixture's end sees it end).
TEST_F(ConnectionFixture, CallerTakingTheLastFrameLeavesTheEventLoopNothingToWaitFor) {
  ReadRecorder recorder(*connection);
  recorder.stopAfterNext();
  recorder.start();
  ASSERT_TRUE(waitUntilReadWaits(*connection));
  bool sent = false;
  EXPECT_TRUE(connection->readUntil(
      [&] {
        if (!sent) sent = test::write_all(peer, test::frame("last"));
        return recorder.count() == 1;
      },
      std::chrono::steady_clock::now() + qorv::test::hung_bound()));
  ASSERT_EQ(recorder.count(), 1u);
  EXPECT_EQ(recorder.entries()[0].thread, std::this_thread::get_id());
}

// Nothing for the caller to do when no read is pending or the I/O thread reads: it returns at once
// with what `done` says.
TEST_F(ConnectionFixture, CallerReturnsAtOnceWhenItCannotTakeTheReads) {
  int looks = 0;
  const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(connection->readUntil([&] { return ++looks > 5; }, until));
  EXPECT_EQ(looks, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A caller whose reply does not come lets go of the reads: after a quiet moment when its deadline
// is far (long before that deadline), at its deadline when that is nearer or past. The I/O thread
// then reads what comes later.
TEST_F(ConnectionFixture, CallerWhoseReplyDoesNotComeLetsGoAndTheIoThreadReadsOn) {
  const struct {
    const char* name;
    std::chrono::milliseconds deadline;
  } rows[] = {{"a far deadline", std::chrono::milliseconds(20000)},
              {"a deadline nearer than a quiet moment", std::chrono::milliseconds(1)},
              {"a deadline passed already", std::chrono::milliseconds(-1)}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(reconnect());
    ReadRecorder recorder(*connection);
    recorder.start();
    ASSERT_TRUE(waitUntilReadWaits(*connection));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(connection->readUntil([] { return false; }, start + row.deadline));
    // Only a bound against holding the reads to the far deadline: the quiet moment is 2 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_TRUE(test::write_all(peer, test::frame("later")));
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(recorder.entries()[0].bytes, "later");
    EXPECT_NE(recorder.entries()[0].thread, std::this_thread::get_id());
    connection->close();
    ASSERT_TRUE(recorder.waitFor(2));
  }
}

class SmallLimit : public ConnectionFixture {
 protected:
  void SetUp() override { open(16); }
};

TEST_F(SmallLimit, IncomingLengthEqualToMaximumIsAcceptedAboveIsRefused) {
  ASSERT_TRUE(test::write_all(peer, test::frame(std::string(16, 'q'))));
  auto [code, bytes] = readOne();
  EXPECT_EQ(code, Success);
  EXPECT_EQ(bytes.size(), 16u);
  ASSERT_TRUE(test::write_all(peer, header(17)));
  EXPECT_EQ(readOne().first, BufferTooLarge);
}

TEST_F(SmallLimit, OutgoingPayloadOfMaximumSizeThrows) {
  EXPECT_THROW(connection->write(std::vector<uint8_t>(16, 1), [](ErrorCode) { FAIL(); }), std::runtime_error);
  EXPECT_EQ(writeOne(std::vector<uint8_t>(15, 1)), Success);
}

TEST(ConnectionOwnership, ReadOnUnsharedConnectionThrowsBadWeakPtr) {
  asio::io_context context;
  impl::ConnectionImpl connection(context, 100, nullptr);
  EXPECT_THROW(connection.asyncRead([](ErrorCode, const std::vector<uint8_t>&) {}), std::bad_weak_ptr);
}

// How many descriptors this process has open.
size_t openDescriptors() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// A close lets go of every descriptor the connection opened (its socket and what watches it) at
// once, while the connection itself still lives.
TEST(ConnectionOwnership, CloseLetsGoOfEveryDescriptor) {
  asio::io_context context;
  asio::steady_timer made(context);  // the event loop's own descriptors, made before the count
  const size_t before = openDescriptors();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const descriptors::descriptor peer(fds[1]);
  int closed = 0;
  auto connection = std::make_shared<impl::ConnectionImpl>(context, 100, [&](std::shared_ptr<Connection>) { ++closed; });
  std::error_code ec;
  ASSERT_TRUE(connection->assign(descriptors::descriptor(fds[0]), nullptr, ec));
  EXPECT_GT(openDescriptors(), before + 1);
  connection->close();
  context.run();
  ASSERT_EQ(closed, 1);
  EXPECT_EQ(openDescriptors(), before + 1) << "only the peer's end is left open";
}

// A connection on one end of a socket pair, its event loop run by a thread of its own whose id the
// kernel's counts are read by; closed and joined by stop(), or at the end when a test stops early.
struct ThreadedConnection {
  explicit ThreadedConnection(std::chrono::microseconds tick = std::chrono::milliseconds(1)) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    peer = descriptors::descriptor(fds[1]);
    connection = std::make_shared<impl::ConnectionImpl>(context, 0xFFFFFFFEull, nullptr, tick);
    std::error_code ec;
    assigned = connection->assign(descriptors::descriptor(fds[0]), nullptr, ec);
    io = std::thread([this] {
      ioThread = ::gettid();
      context.run();
    });
  }
  ~ThreadedConnection() { stop(); }
  // Closes the connection and joins its thread: before whatever its reads report to goes.
  void stop() {
    const test::Waiting waiting("the close, and the event loop's thread to end after it");
    if (connection) connection->close();
    work.reset();
    if (io.joinable()) io.join();
  }
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  descriptors::descriptor peer;
  std::shared_ptr<impl::ConnectionImpl> connection;
  bool assigned = false;
  std::atomic<pid_t> ioThread{0};
  std::thread io;
};

// How often the thread `tid` of this process went to sleep of its own accord so far (each sleep
// ended by a wake-up), from the kernel's count.
long sleepsOf(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  return -1;
}

// Frames that a caller in readUntil receives wake no I/O thread: the event loop's thread, asleep
// while the caller reads, is woken by none of them (the kernel counts its sleeps), however many
// come. Each frame is sent from the caller's own wait (its first look at `done`), once it has
// taken the reads.
TEST(ConnectionCallerReads, FramesACallerReceivesWakeNoIoThread) {
  ThreadedConnection threaded;
  ASSERT_TRUE(threaded.assigned);
  const auto& peer = threaded.peer;
  const auto& connection = threaded.connection;
  auto& ioThread = threaded.ioThread;
  {
    ReadRecorder recorder(*connection);
    recorder.start();
    ASSERT_TRUE(waitUntilReadWaits(*connection));
    const long before = sleepsOf(ioThread.load());
    ASSERT_GE(before, 0);
    constexpr size_t kFrames = 20;
    for (size_t i = 0; i < kFrames; ++i) {
      bool sent = false;
      const auto done = [&] {
        if (!sent) sent = test::write_all(peer.get(), test::frame("frame " + std::to_string(i)));
        return recorder.count() > i;
      };
      ASSERT_TRUE(connection->readUntil(done, std::chrono::steady_clock::now() + qorv::test::hung_bound())) << i;
      ASSERT_TRUE(sent);
    }
    EXPECT_EQ(sleepsOf(ioThread.load()), before);
    const auto entries = recorder.entries();
    ASSERT_EQ(entries.size(), kFrames);
    for (size_t i = 0; i < kFrames; ++i) {
      EXPECT_EQ(entries[i].bytes, "frame " + std::to_string(i));
      EXPECT_EQ(entries[i].thread, std::this_thread::get_id());
    }
    // Back with the I/O thread: the next frame is its to read.
    recorder.stopAfterNext();
    ASSERT_TRUE(waitUntilReadWaits(*connection));
    ASSERT_TRUE(test::write_all(peer.get(), test::frame("last")));
    ASSERT_TRUE(recorder.waitFor(kFrames + 1));
    EXPECT_NE(recorder.entries().back().thread, std::this_thread::get_id());
  }
  threaded.stop();
}

// A caller reads a frame itself: the frame is sent once its read runs, and the read ends once the
// recorder holds a second frame.
template <class Connection>
bool callerReadsTheSecondFrame(Connection& connection, int peer, ReadRecorder& recorder) {
  bool sent = false;
  return connection.readUntil(
      [&] {
        if (!sent) sent = test::write_all(peer, test::frame("caller"));
        return recorder.count() > 1;
      },
      std::chrono::steady_clock::now() + qorv::test::hung_bound());
}

// Whether a caller took the last frame, which tells the pipe client's I/O thread that it has
// nothing to look out for: not on a fresh connection, nor once the I/O thread took a frame; only
// after a caller did, and until the I/O thread takes one again.
TEST(ConnectionCallerReads, ReadByCallerTellsWhoTookTheLastFrame) {
  ThreadedConnection threaded;
  ASSERT_TRUE(threaded.assigned);
  const auto& connection = threaded.connection;
  const int peer = threaded.peer.get();
  {
    EXPECT_FALSE(connection->readByCaller()) << "fresh";
    ReadRecorder recorder(*connection);
    recorder.start();
    ASSERT_TRUE(waitUntilReadWaits(*connection));
    EXPECT_FALSE(connection->readByCaller()) << "a read waits";
    ASSERT_TRUE(test::write_all(peer, test::frame("io")));
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_FALSE(connection->readByCaller()) << "the I/O thread took a frame";
    ASSERT_TRUE(waitUntilReadWaits(*connection));
    ASSERT_TRUE(callerReadsTheSecondFrame(*connection, peer, recorder));
    EXPECT_TRUE(connection->readByCaller()) << "a caller took a frame";
    recorder.stopAfterNext();
    ASSERT_TRUE(test::write_all(peer, test::frame("io again")));
    ASSERT_TRUE(recorder.waitFor(3));
    EXPECT_NE(recorder.entries()[2].thread, std::this_thread::get_id());
    EXPECT_FALSE(connection->readByCaller()) << "the I/O thread took a frame again";
  }
  threaded.stop();
}

// When a frame last left or arrived whole, which tells the pipe client's I/O thread whether traffic
// is live: nothing before the first frame; then each frame that leaves, and each that arrives whole
// in any way (read by the I/O thread, by a caller, too large for the shared buffer), moves it on.
TEST(ConnectionCallerReads, LastTrafficMovesWithEachWholeFrame) {
  ThreadedConnection threaded;
  ASSERT_TRUE(threaded.assigned);
  const auto& connection = threaded.connection;
  const int peer = threaded.peer.get();
  {
    EXPECT_EQ(connection->lastTraffic(), 0);
    ReadRecorder recorder(*connection);
    recorder.start();
    ASSERT_TRUE(waitUntilReadWaits(*connection));
    int64_t last = connection->lastTraffic();
    const auto movedOn = [&] {
      const int64_t now = connection->lastTraffic();
      const bool moved = now > last;
      last = now;
      return moved;
    };
    auto written = std::make_shared<std::promise<ErrorCode>>();
    connection->write({'o', 'u', 't'}, [written](ErrorCode code) { written->set_value(code); });
    {
      const test::Waiting waiting("a write to end");
      ASSERT_EQ(written->get_future().get(), Success);
    }
    EXPECT_TRUE(movedOn()) << "a frame left";
    ASSERT_TRUE(test::write_all(peer, test::frame("io")));
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_TRUE(movedOn()) << "the I/O thread read a frame";
    ASSERT_TRUE(waitUntilReadWaits(*connection));
    ASSERT_TRUE(callerReadsTheSecondFrame(*connection, peer, recorder));
    EXPECT_TRUE(movedOn()) << "a caller read a frame";
    recorder.stopAfterNext();
    ASSERT_TRUE(test::write_all(peer, test::frame(std::string(40 * 1024, 'l'))));
    ASSERT_TRUE(recorder.waitFor(3));
    EXPECT_EQ(recorder.entries()[2].bytes.size(), 40u * 1024);
    EXPECT_TRUE(movedOn()) << "a frame too large for the shared buffer arrived";
  }
  threaded.stop();
}

// Whether the thread `tid` of this process sleeps now (the kernel's state 'S').
bool asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

// Waits until the thread `tid` sleeps.
void untilAsleep(pid_t tid) {
  const test::Waiting waiting("the I/O thread to sleep");
  while (!asleep(tid)) std::this_thread::yield();
}

// Senders that each wait for their reply, one after another, as the updater proxy's do: once the
// I/O thread was woken for a frame while callers took the frames, each caller hands the reads to
// the next without the watch, so a reply that arrives before its caller even looks wakes no I/O
// thread. When no caller comes for a tick the I/O thread takes the reads back (a frame nobody
// waits for is still read, on its thread), and a close meanwhile still ends the pending read.
TEST(ConnectionCallerReads, CallersOneAfterAnotherPassTheReadsOnWithoutTheIoThread) {
  struct Row {
    const char* name;
    std::chrono::microseconds tick;
    bool callersStop;  // the callers stop and the peer sends once more (else: close while they pass)
  } rows[] = {{"callers pass on, then close", std::chrono::hours(1), false},
              {"callers stop, the I/O thread takes over", std::chrono::milliseconds(50), true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ThreadedConnection threaded(row.tick);
    ASSERT_TRUE(threaded.assigned);
    const auto& peer = threaded.peer;
    const auto& connection = threaded.connection;
    auto& ioThread = threaded.ioThread;
    ReadRecorder recorder(*connection);
    recorder.start();
    ASSERT_TRUE(waitUntilReadWaits(*connection));
    const auto until = [] { return std::chrono::steady_clock::now() + qorv::test::hung_bound(); };
    // A caller takes the frame it sends once it has taken the reads.
    const auto sendAndTake = [&](size_t i) {
      bool sent = false;
      return connection->readUntil(
          [&] {
            if (!sent) sent = test::write_all(peer.get(), test::frame(std::to_string(i)));
            return recorder.count() > i;
          },
          until());
    };
    // A caller takes a frame; the next one, which nobody waits for, wakes the I/O thread; the
    // caller after it takes the reads from the I/O thread's wait.
    ASSERT_TRUE(sendAndTake(0));
    ASSERT_TRUE(test::write_all(peer.get(), test::frame("1")));
    ASSERT_TRUE(recorder.waitFor(2));
    ASSERT_TRUE(waitUntilReadWaits(*connection));
    ASSERT_TRUE(sendAndTake(2));
    untilAsleep(ioThread.load());
    const long before = sleepsOf(ioThread.load());
    // Each reply is there before its caller looks.
    constexpr size_t kCallers = 20;
    for (size_t i = 3; i < 2 + kCallers; ++i) {
      ASSERT_TRUE(test::write_all(peer.get(), test::frame(std::to_string(i))));
      ASSERT_TRUE(connection->readUntil([&] { return recorder.count() > i; }, until())) << i;
    }
    const auto entries = recorder.entries();
    ASSERT_EQ(entries.size(), 2 + kCallers);
    for (size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(entries[i].bytes, std::to_string(i));
      // (A tick that came early, the machine being slow, may have given a frame to the I/O thread.)
      if (!row.callersStop) {
        EXPECT_EQ(entries[i].thread == std::this_thread::get_id(), i != 1);
      }
    }
    if (!row.callersStop) {
      // No tick came: none of the frames woke the I/O thread.
      EXPECT_EQ(sleepsOf(ioThread.load()), before);
      // Nothing watches the socket while the reads wait for the next caller: a frame that comes
      // meanwhile is the next caller's to take, not the I/O thread's.
      ASSERT_TRUE(test::write_all(peer.get(), test::frame("unawaited")));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // must expire: nobody reads it
      EXPECT_EQ(recorder.count(), 2 + kCallers) << "the I/O thread was woken while the callers held the reads";
      EXPECT_EQ(sleepsOf(ioThread.load()), before);
      ASSERT_TRUE(connection->readUntil([&] { return recorder.count() > 2 + kCallers; }, until()));
      EXPECT_EQ(recorder.entries().back().bytes, "unawaited");
      EXPECT_EQ(recorder.entries().back().thread, std::this_thread::get_id());
      connection->close();
      ASSERT_TRUE(recorder.waitFor(4 + kCallers));
      EXPECT_EQ(recorder.entries().back().code, kErrorOperationAborted);
    } else {
      ASSERT_TRUE(test::write_all(peer.get(), test::frame("last")));
      ASSERT_TRUE(recorder.waitFor(3 + kCallers));
      EXPECT_EQ(recorder.entries().back().bytes, "last");
      EXPECT_NE(recorder.entries().back().thread, std::this_thread::get_id());
      connection->close();
      ASSERT_TRUE(recorder.waitFor(4 + kCallers));
    }
    threaded.stop();
  }
}

// A read asked for while the event loop gives up a wait that nobody needed any more (a caller took
// the last frame and no read was pending) is still watched: the given-up wait, ending after the new
// read began to wait for the socket, waits again, and the peer's next frame reaches the read. The
// I/O thread is held meanwhile, so the hand-back and the new read queue up in that order; the peer
// sends only once the I/O thread sleeps with all of it done.
TEST(ConnectionCallerReads, ReadAskedWhileTheLoopGivesUpItsWaitIsStillWatched) {
  ThreadedConnection threaded;
  ASSERT_TRUE(threaded.assigned);
  const auto& connection = threaded.connection;
  {
    ReadRecorder recorder(*connection);
    recorder.stopAfterNext();
    recorder.start();
    ASSERT_TRUE(waitUntilReadWaits(*connection));
    std::promise<void> held;
    std::promise<void> release;
    asio::post(threaded.context, [&held, released = release.get_future().share()] {
      held.set_value();
      released.wait();
    });
    {
      const test::Waiting waiting("the I/O thread to be held");
      held.get_future().wait();
    }
    ASSERT_TRUE(test::write_all(threaded.peer.get(), test::frame("mine")));
    EXPECT_TRUE(connection->readUntil([&] { return recorder.count() == 1; },
                                      std::chrono::steady_clock::now() + qorv::test::hung_bound()));
    recorder.start();
    release.set_value();
    ASSERT_TRUE(waitUntilReadWaits(*connection));
    untilAsleep(threaded.ioThread.load());
    ASSERT_TRUE(test::write_all(threaded.peer.get(), test::frame("later")));
    ASSERT_TRUE(recorder.waitFor(2)) << "the read asked for meanwhile was never told of the frame";
    const auto entries = recorder.entries();
    EXPECT_EQ(entries[0].bytes, "mine");
    EXPECT_EQ(entries[0].thread, std::this_thread::get_id());
    EXPECT_EQ(entries[1].bytes, "later");
    EXPECT_NE(entries[1].thread, std::this_thread::get_id());
  }
  threaded.stop();
}

// A close that comes while a caller still holds the reads waits for it (asleep) and goes on once
// the caller lets go: with its frame, or on meeting the socket the close shut. The pending read then
// ends with an error, and neither thread waits on the other for good.
TEST(ConnectionCallerReads, CloseWaitsForACallerThatHoldsTheReads) {
  const struct {
    const char* name;
    bool letsGo;       // the caller has what it waits for once the close waits; else it reads on
    ErrorCode ended;   // the pending read's end
  } rows[] = {{"the caller lets go with its frame", true, kErrorOperationAborted},
              {"the caller meets the shut socket", false, kErrorNotOpen}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ThreadedConnection threaded;
    ASSERT_TRUE(threaded.assigned);
    const auto& peer = threaded.peer;
    const auto& connection = threaded.connection;
    auto& ioThread = threaded.ioThread;
    ReadRecorder recorder(*connection);
    recorder.start();
    ASSERT_TRUE(waitUntilReadWaits(*connection));
    ASSERT_TRUE(test::write_all(peer.get(), test::frame("mine")));
    // Once it has its frame the caller closes the connection, and answers only when the close waits.
    bool closing = false;
    EXPECT_EQ(connection->readUntil(
                  [&] {
                    if (closing || recorder.count() == 0) return closing && row.letsGo;
                    closing = true;
                    connection->close();
                    EXPECT_TRUE(test::wait_closed(peer.get(), qorv::test::hung_ms()));  // the close began: the socket is shut
                    untilAsleep(ioThread.load());
                    return row.letsGo;
                  },
                  std::chrono::steady_clock::now() + qorv::test::hung_bound()),
              row.letsGo);
    ASSERT_TRUE(recorder.waitFor(2));
    EXPECT_EQ(recorder.entries()[0].bytes, "mine");
    EXPECT_EQ(recorder.entries()[1].code, row.ended);
    threaded.stop();
  }
}

}  // namespace
}  // namespace qorv::local_connection
