// What one update check costs the update host in memory when the server is hostile: with build 5
// installed, the host's peak (VmHWM) at the end of a check over documents past their caps, and over
// the worst documents each cap still lets in, against the peak of an honest check in the same test.

#include <algorithm>
#include <fstream>
#include <iostream>

#include "update_road_support.h"

namespace qorv::updates::test {
namespace {

namespace fs = std::filesystem;

// A figure of the process's /proc status ("VmHWM:" its peak resident memory so far, "VmRSS:" its
// resident memory now), in KiB; -1 when it cannot be read.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return -1;
}

long peak_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }

// The margins are the plain build's. A sanitizer's shadow memory, redzones and freed-memory
// quarantine make every allocation of the host cost several times more, the honest check's as
// well as a hostile one's; under one the margins grow in the proportion the honest check's peak
// grew, against its peak in the plain build (kPlainHonestPeakKiB, measured there).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kPlainHonestPeakKiB = 29896;  // median of 3 runs: 29,872, 29,896, 30,036
double sanitizer_scale(long honest_peak) {
  return std::max(1.0, static_cast<double>(honest_peak) / kPlainHonestPeakKiB);
}
#else
double sanitizer_scale(long) { return 1.0; }
#endif

class UpdateRoadMemory : public UpdateRoadProcess {
 protected:
  struct checked {
    json status;     // the status broadcast that ended the check
    long peak = -1;  // the host's VmHWM then, KiB
  };

  // One check on a fresh host against the routes served now.
  checked check() {
    host_process host(host_command(), log.string());
    if (!host.running() || host.until("ready").is_null()) return {};
    host.request({{"set", "/updates/check_now"}});
    checked result;
    result.status = host.request({{"wait", "/updates/status"},
                                  {"state", {"UPDATE_AVAILABLE", "UPDATER_ERROR", "NO_UPDATES", "FEATURE_KEYS_AVAILABLE"}},
                                  {"timeout_ms", 120000}});
    result.peak = peak_kib(host.pid());
    host.close_input();
    host.wait();
    return result;
  }

  // A body file of the server's: `n` opening brackets and their `n` closing ones.
  std::string nested_file(const std::string& name, std::size_t n) {
    const fs::path path = server.folder() / name;
    std::ofstream out(path, std::ios::binary);
    out << std::string(n, '[') << std::string(n, ']');
    return path.string();
  }

  static int code_of(const checked& c) {
    return c.status.is_object() && c.status["payload"].is_object() ? c.status["payload"].value("error_code", 0) : -1;
  }

  fs::path log = server.folder() / "host.log";
};

// Past every cap the check is refused and costs nothing above an honest check; at the caps it is
// taken and costs what its largest document, a key document, takes to read and store. Before the caps, 16 MiB of nested arrays took a summary's
// parse alone to about 800 MiB.
TEST_F(UpdateRoadMemory, OneHostileCheckCostsLittleMoreThanAnHonestOne) {
  publish(5);
  expect_installed(5);
  if (HasFatalFailure()) return;
  const std::string group = "/pipeline/v2/access/" + ACCESS_GROUP;
  const checked honest = check();
  ASSERT_GT(honest.peak, 0) << honest.status;
  EXPECT_EQ(honest.status["payload"].value("state", ""), "NO_UPDATES") << honest.status;

  // 16 MiB of nested arrays as the summary and as the installed group's time stamp: each download
  // ends at its kind's cap (15).
  json over = routes;
  over[UPDATE_PATH + "/update.json"] = {{"body_file", nested_file("summary.json", 8u << 20)}};
  over[group + "/iat.json"] = {{"body_file", nested_file("iat.json", 8u << 20)}};
  server.set_routes(over);
  const checked past_caps = check();
  EXPECT_EQ(code_of(past_caps), 15) << past_caps.status;

  // A new build whose details fill their cap (blanks after the document), and a changed time stamp
  // whose key document holds 1,000 keys of 4 KiB, the most one may. The check ends once both are
  // taken, so the peak read then holds them.
  json at = routes;
  at[UPDATE_PATH + "/update.json"] = {{"body", json({{"buildId", 6}, {"version", "3.6"}}).dump()}};
  json details = json::parse(qorv::test::read_file(routes[UPDATE_PATH + "/details.json"]["body_file"].get<std::string>()));
  details["buildId"] = 6;
  details["version"] = "3.6";
  std::string details_text = details.dump();
  details_text.resize(256u << 10, ' ');
  at[UPDATE_PATH + "/details.json"] = {{"body", details_text}};
  at[group + "/iat.json"] = {{"body", json({{"lastModified", 2}}).dump()}};
  json keys = json::array();
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "k" + std::to_string(i + 2);
    keys.push_back({{"name", name}, {"version", 1}, {"lastModified", "2"}, {"key", std::string(4096 - name.size(), 'm')}});
  }
  at[group + "/content.json"] = {
      {"body", json({{"accessGroup", ACCESS_GROUP}, {"lastModified", "2"}, {"keys", keys}}).dump()}};
  server.set_routes(at);
  const checked at_caps = check();
  EXPECT_EQ(at_caps.status["payload"].value("state", ""), "UPDATE_AVAILABLE") << at_caps.status;

  std::cout << "host peak, KiB: honest check " << honest.peak << ", past the caps " << past_caps.peak
            << ", at the caps " << at_caps.peak << "; margins x" << sanitizer_scale(honest.peak) << std::endl;
  // Past the caps nothing of the documents is kept (measured: under 1 MiB more; without the caps,
  // 95 MiB more). At the caps the key document of 4.2 MiB dominates: it is read into a message,
  // stored and written with the key store (measured: about 70 MiB more).
  const double scale = sanitizer_scale(honest.peak);
  EXPECT_LE(past_caps.peak, honest.peak + static_cast<long>(scale * (16 << 10)));
  EXPECT_LE(at_caps.peak, honest.peak + static_cast<long>(scale * (128 << 10)));
}

