// The update road killed with SIGKILL at random moments (download, verification, unpacking,
// promotion), then run again on the same machine root: the second run must end with the offered
// build installed, and no state file, cache entry or depot file is ever found half-written.
// QORV_KILL_RUNS sets the number of killed runs (default 5; the full check runs 120:
// `QORV_KILL_RUNS=120 ctest -R RoadKill`), QORV_KILL_SEED the seed (printed either way).

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "pipeline_site_fixture.h"
#include "test_support/build_paths.h"
#include "test_support/command.h"

extern char** environ;

namespace {

using namespace qorv::pipeline_test;
namespace fs = std::filesystem;

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += "0123456789abcdef"[digest[i] >> 4], hex += "0123456789abcdef"[digest[i] & 15];
  return hex;
}

// The runner's output goes to `log` (appended), for a failure's message.
pid_t spawn_runner(const std::string& settings, const std::string& log) {
  std::vector<std::string> argv = {qorv::build::road_runner, settings};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

unsigned env_number(const char* name, unsigned fallback) {
  const char* text = std::getenv(name);
  return text && *text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : fallback;
}

class RoadKillTest : public PipelineSiteTest {
 protected:
  // What a state file left by a killed run may be: absent, or whole JSON.
  void expect_state_files_whole(const std::string& when) {
    for (const char* name : {"current.json", "next.json", "keys.json", "groups.json", "pipeline.json",
                             "build_channels.json"}) {
      const fs::path path = fs::path(data) / name;
      if (!fs::exists(path)) continue;
      const std::string text = qorv::test::read_file(path.string());
      EXPECT_FALSE(json::parse(text, nullptr, false).is_discarded()) << when << ": " << name << " is torn:\n" << text;
    }
    // A cache entry is named by the MAC of its content: a torn one would be taken as present. A
    // write cut short leaves its temporary ("<mac>.XXXXXX"), which is never looked up and goes
    // when a later opening of the cache finds it stale.
    const fs::path cache = fs::path(data) / "cache";
    if (!fs::exists(cache)) return;
    for (const auto& entry : fs::directory_iterator(cache)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || name.size() != 64) continue;
      EXPECT_EQ(sha256_hex(qorv::test::read_file(entry.path().string())), entry.path().filename().string())
          << when << ": cache entry " << entry.path();
    }
  }

  // The phase the killed run was in, from the depot states it left in next.json.
  std::string phase_left() {
    auto s = std::make_shared<qorv::pipeline::pipeline_file_storage>(make_configuration(), [] { return std::string("DE"); });
    s->prepare();
    if (!s->get_build_id(Depot::CURRENT).empty()) return s->get_build_id(Depot::NEXT).empty() ? "installed" : "promoting";
    const std::string next = s->get_build_id(Depot::NEXT);
    if (next.empty()) return "checking";
    int lowest = Depot::PRESENT;
    for (const auto& depot : s->get_depots(next)) {
      const int state = depot.state() == Depot::DOWNLOADING_SIGNATURE || depot.state() == Depot::SIGNATURE_PRESENT
                            ? Depot::DOWNLOADING
                            : depot.state();
      lowest = std::min(lowest, state);
    }
    return Depot::State_Name(static_cast<Depot::State>(lowest));
  }
};

