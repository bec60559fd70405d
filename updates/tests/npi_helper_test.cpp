/*
 * Runs update_supported_devices_json against a storage that knows one depot, and checks the
 * devices.json it leaves under a temporary machine root. A test first lays the depot out on disk:
 * thumbnails, the pieces of the devices list, and the root file that names the pieces. It then
 * refreshes and looks at the written file, the images in the depot, the log lines or the crash
 * reports. Later tests put threads around the refresh: a rival holder of the devices file's mutex,
 * four refreshes at once, and a real pipeline whose lock is taken.
 */
#include "updates/npi_helper.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support/build_paths.h"
#include "test_support/pipeline/download_test_support.h"
#include "pipeline/pipeline_impl.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "test_support/pipeline/services_test_support.h"
#include "test_support/pipeline/storage_fixture.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"
#include "filesystem/directory_iterator.h"
#include "filesystem/operations.h"
#include "qorv_util/named_mutex.h"
#include "qorv_util/paths.h"

namespace {

using json = nlohmann::json;
using qorv::pipeline_test::FakeStorage;
using qorv::pipeline_test::LogLines;
using qorv::protocol::updates::Depot;
namespace npi = qorv::updates::npi_helper;

// Both ends use this: put_encrypted hands it to the writer script and SetUp adds it to the
// storage, so the two sides cannot drift apart.
const json kKey = {{"name", "devices-key"}, {"key", "MDEyMzQ1Njc4OWFiY2RlZg=="}};  // 16 bytes
const char* const kBuild = "build-7";

// The key store of the builder tests plus the installed build's devices depot.
class DevicesStorage : public FakeStorage {
 public:
  Depot depot;
  std::string get_build_id(Usage usage) override {
    if (usage != Depot::CURRENT) throw std::out_of_range("only CURRENT here");
    return kBuild;
  }
  Depot get_depot(const std::string& build_id, const std::string& name) override {
    // The name is compared with the depot's present one: once a test renames it to other, a lookup
    // of vazududeruzaz throws, as for a build that lacks it.
    if (build_id != kBuild || name != depot.name()) throw std::out_of_range(name + " : unknown depot in " + build_id);
    return depot;
  }
  std::vector<Depot> get_depots(const std::string& build_id) override {
    if (build_id != kBuild) throw std::out_of_range("unknown build " + build_id);
    return {depot};
  }
};

class NpiHelperTest : public ::testing::Test {
 protected:
  // Also called by hand for each case of FailuresLeaveThePreviousFile, so it builds a new storage,
  // which undoes a changed name or state, and it accepts a depot folder that exists already.
  void SetUp() override {
    std::filesystem::create_directories(depot());
    storage_ = std::make_shared<DevicesStorage>();
    storage_->depot.set_name("vazududeruzaz");
    storage_->depot.set_state(Depot::PRESENT);
    storage_->depot.set_local_folder(depot().string());
    qorv::protocol::updates::Key key;
    key.set_name(kKey["name"].get<std::string>());
    key.set_version(1);
    key.set_key(kKey["key"].get<std::string>());
    storage_->add_key(key);
  }

