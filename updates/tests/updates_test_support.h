/*
 * Lets a test act as a client of a live updates endpoint and watch what comes out of it. start()
 * stores the periodic-check setting, builds the endpoint on a fresh router and registers the
 * recorder beside it; call() posts a message and waits for the answer. The installer and hook
 * doubles and the recorder keep what they receive under a mutex and notify a condition variable.
 * Their waits look at the whole record, so an event that came before the wait still counts. Host,
 * key and polling fields must be set before start(), because adjust() copies them into the
 * configuration.
 */
#pragma once
// Shared helpers of the updates endpoint tests: a fake installer, a subscriber that records
// broadcasts, and a fixture that registers the endpoint on a router of its own machine root and
// talks to it through routes as a client would.

#include <gtest/gtest.h>

#include <google/protobuf/any.pb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common_protocol/message.pb.h"
#include "common_protocol/updates.pb.h"
#include "concurrent/dp_queue.h"
#include "pipeline/pipeline.h"
#include "pipeline/pipeline_configuration.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "router/endpoint_base.h"
#include "router/future_result.h"
#include "router/router.h"
#include "test_support/command.h"
#include "test_support/refusing_port.h"
#include "test_support/temp_machine_root.h"
#include "configuration/application.h"
#include "updates/installer_services.h"
#include "updates/updates_endpoint.h"
#include "updates/updates_endpoint_impl.h"

namespace qorv::updates::test {

namespace pu = qorv::protocol::updates;

// Records every call; answers as its members say. Launchables appended per installation come
// from `make_launchables`.
class fake_installer : public installer_services {
 public:
  struct install_call {
    std::string depot;
    std::map<std::string, std::string> tags;
    std::vector<std::string> file_groups;
    bool skip_launchables = false;
  };

  bool install_depot(const Depot& depot, const std::map<std::string, std::string>& custom_tags,
                     const std::vector<std::string>& file_groups, bool skip_launchables,
                     const launchable_list& launchables) override {
    // The maker is copied under the lock and run after it is released, so it may itself use this
    // fake without deadlocking on the non-recursive mutex.
    std::function<std::vector<launchable>(const std::string&)> maker;
    {
      std::lock_guard lock(mutex);
      installs.push_back({depot.name(), custom_tags, file_groups, skip_launchables});
      maker = make_launchables;
    }
    // Waiters are woken before the launchables are appended: wait_for_install proves that the call
    // was recorded, not that it has returned.
    installed.notify_all();
    // Without a maker the list is never touched. With one, its launchables go after whatever the
    // caller already put there.
    if (maker) {
      for (auto& l : maker(depot.name())) launchables->push_back(std::move(l));
    }
    return install_result;
  }
  bool is_reboot_needed() override { return reboot_needed; }
  void relaunch_depot_launchables(const Depot& depot, std::int32_t mask) override {
    std::lock_guard lock(mutex);
    // Depot and mask are joined in one string, so a test compares a single value: depot "core"
    // with mask 3 is kept as "core:3".
    relaunched.push_back(depot.name() + ":" + std::to_string(mask));
  }
  void stop_and_kill_processes(std::uint32_t wait_ms) override {
    std::lock_guard lock(mutex);
    stop_waits.push_back(wait_ms);
  }
  bool launch_updater_install(bool is_automatic) override {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex);
      launches.push_back(is_automatic);
      work = on_launch;
    }
    // Runs with the mutex free, so the work may call back into this fake.
    if (work) work();
    launched.notify_all();
    // Thrown only after the launch is recorded and the waiters are notified, so wait_for_launch
    // succeeds even when the launch is made to fail this way.
    if (launch_throws) throw std::runtime_error("installer blew up");
    return launch_result;
  }
  bool wait_for_install(const std::string& depot, std::chrono::milliseconds limit = qorv::test::hung_bound()) {
    std::unique_lock lock(mutex);
    // The predicate runs under the mutex and searches all recorded installs, so other depots
    // installed earlier or in between do not disturb the wait.
    return installed.wait_for(lock, limit, [&] {
      for (const auto& i : installs)
        if (i.depot == depot) return true;
      return false;
    });
  }
  bool wait_for_launch(std::chrono::milliseconds limit = qorv::test::hung_bound()) {
    std::unique_lock lock(mutex);
    return launched.wait_for(lock, limit, [this] { return !launches.empty(); });
  }
  bool get_device_owner(const std::string& model_id) override {
    std::lock_guard lock(mutex);
    // An unknown model answers false, and operator[] also adds it to owners, so the size of that
    // map counts models asked about as well as models set.
    return owners[model_id];
  }
  void set_device_owner(const std::string& model_id, bool owned) override {
    std::lock_guard lock(mutex);
    owners[model_id] = owned;
  }
  bool write_device_ownership() override {
    ++writes;
    return write_result;
  }
  void load_device_ownership(bool force) override {
    std::lock_guard lock(mutex);
    loads.push_back(force);
  }
  void unload_device_ownership() override { ++unloads; }

  // Guards the containers below. The atomics are read and written without it; a test that reads a
  // container directly while the endpoint may still be calling should hold it.
  std::mutex mutex;
  std::vector<install_call> installs;
  std::vector<std::string> relaunched;
  std::vector<std::uint32_t> stop_waits;
  std::vector<bool> launches;
  std::vector<bool> loads;
  std::map<std::string, bool> owners;
  std::atomic<int> writes{0};
  std::atomic<int> unloads{0};
  std::atomic<bool> install_result{true};
  std::atomic<bool> reboot_needed{false};
  std::atomic<bool> launch_result{true};
  std::atomic<bool> launch_throws{false};
  std::atomic<bool> write_result{true};
  std::function<std::vector<launchable>(const std::string&)> make_launchables;
  // Runs inside launch_updater_install, as the updater's own work would.
  std::function<void()> on_launch;
  std::condition_variable launched;
  std::condition_variable installed;
};

