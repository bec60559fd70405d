// Round trip of a status note through the updater proxy: local SET -> router -> proxy -> pipe ->
// C++ echo peer -> reply -> future, beside two references over a bare AF_UNIX socket pair with
// frames of the same size: a ping-pong between two threads, and the same bytes with the proxy's
// three threads and hand-overs (caller, service, reader that wakes the caller).
//
// Every round trip waits for threads to wake, and on a loaded or virtual machine a wake-up costs
// from a few to tens of microseconds, depending on whether the sleeper's processor was busy or idle;
// separate runs therefore swing together with the machine. BM_ProxyBesideReferencesInTurns runs
// the three in short turns within one run and gives the ratios within each turn.
//
// Each benchmark runs in three placements (the argument `cpus`): 0 leaves the threads to the
// scheduler, 1 and 2 keep every thread of the benchmark (the router's, the pipe client's, the
// peers') to the first one or two processors the program may use. Left free, a round trip is
// fast when the scheduler keeps both ends of each hand-over on one processor and slow when a
// hand-over has to wake an idle one; `same_cpu` is the share of round trips whose answer was
// sent from the caller's processor, which shows which of the two a run got. Run with
// --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true for medians over runs.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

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
// pthread calls, context switches, and processor time of all threads (`process_cpu_us`: a thread
// that spins instead of sleeping shows there).
namespace counting {
std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> locks{0};
}  // namespace counting

// Not inlined: GCC would otherwise see malloc's block handed to an inlined free and warn of a
// mismatched pair, though both replacements are the same pair.
__attribute__((noinline)) void* operator new(std::size_t size) {
  counting::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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
  rusage usage = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u;
  }();
  uint64_t switches() const { return static_cast<uint64_t>(usage.ru_nvcsw + usage.ru_nivcsw); }
  double cpu_us() const {
    auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return us(usage.ru_utime) + us(usage.ru_stime);
  }
};

void report_costs(benchmark::State& state, const Costs& before) {
  const Costs after;
  const double n = static_cast<double>(state.iterations() == 0 ? 1 : state.iterations());
  state.counters["allocs"] = static_cast<double>(after.allocations - before.allocations) / n;
  state.counters["locks"] = static_cast<double>(after.locks - before.locks) / n;
  state.counters["switches"] = static_cast<double>(after.switches() - before.switches()) / n;
  state.counters["process_cpu_us"] = (after.cpu_us() - before.cpu_us()) / n;
}

// Keeps the calling thread, and so every thread it starts, to the first `cpus` processors it may
// use (none: left free) while it lives.
class Placement {
 public:
  explicit Placement(int64_t cpus) {
    if (cpus <= 0 || ::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t kept;
    CPU_ZERO(&kept);
    int64_t taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu)
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &kept);
        ++taken;
      }
    placed_ = ::sched_setaffinity(0, sizeof kept, &kept) == 0;
  }
  ~Placement() {
    if (placed_) ::sched_setaffinity(0, sizeof saved_, &saved_);
  }
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;

 private:
  cpu_set_t saved_{};
  bool placed_ = false;
};

// Counts the round trips whose answer left from the processor that the caller then ran on.
class SameProcessor {
 public:
  void count(int answer_cpu) {
    ++round_trips_;
    if (answer_cpu == ::sched_getcpu()) ++same_;
  }
  double share() const { return round_trips_ == 0 ? 0 : static_cast<double>(same_) / static_cast<double>(round_trips_); }

 private:
  uint64_t round_trips_ = 0;
  uint64_t same_ = 0;
};

void placement_benchmarks(benchmark::internal::Benchmark* b) {
  b->ArgName("cpus")->Arg(0)->Arg(1)->Arg(2);
}

const std::string kPipe = "quorvex_tovrin_updater";
const std::string kStatus = "/updates/plugin_installer_status";
const std::string kRouterName = "plugin_installer";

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

// The little-endian length at the start of a frame.
size_t frame_length(const char* at) {
  const auto* b = reinterpret_cast<const unsigned char*>(at);
  return static_cast<size_t>(b[0]) | static_cast<size_t>(b[1]) << 8 | static_cast<size_t>(b[2]) << 16 |
         static_cast<size_t>(b[3]) << 24;
}

