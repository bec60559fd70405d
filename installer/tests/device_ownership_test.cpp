#include "installer/device_ownership.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support/log_capture.h"
#include "test_support/temp_machine_root.h"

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
