#include "installer/device_ownership.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support/command.h"
#include "test_support/log_capture.h"
#include "test_support/other_user.h"
#include "test_support/state_plants.h"
#include "test_support/temp_machine_root.h"
#include "qorv_util/synchronized_file_writer.h"

namespace {

using qorv::installer::device_ownership_impl;

class DeviceOwnershipTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const {
    return root_.drive_c("Program Files/VazuDuderUzaz/SharedSupportWin/CrossSupportedDevices.json");
  }
  void put(const std::string& text) const {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string text() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static bool logged(const qorv::test::LogCapture& capture, const std::string& needle) {
    const auto lines = capture.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }

  qorv::test::TempMachineRoot root_;
};

TEST_F(DeviceOwnershipTest, WritesSortedIndentedObjectAtTheProductPath) {
  device_ownership_impl store;
  store.set_device_owner("b", false);
  store.set_device_owner("a", true);
  ASSERT_TRUE(store.write_to_disk());
  EXPECT_EQ(text(), "{\n  \"a\": true,\n  \"b\": false\n}");
  EXPECT_TRUE(store.file_exists());
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".temp"));
}

TEST_F(DeviceOwnershipTest, NeverLoadedNeverSetWritesNull) {
  device_ownership_impl store;
  ASSERT_TRUE(store.write_to_disk());
  EXPECT_EQ(text(), "null");
}

TEST_F(DeviceOwnershipTest, AnythingButAStoredBooleanReadsAsOwned) {
  put(R"({"off": false, "on": true, "number": 0, "text": "false", "null": null, "list": [false]})");
  device_ownership_impl store;
  ASSERT_TRUE(store.load_from_disk(false));
  EXPECT_FALSE(store.get_device_owner("off"));
  EXPECT_TRUE(store.get_device_owner("on"));
  for (const char* id : {"number", "text", "null", "list", "never-set"}) EXPECT_TRUE(store.get_device_owner(id)) << id;

  qorv::test::LogCapture capture;
  EXPECT_TRUE(store.get_device_owner(""));
  EXPECT_TRUE(logged(capture, "Critical error while getting the json value for the device ownership file to disk: key is empty"));
}

TEST_F(DeviceOwnershipTest, LoadIsSkippedOnceLoadedUntilForcedOrReset) {
  put(R"({"m": false})");
  device_ownership_impl store;
  ASSERT_TRUE(store.load_from_disk(false));
  put(R"({"m": true})");
  EXPECT_TRUE(store.load_from_disk(false));
  EXPECT_FALSE(store.get_device_owner("m"));
  EXPECT_TRUE(store.load_from_disk(true));
  EXPECT_TRUE(store.get_device_owner("m"));

  put(R"({"m": false})");
  store.reset();
  EXPECT_TRUE(store.load_from_disk(false));
  EXPECT_FALSE(store.get_device_owner("m"));
}

TEST_F(DeviceOwnershipTest, MissingFileIsNotLoaded) {
  device_ownership_impl store;
  qorv::test::LogCapture capture;
  EXPECT_FALSE(store.file_exists());
  EXPECT_FALSE(store.load_from_disk(true));
  EXPECT_TRUE(logged(capture, "The CrossSupportedDevices file does not exist yet."));
  EXPECT_TRUE(store.get_device_owner("x"));
}

// Documents that are not an object, or not JSON at all, are malformed: the load fails, nothing is
// thrown, and the store still takes and writes ownership.
TEST_F(DeviceOwnershipTest, MalformedDocumentsFailTheLoadAndTheStoreStaysUsable) {
  const std::vector<std::string> documents = {"[true, false]", "42", "\"text\"", "true", "null", "{\"a\": tru", ""};
  for (const auto& document : documents) {
    SCOPED_TRACE(document);
    put(R"({"kept": false})");
    device_ownership_impl store;
    ASSERT_TRUE(store.load_from_disk(true));
    put(document);
    qorv::test::LogCapture capture;
    EXPECT_FALSE(store.load_from_disk(true));
    EXPECT_TRUE(logged(capture, "device ownership read failed - read has invalid json message - "));
    EXPECT_TRUE(store.get_device_owner("kept"));  // the earlier content is gone with the failed load
    store.set_device_owner("m", false);
    EXPECT_FALSE(store.get_device_owner("m"));
    ASSERT_TRUE(store.write_to_disk());
    EXPECT_EQ(nlohmann::json::parse(text()), nlohmann::json({{"m", false}}));
  }
}

