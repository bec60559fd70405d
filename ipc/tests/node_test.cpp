// Client nodes over a real pipe: IDs, events, the write queue, closing and disconnecting.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "ipc/Node.h"
#include "test_support/temp_machine_root.h"
#include "test_support/unix_socket_server.h"
#include "winapi/named_pipe.h"

namespace qorv::ipc {
namespace {

// Upper bound of every wait for something that is to happen: generous, since the machine running
// the tests may be heavily loaded; a passing wait ends as soon as its event arrives.
constexpr int kPatience = 30000;

// Records every event as text ("open <id>", "data <id> <bytes>", ...).
class Recorder : public ObserverWrapper {
 public:
  void OnOpen(std::string_view id) override { add("open", id); }
  void OnData(std::string_view id, const std::vector<uint8_t>& bytes) override {
    add("data", id, std::string(bytes.begin(), bytes.end()));
  }
  void OnWritten(std::string_view id) override { add("written", id); }
  void OnClose(std::string_view id) override { add("close", id); }
  void OnLog(std::string_view id, Log::Level level, const std::string& text) override {
    std::lock_guard lock(mutex);
    logs.push_back({std::string(id), level, text});
  }

  // Waits until `count` events of `kind` arrived; returns them.
  std::vector<std::pair<std::string, std::string>> waitFor(const std::string& kind, size_t count, int ms = kPatience) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return countLocked(kind) >= count; });
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : events)
      if (e.kind == kind) out.emplace_back(e.id, e.data);
    return out;
  }
  size_t count(const std::string& kind) {
    std::lock_guard lock(mutex);
    return countLocked(kind);
  }
  bool logged(const std::string& text) {
    std::lock_guard lock(mutex);
    for (auto& l : logs)
      if (l.text == text) return true;
    return false;
  }

 private:
  struct Event {
    std::string kind, id, data;
  };
  struct Line {
    std::string id;
    Log::Level level;
    std::string text;
  };
  void add(const char* kind, std::string_view id, std::string data = {}) {
    std::lock_guard lock(mutex);
    events.push_back({kind, std::string(id), std::move(data)});
    changed.notify_all();
  }
  size_t countLocked(const std::string& kind) {
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](auto& e) { return e.kind == kind; }));
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Event> events;
  std::vector<Line> logs;
};

LocalClientParameters params(const std::string& name) {
  LocalClientParameters p;
  p.pipeName = name;
  p.signerPolicy = 0;
  return p;
}

class NodeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<test::UnixSocketServer>(winapi::pipe_socket_path("node_test"));
    node = ClientNode::create();
    ASSERT_TRUE(recorder.observe("recorder", *node));
  }
  void TearDown() override {
    node->disconnect();
    for (int fd : peers) ::close(fd);
  }
  // Connects and returns (connection ID, server-side descriptor).
  std::pair<std::string, int> open() {
    const size_t before = recorder.count("open");
    EXPECT_TRUE(node->connect(params("node_test")));
    int fd = server->accept(kPatience);
    EXPECT_GE(fd, 0);
    peers.push_back(fd);
    auto opens = recorder.waitFor("open", before + 1);
    EXPECT_EQ(opens.size(), before + 1);
    if (opens.size() != before + 1) return {"", fd};  // failed above; no id to give
    return {opens.back().first, fd};
  }

  test::TempMachineRoot root;
  std::unique_ptr<test::UnixSocketServer> server;
  std::shared_ptr<ClientNode> node;
  Recorder recorder;
  std::vector<int> peers;
};

TEST_F(NodeFixture, OpenSendReceive) {
  auto [id, fd] = open();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
  EXPECT_NE(id, node->nodeId());
  EXPECT_FALSE(node->connect(params("node_test")));

  EXPECT_TRUE(node->send(id, {'o', 'n', 'e'}));
  EXPECT_TRUE(node->send(id, {'t', 'w', 'o'}));
  EXPECT_FALSE(node->send(id, {}));
  EXPECT_FALSE(node->send("no-such-id", {'x'}));
  std::string payload;
  ASSERT_TRUE(test::read_frame(fd, payload, kPatience));
  EXPECT_EQ(payload, "one");
  ASSERT_TRUE(test::read_frame(fd, payload, kPatience));
  EXPECT_EQ(payload, "two");
  EXPECT_EQ(recorder.waitFor("written", 2).size(), 2u);

  ASSERT_TRUE(test::write_all(fd, test::frame("hello") + test::frame("world")));
  auto data = recorder.waitFor("data", 2);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0], std::make_pair(id, std::string("hello")));
  EXPECT_EQ(data[1], std::make_pair(id, std::string("world")));
}

