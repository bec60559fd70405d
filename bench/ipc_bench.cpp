// Round trip of a status note through the updater proxy: local SET -> router -> proxy -> pipe ->
// C++ echo peer -> reply -> future, beside a raw AF_UNIX ping-pong of frames of the same size.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include "common_protocol/message.pb.h"
#include "concurrent/dp_queue.h"
#include "ipc/IpcMessage.h"
#include "protocol/integrations.pb.h"
#include "router/endpoint_updater_proxy.h"
#include "router/message_queue_impl.h"
#include "router/router.h"
#include "test_support/temp_machine_root.h"
#include "test_support/unix_socket_server.h"
#include "winapi/named_pipe.h"

// What one round trip costs besides time, counted over the whole process (the echo peer too):
// allocations through operator new, mutex and reader-writer lock acquisitions through the
// pthread calls, and context switches.
namespace counting {
std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> locks{0};
}  // namespace counting

void* operator new(std::size_t size) {
  counting::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

extern "C" {
int pthread_mutex_lock(pthread_mutex_t* mutex) {
  using fn = int (*)(pthread_mutex_t*);
  static const fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  counting::locks.fetch_add(1, std::memory_order_relaxed);
  return real(mutex);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
  using fn = int (*)(pthread_rwlock_t*);
  static const fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "pthread_rwlock_rdlock"));
  counting::locks.fetch_add(1, std::memory_order_relaxed);
  return real(lock);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
  using fn = int (*)(pthread_rwlock_t*);
  static const fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "pthread_rwlock_wrlock"));
  counting::locks.fetch_add(1, std::memory_order_relaxed);
  return real(lock);
}
}

namespace {

using namespace qorv;

struct Costs {
  uint64_t allocations = counting::allocations.load();
  uint64_t locks = counting::locks.load();
  uint64_t switches = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<uint64_t>(usage.ru_nvcsw + usage.ru_nivcsw);
  }();
};

void report_costs(benchmark::State& state, const Costs& before) {
  const Costs after;
  const double n = static_cast<double>(state.iterations() == 0 ? 1 : state.iterations());
  state.counters["allocs"] = static_cast<double>(after.allocations - before.allocations) / n;
  state.counters["locks"] = static_cast<double>(after.locks - before.locks) / n;
  state.counters["switches"] = static_cast<double>(after.switches - before.switches) / n;
}

const std::string kPipe = "quorvex_tovrin_updater";
const std::string kStatus = "/updates/plugin_installer_status";

protocol::integrations::PluginInstallerStatus note() {
  protocol::integrations::PluginInstallerStatus s;
  s.set_integration_guid("0123456789abcdef");
  s.set_installer_status(protocol::integrations::PluginInstallerStatus::PLUGIN_INSTALL_IN_PROGRESS);
  return s;
}

std::string frame_of(const protocol::Message& m) {
  auto body = ipc::SerializeMessage(ipc::IpcMessage("protobuf", m.SerializeAsString()));
  return test::frame(std::string(body.begin(), body.end()));
}

class updates_template : public router::endpoint_base {
 public:
  updates_template()
      : endpoint_base("updates", std::make_shared<router::message_queue_impl>(std::weak_ptr<router::router_impl>(),
                                                                              "template")) {}
  void register_routes() override {
    register_set_handler(kStatus, [](std::shared_ptr<router::request> r) { return r->complete(); },
                         std::make_shared<protocol::integrations::PluginInstallerStatus>());
  }
};

// The updater service played by a C++ thread: ready message, then every request echoed back
// with SUCCESS. Records the size of the last request frame for the raw baseline.
class EchoPeer {
  // The little-endian length at the start of `in` (four bytes at least).
  static size_t frame_length(const std::string& in) {
    const auto* b = reinterpret_cast<const unsigned char*>(in.data());
    return static_cast<size_t>(b[0]) | static_cast<size_t>(b[1]) << 8 | static_cast<size_t>(b[2]) << 16 |
           static_cast<size_t>(b[3]) << 24;
  }

 public:
  explicit EchoPeer(const std::string& socket) : server_(socket) {
    thread_ = std::thread([this] { run(); });
  }
  ~EchoPeer() {
    stop_ = true;
    thread_.join();
  }
  std::atomic<size_t> last_frame_size{0};