// One host that lives through many checks, each taking a key document of 1,000 new keys of 4 KiB
// (a new stamp each time), so that the key store passes its bound every few checks and is emptied:
// what it holds between checks stays near what it held after the first ones. The allocator kept
// what each check's threads had held (264 MiB resident after 45 checks, against 108 MiB for a
// fresh host) until the pipeline gave the heap's free memory back after each check.
TEST_F(UpdateRoadMemory, AHostThatLivesThroughManyChecksKeepsItsMemory) {
  publish(5);
  expect_installed(5);
  if (HasFatalFailure()) return;
  const std::string group = "/pipeline/v2/access/" + ACCESS_GROUP;
  host_process host(host_command(), log.string());
  ASSERT_TRUE(host.running() && !host.until("ready").is_null());
  // Without the memory given back, what the host holds between checks passes the early peak and
  // its margin from about the twelfth check on (measured in three runs: at least 206, 222 and 221
  // MiB over the last five of 20 checks, against early peaks of 172, 146 and 135 MiB plus 24); more
  // checks only cost time, which on 2 loaded cores ran into the test's limit.
  constexpr int kChecks = 20;
  constexpr int kEarly = 6;  // the store has passed its bound once by then
  std::vector<long> resident;  // between checks, KiB
  long early_peak = -1;
  for (int i = 0; i < kChecks; ++i) {
    json at = routes;
    at[group + "/iat.json"] = {{"body", json({{"lastModified", 1000 + i}}).dump()}};
    json keys = json::array();
    for (int k = 0; k < 1000; ++k) {
      const std::string name = "c" + std::to_string(i) + "-" + std::to_string(k);
      keys.push_back({{"name", name}, {"version", 1}, {"lastModified", std::to_string(1000 + i)},
                      {"key", std::string(4096 - name.size(), 'm')}});
    }
    at[group + "/content.json"] = {
        {"body", json({{"accessGroup", ACCESS_GROUP}, {"lastModified", std::to_string(1000 + i)}, {"keys", keys}}).dump()}};
    server.set_routes(at);
    // Read after the last check's end was seen and this one's documents were made.
    if (i > 0) resident.push_back(status_kib(host.pid(), "VmRSS:"));
    host.request({{"set", "/updates/check_now"}});
    const json ended = host.request({{"wait", "/updates/status"},
                                     {"state", {"UPDATE_AVAILABLE", "UPDATER_ERROR", "NO_UPDATES", "FEATURE_KEYS_AVAILABLE"}},
                                     {"timeout_ms", 30 * 60 * 1000}});
    ASSERT_TRUE(ended.is_object()) << "check " << i << " never ended";
    if (i + 1 == kEarly) early_peak = peak_kib(host.pid());
  }
  const long last_peak = peak_kib(host.pid());
  host.close_input();
  host.wait();
  ASSERT_GT(early_peak, 0);
  ASSERT_EQ(resident.size(), static_cast<std::size_t>(kChecks - 1));
  std::cout << "long-lived host, KiB: peak after " << kEarly << " checks " << early_peak << ", after " << kChecks
            << " checks " << last_peak << "; resident between checks:";
  for (const long kib : resident) std::cout << " " << kib;
  std::cout << std::endl;
  const long late_least = *std::min_element(resident.end() - 5, resident.end());
  // Each check holds its key document and the store's text for a while, and the store's size
  // rises and falls with its bound, so what is resident between two checks swings by tens of MiB
  // with where the store stands. Late on, the host must hold no more between checks than it had
  // at its peak early on: the allocator keeping what each check's threads held grows it past
  // that (measured: about 220 MiB against an early peak of 135 MiB; given back, about 106 MiB
  // against 120 MiB).
  EXPECT_LE(late_least, early_peak + static_cast<long>(sanitizer_scale(early_peak) * (24 << 10)));
}

}  // namespace
}  // namespace qorv::updates::test