  std::filesystem::path depot() const { return dir_.path() / "depot"; }
  std::filesystem::path devices_file() const { return root_.drive_c("ProgramData/VazuDuderUzaz/devices.json"); }
  static std::string uri(const std::string& path) { return "pipeline://vazududeruzaz/" + path; }
  void put(const std::string& path, const std::string& content) {
    qorv::test::write_file((depot() / path).string(), content);
  }
  // A single encrypted file at `path` of the depot holding `content`.
  void put_encrypted(const std::string& path, const std::string& content) {
    const auto plain = dir_.path() / "plain.bin";
    qorv::test::write_file(plain.string(), content);
    std::filesystem::create_directories((depot() / path).parent_path());
    const json recipe = {{"kind", "single"}, {"out", (depot() / path).string()}, {"key", kKey},
                         {"file_sha", "pw"}, {"data_path", plain.string()}};
    const auto r = qorv::test::run_command(
        {qorv::build::system_python, std::string(qorv::build::source_dir) + "/test_support/capsule_writer/capsule_writer.py"},
        recipe.dump());
    ASSERT_EQ(r.exit_code, 0);
  }
  // The root file listing the pieces, each encrypted as the product ships them.
  void put_devices(const std::vector<json>& pieces) {
    // Starts as an explicit array so that no pieces at all still give {"files":[]} and not null.
    // Two pieces become data/devices/0.json and data/devices/1.json, listed in that order, which
    // the order of the merged devices rests on.
    json files = json::array();
    for (size_t i = 0; i < pieces.size(); ++i) {
      const std::string path = "data/devices/" + std::to_string(i) + ".json";
      put_encrypted(path, pieces[i].dump());
      files.push_back(uri(path));
    }
    put("data/devices.json", json{{"files", files}}.dump());
  }
  static json device(const std::string& thumbnail, std::vector<std::string> derivative_thumbnails = {}) {
    // An explicit array again: without derivatives the field is [] rather than null. device("a",
    // {"b"}) gives thumbnail a and one mode with one interface, whose single derivative has
    // thumbnail b.
    json derivatives = json::array();
    for (const auto& t : derivative_thumbnails) derivatives.push_back({{"thumbnail", t}});
    return {{"thumbnail", thumbnail}, {"modes", {{{"interfaces", {{{"derivatives", derivatives}}}}}}}};
  }
  std::string devices_text() const { return qorv::test::read_file(devices_file().string()); }
  // The crash reports (dump archives) in their folder; `remove` takes them out.
  static std::size_t dumps(bool remove = false) {
    std::vector<qorv::filesystem::path> found;
    std::error_code ec;
    for (qorv::filesystem::directory_iterator it(qorv::filesystem::path(qorv::paths::get_xlog_temp_folder()), ec), end;
         !ec && it != end; ++it)
      if (it->path().extension().string() == ".zip") found.push_back(it->path());
    // Removal waits until the listing is over, so the folder does not change under the iterator.
    // The number returned is that of the archives found, even when they have just been removed.
    if (remove)
      for (const auto& p : found) qorv::filesystem::remove(p, ec);
    return found.size();
  }
  void refresh(std::int32_t wait = npi::DEVICES_FILE_MUTEX_WAIT_SECONDS) {
    npi::update_supported_devices_json(storage_, wait);
  }