// Counts launches reported to the hook. The count changes under the mutex and is notified after
// it, so wait_for_call also returns at once for a launch that came earlier.
class counting_hook : public updater_launch_hook {
 public:
  void on_updater_launched() override {
    {
      std::lock_guard lock(mutex);
      ++calls;
    }
    called.notify_all();
  }
  bool wait_for_call(std::chrono::milliseconds limit = qorv::test::hung_bound()) {
    std::unique_lock lock(mutex);
    return called.wait_for(lock, limit, [this] { return calls > 0; });
  }
  std::mutex mutex;
  std::condition_variable called;
  int calls = 0;
};

// Subscribes to the given paths and keeps every broadcast it receives, in arrival order.
class broadcast_recorder : public router::endpoint_base {
 public:
  struct received {
    std::string path;
    google::protobuf::Any payload;
  };

  broadcast_recorder(std::vector<std::string> paths) : endpoint_base("recorder"), paths_(std::move(paths)) {}

  void register_routes() override {
    for (const auto& path : paths_) {
      // The handler captures this, so the recorder has to outlive the router's use of it; TearDown
      // destroys the router before it releases the recorder. One handler serves all paths, which
      // is why the path is stored with each payload.
      register_subscription(path, [this](router::request_ptr r) {
        {
          std::lock_guard lock(mutex_);
          seen_.push_back({r->path(), r->payload()});
        }
        changed_.notify_all();
        return r->complete();
      });
    }
  }

