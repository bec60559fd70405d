#pragma once
// The update road as processes: the update host (the updates endpoint with the real pipeline,
// downloader and installer) on the test's temporary machine root, the HTTPS test server publishing
// signed builds of a "core" depot, and what the road left on the machine read back independently
// (test_support/update_host/machine_state.py: files by SHA-256, the records, registry values).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/build_paths.h"
#include "test_support/command.h"
#include "test_support/eventually.h"
#include "test_support/https_test_server.h"
#include "test_support/refusing_port.h"
#include "test_support/temp_machine_root.h"
#include "test_support/update_site.h"

namespace qorv::updates::test {

using nlohmann::json;

inline const std::string UPDATE_PATH = "/pipeline/v2/update/ambitplus4/win/public";
inline const std::string ACCESS_GROUP = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";

inline std::string hex_of(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// The files of build `build` of the "core" depot: a manifest that installs app/ into the product
// folder, and a payload of which one block changes from build to build; `extra` more files of 4 KiB
// under app/lib/ make the installation long enough to be cut part way.
inline json core_files(int build, int extra = 0) {
  const json manifest = {{"installer",
                          {{"product", {{"guid", "{road-core}"}, {"name", "Road Core"}}},
                           {"files", json::array({{{"source", "app"}, {"destination", "{backend_root}"}}})}}}};
  std::string payload;
  for (int i = 0; i < 20000; ++i) payload += "line " + std::to_string(i) + (i == 777 ? " build " + std::to_string(build) : "") + "\n";
  json files = json::array({{{"name", "manifest.json"}, {"mode", 420}, {"data_hex", hex_of(manifest.dump())}},
                            {{"name", "app/readme.txt"}, {"mode", 420}, {"data_hex", hex_of("build " + std::to_string(build) + "\n")}},
                            {{"name", "app/payload.txt"}, {"mode", 420}, {"data_hex", hex_of(payload)}}});
  for (int i = 0; i < extra; ++i) {
    std::string block;
    while (block.size() < 4096) block += "file " + std::to_string(i) + " of build " + std::to_string(build) + "; ";
    block.resize(4096);
    char name[32];
    std::snprintf(name, sizeof name, "app/lib/f%03d.bin", i);
    files.push_back({{"name", name}, {"mode", 420}, {"data_hex", hex_of(block)}});
  }
  return files;
}

// The host run as a child whose standard streams the test holds: lines are written one at a time
// and its output read as it comes, so that a test can decide on what it sees, or kill it at a
// moment of its choosing. Standard error goes to `log`.
class host_process {
 public:
  host_process(const std::vector<std::string>& argv, const std::string& log) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    try {
      pid_ = qorv::test::spawn_awaited("the update host", argv, &actions);
    } catch (const std::runtime_error&) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~host_process() {
    close_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (from_ >= 0) ::close(from_);
  }
  host_process(const host_process&) = delete;
  host_process& operator=(const host_process&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void send(const json& line) {
    const std::string text = line.dump() + "\n";
    if (to_ >= 0 && ::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) close_input();
  }
  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }
  // The next output line, or null when the host ended or nothing came within `limit`.
  json next(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto eol = buffer_.find('\n');
      if (eol != std::string::npos) {
        const std::string text = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        auto line = json::parse(text, nullptr, false);
        if (line.is_discarded()) {
          other_ += text + "\n";  // the default logger's lines share the stream
          continue;
        }
        lines_.push_back(line);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (from_ < 0 || left.count() <= 0) return nullptr;
      pollfd p{from_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return nullptr;
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(from_);
        from_ = -1;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Reads until a line has `key` (with `value`, when given); null when none came in time.
  json until(const std::string& key, const std::string& value = {},
             std::chrono::milliseconds limit = qorv::test::hung_bound()) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      json line = next(std::max(left, std::chrono::milliseconds(0)));
      if (line.is_null()) return nullptr;
      if (line.contains(key) && (value.empty() || (line[key].is_string() && line[key].get<std::string>() == value))) return line;
    }
  }
  // Sends a request line and answers its "answer" or "waited" line.
  json request(const json& line) {
    send(line);
    // The host's own wait, then the time only a hung host takes to answer.
    return until(line.contains("wait") ? "waited" : "answer", {},
                 std::chrono::milliseconds(line.value("timeout_ms", 60000)) + qorv::test::hung_bound());
  }
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  // Reaps the host: its exit status, or -1 when it was killed.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0)
      if (errno != EINTR) break;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::vector<json>& lines() const { return lines_; }
  // What the host wrote that is no JSON line (its log).
  const std::string& other_output() const { return other_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
  std::string other_;
  std::vector<json> lines_;
};

class UpdateRoadProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installations ask a brand service; a port the test holds and nobody serves answers the
    // default brand at once.
    ::setenv("QORV_BRAND_ENDPOINT", no_brand_service.url("http", "/brand").c_str(), 1);
    // A depot broken off mid-body is fetched again after 10 ticks: 10 ms each, not a second.
    ::setenv("QORV_DOWNLOAD_RETRY_TICK_MS", "10", 1);
    server.trust_in(root.path());
    // Deltas are on, as the service's feature cache may say.
    qorv::test::write_file(root.drive_c("ProgramData/VazuDuderUzaz/features_cache.json").string(),
                           R"({"featureFlags": ["xdelta_enabled"]})");
    std::filesystem::permissions(root.drive_c("ProgramData/VazuDuderUzaz/features_cache.json"),
                                 std::filesystem::perms(0644));
  }
  void TearDown() override {
    ::unsetenv("QORV_BRAND_ENDPOINT");
    ::unsetenv("QORV_DOWNLOAD_RETRY_TICK_MS");
  }

  // The recipe of build `build` (deltas against `old_build` when given) with `extra` files more in
  // the core depot, written under `folder` of the server's.
  json site_recipe(int build, int old_build = 0, json more_depots = json::array(), int extra = 0,
                   const std::string& folder = {}) {
    json depot = {{"name", "core"}, {"files", core_files(build, extra)}, {"details_extra", {{"required", true}}}};
    if (old_build) depot["old_files"] = core_files(old_build, extra);
    json depots = json::array({depot});
    for (auto& d : more_depots) depots.push_back(d);
    return {{"out", (server.folder() / (folder.empty() ? "site" + std::to_string(build) : folder)).string()},
            {"update_path", UPDATE_PATH},
            {"sign", true},
            {"build_id", build},
            {"version", "3." + std::to_string(build)},
            {"access_group", ACCESS_GROUP},
            {"groups", json::array({{{"uuid", ACCESS_GROUP}, {"lastModified", 1}, {"keys", json::array({{{"name", "k1"}, {"version", 1}, {"lastModified", "1"}, {"key", "m"}}})}}})},
            {"depots", depots}};
  }

  // Serves `site` and makes the machine trust its signing key (from the key folder).
  void serve(const json& site) {
    routes = site["routes"];
    server.set_routes(routes);
    qorv::test::write_file((root.path() / "trust" / "update-keys" / "ambitplus.pem").string(),
                           site["public_key"].get<std::string>());
  }

  // Publishes build `build` (deltas against `old_build` when given).
  json publish(int build, int old_build = 0, json more_depots = json::array(), int extra = 0) {
    json site = qorv::test::make_update_site(site_recipe(build, old_build, std::move(more_depots), extra));
    serve(site);
    return site;
  }

  // The host run against `pipeline_host`, the test server's address unless a test moved it.
  std::vector<std::string> host_command() const {
    std::vector<std::string> command{qorv::build::update_host, "--pipeline-host",
                                     pipeline_host.empty() ? server.url("") : pipeline_host};
    command.insert(command.end(), host_arguments.begin(), host_arguments.end());
    return command;
  }
  std::vector<std::string> host_arguments;  // more arguments of the host

  // Runs the host over `script` and answers its output lines.
  std::vector<json> run_host(const std::vector<json>& script, int* exit_code = nullptr) {
    std::string input;
    for (const auto& line : script) input += line.dump() + "\n";
    const auto result = qorv::test::run_command(host_command(), input);
    if (exit_code) *exit_code = result.exit_code;
    std::vector<json> lines;
    std::istringstream out(result.out);
    std::string text;
    while (std::getline(out, text)) {
      auto line = json::parse(text, nullptr, false);
      if (!line.is_discarded()) lines.push_back(std::move(line));
    }
    return lines;
  }

  // Check, download, install, then the pipeline reloaded as after the service's restart. The
  // pipeline starts the download by itself after the check, so the download's end may be broadcast
  // before its request is read: that wait counts every broadcast after the check's.
  static std::vector<json> road() {
    return {{{"set", "/updates/check_now"}},
            {{"wait", "/updates/status"}, {"state", {"UPDATE_AVAILABLE", "UPDATER_ERROR", "NO_UPDATES"}}, {"timeout_ms", 60000}},
            {{"set", "/updates/download"}},
            {{"wait", "/updates/status"}, {"state", {"UPDATE_READY", "UPDATER_ERROR"}}, {"since", "last wait"}, {"timeout_ms", 60000}},
            {{"set", "/updates/install"}, {"type", "qorv.protocol.updates.InstallUpdate"}, {"payload", {{"is_automatic", false}}}},
            {{"wait", "updater"}, {"timeout_ms", 60000}},
            {{"set", "/updates/reset"}},
            {{"get", "/updates/info"}}};
  }

  // Waits until `done` holds for what it reads (a file the host writes while it runs, the server's
  // record); false only when a hung host kept it past hung_bound().
  static bool until_read(const std::function<bool()>& done) {
    return qorv::test::eventually(done, qorv::test::hung_bound(), std::chrono::milliseconds(20));
  }

  static json find(const std::vector<json>& lines, const std::string& key, const std::string& value) {
    for (const auto& l : lines)
      if (l.value(key, "") == value) return l;
    return nullptr;
  }
  std::string tree() const {
    std::string text;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root.path()))
      if (e.is_regular_file()) text += e.path().string() + "\n";
    return text;
  }
  static std::string dump(const std::vector<json>& lines) {
    std::string text;
    for (const auto& l : lines) text += l.dump() + "\n";
    return text;
  }

