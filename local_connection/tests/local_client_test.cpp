// The pipe client: connect loop, refusal of untrusted pipe servers, peer identity.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "local_connection/LocalClient.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"
#include "test_support/unix_socket_server.h"
#include "winapi/named_pipe.h"
#include <windows.h>

namespace qorv::local_connection {
namespace {

// Gathers what a client's callbacks report. The callbacks run while the test thread waits, hence
// the lock and the atomic. Both lambdas hold a bare `this`, so a Recorder must outlive its client;
// the tests get this by declaring it first.
struct Recorder {
  std::mutex mutex;
  std::vector<ClientConnectionError> failures;
  std::promise<std::shared_ptr<Connection>> connected;
  std::atomic<int> connectedCount{0};

  OnConnected onConnected() {
    return [this](std::shared_ptr<Connection> c) {
      // A promise throws on a second set_value. The old count is 0 only for the first connection,
      // so later ones are counted but leave the promise alone.
      if (connectedCount++ == 0) connected.set_value(std::move(c));
    };
  }
  OnConnectFailed onFailed() {
    return [this](ClientConnectionError e) {
      std::lock_guard lock(mutex);
      failures.push_back(e);
    };
  }
  size_t failureCount() {
    std::lock_guard lock(mutex);
    return failures.size();
  }
  // Polls until at least `n` failures are recorded or `ms` milliseconds have passed.
  // failureCount() holds the lock only for the read, so callbacks can add entries during the
  // sleeps. The count is read once more at the end, so a failure that arrives right at the
  // deadline still counts.
  bool waitFailures(size_t n, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (failureCount() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return failureCount() >= n;
  }
};

// Appends log lines to a vector it only borrows. The client owns the sink, so the vector and its
// mutex have to outlive the client.
class CapturingSink : public Log::SinkInterface {
 public:
  explicit CapturingSink(std::vector<std::pair<Log::Level, std::string>>* lines, std::mutex* mutex)
      : lines_(lines), mutex_(mutex) {}
  void log(Log::Level level, const std::string& message) override {
    std::lock_guard lock(*mutex_);
    lines_->emplace_back(level, message);
  }

