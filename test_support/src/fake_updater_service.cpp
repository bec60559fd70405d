/*
 * Runs a Python script as a child process that plays the updater service, and follows it through
 * the file of JSON lines it is told to record to. The constructor turns the options into
 * arguments, starts the script and returns only once a "listening" record appears; otherwise it
 * throws. From then on every look, from records() to wait_for_event(), reads that file afresh, so
 * the child and the test share no other state here. kill() ends and reaps the child, and the
 * destructor also removes the folder that holds the records.
 */
#include "test_support/build_paths.h"
#include "test_support/fake_updater_service.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "test_support/temp_machine_root.h"

extern char** environ;

namespace qorv::test {

namespace {
std::string make_temp_dir(const char* stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's in place, so `pattern` is the real folder's path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}
}  // namespace

FakeUpdaterService::FakeUpdaterService(Options options)
    : options_(std::move(options)) {
  gen_dir_ = make_temp_dir("fake_updater_");
  record_file_ = gen_dir_ + "/records.jsonl";
  std::vector<std::string> argv{qorv::build::system_python,
                                std::string(qorv::build::source_dir) + "/test_support/fake_updater_service/fake_updater_service.py",
                                "--record", record_file_, "--origin", options_.origin,
                                "--ready-delay-ms", std::to_string(options_.ready_delay_ms), "--refuse",
                                std::to_string(options_.refuse), "--source-root", qorv::build::source_dir, "--protoc",
                                qorv::build::protoc, std::string("--proto-path=") + qorv::build::schema_proto_path, "--schema-prefix",
                                QORV_SCHEMA_FILE_PREFIX, "--gen-dir", gen_dir_ + "/gen"};
  // A socket path wins over the pipe name. The pipe form also hands on this process's machine
  // root, empty when the variable is unset, so the variable has to be set before construction.
  if (!options_.socket_path.empty()) {
    argv.insert(argv.end(), {"--socket", options_.socket_path});
  } else {
    const char* root = std::getenv("QORV_MACHINE_ROOT");
    argv.insert(argv.end(), {"--pipe", options_.pipe_name, "--machine-root", root ? root : ""});
  }
  argv.push_back("--reply-code=" + std::to_string(options_.reply_code));
  argv.push_back("--reply-what=" + options_.reply_what);
  if (!options_.send_ready) argv.push_back("--no-ready");
  if (options_.any_first_id) argv.push_back("--any-first-id");
  if (options_.flood > 0) {
    argv.push_back("--flood=" + std::to_string(options_.flood));
    argv.push_back("--flood-path=" + options_.flood_path);
    argv.push_back("--flood-payload-bytes=" + std::to_string(options_.flood_payload_bytes));
  }
  if (options_.never_read) argv.push_back("--never-read");
  if (options_.drip_type_length > 0) {
    argv.push_back("--drip-type-length=" + std::to_string(options_.drip_type_length));
    argv.push_back("--drip-payload-length=" + std::to_string(options_.drip_payload_length));
    argv.push_back("--drip-interval-ms=" + std::to_string(options_.drip_interval_ms));
  }
  if (options_.drop_after_requests > 0)
    argv.push_back("--drop-after-requests=" + std::to_string(options_.drop_after_requests));
  for (const auto& p : options_.broadcast_on_set) argv.insert(argv.end(), {"--broadcast-on-set", p});
  for (const auto& p : options_.expect_subscribe) argv.insert(argv.end(), {"--expect-subscribe", p});
  create_folders(gen_dir_ + "/gen");
  pid_ = spawn_awaited("the fake updater service", argv);
  // Fails fast when the service exits (bad arguments, protoc failing) instead of listening.
  bool ended = false;
  // hung_bound() is the test limit less 10 s, but at least 10 s: a limit of 60 gives 50 s, one of
  // 15 gives 10 s.
  const auto bound = hung_bound();
  const bool listening = wait_for(
      [this, &ended](const std::vector<nlohmann::json>& all) {
        for (auto& r : all)
          if (r.value("event", "") == "listening") return true;
        int status = 0;
        // WNOHANG only looks, so the wait goes on while the child lives. Returning true for an
        // ended child stops the wait early, and `ended` then tells that case from real listening.
        ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
        return ended;
      },
      bound);
  if (ended) {
    // That waitpid has reaped the child, so its pid may be reused and must not be signalled again.
    pid_ = -1;
    throw std::runtime_error("the fake updater service ended before it listened");
  }
  if (!listening) {
    // Copied for the message, since kill() resets pid_. The kill is needed here because no
    // destructor runs for an object whose constructor throws.
    const auto pid = pid_;
    kill();
    throw std::runtime_error("the fake updater service (pid " + std::to_string(pid) + ") hangs: it did not say it " +
                             "listens within " + std::to_string(bound.count() / 1000) + " s");
  }
}

FakeUpdaterService::~FakeUpdaterService() {
  // The child goes first, so that it cannot write into the folder while it is being removed.
  kill();
  std::error_code ec;
  std::filesystem::remove_all(gen_dir_, ec);
}

void FakeUpdaterService::kill() {
  // Makes a second call harmless, and keeps -1 from ::kill, where it would mean every process this
  // user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::vector<nlohmann::json> FakeUpdaterService::records() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(record_file_);
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions gives a discarded value for a half-written line; a later call
    // reads from the start again and finds it whole.
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_discarded()) out.push_back(std::move(parsed));  // a line still being written
  }
  return out;
}

std::vector<nlohmann::json> FakeUpdaterService::records(const std::string& event) const {
  std::vector<nlohmann::json> out;
  for (auto& r : records())
    if (r.value("event", "") == event) out.push_back(r);
  return out;
}

bool FakeUpdaterService::wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                                  std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looked at before the clock, so a zero timeout still gets one look, and a last look follows
    // the final sleep. With 12 ms and quick reads the looks fall at about 0, 5, 10 and 15 ms.
    if (done(records())) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Counts from the service's start, not from this call: with two such records already there,
// waiting for one more takes a `count` of 3.
bool FakeUpdaterService::wait_for_event(const std::string& event, size_t count, std::chrono::milliseconds timeout) const {
  return wait_for(
      [&](const std::vector<nlohmann::json>& all) {
        size_t n = 0;
        for (auto& r : all)
          if (r.value("event", "") == event) ++n;
        return n >= count;
      },
      timeout);
}

}  // namespace qorv::test