// A peer that reads nothing cannot make the node hold an unbounded write queue: sends are refused
// once the queue is full and taken again once the peer has read what was queued.
TEST_F(NodeFixture, WriteQueueOfAPeerThatDoesNotReadIsBounded) {
  auto [id, fd] = open();
  const std::vector<uint8_t> buffer(1024 * 1024, 'q');
  size_t accepted = 0;
  while (accepted < 4 * kMaxQueuedBytes / buffer.size() && node->send(id, buffer)) ++accepted;
  EXPECT_LT(accepted, 4 * kMaxQueuedBytes / buffer.size()) << "every send was queued";
  EXPECT_GE(accepted, kMaxQueuedBytes / buffer.size());
  std::string payload;
  for (size_t i = 0; i < accepted; ++i) {
    ASSERT_TRUE(test::read_frame(fd, payload, kPatience)) << i;
    ASSERT_EQ(payload.size(), buffer.size());
  }
  EXPECT_EQ(recorder.waitFor("written", accepted).size(), accepted);
  EXPECT_TRUE(node->send(id, {'x'}));
  ASSERT_TRUE(test::read_frame(fd, payload, kPatience));
  EXPECT_EQ(payload, "x");
  EXPECT_EQ(recorder.count("close"), 0u);
}

// send keeps nothing of the caller's buffer: what leaves at once is not copied, and what waits (the
// rest of a buffer the socket took only in part, and whatever comes behind it) is a copy, so the
// sender may reuse its buffer as soon as send returns.
TEST_F(NodeFixture, SenderMayReuseItsBufferOnceSendReturns) {
  auto [id, fd] = open();
  const std::vector<std::pair<char, size_t>> sends = {
      {'a', 16}, {'b', 4 * 1024 * 1024}, {'c', 16}, {'d', 64 * 1024}, {'e', 16}};
  std::vector<uint8_t> buffer;
  for (auto [letter, size] : sends) {
    buffer.assign(size, static_cast<uint8_t>(letter));
    ASSERT_TRUE(node->send(id, buffer)) << letter;
  }
  buffer.assign(buffer.size(), 'z');
  std::string payload;
  for (auto [letter, size] : sends) {
    ASSERT_TRUE(test::read_frame(fd, payload, kPatience)) << letter;
    EXPECT_EQ(payload, std::string(size, letter));
  }
  EXPECT_EQ(recorder.waitFor("written", sends.size()).size(), sends.size());
}

// A buffer the transport would refuse is refused by send itself, so its sender learns that it did
// not go out.
TEST_F(NodeFixture, SendRefusesABufferAtTheTransportsLimit) {
  auto p = params("node_test");
  p.maxBufferSize = 16;
  ASSERT_TRUE(node->connect(p));
  int fd = server->accept(kPatience);
  ASSERT_GE(fd, 0);
  peers.push_back(fd);
  auto opens = recorder.waitFor("open", 1);
  ASSERT_EQ(opens.size(), 1u);
  const std::string id = opens[0].first;
  EXPECT_FALSE(node->send(id, std::vector<uint8_t>(16, 'a')));
  EXPECT_TRUE(node->send(id, std::vector<uint8_t>(15, 'b')));
  std::string payload;
  ASSERT_TRUE(test::read_frame(fd, payload, kPatience));
  EXPECT_EQ(payload, std::string(15, 'b'));
}

// A buffer that leaves at once is reported on the sending thread, after send has let go of the
// node's locks: an observer may send again from OnWritten, and each buffer is reported once.
TEST_F(NodeFixture, ObserverMaySendAgainFromOnWritten) {
  auto [id, fd] = open();
  class Chain : public ObserverWrapper {
   public:
    Chain(ClientNode& node, std::string id) : node_(node), id_(std::move(id)) {}
    void OnOpen(std::string_view) override {}
    void OnData(std::string_view, const std::vector<uint8_t>&) override {}
    void OnWritten(std::string_view) override {
      if (left_.fetch_sub(1) > 0) node_.send(id_, {'n'});
    }
    void OnClose(std::string_view) override {}
    void OnLog(std::string_view, Log::Level, const std::string&) override {}

   private:
    ClientNode& node_;
    const std::string id_;
    std::atomic<int> left_{9};
  } chain(*node, id);
  ASSERT_TRUE(chain.observe("chain", *node));
  ASSERT_TRUE(node->send(id, {'n'}));
  std::string payload;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(test::read_frame(fd, payload, kPatience)) << i;
    EXPECT_EQ(payload, "n");
  }
  EXPECT_EQ(recorder.waitFor("written", 10).size(), 10u);
  EXPECT_FALSE(test::read_frame(fd, payload, 50)) << "more than the ten buffers sent";
  node->disconnect();  // before the observer goes
}