 private:
  std::vector<std::pair<Log::Level, std::string>>* lines_;
  std::mutex* mutex_;
};

// With `poll` 0 the client makes a single attempt. Signer policy 0 accepts any signer, so a test
// sees the outcome it set up and not a signature refusal.
LocalClientParameters params(const std::string& name, int64_t poll = 0) {
  LocalClientParameters p;
  p.pipeName = name;
  p.pollIntervalMs = poll;
  p.signerPolicy = 0;
  return p;
}

TEST(LocalClient, NoServerOneAttemptThenGivesUp) {
  test::TempMachineRoot root;
  std::vector<std::pair<Log::Level, std::string>> lines;
  std::mutex mutex;
  Recorder r;
  LocalClient client(params("nobody_here"));
  client.addLogSink(std::make_unique<CapturingSink>(&lines, &mutex));
  EXPECT_TRUE(client.start(r.onConnected(), r.onFailed()));
  // A client that has been started refuses a second start, so the callbacks are not registered
  // twice.
  EXPECT_FALSE(client.start(r.onConnected(), r.onFailed()));
  ASSERT_TRUE(r.waitFailures(1, test::hung_ms()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // must expire: a second attempt would show by now
  EXPECT_TRUE(client.stop());
  // stop() tells whether there was something to stop: true once, then false.
  EXPECT_FALSE(client.stop());
  // The vector is read without its lock here, which relies on stop() having ended the attempts.
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0], PipeNotFound);
  std::lock_guard lock(mutex);
  bool gaveUp = false;
  for (auto& [level, text] : lines)
    if (level == Log::Error && text == "LocalClientImpl::asyncConnection(): failed to connect. Giving up.") gaveUp = true;
  EXPECT_TRUE(gaveUp);
}

TEST(LocalClient, StartWithoutCallbackIsRefused) {
  test::TempMachineRoot root;
  LocalClient client(params("x"));
  // Nothing was started, so the stop() that follows has nothing to end and returns false.
  EXPECT_FALSE(client.start(nullptr));
  EXPECT_FALSE(client.stop());
}

TEST(LocalClient, PollsUntilTheServerAppearsThenConnectsOnce) {
  test::TempMachineRoot root;
  Recorder r;
  LocalClient client(params("late_server", 20));
  ASSERT_TRUE(client.start(r.onConnected(), r.onFailed()));
  // Two failures before the server exists prove that the client retries. Creating the server any
  // earlier could let the first attempt succeed and leave the polling untested.
  ASSERT_TRUE(r.waitFailures(2, test::hung_ms()));
  test::UnixSocketServer server(winapi::pipe_socket_path("late_server"));
  // The future may be taken after the promise was fulfilled: the value waits in their shared
  // state, so a fast connection is not lost.
  auto f = r.connected.get_future();
  ASSERT_EQ(f.wait_for(qorv::test::hung_bound()), std::future_status::ready);
  auto connection = f.get();
  int fd = server.accept(qorv::test::hung_ms());
  ASSERT_GE(fd, 0);
  // How many attempts failed depends on timing, so only their kind is checked.
  for (auto e : r.failures) EXPECT_EQ(e, PipeNotFound);
  // The peer is this very process.
  auto info = connection->remoteInfo();
  ASSERT_TRUE(info.processId.has_value());
  EXPECT_EQ(*info.processId, static_cast<uint64_t>(::getpid()));
  ASSERT_TRUE(info.startTime.has_value());
  // Nanoseconds divided by 100 give ticks of 100 ns, the unit of startTime: one second is
  // 1,000,000,000 / 100 = 10,000,000 ticks.
  const int64_t nowSince1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch()).count() / 100;
  EXPECT_LE(*info.startTime, nowSince1970);
  // The window is 10 hours: 10 * 3600 * 10,000,000 = 360,000,000,000 ticks. A value in seconds
  // would fall below it, and one counted from 1601, as a FILETIME is, would exceed the upper
  // bound.
  EXPECT_GT(*info.startTime, nowSince1970 - 10LL * 3600 * 10000000);
  EXPECT_NE(connection->description().find("Remote Info:  PID:" + std::to_string(::getpid())), std::string::npos)
      << connection->description();
  EXPECT_NE(connection->description().find(" Path:"), std::string::npos);
  EXPECT_EQ(r.connectedCount.load(), 1);
  EXPECT_TRUE(client.stop());
  // After stop the wrapper does nothing.
  EXPECT_EQ(connection->description(), "");
  // The test still holds the shared pointer, so this call reaches the wrapper after its client has
  // stopped and must return quietly.
  connection->close();
  ::close(fd);
}

TEST(LocalClient, StopDuringRetryWaitEndsTheAttempts) {
  test::TempMachineRoot root;
  Recorder r;
  // A one-minute interval: after the first failure the client is certain to be in its retry wait
  // when stop() is called.
  LocalClient client(params("never", 60000));
  ASSERT_TRUE(client.start(r.onConnected(), r.onFailed()));
  ASSERT_TRUE(r.waitFailures(1, test::hung_ms()));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.stop());
  // The bound is far below the 60 seconds of the wait, so it holds only if stop() interrupts the
  // wait instead of sitting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  // Being woken by stop() must not count as the interval running out, which would start a second
  // attempt.
  EXPECT_EQ(r.failureCount(), 1u);
}

TEST(LocalClient, SignerPolicyTwoRefusesEveryServer) {
  test::TempMachineRoot root;
  // A listening server is present, so the failure can only come from the policy and not from a
  // missing pipe.
  test::UnixSocketServer server(winapi::pipe_socket_path("svc"));
  Recorder r;
  auto p = params("svc");
  p.signerPolicy = 2;
  LocalClient client(p);
  ASSERT_TRUE(client.start(r.onConnected(), r.onFailed()));
  ASSERT_TRUE(r.waitFailures(1, test::hung_ms()));
  EXPECT_EQ(r.failures[0], SignerRefused);
  client.stop();
}

// A pipe server that is not what it claims: each is refused with AccessDenied and never connected to.
TEST(LocalClient, UntrustedPipeServersAreRefused) {
  test::TempMachineRoot root;
  test::TempDir elsewhere;
  struct Case {
    const char* what;
    // Puts something at `path` and returns the server that must stay alive during the attempt, or
    // null when nothing listens.
    std::function<std::unique_ptr<test::UnixSocketServer>(const std::string& path)> plant;
  } cases[] = {
      {"socket owned by another user",
       [](const std::string& path) {
         auto s = std::make_unique<test::UnixSocketServer>(path);
         // Giving a file to another user needs root. The loop below skips this case for other
         // users, as the socket would be their own and rightly accepted.
         if (::geteuid() == 0) {
           EXPECT_EQ(::chown(path.c_str(), 12345, 12345), 0);
         }
         return s;
       }},
      {"link to a socket elsewhere",
       [&](const std::string& path) {
         // The target is a working socket of the same user, so a client that followed the link
         // would connect. The refusal shows that the link itself is judged.
         auto s = std::make_unique<test::UnixSocketServer>((elsewhere.path() / "real.sock").string());
         std::filesystem::create_symlink(s->path(), path);
         return s;
       }},
      {"regular file", [](const std::string& path) {
         test::write_file(path, "not a socket");
         return std::unique_ptr<test::UnixSocketServer>();
       }}};
  int n = 0;
  for (const auto& c : cases) {
    if (std::string(c.what) == "socket owned by another user" && ::geteuid() != 0) continue;
    // Each case gets its own name, so nothing left by one case can affect the next: "planted0",
    // "planted1" and so on. A skipped case uses up no number.
    const std::string name = "planted" + std::to_string(n++);
    const std::string path = winapi::pipe_socket_path(name);
    auto server = c.plant(path);
    Recorder r;
    LocalClient client(params(name));
    ASSERT_TRUE(client.start(r.onConnected(), r.onFailed()));
    ASSERT_TRUE(r.waitFailures(1, test::hung_ms())) << c.what;
    EXPECT_EQ(r.failures[0], AccessDenied) << c.what;
    if (server) {
      // No connection within 50 ms shows that the refusal came before connecting, not after.
      EXPECT_LT(server->accept(50), 0) << c.what;
    }
    client.stop();
    std::filesystem::remove(path);
  }
}

// The socket file passes for a trusted one (the right folder, owned by root), but the process that
// listens on it runs as another user: the client refuses it once connected, before any byte.
TEST(LocalClient, PipeServedByAnotherUsersProcessIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  test::TempMachineRoot root;
  const std::string path = winapi::pipe_socket_path("impostor");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The zeroed structure supplies the terminator of sun_path, since the memcpy below copies the
  // path without one.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  // Binding as root makes the socket file root's. Listening is left to the child: on Linux the
  // peer credentials a client reads are those of the process that called listen().
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The group is changed first, because after setuid the child would no longer have the right to
  // change it.
  if (child == 0) {
    // Only async-signal-safe calls here: become another user, then listen as that user.
    if (::setgid(12345) != 0 || ::setuid(12345) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
    char one = 1;
    // Sent only after listen() succeeded, so the parent cannot start its client too early. If the
    // child exits instead, the parent's read returns 0 and the assertion fails rather than hangs.
    if (::write(ready[1], &one, 1) != 1) ::_exit(1);
    // Keeps the listening process alive until the parent kills it.
    for (;;) ::pause();
  }
  ::close(fd);
  ::close(ready[1]);
  char one = 0;
  ASSERT_EQ(::read(ready[0], &one, 1), 1);
  ::close(ready[0]);
  Recorder r;
  LocalClient client(params("impostor"));
  ASSERT_TRUE(client.start(r.onConnected(), r.onFailed()));
  // Kept in a variable and asserted later, so that the child is killed and reaped even when the
  // wait times out.
  const bool failed = r.waitFailures(1, test::hung_ms());
  client.stop();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(failed);
  EXPECT_EQ(r.failures[0], AccessDenied);
  EXPECT_EQ(r.connectedCount.load(), 0);
}

// With the server's backlog full every open is busy: the attempt waits a few times, then gives up.
TEST(LocalClient, BusyPipeReportsPipeBusy) {
  test::TempMachineRoot root;
  // On Linux a Unix socket with backlog 0 still queues a connection, so the loop below opens
  // several until one is refused.
  test::UnixSocketServer server(winapi::pipe_socket_path("busy"), 0);
  // Fill the backlog with connections the server never accepts.
  std::vector<HANDLE> fillers;
  for (int i = 0; i < 4; ++i) {
    HANDLE h = CreateFileA("\\\\.\\pipe\\busy", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
      break;
    }
    // The handles stay open until the client has finished; closing one early could make room in
    // the queue.
    fillers.push_back(h);
  }
  Recorder r;
  LocalClient client(params("busy"));
  ASSERT_TRUE(client.start(r.onConnected(), r.onFailed()));
  ASSERT_TRUE(r.waitFailures(1, test::hung_ms()));
  EXPECT_EQ(r.failures[0], PipeBusy);
  client.stop();
  for (HANDLE h : fillers) CloseHandle(h);
}

// A line no sink wants is not formatted at all (its `%s` argument is never read); a sink that
// wants the level gets it, the others in the same list do not.
TEST(TransportLog, LinesGoOnlyToSinksThatWantTheirLevel) {
  // A sink with a threshold: it wants `least` and all levels above it.
  class Picky : public CapturingSink {
   public:
    Picky(std::vector<std::pair<Log::Level, std::string>>* lines, std::mutex* mutex, Log::Level least)
        : CapturingSink(lines, mutex), least_(least) {}
    bool wants(Log::Level level) const override { return level >= least_; }

   private:
    Log::Level least_;
  };
  std::mutex mutex;
  std::vector<std::pair<Log::Level, std::string>> quiet;
  std::vector<std::pair<Log::Level, std::string>> chatty;
  Log::SinkList sinks;
  sinks.push_back(std::make_unique<Picky>(&quiet, &mutex, Log::Warning));
  // The list wants a level as soon as one of its sinks does; with only the Warning sink, Debug is
  // unwanted and Error is wanted.
  EXPECT_FALSE(Log::wanted(sinks, Log::Debug));
  EXPECT_TRUE(Log::wanted(sinks, Log::Error));
  const char* never_read = reinterpret_cast<const char*>(1);  // formatting it would crash
  Log::write(sinks, Log::Debug, "read %s", never_read);
  EXPECT_TRUE(quiet.empty());
  sinks.push_back(std::make_unique<Picky>(&chatty, &mutex, Log::Debug));
  // Now the second sink wants Debug, so the line is formatted, yet the first must still not
  // receive it. After both writes `quiet` holds one line and `chatty` two.
  Log::write(sinks, Log::Debug, "debug %d", 1);
  Log::write(sinks, Log::Error, "error %d", 2);
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_EQ(quiet[0].second, "error 2");
  ASSERT_EQ(chatty.size(), 2u);
  EXPECT_EQ(chatty[0].second, "debug 1");
  EXPECT_EQ(chatty[1].second, "error 2");
}

TEST(PipeSocketPath, NamesFoldCaseAndLongOrOddNamesAreHashed) {
  test::TempMachineRoot root;
  const std::string folder = (root.path() / "objects" / "pipes").string() + "/";
  EXPECT_EQ(winapi::pipe_socket_path("Quorvex_Tovrin_Updater"), folder + "quorvex_tovrin_updater");
  // Used as they are, "a/b" would name a subfolder, ".." the parent folder, and 200 characters do
  // not fit a Unix socket address.
  for (const std::string& odd : {std::string("a/b"), std::string(".."), std::string(200, 'n')}) {
    const std::string p = winapi::pipe_socket_path(odd);
    EXPECT_EQ(p.rfind(folder + "h-", 0), 0u) << odd;
    // The length does not depend on the name: 2 characters for "h-" and 40 for the hash, for "a/b"
    // as for the 200 characters.
    EXPECT_EQ(p.size(), folder.size() + 2 + 40) << odd;
  }
  // The prefix matches in any case and with either kind of slash; a path with another prefix, such
  // as "pip", gives an empty name.
  EXPECT_EQ(winapi::pipe_name_of_path("\\\\.\\PIPE\\abc"), "abc");
  EXPECT_EQ(winapi::pipe_name_of_path("//./pipe/abc"), "abc");
  EXPECT_EQ(winapi::pipe_name_of_path("\\\\.\\pip\\abc"), "");
}

}  // namespace
}  // namespace qorv::local_connection
