// Kill points: a child process changes the state step by step and is killed with SIGKILL at
// random moments; a fresh storage then always finds whole files and one of the states the series
// passed through.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support/pipeline/storage_fixture.h"
#include "test_support/command.h"

namespace qorv::pipeline::test {
namespace {

const std::string kGroup = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr int kKills = 200;
constexpr int kKillWindowSteps = 60;
// The series runs on well past the kill window (a kill lands soon after its target); a child that
// outruns its kill even so ends at the series' last state, which the reference holds too. Each step
// is a durable write, so a longer series costs the reference's run time and tests nothing more.
constexpr int kSteps = 3 * kKillWindowSteps;

// Step i changes exactly one state file.
bool apply_step(pipeline_file_storage& storage, int i) {
  switch (i % 5) {
    case 0: {
      auto depot = make_depot("a", static_cast<Depot::State>(2 + i % 7));
      return storage.save_next_depository(make_depository("n", std::to_string(i), {depot, make_depot("b", Depot::ABSENT)}));
    }
    case 1: {
      qorv::protocol::updates::Channel channel;
      channel.set_name("c" + std::to_string(i));
      return storage.set_channel_configuration(channel);
    }
    case 2: {
      qorv::protocol::updates::AccessGroup group;
      auto* key = group.add_keys();
      key->set_name("k" + std::to_string(i % 7));
      key->set_last_modified(static_cast<uint64_t>(i));
      key->set_key(std::string(200, 'k'));
      return storage.add_keys(group);
    }
    case 3:
      return storage.set_additional_groups({{kGroup, static_cast<uint64_t>(i)}});
    default: {
      qorv::protocol::updates::PeriodicCheck settings;
      settings.set_interval_in_seconds(static_cast<uint32_t>(i));
      return storage.set_periodic_check_configuration(settings);
    }
  }
}

std::string fingerprint(pipeline_file_storage& storage) {
  std::string print = storage.get_depository(Depot::NEXT).SerializeAsString();
  print += "|" + storage.get_channel_configuration().name();
  for (int k = 0; k < 7; ++k) {
    try {
      print += "|" + std::to_string(storage.get_key("k" + std::to_string(k)).last_modified());
    } catch (const std::exception&) {
      print += "|-";
    }
  }
  for (const auto& [uuid, stamp] : storage.get_additional_groups()) print += "|" + uuid + ":" + std::to_string(stamp);
  print += "|" + std::to_string(storage.get_periodic_check_configuration().interval_in_seconds());
  return print;
}

TEST_F(StorageTest, KilledAtAnyMomentTheFilesHoldAStateOfTheSeries) {
  // The states the series passes through, from a run that is not interrupted.
  const std::string reference_folder = (std::filesystem::path(data_).parent_path() / "reference").string();
  std::vector<std::string> states;
  std::chrono::steady_clock::duration series_time{};
  {
    pipeline_file_storage reference(make_configuration(reference_folder), [] { return std::string("DE"); });
    reference.prepare();
    states.push_back(fingerprint(reference));
    for (int i = 0; i < kSteps; ++i) {
      const auto before = std::chrono::steady_clock::now();
      ASSERT_TRUE(apply_step(reference, i));
      series_time += std::chrono::steady_clock::now() - before;
      states.push_back(fingerprint(reference));
    }
  }
  // A kill lands at a random step, then at a random moment within about one step: the spread over
  // the series does not depend on how fast this machine writes under its load.
  const auto step_us = std::max<long long>(
      1, std::chrono::duration_cast<std::chrono::microseconds>(series_time).count() / kSteps);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::set<std::size_t> reached;
  // The budget cuts a long series short on a fast machine's terms, never below the 50 kills the
  // finding needs: a sanitizer build under load takes longer for them instead of killing fewer.
  // Each round waits mostly on durable writes (200 rounds took 78 s of wall time for 21 s of CPU),
  // so the budget stays well inside a test's 120 s on a slow disk too.
  const auto budget_end = std::chrono::steady_clock::now() + std::chrono::seconds(45);
  int rounds = 0;
  for (; rounds < kKills && (rounds < 50 || std::chrono::steady_clock::now() < budget_end); ++rounds) {
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      pipeline_file_storage storage(make_configuration(data_), [] { return std::string("DE"); });
      storage.prepare();
      // One byte after each step tells the parent how far the series has come.
      const char byte = 1;
      for (int i = 0; i < kSteps; ++i) {
        if (!apply_step(storage, i)) _exit(2);
        if (write(ready[1], &byte, 1) != 1) _exit(3);
      }
      _exit(0);
    }
    close(ready[1]);
    // The first write of a new process is slow (first touches); the kill window opens after it.
    const int target = std::uniform_int_distribution<int>(1, kKillWindowSteps)(random);
    for (int done = 0; done < target;) {
      char bytes[64];
      const ssize_t n = read(ready[0], bytes, static_cast<std::size_t>(std::min(64, target - done)));
      if (n <= 0) break;  // the child ended early: it failed, and its status says so below
      done += static_cast<int>(n);
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<long long>(0, step_us)(random)));
    kill(child, SIGKILL);
    close(ready[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The child either was killed or, on a slow machine, ran its series without a failure.
    ASSERT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));

    for (const char* name : {"current.json", "next.json", "groups.json", "keys.json", "pipeline.json",
                             "periodic_check.json"}) {
      const std::string path = file(name);
      if (std::filesystem::exists(path)) {
        EXPECT_TRUE(nlohmann::json::accept(qorv::test::read_file(path))) << name;
      }
    }
    auto fresh = reload();
    const std::string found = fingerprint(*fresh);
    bool known = false;
    for (std::size_t k = 0; k < states.size(); ++k) {
      if (states[k] == found) {
        reached.insert(k);
        known = true;
        break;
      }
    }
    ASSERT_TRUE(known) << "round " << rounds << ": a state the series never passed through";
  }
  EXPECT_GE(rounds, 50);
  // The kills landed at many different points of the series, not only before its start.
  EXPECT_GE(reached.size(), 20u);
  std::printf("%d kills reached %zu distinct states of %zu\n", rounds, reached.size(), states.size());
}

}  // namespace
}  // namespace qorv::pipeline::test
