#include "app_permissions/app_permissions.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crash_reporting/sentry.h"
#include "test_support/command.h"
#include "test_support/log_capture.h"
#include "test_support/other_user.h"
#include "test_support/state_plants.h"
#include "test_support/temp_machine_root.h"
#include "qorv_util/synchronized_file_writer.h"

namespace {

using qorv::app_permissions::app_permissions_impl;

struct Flag {
  const char* name;
  bool (app_permissions_impl::*get)();
  void (app_permissions_impl::*set)(bool);
};

const std::vector<Flag> kFlags = {
    {"analytics", &app_permissions_impl::get_analytics, &app_permissions_impl::set_analytics},
    {"travio", &app_permissions_impl::get_travio, &app_permissions_impl::set_travio},
    {"sso", &app_permissions_impl::get_sso, &app_permissions_impl::set_sso},
    {"update", &app_permissions_impl::get_update, &app_permissions_impl::set_update},
    {"backlight", &app_permissions_impl::get_backlight, &app_permissions_impl::set_backlight},
    {"qorvvoice", &app_permissions_impl::get_qorvvoice, &app_permissions_impl::set_qorvvoice},
    {"dfu", &app_permissions_impl::get_dfu, &app_permissions_impl::set_dfu},
    {"vextor", &app_permissions_impl::get_vextor, &app_permissions_impl::set_vextor},
    {"device_recommendation", &app_permissions_impl::get_device_recommendation,
     &app_permissions_impl::set_device_recommendation},
    {"zimbro", &app_permissions_impl::get_zimbro, &app_permissions_impl::set_zimbro},
    {"orbelle", &app_permissions_impl::get_orbelle, &app_permissions_impl::set_orbelle},
};

class AppPermissionsTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return root_.drive_c("Program Files/VazuDuderUzaz/app_permissions.json"); }
  void put(const std::string& text) const {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  nlohmann::json written() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return nlohmann::json::parse(out.str());
  }
  static bool logged(const qorv::test::LogCapture& capture, const std::string& needle) {
    const auto lines = capture.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }

  qorv::test::TempMachineRoot root_;
};

TEST_F(AppPermissionsTest, EachFlagReadsGrantedUntilSetAndIsWrittenUnderItsDeclaredName) {
  for (const auto& flag : kFlags) {
    SCOPED_TRACE(flag.name);
    std::filesystem::remove(file());
    app_permissions_impl store;
    EXPECT_TRUE((store.*flag.get)());
    (store.*flag.set)(false);
    EXPECT_FALSE((store.*flag.get)());
    for (const auto& other : kFlags) {
      if (other.name != flag.name) {
        EXPECT_TRUE((store.*other.get)()) << other.name;
      }
    }
    ASSERT_TRUE(store.write_to_disk());
    EXPECT_EQ(written(), nlohmann::json::parse(std::string("{\"") + flag.name + "\": {\"value\": false}}"));

    app_permissions_impl reader;
    ASSERT_TRUE(reader.load_from_disk(false));
    EXPECT_FALSE((reader.*flag.get)());
  }
}