  qorv::test::TempMachineRoot root_;
  qorv::test::TempDir dir_;
  std::shared_ptr<DevicesStorage> storage_;
};

TEST_F(NpiHelperTest, WritesTheMergedDevicesAndPlainThumbnails) {
  put_encrypted("images/mouse.png", "PNG mouse");
  put_encrypted("images/mouse_white.png", "PNG white mouse");
  put("images/keyboard.png", "PNG keyboard");  // already plain: rewritten as it is
  // Two pieces with one device each: the mouse from piece 0 must come out as devices[0] and the
  // keyboard from piece 1 as devices[1], while unknownField stands in the first piece alone.
  put_devices({json{{"devices", {device(uri("images/mouse.png"), {uri("images/mouse_white.png")})}},
                    {"unknownField", 1}},
               json{{"devices", {device(uri("images/keyboard.png"))}}}});
  LogLines log;
  refresh();
  ASSERT_TRUE(std::filesystem::exists(devices_file())) << log.all().back();
  const json written = json::parse(devices_text());
  ASSERT_EQ(written["devices"].size(), 2u);
  EXPECT_EQ(written["devices"][0]["thumbnail"], uri("images/mouse.png"));
  EXPECT_EQ(written["devices"][1]["thumbnail"], uri("images/keyboard.png"));
  EXPECT_EQ(written["unknownField"], 1);  // the file carries what the data carries
  // Decryption happens in place: the same depot paths that held the encrypted mouse images now
  // hold the plain image bytes.
  EXPECT_EQ(qorv::test::read_file((depot() / "images/mouse.png").string()), "PNG mouse");
  EXPECT_EQ(qorv::test::read_file((depot() / "images/mouse_white.png").string()), "PNG white mouse");
  EXPECT_EQ(qorv::test::read_file((depot() / "images/keyboard.png").string()), "PNG keyboard");
  EXPECT_TRUE(log.has("Starting NPI initialization."));
  EXPECT_FALSE(log.has("[error]"));
}

TEST_F(NpiHelperTest, EmptyThumbnailsAreSkippedAndTheOthersStillServed) {
  put_encrypted("images/mouse.png", "PNG mouse");
  put_encrypted("images/pad.png", "PNG pad");
  // Two empty strings at two levels: the first device's own thumbnail and the first derivative of
  // the second device. Hence one log line of each kind below, while both devices stay in the list
  // and the two real images are still decrypted.
  put_devices({json{{"devices", {device(""), device(uri("images/mouse.png"), {"", uri("images/pad.png")})}}}});
  LogLines log;
  refresh();
  ASSERT_TRUE(std::filesystem::exists(devices_file()));
  EXPECT_EQ(json::parse(devices_text())["devices"].size(), 2u);
  EXPECT_EQ(qorv::test::read_file((depot() / "images/mouse.png").string()), "PNG mouse");
  EXPECT_EQ(qorv::test::read_file((depot() / "images/pad.png").string()), "PNG pad");
  EXPECT_EQ(log.count("Skipping an empty device thumbnail"), 1u);
  EXPECT_EQ(log.count("Skipping an empty derivative thumbnail"), 1u);
  // And a refresh after it still works (an empty thumbnail used to stop every later one).
  put_devices({json{{"devices", {device("")}}}});
  refresh();
  EXPECT_EQ(json::parse(devices_text())["devices"].size(), 1u);
}

TEST_F(NpiHelperTest, FailuresLeaveThePreviousFile) {
  struct Case {
    const char* what;
    // Runs once the storage is new, the depot empty and the file holds the word previous, so it
    // need lay out just what its case is about.
    std::function<void()> prepare;
    std::vector<std::string> lines;  // expected, in any order
    bool reported;                   // with a crash report: the data failed, not merely absent
  } cases[] = {
      {"depot not present",
       [&] {
         put_devices({json{{"devices", json::array()}}});
         storage_->depot.set_state(Depot::DOWNLOADING);
       },
       {"[info] Depot is not present vazududeruzaz", "[error] Unable to get NPI metadata"},
       false},
      {"depot unknown to the build",
       [&] { storage_->depot.set_name("other"); },
       {"[info] The installed build 'build-7' has no depot vazududeruzaz: no devices data to store",
        "[info] No NPI metadata to store."},
       false},
      {"root file missing", [] {},
       {"[error] NPI processing is failed: Invalid supported_devices_uri file formatting. Status: File doesn't "
        "exist",
        "[error] Unable to get NPI metadata"},
       true},
      {"a piece that is not a devices list",
       [&] {
         // Valid JSON in a valid container, but devices is a string where a list belongs, so the
         // failure comes from the format and not from reading or decrypting.
         put_encrypted("data/devices/0.json", R"({"devices": "many"})");
         put("data/devices.json", json{{"files", {uri("data/devices/0.json")}}}.dump());
       },
       {"Invalid supported_devices_uri file formatting. Status: Invalid NPIs formatting. Status: "},
       true},
      {"a thumbnail missing from the depot",
       [&] { put_devices({json{{"devices", {device(uri("images/none.png"))}}}}); },
       {"Invalid supported_devices_uri file formatting. Status: File not found in depot"},
       true},
      {"a thumbnail address of another scheme",
       [&] { put_devices({json{{"devices", {device("https://example.test/a.png")}}}}); },
       {"Status: Invalid pipeline_uri https://example.test/a.png"},
       true},
      {"a thumbnail address that climbs out of the depot",
       [&] { put_devices({json{{"devices", {device(uri("../outside.png"))}}}}); },
       {"Status: Invalid pipeline_uri pipeline://vazududeruzaz/../outside.png"},
       true},
  };
  for (const auto& c : cases) {
    SetUp();
    // Without this the files of an earlier case would remain: the case of the missing root file
    // would find the data/devices.json that the first case wrote.
    std::filesystem::remove_all(depot());
    std::filesystem::create_directories(depot());
    qorv::test::write_file(devices_file().string(), "previous");
    c.prepare();
    LogLines log;
    // Takes out the reports of the cases before, so that the count after the refresh is this
    // case's own: 1 if reported, else 0.
    dumps(true);
    refresh();
    EXPECT_EQ(devices_text(), "previous") << c.what;
    for (const auto& line : c.lines) EXPECT_TRUE(log.has(line)) << c.what << ": " << line;
    EXPECT_EQ(dumps(), c.reported ? 1u : 0u) << c.what;
  }
}

TEST_F(NpiHelperTest, TheFileIsReplacedWholeNeverRewrittenInPlace) {
  put_devices({json{{"devices", json::array()}}});
  // A text of 65536 bytes, unlike the short new one, so a file cut short or overwritten while open
  // would show in what the reader sees.
  const std::string old_text = std::string(1 << 16, 'x');
  qorv::test::write_file(devices_file().string(), old_text);
  // A reader that opened the old file keeps reading the old file whole.
  std::ifstream reader(devices_file(), std::ios::binary);
  struct stat before {};
  ASSERT_EQ(::stat(devices_file().c_str(), &before), 0);
  refresh();
  EXPECT_EQ(devices_text(), R"({"devices":[]})");
  struct stat after {};
  ASSERT_EQ(::stat(devices_file().c_str(), &after), 0);
  // A new inode proves that another file took the path. The old one cannot lend its number to the
  // new, because the reader still has it open.
  EXPECT_NE(before.st_ino, after.st_ino);
  std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, old_text);
  // No temporary file is left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(devices_file().parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(NpiHelperTest, AFailedWriteIsReportedWithItsErrorNumber) {
  put_devices({json{{"devices", json::array()}}});
  std::filesystem::create_directories(devices_file());  // a folder where the file belongs
  LogLines log;
  refresh();
  EXPECT_TRUE(std::filesystem::is_directory(devices_file()));
  EXPECT_TRUE(log.has("Failed to store initial NPIs to '"));
  EXPECT_TRUE(log.has("devices.json' with error "));
}