 private:
  void run() {
    int fd = -1;
    while (!stop_ && (fd = server_.accept(100)) < 0) {
    }
    if (fd < 0) return;
    protocol::Message ready;
    ready.set_verb(protocol::Message::OPTIONS);
    ready.set_path("/");
    ready.set_origin("echo_peer");
    test::write_all(fd, frame_of(ready));
    // As lean as the raw echo below: one poll and one recv per request (whatever has arrived),
    // frames cut from what was received.
    std::string in;
    char chunk[64 * 1024];
    while (!stop_) {
      if (in.size() < 4 || in.size() < 4 + frame_length(in)) {
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        in.append(chunk, static_cast<size_t>(n));
        continue;
      }
      const size_t size = 4 + frame_length(in);
      ipc::MessageBuffer buffer;
      buffer.append(std::vector<uint8_t>(in.begin() + 4, in.begin() + static_cast<std::ptrdiff_t>(size)));
      in.erase(0, size);
      if (buffer.messages().empty()) continue;
      protocol::Message m;
      if (!m.ParseFromString(buffer.messages().front()->payload) || m.msg_id().empty()) continue;
      last_frame_size = size;
      m.set_origin("echo_peer");
      m.mutable_result()->set_code(protocol::Result::SUCCESS);
      test::write_all(fd, frame_of(m));
    }
    ::close(fd);
  }
  test::UnixSocketServer server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct ProxyWorld {
  ProxyWorld() {
    concurrent::dpInit();
    router::router::create("plugin_installer");
    peer = std::make_unique<EchoPeer>(winapi::pipe_socket_path(kPipe));
    proxy = router::endpoint_updater_proxy::create(kPipe);
    proxy->set_local_endpoint(std::make_shared<updates_template>());
    router::register_endpoint(proxy);
    router::router::instance()->start();
    while (!proxy->clear_to_send_now()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ProxyWorld() {
    router::router::instance()->stop();
    proxy.reset();
    router::router::destroy();
    peer.reset();
    concurrent::dpShutdown(true);
  }
  test::TempMachineRoot root;
  std::unique_ptr<EchoPeer> peer;
  std::shared_ptr<router::endpoint_updater_proxy> proxy;
};

// Frame size of the forwarded SET as the echo peer saw it; the raw baseline sends frames of it.
std::atomic<size_t> measured_frame_size{0};

// Log lines off: the console sink would dominate both sides of the comparison.
void BM_ProxyRoundTrip(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  ProxyWorld world;
  const auto payload = note();
  const Costs before;
  for (auto _ : state) {
    auto future = router::post_set_message(kStatus, &payload);
    if (!future->wait_for(5000) || future->get()->result_code() != protocol::Result::SUCCESS) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  report_costs(state, before);
  measured_frame_size = world.peer->last_frame_size.load();
  state.counters["frame_bytes"] = static_cast<double>(measured_frame_size.load());
}
BENCHMARK(BM_ProxyRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same frame size as the proxy's forwarded SET (estimated when the proxy run did not measure it).
size_t proxy_frame_size() {
  if (measured_frame_size.load() != 0) return measured_frame_size.load();
  protocol::Message m;
  m.set_msg_id("1000");
  m.set_verb(protocol::Message::SET);
  m.set_path(kStatus);
  m.mutable_payload()->PackFrom(note());
  return frame_of(m).size();
}

void BM_RawUnixPingPong(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  const size_t size = proxy_frame_size();
  std::thread echo([fd = fds[1], size] {
    std::string buffer(size, '\0');
    while (test::read_exact(fd, buffer.data(), size, 5000) && test::write_all(fd, buffer)) {
    }
  });
  std::string out(size, 'x'), in(size, '\0');
  const Costs before;
  for (auto _ : state) {
    if (!test::write_all(fds[0], out) || !test::read_exact(fds[0], in.data(), size, 5000)) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  report_costs(state, before);
  state.counters["frame_bytes"] = static_cast<double>(size);
  ::shutdown(fds[0], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_RawUnixPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