  // Runs the road and checks that build `build` ended installed.
  void expect_installed(int build) {
    int code = -1;
    const auto lines = run_host(road(), &code);
    ASSERT_EQ(code, 0) << dump(lines);
    const auto updater = find(lines, "waited", "updater");
    ASSERT_TRUE(updater.is_object() && updater["ok"].get<bool>()) << dump(lines);
    EXPECT_EQ(updater["payload"].value("updater", ""), "installed") << dump(lines);
    EXPECT_EQ(updater["payload"].value("build_id", ""), std::to_string(build));
    const auto info = find(lines, "answer", "/updates/info");
    ASSERT_TRUE(info.is_object()) << dump(lines);
    EXPECT_EQ(info["payload"].value("build_id", ""), std::to_string(build)) << dump(lines);
    const auto readme = root.drive_c("Program Files/VazuDuderUzaz/app/readme.txt");
    ASSERT_TRUE(std::filesystem::exists(readme)) << tree() << dump(lines);
    EXPECT_EQ(qorv::test::read_file(readme.string()), "build " + std::to_string(build) + "\n");
    const auto record = json::parse(
        qorv::test::read_file(root.drive_c("ProgramData/VazuDuderUzaz/installation.json").string()), nullptr, false);
    ASSERT_TRUE(record.is_object());
    EXPECT_NE(record.dump().find("readme.txt"), std::string::npos) << record.dump();
  }

  // Requests the server received for the core depot, by the form asked for.
  std::map<std::string, size_t> depot_requests() {
    std::map<std::string, size_t> counts;
    for (const auto& r : server.requests()) {
      const auto path = r.value("path", "");
      if (path.rfind("/depots/core", 0) != 0) continue;
      const auto rest = path.substr(std::string("/depots/core").size());
      counts[rest.rfind(".delta-", 0) == 0 ? "delta" : rest == ".xz" ? "xz" : rest.empty() ? "plain" : rest]++;
    }
    return counts;
  }

  // What the road left on the machine (machine_state.py's object).
  json machine_state() const {
    const auto result = qorv::test::run_command(
        {qorv::build::system_python, std::string(qorv::build::source_dir) + "/test_support/update_host/machine_state.py", root.path().string()});
    auto state = json::parse(result.out, nullptr, false);
    return result.exit_code == 0 && state.is_object() ? state : json(nullptr);
  }

  qorv::test::TempMachineRoot root;
  qorv::test::HttpsTestServer server;
  qorv::test::RefusingPort no_brand_service;
  std::string pipeline_host;
  json routes;
};

}  // namespace qorv::updates::test