void put_be32(char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(value >> (24 - 8 * i));
}

// The updater service played by a C++ thread: ready message, then every request echoed back
// with SUCCESS. Records the size of the last request frame for the raw references. It does only
// what a service must (one poll and one recv per request like the raw echo, the request parsed,
// the answer serialised), into a message and buffers kept across requests: its own costs are
// not the proxy's.
class EchoPeer {
 public:
  explicit EchoPeer(const std::string& socket) : server_(socket) {
    thread_ = std::thread([this] { run(); });
  }
  ~EchoPeer() {
    stop_ = true;
    thread_.join();
  }
  std::atomic<size_t> last_frame_size{0};
  std::atomic<int> answer_cpu{-1};  // the processor the last answer left from

 private:
  // The answer to `m` as one frame: length, then the IPC message (type and payload fields).
  static void encode(const protocol::Message& m, std::string& out) {
    static constexpr char kType[] = "protobuf";
    const size_t type_length = sizeof kType - 1;
    const size_t body = m.ByteSizeLong();
    const size_t ipc_length = 8 + type_length + body;
    out.resize(4 + ipc_length);
    char* at = out.data();
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(ipc_length >> (8 * i));
    put_be32(at + 4, static_cast<uint32_t>(type_length));
    std::memcpy(at + 8, kType, type_length);
    put_be32(at + 8 + type_length, static_cast<uint32_t>(body));
    m.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(at + 12 + type_length));
  }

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
    std::vector<char> in(64 * 1024);
    size_t begin = 0;
    size_t end = 0;
    ipc::MessageBuffer framing;
    protocol::Message m;
    std::string out;
    while (!stop_) {
      const size_t buffered = end - begin;
      if (buffered < 4 || buffered < 4 + frame_length(in.data() + begin)) {
        if (begin != 0) {
          std::memmove(in.data(), in.data() + begin, buffered);
          begin = 0;
          end = buffered;
        }
        if (end == in.size()) break;  // a frame larger than this peer takes
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, in.data() + end, in.size() - end, 0);
        if (n <= 0) break;
        end += static_cast<size_t>(n);
        continue;
      }
      const size_t size = 4 + frame_length(in.data() + begin);
      const auto* body = reinterpret_cast<const uint8_t*>(in.data() + begin + 4);
      begin += size;
      if (begin == end) begin = end = 0;
      std::string_view payload;
      framing.clear();
      framing.consume(body, size - 4, [&](std::string_view, std::string_view p) { payload = p; });
      if (payload.empty() || !m.ParseFromArray(payload.data(), static_cast<int>(payload.size())) ||
          m.msg_id().empty())
        continue;
      last_frame_size = size;
      m.set_origin("echo_peer");
      m.mutable_result()->set_code(protocol::Result::SUCCESS);
      encode(m, out);
      answer_cpu.store(::sched_getcpu(), std::memory_order_relaxed);
      test::write_all(fd, out);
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
    router::router::create(kRouterName);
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

bool proxy_round_trip(const protocol::integrations::PluginInstallerStatus& payload) {
  auto future = router::post_set_message(kStatus, &payload);
  return future->wait_for(5000) && future->get()->result_code() == protocol::Result::SUCCESS;
}

// Log lines off: the console sink would dominate both sides of the comparison.
void BM_ProxyRoundTrip(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  const Placement placement(state.range(0));
  ProxyWorld world;
  const auto payload = note();
  SameProcessor same;
  const Costs before;
  for (auto _ : state) {
    if (!proxy_round_trip(payload)) {
      state.SkipWithError("round trip failed");
      break;
    }
    same.count(world.peer->answer_cpu.load(std::memory_order_relaxed));
  }
  report_costs(state, before);
  measured_frame_size = world.peer->last_frame_size.load();
  state.counters["frame_bytes"] = static_cast<double>(measured_frame_size.load());
  state.counters["same_cpu"] = same.share();
}
BENCHMARK(BM_ProxyRoundTrip)->Apply(placement_benchmarks)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same frame size as the proxy's forwarded SET (estimated when the proxy run did not measure
// it: the router stamps its own name as the origin; ids reach five digits in a run).
size_t proxy_frame_size() {
  if (measured_frame_size.load() != 0) return measured_frame_size.load();
  protocol::Message m;
  m.set_msg_id("10000");
  m.set_verb(protocol::Message::SET);
  m.set_path(kStatus);
  m.set_origin(kRouterName);
  m.mutable_payload()->PackFrom(note());
  return frame_of(m).size();
}