TEST_F(RoadKillTest, KilledAnywhereTheNextRunInstallsTheBuild) {
  json depots = json::array();
  std::vector<std::string> contents;
  for (int i = 0; i < 3; ++i) {
    depots.push_back(depot_recipe("depot" + std::to_string(i), 1 << 20, 3 + 2 * i));
    const std::string hex = depots.back()["files"][0]["data_hex"];
    std::string bytes;
    for (std::size_t k = 0; k < hex.size(); k += 2) bytes += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
    contents.push_back(bytes);
  }
  publish(recipe(depots));
  const fs::path settings = root.path() / "road.json";
  const fs::path log = root.path() / "road.log";
  qorv::test::write_file(settings.string(),
                         json({{"data", data}, {"host", server.url("")}, {"public_key", site["public_key"]}, {"timeout_seconds", 60}}).dump());

  // One whole run tells how long the road takes here.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(reap(spawn_runner(settings.string(), log.string())), 0);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

  // Five kill points keep the test within a minute on two loaded cores; QORV_KILL_RUNS asks for more.
  const unsigned runs = env_number("QORV_KILL_RUNS", 5);
  const unsigned seed = env_number("QORV_KILL_SEED", std::random_device{}());
  std::cout << "kill points: " << runs << " runs, seed " << seed << ", a whole run " << whole.count() / 1000
            << " ms" << std::endl;
  RecordProperty("kill_seed", std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int64_t> moment(0, whole.count());
  std::map<std::string, int> phases;
  for (unsigned run = 0; run < runs; ++run) {
    const std::string when = "run " + std::to_string(run) + " (seed " + std::to_string(seed) + ")";
    SCOPED_TRACE(when);
    fs::remove_all(data);
    fs::create_directories(data);
    fs::remove(log);
    const pid_t pid = spawn_runner(settings.string(), log.string());
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    kill(pid, SIGKILL);
    reap(pid);
    expect_state_files_whole(when + ", after the kill");
    const std::string left = phase_left();
    ++phases[left];

    ASSERT_EQ(reap(spawn_runner(settings.string(), log.string())), 0)
        << when << ", left in " << left << "\n" << qorv::test::read_file(log.string());
    expect_state_files_whole(when + ", after the next run");
    auto s = std::make_shared<qorv::pipeline::pipeline_file_storage>(make_configuration(), [] { return std::string("DE"); });
    s->prepare();
    ASSERT_EQ(s->get_build_id(Depot::CURRENT), "42");
    EXPECT_EQ(s->get_build_id(Depot::NEXT), "");
    for (int i = 0; i < 3; ++i) {
      const std::string name = "depot" + std::to_string(i);
      EXPECT_EQ(s->get_depot_state("42", name), Depot::PRESENT) << name;
      const fs::path file = depot_folder("42", name) / name / "data.bin";
      ASSERT_TRUE(fs::exists(file)) << file;
      EXPECT_TRUE(qorv::test::read_file(file.string()) == contents[i]) << file;
    }
  }
  std::cout << "kill points by phase left:";
  for (const auto& [phase, count] : phases) std::cout << " " << phase << "=" << count;
  std::cout << std::endl;
}

}  // namespace

namespace {

using namespace qorv::pipeline_test;
namespace fs = std::filesystem;

// The raw wait status of a runner.
int reap_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return status;
}

// A process that ends in the ordinary way (main returns, everything torn down) while downloads
// are running and reporting: it exits with its own status, never by a signal, at any moment.
TEST_F(RoadKillTest, EndingWhileDownloadsReportIsOrderly) {
  json depots = json::array();
  for (int i = 0; i < 4; ++i) depots.push_back(depot_recipe("depot" + std::to_string(i), 1 << 19, 3 + 2 * i));
  publish(recipe(depots));
  const fs::path log = root.path() / "end.log";
  const unsigned runs = env_number("QORV_END_RUNS", 12);
  const unsigned seed = env_number("QORV_KILL_SEED", std::random_device{}());
  std::cout << "orderly ends: " << runs << " runs, seed " << seed << std::endl;
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment(0, 1500);
  std::map<int, int> outcomes;
  for (unsigned run = 0; run < runs; ++run) {
    const int end_after = run < 3 ? static_cast<int>(run) * 5 : moment(random);
    const std::string when = "run " + std::to_string(run) + ", ended after " + std::to_string(end_after) + " ms";
    SCOPED_TRACE(when);
    fs::remove_all(data);
    fs::create_directories(data);
    fs::remove(log);
    const fs::path settings = root.path() / "end.json";
    qorv::test::write_file(settings.string(), json({{"data", data},
                                                    {"host", server.url("")},
                                                    {"public_key", site["public_key"]},
                                                    {"end_after_ms", end_after}})
                                                  .dump());
    const int status = reap_status(spawn_runner(settings.string(), log.string()));
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
                                   << qorv::test::read_file(log.string());
    const int code = WEXITSTATUS(status);
    EXPECT_TRUE(code == 0 || code == 3) << code << "\n" << qorv::test::read_file(log.string());
    ++outcomes[code];
    const std::string text = qorv::test::read_file(log.string());
    EXPECT_EQ(text.find("not activated"), std::string::npos) << text;
    expect_state_files_whole(when);
  }
  std::cout << "orderly ends by exit status:";
  for (const auto& [code, count] : outcomes) std::cout << " " << code << "=" << count;
  std::cout << std::endl;
}

}  // namespace
