#pragma once
// Starts the fake updater service (test_support/fake_updater_service/fake_updater_service.py, run
// with the system python and protobuf) on a pipe's socket, and reads back what it recorded.
//
// Owned by one test; the destructor kills the service. Records are JSON objects, one per event:
// "listening", "connect", "ready_sent", "message" (verb, path, msg_id, origin, payload_type,
// payload, before_ready), "replied", "broadcast_sent", "flood_sent" (count), "drip_stalled" and
// "drip_cut" (bytes), "dropped", "disconnect", "violation" (what).

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/command.h"

namespace qorv::test {

class FakeUpdaterService {
 public:
  struct Options {
    std::string socket_path;  // the pipe's socket (winapi::pipe_socket_path), or empty for:
    std::string pipe_name;    // the pipe's name, its socket found under $QORV_MACHINE_ROOT
    std::string origin = "fake_updater_service";  // origin of its messages
    int ready_delay_ms = 0;
    bool send_ready = true;
    int refuse = 0;  // connections closed at once
    std::vector<std::string> broadcast_on_set;
    std::vector<std::string> expect_subscribe;
    bool any_first_id = false;
    int reply_code = 1;  // result of its replies (SUCCESS)
    std::string reply_what;
    int flood = 0;  // broadcasts of a foreign origin sent after the ready message
    std::string flood_path = "/updates/status";
    int flood_payload_bytes = 0;  // each carries a status with an error text this long
    // Hostile services: ready, then never reads; drips a message a byte per frame (a type field
    // of this many bytes, the payload's) and stalls before its last byte, answering nothing;
    // closes a connection when its Nth request arrives.
    bool never_read = false;
    int drip_type_length = 0;
    int drip_payload_length = 16;
    int drip_interval_ms = 0;
    int drop_after_requests = 0;
  };

  // Starts the service and waits until it says it listens (at most hung_bound(): command.h);
  // throws std::runtime_error when it ends or hangs first.
  explicit FakeUpdaterService(Options options);
  ~FakeUpdaterService();
  FakeUpdaterService(const FakeUpdaterService&) = delete;
  FakeUpdaterService& operator=(const FakeUpdaterService&) = delete;

  // Kills the service at once (SIGKILL) and reaps it.
  void kill();
  pid_t pid() const { return pid_; }
  const std::string& record_file() const { return record_file_; }

  // Every record written so far.
  std::vector<nlohmann::json> records() const;
  // Records of one event kind.
  std::vector<nlohmann::json> records(const std::string& event) const;
  // Waits until `done` holds for the records, or the time is up (by default only a hung service
  // reaches it); returns the last answer.
  bool wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                std::chrono::milliseconds timeout = hung_bound()) const;
  // Waits until at least `count` records of `event` exist.
  bool wait_for_event(const std::string& event, size_t count = 1, std::chrono::milliseconds timeout = hung_bound()) const;

 private:
  Options options_;
  std::string record_file_;
  std::string gen_dir_;
  pid_t pid_ = -1;
};

}  // namespace qorv::test