// An observer that closes the connection on a frame sees nothing more from it, not even frames
// that arrived in the same receive and wait in the transport's buffer; the connection stays
// readable until then (every frame before the bad one arrives).
TEST_F(NodeFixture, NoFrameIsDeliveredAfterAnObserverClosesTheConnection) {
  auto [id, fd] = open();
  class Closer : public ObserverWrapper {
   public:
    explicit Closer(ClientNode& node) : node_(node) {}
    void OnOpen(std::string_view) override {}
    void OnData(std::string_view id, const std::vector<uint8_t>& bytes) override {
      if (std::string(bytes.begin(), bytes.end()) == "bad") node_.close(std::string(id));
    }
    void OnWritten(std::string_view) override {}
    void OnClose(std::string_view) override {}
    void OnLog(std::string_view, Log::Level, const std::string&) override {}

   private:
    ClientNode& node_;
  } closer(*node);
  ASSERT_TRUE(closer.observe("closer", *node));
  ASSERT_TRUE(test::write_all(fd, test::frame("good") + test::frame("bad") + test::frame("after") +
                                      test::frame("after")));
  ASSERT_EQ(recorder.waitFor("close", 1).size(), 1u);
  EXPECT_TRUE(test::wait_closed(fd, kPatience));
  const auto data = recorder.waitFor("data", 2);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].second, "good");
  EXPECT_EQ(data[1].second, "bad");
  node->disconnect();  // before the observer goes
  EXPECT_EQ(recorder.count("data"), 2u);
}

TEST_F(NodeFixture, PeerCloseReportsCloseOnceAndSendFails) {
  auto [id, fd] = open();
  ::shutdown(fd, SHUT_RDWR);
  auto closes = recorder.waitFor("close", 1);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].first, id);
  EXPECT_FALSE(node->send(id, {'x'}));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // must expire
  EXPECT_EQ(recorder.count("close"), 1u);
  EXPECT_TRUE(recorder.logged("The connection " + id + " has been closed"));
}

TEST_F(NodeFixture, CloseOneConnectionByIdThenReconnect) {
  auto [id, fd] = open();
  EXPECT_TRUE(node->close(id));
  EXPECT_EQ(recorder.waitFor("close", 1).size(), 1u);
  EXPECT_TRUE(test::wait_closed(fd, kPatience));
  EXPECT_FALSE(node->send(id, {'x'}));
  // A new client after disconnect gets a new connection with a new ID.
  EXPECT_TRUE(node->disconnect());
  auto [id2, fd2] = open();
  EXPECT_NE(id2, id);
  EXPECT_TRUE(node->send(id2, {'z'}));
  std::string payload;
  EXPECT_TRUE(test::read_frame(fd2, payload, kPatience));
}

TEST_F(NodeFixture, DisconnectReportsCloseAndSecondDisconnectIsFalse) {
  auto [id, fd] = open();
  EXPECT_TRUE(node->disconnect());
  auto closes = recorder.waitFor("close", 1);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].first, id);
  EXPECT_FALSE(node->disconnect());
  EXPECT_TRUE(test::wait_closed(fd, kPatience));
}

TEST(ClientNode, FailedConnectReportsCloseWithTheNodeId) {
  test::TempMachineRoot root;
  auto node = ClientNode::create();
  Recorder recorder;
  ASSERT_TRUE(recorder.observe("r", *node));
  ASSERT_TRUE(node->connect(params("absent")));
  auto closes = recorder.waitFor("close", 1);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].first, node->nodeId());
  EXPECT_TRUE(recorder.logged("Failed to establish the connection"));
  EXPECT_TRUE(node->disconnect());
}

TEST(Observable, Registrations) {
  Observable observable;
  auto a = std::make_shared<LambdaObserver>();
  auto b = std::make_shared<LambdaObserver>();
  EXPECT_FALSE(observable.addObserver("", a));
  EXPECT_TRUE(observable.addObserver("k", a));
  EXPECT_FALSE(observable.addObserver("k", b));
  a.reset();
  EXPECT_TRUE(observable.addObserver("k", b));
  int calls = 0;
  observable.notify([&](std::string_view key, const std::shared_ptr<Observer>&) {
    EXPECT_EQ(key, "k");
    ++calls;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(observable.removeObserver("k"));
  EXPECT_FALSE(observable.removeObserver("k"));
  EXPECT_THROW(b->OnOpen("x"), std::bad_function_call);
}

// The transport's debug lines are relayed only while the process logs at debug level; its
// warnings and errors always are.
TEST(ConnectionSink, TransportDebugLinesFollowTheProcessLogLevel) {
  const auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("transport", std::make_shared<spdlog::sinks::null_sink_mt>());
  spdlog::set_default_logger(logger);
  std::vector<std::string> relayed;
  Log::SinkList sinks;
  sinks.push_back(std::make_unique<ConnectionSink>(
      [&](Log::Level, const std::string& text) { relayed.push_back(text); }, TransportLineWanted));
  for (auto level : {spdlog::level::info, spdlog::level::debug}) {
    logger->set_level(level);
    Log::write(sinks, Log::Debug, "debug at %d", static_cast<int>(level));
    Log::write(sinks, Log::Warning, "warning at %d", static_cast<int>(level));
  }
  spdlog::set_default_logger(previous);
  EXPECT_EQ(relayed, (std::vector<std::string>{"warning at 2", "debug at 1", "warning at 1"}));
  // Without a filter every line is relayed; without a relay none is wanted.
  EXPECT_TRUE(ConnectionSink([](Log::Level, const std::string&) {}).wants(Log::Debug));
  EXPECT_FALSE(ConnectionSink({}).wants(Log::Error));
}

}  // namespace
}  // namespace qorv::ipc