TEST_F(AppPermissionsTest, MembersFollowFieldNumberOrder) {
  app_permissions_impl store;
  store.set_orbelle(true);
  store.set_device_recommendation(false);
  store.set_analytics(true);
  ASSERT_TRUE(store.write_to_disk());
  std::ifstream in(file(), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto a = text.find("\"analytics\"");
  const auto d = text.find("\"device_recommendation\"");
  const auto o = text.find("\"orbelle\"");
  ASSERT_NE(o, std::string::npos);
  EXPECT_LT(a, d);
  EXPECT_LT(d, o);
}

// A file written by a newer program may carry choices this one does not know: they are skipped and
// the known ones still count.
TEST_F(AppPermissionsTest, UnknownMembersAreIgnoredOnRead) {
  put(R"({"analytics": {"value": false}, "future_feature": {"value": true}, "sso": {"value": false, "since": 3}})");
  app_permissions_impl store;
  ASSERT_TRUE(store.load_from_disk(false));
  EXPECT_FALSE(store.get_analytics());
  EXPECT_FALSE(store.get_sso());
  EXPECT_TRUE(store.get_dfu());
}

TEST_F(AppPermissionsTest, MalformedFilesFailTheLoadAndReadAsGranted) {
  for (const std::string& text : {std::string("[]"), std::string("{\"analytics\": true}"),
                                  std::string("{\"analytics\": {\"value\": [true]}}"), std::string("{\"sso\": ")}) {
    SCOPED_TRACE(text);
    put(R"({"analytics": {"value": false}})");
    app_permissions_impl store;
    ASSERT_TRUE(store.load_from_disk(false));
    put(text);
    qorv::test::LogCapture capture;
    EXPECT_FALSE(store.load_from_disk(true));
    EXPECT_TRUE(logged(capture, "App permissions read failed - read has invalid json message - "));
    EXPECT_TRUE(store.get_analytics());
  }
}

TEST_F(AppPermissionsTest, MissingFileLogsAndLoadsNothing) {
  app_permissions_impl store;
  qorv::test::LogCapture capture;
  EXPECT_FALSE(store.file_exists());
  EXPECT_FALSE(store.load_from_disk(true));
  EXPECT_TRUE(logged(capture, "The app_permissions file does not exist yet."));
}

TEST_F(AppPermissionsTest, LoadIsSkippedOnceLoadedUntilForcedOrReset) {
  put(R"({"dfu": {"value": false}})");
  app_permissions_impl store;
  ASSERT_TRUE(store.load_from_disk(false));
  put(R"({"dfu": {"value": true}})");
  EXPECT_TRUE(store.load_from_disk(false));
  EXPECT_FALSE(store.get_dfu());
  store.reset();
  EXPECT_FALSE(store.get_dfu());  // reset keeps the record in memory
  EXPECT_TRUE(store.load_from_disk(false));
  EXPECT_TRUE(store.get_dfu());
}

// An installation that passes only some options (here sso) keeps the choices made earlier; the
// options it passes win over the file.
TEST_F(AppPermissionsTest, AWriteKeepsChoicesMadeEarlier) {
  put(R"({"analytics": {"value": false}, "sso": {"value": false}, "zimbro": {"value": true}})");
  app_permissions_impl store;
  store.set_sso(true);
  ASSERT_TRUE(store.write_to_disk());
  EXPECT_EQ(written(), nlohmann::json::parse(
                           R"({"analytics": {"value": false}, "sso": {"value": true}, "zimbro": {"value": true}})"));
  EXPECT_FALSE(store.get_analytics());
}

// What stands at the file's name but cannot be read (a link to a good file or to nothing, a FIFO, a
// good document one byte past the bound) is never taken for a missing file: the load fails and says
// why, the write is refused and says why, and nothing at the name changes. A document at the bound
// is taken; what was refused, once mended, has its choices taken in again.
TEST_F(AppPermissionsTest, AFileThatCannotBeReadIsKeptNotWrittenOver) {
  using qorv::test::state_plant;
  const std::string earlier = R"({"travio": {"value": false}})";
  const auto outside = root_.path() / "outside.json";
  for (const state_plant planted : {state_plant::link_to_good, state_plant::dangling_link, state_plant::fifo,
                                    state_plant::folder, state_plant::past_bound, state_plant::at_bound}) {
    SCOPED_TRACE(static_cast<int>(planted));
    std::filesystem::remove_all(file().parent_path());
    std::filesystem::create_directories(file().parent_path());
    ASSERT_TRUE(qorv::test::plant_state(file(), planted, outside, earlier,
                                        qorv::util::file::synchronized_file_writer::kReadLimit));
    const auto before = qorv::test::what_is_below(file().parent_path());
    app_permissions_impl store;
    qorv::test::LogCapture capture;
    const bool loaded = store.load_from_disk(true);
    store.set_analytics(false);
    const bool wrote = store.write_to_disk();
    if (planted == state_plant::at_bound) {
      EXPECT_TRUE(loaded);
      EXPECT_TRUE(wrote);
      EXPECT_EQ(written(), nlohmann::json::parse(R"({"analytics": {"value": false}, "travio": {"value": false}})"));
      continue;
    }
    EXPECT_TRUE(store.file_exists());
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(wrote);
    EXPECT_EQ(qorv::test::what_is_below(file().parent_path()), before);
    EXPECT_EQ(qorv::test::read_file(outside.string()), earlier);
    EXPECT_TRUE(logged(capture, "App permissions read failed - the file cannot be read, it is kept as it is - "));
    EXPECT_TRUE(logged(capture, "App permissions write failed - the file cannot be read, it is kept as it is - "));
    EXPECT_FALSE(logged(capture, "does not exist yet"));
    EXPECT_FALSE(logged(capture, "invalid json"));
    // Mended: the choices the file holds are kept by the next write.
    std::filesystem::remove(file());
    put(earlier);
    ASSERT_TRUE(store.write_to_disk());
    EXPECT_EQ(written(), nlohmann::json::parse(R"({"analytics": {"value": false}, "travio": {"value": false}})"));
  }
}

// A file that does not parse (empty, not an object, a member of the wrong shape, cut short) may hold
// choices this process never saw: the write is refused and says why, and the file is left as it is,
// never written over with only this process's choices (a choice revoked there would then read as
// granted). Mended, the choices it holds are kept by the next write.
TEST_F(AppPermissionsTest, AFileThatDoesNotParseIsKeptNotWrittenOver) {
  for (const std::string& text : {std::string(), std::string("[]"), std::string("{\"analytics\": true}"),
                                  std::string("{\"analytics\": {\"value\": [true]}}"), std::string("{\"travio\": ")}) {
    SCOPED_TRACE(text);
    put(text);
    const auto before = qorv::test::what_is_below(file().parent_path());
    app_permissions_impl store;
    store.set_analytics(false);
    qorv::test::LogCapture capture;
    EXPECT_FALSE(store.write_to_disk());
    EXPECT_EQ(qorv::test::what_is_below(file().parent_path()), before);
    EXPECT_TRUE(logged(capture, "App permissions write failed - the file does not parse, it is kept as it is"));
    put(R"({"travio": {"value": false}})");
    ASSERT_TRUE(store.write_to_disk());
    EXPECT_EQ(written(), nlohmann::json::parse(R"({"analytics": {"value": false}, "travio": {"value": false}})"));
  }
}

// What cannot be read is reported to the crash reporter as well as logged, once for the load and
// once for the write (a reporter not yet started keeps the events).
TEST_F(AppPermissionsTest, AFileThatCannotBeReadIsReported) {
  using qorv::crash_reporting::sentry;
  qorv::crash_reporting::sentry_config config;
  config.database_path = (root_.path() / "reports").string();
  config.opted_in = true;
  sentry::create(config);
  std::filesystem::create_directories(file().parent_path());
  ASSERT_EQ(::mkfifo(file().c_str(), 0644), 0);
  app_permissions_impl store;
  sentry::impl& reporter = sentry::instance()->get_impl();
  const std::size_t before = reporter.pending_event_count();
  EXPECT_FALSE(store.load_from_disk(true));
  const std::size_t after_load = reporter.pending_event_count();
  EXPECT_FALSE(store.write_to_disk());
  const std::size_t after_write = reporter.pending_event_count();
  sentry::destroy();
  EXPECT_EQ(after_load, before + 1);
  EXPECT_EQ(after_write, before + 2);
}

// A link at the file's folder is not followed: the load and the write are refused, nothing in the
// folder it leads to changes, and the choices there are never taken for this machine's.
TEST_F(AppPermissionsTest, ALinkAtTheFilesFolderIsNeverFollowed) {
  const auto elsewhere = root_.path() / "elsewhere";
  ASSERT_TRUE(qorv::test::plant_link_on_the_way(file(), elsewhere, R"({"travio": {"value": false}})"));
  const auto before = qorv::test::what_is_below(elsewhere);
  app_permissions_impl store;
  qorv::test::LogCapture capture;
  EXPECT_FALSE(store.load_from_disk(true));
  EXPECT_TRUE(store.get_travio());
  store.set_analytics(false);
  EXPECT_FALSE(store.write_to_disk());
  EXPECT_EQ(qorv::test::what_is_below(elsewhere), before);
  EXPECT_TRUE(std::filesystem::is_symlink(file().parent_path()));
  EXPECT_TRUE(logged(capture, "App permissions write failed - the file cannot be read, it is kept as it is - 4395 "));
}

// Root's private file, read by a second user who may replace it (the folder is open to her): her
// write is refused and the file stays root's, whole.
TEST_F(AppPermissionsTest, AFileThisUserMayNotReadIsNeverReplacedByHerWrite) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  const std::string earlier = R"({"travio": {"value": false}})";
  put(earlier);
  ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
  ASSERT_EQ(::chmod(file().parent_path().c_str(), 0777), 0);
  qorv::test::open_way_for_others(root_.path(), file().parent_path());
  EXPECT_EQ(qorv::test::run_as_other_user([] {
              app_permissions_impl store;
              const bool loaded = store.load_from_disk(true);
              store.set_analytics(false);
              return (loaded ? 1 : 0) + (store.write_to_disk() ? 2 : 0);
            }),
            0);
  struct stat st {};
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(qorv::test::read_file(file().string()), earlier);
}

TEST_F(AppPermissionsTest, ConcurrentWritersEachLeaveAWholeFile) {
  app_permissions_impl store;
  std::vector<std::thread> threads;
  std::vector<int> failures(kFlags.size(), 0);
  for (size_t i = 0; i < kFlags.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < 20; ++r) {
        (store.*kFlags[i].set)(r % 2 == 0);
        if (!store.write_to_disk()) ++failures[i];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (size_t i = 0; i < kFlags.size(); ++i) EXPECT_EQ(failures[i], 0) << kFlags[i].name;
  app_permissions_impl reader;
  ASSERT_TRUE(reader.load_from_disk(false));
  for (const auto& flag : kFlags) EXPECT_FALSE((reader.*flag.get)()) << flag.name;
  EXPECT_EQ(written().size(), kFlags.size());
}

}  // namespace