// Holds the devices file's machine-wide mutex on a thread of its own until released.
class MutexHolder {
 public:
  // Returns once the thread has tried the lock, so a test can count on the mutex being taken from
  // here on, unless the expectation below reports a failure.
  MutexHolder() {
    thread_ = std::thread([this] {
      qorv::util::NamedMutex mutex(npi::DEVICES_FILE_MUTEX_NAME, 0, false);
      held_.set_value(mutex.lock());
      release_.get_future().wait();
      mutex.unlock();
    });
    EXPECT_TRUE(held_.get_future().get());
  }
  ~MutexHolder() {
    // Must come before the join: the thread waits on release_, so joining first would never
    // return.
    release();
    thread_.join();
  }
  void release() {
    // Setting a promise twice throws, and the destructor calls this again after a test has
    // released by hand. It does not wait for the unlock; the join does.
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<bool> held_;
  std::promise<void> release_;
  bool released_ = false;
  std::thread thread_;
};

TEST_F(NpiHelperTest, TheFileIsWrittenOnlyUnderTheMachineWideMutex) {
  put_devices({json{{"devices", json::array()}}});
  qorv::test::write_file(devices_file().string(), "previous");
  {
    // Another holder that never lets go: the refresh gives up after its wait, the file untouched.
    MutexHolder holder;
    LogLines log;
    const auto start = std::chrono::steady_clock::now();
    refresh(1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(devices_text(), "previous");
    EXPECT_TRUE(log.has("devices.json': its mutex was not free within 1 seconds!"));
  }
  {
    // A holder that lets go: the refresh waits for it, then writes.
    MutexHolder holder;
    // 600 seconds, far beyond the 300 milliseconds checked next, so the refresh is still waiting
    // when the holder lets go rather than giving up.
    auto done = std::async(std::launch::async, [&] { refresh(600); });
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);  // must expire
    EXPECT_EQ(devices_text(), "previous");
    holder.release();
    // Waits for the write to finish, since release() may return before the mutex is unlocked, and
    // passes on an exception from the refresh.
    done.get();
    EXPECT_EQ(devices_text(), R"({"devices":[]})");
  }
  // Released afterwards: the mutex is free again for the next writer.
  qorv::util::NamedMutex mutex(npi::DEVICES_FILE_MUTEX_NAME, 1, false);
  std::async(std::launch::async, [&] {
    EXPECT_TRUE(mutex.lock());
    mutex.unlock();
  }).get();
}

TEST_F(NpiHelperTest, ConcurrentRefreshesAllEndWithTheWholeFile) {
  put_encrypted("images/mouse.png", "PNG mouse");
  put_devices({json{{"devices", {device(uri("images/mouse.png"))}}}});
  std::vector<std::thread> threads;
  // All four share one storage and one depot. A thread may find the image already decrypted by
  // another and must leave its bytes as they are.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { refresh(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(json::parse(devices_text())["devices"].size(), 1u);
  EXPECT_EQ(qorv::test::read_file((depot() / "images/mouse.png").string()), "PNG mouse");
}

}  // namespace