// What stands at the file's name but cannot be read (a link to a good file or to nothing, a FIFO, a
// folder, a good document one byte past the bound, root's private file for a second user who may
// replace it) is never taken for a missing file: the load fails and says why, the write of the
// installer's step (load, then write) is refused and nothing at the name changes. A document at
// the bound is taken; what was refused, once mended, is loaded and its owners written again.
TEST_F(DeviceOwnershipTest, AFileThatCannotBeReadIsKeptNotWrittenOver) {
  using qorv::test::state_plant;
  const std::string earlier = R"({"kept": false})";
  const auto outside = root_.path() / "outside.json";
  // A second user's read of root's private file is the last case, when this process may run one.
  const std::vector<state_plant> plants = {state_plant::link_to_good, state_plant::dangling_link, state_plant::fifo,
                                     state_plant::folder, state_plant::past_bound, state_plant::at_bound};
  const bool other_users_case_runs = qorv::test::can_run_as_second_user();
  for (std::size_t i = 0; i <= plants.size(); ++i) {
    const bool other_users = i == plants.size();
    if (other_users && !other_users_case_runs) break;
    SCOPED_TRACE(other_users ? std::string("a second user") : std::to_string(i));
    std::filesystem::remove_all(file().parent_path());
    std::filesystem::create_directories(file().parent_path());
    if (!other_users) {
      ASSERT_TRUE(qorv::test::plant_state(file(), plants[i], outside, earlier,
                                          qorv::util::file::synchronized_file_writer::kReadLimit));
    } else {
      qorv::test::write_file(outside.string(), earlier);
      put(earlier);
      ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
      ASSERT_EQ(::chmod(file().parent_path().c_str(), 0777), 0);
      qorv::test::open_way_for_others(root_.path(), file().parent_path());
    }
    const auto before = qorv::test::what_is_below(file().parent_path());
    const auto step = [] {
      device_ownership_impl store;
      const bool loaded = store.load_from_disk(false);
      store.set_device_owner("new", true);
      return (loaded ? 1 : 0) + (store.write_to_disk() ? 2 : 0);
    };
    qorv::test::LogCapture capture;
    const int done = other_users ? qorv::test::run_as_other_user(step) : step();
    if (!other_users) {
      EXPECT_TRUE(device_ownership_impl().file_exists());
    }
    if (!other_users && plants[i] == state_plant::at_bound) {
      EXPECT_EQ(done, 3);
      EXPECT_EQ(nlohmann::json::parse(text()), nlohmann::json({{"kept", false}, {"new", true}}));
      continue;
    }
    EXPECT_EQ(done, 0);
    EXPECT_EQ(qorv::test::what_is_below(file().parent_path()), before);
    EXPECT_EQ(qorv::test::read_file(outside.string()), earlier);
    if (!other_users) {
      EXPECT_TRUE(logged(capture, "device ownership read failed - the file cannot be read, it is kept as it is - "));
      EXPECT_TRUE(logged(capture, "device ownership write failed - the file cannot be read, it is kept as it is - "));
      EXPECT_FALSE(logged(capture, "does not exist yet"));
      EXPECT_FALSE(logged(capture, "invalid json"));
    }
    // Mended: the next step takes the file's owners in again.
    std::filesystem::remove_all(file());
    put(earlier);
    EXPECT_EQ(step(), 3);
    EXPECT_EQ(nlohmann::json::parse(text()), nlohmann::json({{"kept", false}, {"new", true}}));
  }
}

// A link at the file's folder is not followed: the load and the write are refused, nothing in the
// folder it leads to changes, and the owners there are never taken for this machine's.
TEST_F(DeviceOwnershipTest, ALinkAtTheFilesFolderIsNeverFollowed) {
  const auto elsewhere = root_.path() / "elsewhere";
  ASSERT_TRUE(qorv::test::plant_link_on_the_way(file(), elsewhere, R"({"kept": false})"));
  const auto before = qorv::test::what_is_below(elsewhere);
  device_ownership_impl store;
  qorv::test::LogCapture capture;
  EXPECT_FALSE(store.load_from_disk(true));
  EXPECT_TRUE(store.get_device_owner("kept"));
  store.set_device_owner("new", true);
  EXPECT_FALSE(store.write_to_disk());
  EXPECT_EQ(qorv::test::what_is_below(elsewhere), before);
  EXPECT_TRUE(std::filesystem::is_symlink(file().parent_path()));
  EXPECT_TRUE(logged(capture, "device ownership write failed - the file cannot be read, it is kept as it is - 4395 "));
}

TEST_F(DeviceOwnershipTest, ConcurrentWritersEachLeaveAWholeFile) {
  device_ownership_impl store;
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        store.set_device_owner("device-" + std::to_string(t), r % 2 == 1);
        if (!store.write_to_disk()) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  const auto written = nlohmann::json::parse(text());
  ASSERT_TRUE(written.is_object());
  EXPECT_EQ(written.size(), static_cast<size_t>(kThreads));

  device_ownership_impl reader;
  ASSERT_TRUE(reader.load_from_disk(false));
  for (int t = 0; t < kThreads; ++t) EXPECT_FALSE(reader.get_device_owner("device-" + std::to_string(t)));
}

}  // namespace