// A socket pair whose second end a thread of its own echoes in frames of `size` bytes.
struct EchoedPair {
  explicit EchoedPair(size_t size) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    echo = std::thread([this, fd = fds[1], size] {
      std::string buffer(size, '\0');
      while (test::read_exact(fd, buffer.data(), size, 5000)) {
        answer_cpu.store(::sched_getcpu(), std::memory_order_relaxed);
        if (!test::write_all(fd, buffer)) break;
      }
    });
  }
  ~EchoedPair() {
    if (fds[0] < 0) return;
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
  }
  bool ok() const { return fds[0] >= 0; }
  int fds[2] = {-1, -1};
  std::atomic<int> answer_cpu{-1};
  std::thread echo;
};

bool raw_round_trip(const EchoedPair& pair, const std::string& out, std::string& in) {
  return test::write_all(pair.fds[0], out) && test::read_exact(pair.fds[0], in.data(), in.size(), 5000);
}

void BM_RawUnixPingPong(benchmark::State& state) {
  const Placement placement(state.range(0));
  const size_t size = proxy_frame_size();
  EchoedPair pair(size);
  if (!pair.ok()) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::string out(size, 'x'), in(size, '\0');
  SameProcessor same;
  const Costs before;
  for (auto _ : state) {
    if (!raw_round_trip(pair, out, in)) {
      state.SkipWithError("ping-pong failed");
      break;
    }
    same.count(pair.answer_cpu.load(std::memory_order_relaxed));
  }
  report_costs(state, before);
  state.counters["frame_bytes"] = static_cast<double>(size);
  state.counters["same_cpu"] = same.share();
}
BENCHMARK(BM_RawUnixPingPong)->Apply(placement_benchmarks)->UseRealTime()->Unit(benchmark::kMicrosecond);

// An answer handed from a reader thread to the caller as the router's future hands it: the caller
// spins briefly, then sleeps on a futex that the reader wakes only when someone sleeps.
class Handover {
 public:
  void give() {
    count_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0)
      ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&count_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }
  uint32_t count() const { return count_.load(std::memory_order_acquire); }
  // Returns once the count is no longer `seen`.
  void wait_past(uint32_t seen) {
    for (int i = 0; i < 256; ++i) {
      if (count() != seen) return;
      __builtin_ia32_pause();
    }
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    while (count_.load(std::memory_order_seq_cst) == seen)
      ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&count_), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  }

 private:
  std::atomic<uint32_t> count_{0};
  std::atomic<uint32_t> sleepers_{0};
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

// The raw bytes with the proxy's threads and hand-overs: the caller writes and waits; the service
// echoes; a reader thread, which alone receives on the caller's end as the pipe client's I/O
// thread does, takes each answer and wakes the caller. The floor for a design with a reader
// thread; the ping-pong above has one thread and one wake-up fewer.
class ReaderPair {
 public:
  explicit ReaderPair(size_t size) : pair_(size), out_(size, 'x') {
    if (!pair_.ok()) return;
    reader_ = std::thread([this, size] {
      std::string in(size, '\0');
      while (test::read_exact(pair_.fds[0], in.data(), size, 5000)) answers_.give();
      failed_ = true;
      answers_.give();
    });
  }
  ~ReaderPair() {
    if (!reader_.joinable()) return;
    ::shutdown(pair_.fds[0], SHUT_RDWR);
    reader_.join();
  }
  bool ok() const { return pair_.ok(); }
  bool round_trip() {
    const uint32_t seen = answers_.count();
    if (!test::write_all(pair_.fds[0], out_)) return false;
    if (!failed_) answers_.wait_past(seen);
    return !failed_;
  }
  int answer_cpu() const { return pair_.answer_cpu.load(std::memory_order_relaxed); }