namespace {

// The refresh needs nothing of the pipeline but its storage: it runs while another thread holds the
// pipeline's writer lock (as a pipeline observer does), where taking that lock would never return.
TEST(NpiHelperPipeline, RunsWhileThePipelineIsLocked) {
  qorv::test::TempMachineRoot root;
  const auto data = root.path() / "data";
  const auto depot_folder = data / "depots" / "7" / "vazududeruzaz";
  qorv::test::write_file((depot_folder / "data/devices/0.json").string(), R"({"devices": [{"thumbnail": ""}]})");
  qorv::test::write_file((depot_folder / "data/devices.json").string(),
                         R"({"files": ["pipeline://vazududeruzaz/data/devices/0.json"]})");
  auto configuration = qorv::pipeline::test::make_configuration(data.string());
  {
    // This first storage writes build 7 to disk and makes it the current one, and is gone before
    // the pipeline's own storage is opened on the same configuration. Promotion must follow the
    // save, as it takes what was saved as next.
    qorv::pipeline::pipeline_file_storage storage(configuration, [] { return std::string("DE"); });
    storage.prepare();
    auto depot = qorv::pipeline::test::make_depot("vazududeruzaz", Depot::PRESENT);
    depot.set_local_folder(depot_folder.string());
    ASSERT_TRUE(storage.save_next_depository(qorv::pipeline::test::make_depository("7", "1.0", {depot})));
    ASSERT_TRUE(storage.promote_next_to_current());
  }
  auto storage = std::make_shared<qorv::pipeline::pipeline_file_storage>(configuration);
  auto pipeline = qorv::pipeline::create_pipeline_impl(
      configuration, storage, std::make_shared<qorv::pipeline_test::RecordingDownloader>(), 86400, "id");
  std::promise<void> locked, release;
  std::thread observer([&] {
    pipeline->while_still([&] {
      locked.set_value();
      release.get_future().wait();
    });
  });
  locked.get_future().wait();
  auto refresh = std::async(std::launch::async, [&] { npi::update_supported_devices_json(pipeline->get_storage()); });
  // Kept rather than checked at once: the observer must be released first, so that a refresh stuck
  // on the lock can end, the threads can be joined, and the test fails instead of hanging.
  const bool finished = refresh.wait_for(qorv::test::hung_bound()) == std::future_status::ready;
  release.set_value();
  observer.join();
  refresh.wait();
  EXPECT_TRUE(finished);
  EXPECT_EQ(qorv::test::read_file(root.drive_c("ProgramData/VazuDuderUzaz/devices.json").string()),
            R"({"devices":[{"thumbnail":""}]})");
}

}  // namespace