  std::vector<received> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Waits until a broadcast on `path` satisfies `match`; answers its payload unpacked.
  template <class T>
  bool wait_for(const std::string& path, const std::function<bool(const T&)>& match, T* out = nullptr,
                std::chrono::milliseconds limit = qorv::test::hung_bound()) {
    std::unique_lock lock(mutex_);
    // Scans from the oldest entry, so the first match since the last clear() wins, even if newer
    // broadcasts contradict it. A payload of another type fails to unpack and is skipped. The
    // match function runs with mutex_ held and must not call back into the recorder.
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& r : seen_) {
        T value;
        if (r.path == path && r.payload.UnpackTo(&value) && match(value)) {
          if (out) *out = value;
          return true;
        }
      }
      return false;
    });
  }
  // Waits until a broadcast on `path` satisfies `match` after one that satisfied `first`: what an
  // earlier step sent may still arrive after clear(), and only what follows `first` (the start of
  // the step waited on) belongs to that step.
  template <class T>
  bool wait_for_after(const std::string& path, const std::function<bool(const T&)>& first,
                      const std::function<bool(const T&)>& match, T* out = nullptr,
                      std::chrono::milliseconds limit = qorv::test::hung_bound()) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      bool begun = false;
      for (const auto& r : seen_) {
        T value;
        if (r.path != path || !r.payload.UnpackTo(&value)) continue;
        if (begun && match(value)) {
          if (out) *out = value;
          return true;
        }
        // Updated after the match test, so one broadcast cannot serve as both start and end. With
        // NO_UPDATES, CHECKING_FOR_UPDATES, NO_UPDATES recorded and CHECKING_FOR_UPDATES as the
        // start, the first entry is passed over, the second sets begun and the third is answered.
        begun = begun || first(value);
      }
      return false;
    });
  }
  bool wait_for_path(const std::string& path, std::chrono::milliseconds limit = qorv::test::hung_bound()) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& r : seen_)
        if (r.path == path) return true;
      return false;
    });
  }
  bool wait_for_count(const std::string& path, size_t n, std::chrono::milliseconds limit = qorv::test::hung_bound()) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      size_t seen = 0;
      for (const auto& r : seen_) seen += r.path == path ? 1 : 0;
      // At least n, not exactly n: extra broadcasts do not fail the wait, and n = 0 succeeds at
      // once. Use count() where the exact number matters.
      return seen >= n;
    });
  }
  size_t count(const std::string& path) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& r : seen_) n += r.path == path ? 1 : 0;
    return n;
  }
  // The states of the "/updates/status" broadcasts so far, in order.
  std::vector<int> states() {
    std::lock_guard lock(mutex_);
    std::vector<int> out;
    for (const auto& r : seen_) {
      pu::Status s;
      if (r.path == "/updates/status" && r.payload.UnpackTo(&s)) out.push_back(s.state());
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  std::vector<std::string> paths_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<received> seen_;
};

// The recorder hears only what is listed here. A wait on a path left out runs to its time limit,
// and count() on it stays 0.
inline const std::vector<std::string> ALL_BROADCASTS = {
    "/updates/status",          "/updates/depot/info",     "/updates/next/depot/info",
    "/updates/periodic_check",  "/updates/channel",        "/updates/restart_incoming",
    "/updates/reboot",          "/updates/plugin_installer_status_changed"};

// A router with the updates endpoint and a recorder, on a machine root of the test's own.
class updates_router_test : public ::testing::Test {
 protected:
  // An update host nothing listens on (a port the test holds), unless a test names its own.
  qorv::test::RefusingPort no_update_host;
  // Initialized from no_update_host, so it must stay declared after it: members are initialized in
  // declaration order.
  std::string host = no_update_host.url("https");
  std::string public_key;  // empty: the product's
  bool use_configured_interval = false;  // the stored interval of periodic checks counts
  std::int64_t depot_poll_ms = 0;  // 0: the product's

  void SetUp() override { concurrent::dpInit(); }

  void TearDown() override {
    if (router::router::instance() != nullptr) {
      // A router that was created but never started is destroyed without a stop.
      if (started_) router::router::instance()->stop();
      router::router::destroy();
    }
    // Released only once the router is gone, since the router calls into both. The global
    // installer and hook are then cleared so that the next test does not inherit this one's
    // doubles, and the queues shut down last.
    endpoint.reset();
    recorder.reset();
    set_installer_instance(nullptr);
    set_launch_hook_instance(nullptr);
    concurrent::dpShutdown(true);
  }

  // Used for both storage() and the endpoint, so the state a test prepares and the endpoint under
  // test work from the same settings. Fields are read at the time of the call; a zero or negative
  // poll time and an empty key leave the configuration's own values in place.
  void adjust(pipeline::pipeline_configuration& c) const {
    c.pipeline_host = host;
    c.pipeline_hosts = {host};
    c.update_interval_from_config_file_enabled = use_configured_interval;
    if (depot_poll_ms > 0) c.downloads.depot_poll_ms = depot_poll_ms;
    if (!public_key.empty()) {
      // Both key slots get the test's key, so neither keeps the configured one.
      c.public_key = public_key;
      c.public_key_2 = public_key;
    }
  }

  // The pipeline's state files as a later endpoint reads them; periodic checks off unless asked.
  std::shared_ptr<pipeline::pipeline_file_storage> storage() {
    auto c = configuration::application::create_pipeline_configuration({}, nullptr, "", "");
    adjust(*c);
    auto s = std::make_shared<pipeline::pipeline_file_storage>(c);
    s->prepare();
    return s;
  }
  // Writes the stored setting only and sends nothing to a running endpoint, so call it before
  // start(). The default interval, 86400 s, is one day.
  void set_periodic(bool check_periodically, int interval_seconds = 86400) {
    pu::PeriodicCheck p;
    p.set_check_periodically(check_periodically);
    p.set_interval_in_seconds(interval_seconds);
    p.set_download_automatically(false);
    storage()->set_periodic_check_configuration(p);
  }

  void start(bool check_periodically = false) {
    // A test that stores its own setting must also set periodic_set_. Otherwise set_periodic(true,
    // 1) followed by start() is overwritten here with false and 86400. When the flag is set, the
    // check_periodically argument is ignored.
    if (!periodic_set_) set_periodic(check_periodically);
    router::router::create("updates_test");
    endpoint = std::static_pointer_cast<updates_endpoint_impl>(
        create_updates_endpoint(nullptr, [this](pipeline::pipeline_configuration& c) { adjust(c); }));
    // Registered before the router starts, so the recorder also gets the broadcasts of the
    // endpoint's start-up.
    recorder = std::make_shared<broadcast_recorder>(ALL_BROADCASTS);
    router::register_endpoint(endpoint);
    router::register_endpoint(recorder);
    router::router::instance()->start();
    started_ = true;
  }

  // Sends a request as a client would and waits for the answer.
  router::request_ptr call(protocol::Message::Verb verb, const std::string& path,
                           const google::protobuf::Message* payload = nullptr) {
    protocol::Message m;
    m.set_verb(verb);
    m.set_path(path);
    auto future = router::post_message(m, payload);
    // A null result means that no answer came in time, as opposed to an answer that reports
    // failure.
    if (!future->wait_for(qorv::test::hung_ms())) return nullptr;
    return future->get();
  }
  router::request_ptr get(const std::string& path, const google::protobuf::Message* payload = nullptr) {
    return call(protocol::Message::GET, path, payload);
  }
  router::request_ptr set(const std::string& path, const google::protobuf::Message* payload = nullptr) {
    return call(protocol::Message::SET, path, payload);
  }
  template <class T>
  T answer(const router::request_ptr& r) {
    T value;
    // EXPECT rather than ASSERT, because the function must return a value: on a missing answer or
    // a payload of another type the test is marked failed and goes on with a default T.
    EXPECT_TRUE(r && r->unpack_payload(value)) << (r ? r->result_what() : "no answer");
    return value;
  }
  pu::Status status() { return answer<pu::Status>(get("/updates/status")); }
  // Waits until a "/updates/status" broadcast carries `state`.
  bool wait_for_state(int state, std::chrono::milliseconds limit = qorv::test::hung_bound()) {
    // Any status since the last clear() counts, not just the current one. To wait for a state that
    // was already reached once, clear the recorder first or use wait_for_after.
    return recorder->wait_for<pu::Status>("/updates/status", [state](const pu::Status& s) { return s.state() == state; },
                                          nullptr, limit);
  }

  qorv::test::TempMachineRoot root;
  std::shared_ptr<updates_endpoint_impl> endpoint;
  std::shared_ptr<broadcast_recorder> recorder;
  bool started_ = false;
  bool periodic_set_ = false;
};

}  // namespace qorv::updates::test