 private:
  EchoedPair pair_;
  const std::string out_;
  Handover answers_;
  std::atomic<bool> failed_{false};
  std::thread reader_;
};

void BM_RawUnixPingPongViaReader(benchmark::State& state) {
  const Placement placement(state.range(0));
  const size_t size = proxy_frame_size();
  ReaderPair pair(size);
  if (!pair.ok()) {
    state.SkipWithError("socketpair failed");
    return;
  }
  SameProcessor same;
  const Costs before;
  for (auto _ : state) {
    if (!pair.round_trip()) {
      state.SkipWithError("ping-pong failed");
      break;
    }
    same.count(pair.answer_cpu());
  }
  report_costs(state, before);
  state.counters["frame_bytes"] = static_cast<double>(size);
  state.counters["same_cpu"] = same.share();
}
BENCHMARK(BM_RawUnixPingPongViaReader)->Apply(placement_benchmarks)->UseRealTime()->Unit(benchmark::kMicrosecond);

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// The proxy and both references in turns of a few dozen round trips each, all within one run: a
// loaded machine changes from one moment to the next (separate runs of the three drift apart
// with it), and the turns see the same moments. Counters: each one's median time per round trip
// over the turns (µs), the medians of the ratios within a turn, and each one's share of answers
// sent from the caller's processor. An iteration is one turn of each, in an order that rotates.
void BM_ProxyBesideReferencesInTurns(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  const Placement placement(state.range(0));
  ProxyWorld world;
  const auto payload = note();
  if (!proxy_round_trip(payload)) {
    state.SkipWithError("round trip failed");
    return;
  }
  measured_frame_size = world.peer->last_frame_size.load();
  const size_t size = proxy_frame_size();
  EchoedPair raw(size);
  ReaderPair via_reader(size);
  if (!raw.ok() || !via_reader.ok()) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::string out(size, 'x'), in(size, '\0');
  constexpr int kTurn = 32;
  // Microseconds a round trip over one turn; negative when one failed.
  auto turn = [](auto&& once) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kTurn; ++i)
      if (!once()) return -1.0;
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kTurn;
  };
  SameProcessor proxy_same, raw_same, reader_same;
  std::vector<double> proxy_us, raw_us, reader_us, over_raw, over_reader;
  for (auto _ : state) {
    double times[3] = {0, 0, 0};  // proxy, raw, via reader
    const size_t first = proxy_us.size() % 3;
    for (size_t k = 0; k < 3; ++k) {
      const size_t which = (first + k) % 3;
      if (which == 0) times[0] = turn([&] {
        if (!proxy_round_trip(payload)) return false;
        proxy_same.count(world.peer->answer_cpu.load(std::memory_order_relaxed));
        return true;
      });
      if (which == 1) times[1] = turn([&] {
        if (!raw_round_trip(raw, out, in)) return false;
        raw_same.count(raw.answer_cpu.load(std::memory_order_relaxed));
        return true;
      });
      if (which == 2) times[2] = turn([&] {
        if (!via_reader.round_trip()) return false;
        reader_same.count(via_reader.answer_cpu());
        return true;
      });
    }
    if (times[0] < 0 || times[1] < 0 || times[2] < 0) {
      state.SkipWithError("round trip failed");
      break;
    }
    proxy_us.push_back(times[0]);
    raw_us.push_back(times[1]);
    reader_us.push_back(times[2]);
    over_raw.push_back(times[0] / times[1]);
    over_reader.push_back(times[0] / times[2]);
  }
  state.counters["proxy_us"] = median(proxy_us);
  state.counters["raw_us"] = median(raw_us);
  state.counters["reader_us"] = median(reader_us);
  state.counters["x_raw"] = median(over_raw);
  state.counters["x_reader"] = median(over_reader);
  state.counters["proxy_same_cpu"] = proxy_same.share();
  state.counters["raw_same_cpu"] = raw_same.share();
  state.counters["reader_same_cpu"] = reader_same.share();
  state.counters["frame_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_ProxyBesideReferencesInTurns)
    ->Apply(placement_benchmarks)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
