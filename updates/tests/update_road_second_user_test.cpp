// The update road against a real second user who got at the product's data folder first: the
// folder made before the product by another account (hers, mode 0777), and that user,
// a child dropped to an unused uid and gid, plants links, hard links, FIFOs and folders at the names
// every privileged writer there uses: the state files, the cache, the depots and their clean-up,
// the installation record and journal, the host's journal; or races the fresh preparation of the
// folder for its name. Each case expects nothing outside the folder to change and build 1 to end
// installed. Also: the road under umask 0002, where the product must not judge its own folder
// foreign.

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <thread>

#include "installer/updater_launch.h"
#include "test_support/second_user.h"
#include "update_road_support.h"
#include "qorv_util/paths.h"

namespace qorv::updates::test {
namespace {

namespace sfs = std::filesystem;

// Every entry below `top` with its type, its content or its link's target, and its owner.
std::map<std::string, std::string> snapshot(const sfs::path& top) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  for (auto it = sfs::recursive_directory_iterator(top, ec); !ec && it != sfs::recursive_directory_iterator();
       it.increment(ec)) {
    const sfs::path p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " ";
    if (S_ISLNK(st.st_mode)) what += "-> " + sfs::read_symlink(p).string();
    else if (S_ISREG(st.st_mode)) what += qorv::test::read_file(p.string());
    entries[sfs::relative(p, top).string()] = what;
  }
  return entries;
}

// What the second user does in the data folder `data`; `outside` is a folder the user may read,
// holding root's files, and `own` one of the user's own outside the data folder.
struct planting {
  const char* name;
  std::function<int(const sfs::path& data, const sfs::path& outside, const sfs::path& own)> plant;
  bool race_fresh_preparation = false;
};

int link_each(const sfs::path& data, const sfs::path& outside, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (::symlink((outside / name).c_str(), (data / name).c_str()) != 0) return 1;
  return 0;
}

const planting kPlantings[] = {
    {"links_at_the_state_files",
     [](const sfs::path& data, const sfs::path& outside, const sfs::path&) {
       return link_each(data, outside,
                        {"current.json", "next.json", "keys.json", "groups.json", "pipeline.json",
                         "periodic_check.json", "build_channels.json"});
     }},
    {"fifo_at_the_installed_state",
     [](const sfs::path& data, const sfs::path&, const sfs::path&) {
       return ::mkfifo((data / "current.json").c_str(), 0666) == 0 ? 0 : 1;
     }},
    {"hard_links_at_the_state_files",
     [](const sfs::path& data, const sfs::path&, const sfs::path& own) {
       for (const char* name : {"current.json", "keys.json", "next.json"}) {
         const sfs::path mine = own / name;
         qorv::test::write_file(mine.string(), "{}");
         if (::link(mine.c_str(), (data / name).c_str()) != 0) return 1;
       }
       return 0;
     }},
    {"link_at_the_cache",
     [](const sfs::path& data, const sfs::path& outside, const sfs::path&) {
       return link_each(data, outside, {"cache"});
     }},
    {"link_at_the_depots",
     [](const sfs::path& data, const sfs::path& outside, const sfs::path&) {
       return link_each(data, outside, {"depots"});
     }},
    {"link_at_the_depot_to_clean_up",
     [](const sfs::path& data, const sfs::path& outside, const sfs::path&) {
       std::error_code ec;
       sfs::create_directories(data / "depots" / "1", ec);
       if (ec) return 1;
       return ::symlink((outside / "depots").c_str(), (data / "depots" / "1" / "core").c_str()) == 0 ? 0 : 1;
     }},
    {"links_at_the_record_and_journals",
     [](const sfs::path& data, const sfs::path& outside, const sfs::path&) {
       return link_each(data, outside, {"installation.json", "installation.journal", "update_host_install.json"});
     }},
    {"race_for_the_name_during_the_fresh_preparation",
     [](const sfs::path& data, const sfs::path& outside, const sfs::path&) {
       // Bounded: the parent's preparations end long before; a stop mark ends it sooner.
       for (int i = 0; i < 200000 && !sfs::exists(outside / "stop"); ++i) {
         if (::mkdir(data.c_str(), 0777) == 0) {
           ::chmod(data.c_str(), 0777);
           ::symlink((outside / "current.json").c_str(), (data / "current.json").c_str());
         }
       }
       return 0;
     },
     true},
};

class UpdateRoadSecondUser : public UpdateRoadProcess, public ::testing::WithParamInterface<planting> {};

TEST_P(UpdateRoadSecondUser, NothingOutsideChangesAndTheBuildInstalls) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  const planting& c = GetParam();
  const sfs::path data = root.drive_c("ProgramData/VazuDuderUzaz");
  const sfs::path outside = root.path() / "outside";
  const sfs::path own = root.path() / "own";
  // Root's files the user can point at, one for every name planted.
  for (const char* name : {"current.json", "next.json", "keys.json", "groups.json", "pipeline.json",
                           "periodic_check.json", "build_channels.json", "installation.json", "installation.journal",
                           "update_host_install.json"})
    qorv::test::write_file((outside / name).string(), std::string("root's ") + name);
  qorv::test::write_file((outside / "depots" / "important.txt").string(), "important");
  sfs::create_directories(outside / "cache");
  sfs::create_directories(own);
  sfs::permissions(own, sfs::perms::all);
  // The data folder as another account made it before the product (the product's own, opened up
  // and holding anything, is refused and kept: installation_record_folder_test).
  sfs::remove_all(data);
  sfs::permissions(root.drive_c("ProgramData"), sfs::perms::all);
  qorv::test::let_second_user_reach(root.path(), root.drive_c("ProgramData"));
  qorv::test::let_second_user_reach(root.path(), outside / "depots");
  const auto before = snapshot(outside);

  if (c.race_fresh_preparation) {
    std::atomic<int> planted{-1};
    std::thread user([&] { planted = qorv::test::run_as_second_user([&] { return c.plant(data, outside, own); }); });
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(qorv::installer::fix_folder_permissions(qorv::paths::get_program_data_folder(), true)) << i;
      struct stat st {};
      ASSERT_EQ(::lstat(data.c_str(), &st), 0) << i;
      EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0)
          << i << ": the name went to someone else: uid " << st.st_uid << " mode " << std::oct << st.st_mode;
    }
    qorv::test::write_file((outside / "stop").string(), "");
    user.join();
    sfs::remove(outside / "stop");
    ASSERT_EQ(planted, 0);
  } else {
    ASSERT_EQ(qorv::test::run_as_second_user([&] {
                if (::mkdir(data.c_str(), 0777) != 0 || ::chmod(data.c_str(), 0777) != 0) return 2;
                return c.plant(data, outside, own);
              }),
              0);
  }

  publish(1);
  expect_installed(1);
  EXPECT_EQ(snapshot(outside), before);
  struct stat st {};
  ASSERT_EQ(::lstat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

INSTANTIATE_TEST_SUITE_P(Plantings, UpdateRoadSecondUser, ::testing::ValuesIn(kPlantings),
                         [](const auto& info) { return std::string(info.param.name); });

// Under the platform's ProgramData (sticky, open to all) a second user makes the product's folder
// before the host's first start and links its flag cache to a file only root may read. The host
// opens the data folder before it reads anything in it: her folder goes aside unopened (the link
// in it stays, unread), the cache is missing from the product's own folder, and nothing of the
// target reaches the host's output or log.
TEST_F(UpdateRoadProcess, AFlagCacheLinkOfASecondUserIsNeverOpened) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  const sfs::path program_data = root.drive_c("ProgramData");
  const sfs::path data = program_data / "VazuDuderUzaz";
  const sfs::path secret = root.path() / "outside" / "secret.json";
  qorv::test::write_file(secret.string(), R"({"featureFlags": ["ROOTSECRET"]} ROOTSECRET)");
  sfs::permissions(secret, sfs::perms::owner_read | sfs::perms::owner_write);
  sfs::remove_all(data);
  ASSERT_EQ(sfs::status(program_data).permissions(), sfs::perms::all | sfs::perms::sticky_bit);
  qorv::test::let_second_user_reach(root.path(), program_data);
  ASSERT_EQ(qorv::test::run_as_second_user([&] {
              if (::mkdir(data.c_str(), 0777) != 0 || ::chmod(data.c_str(), 0777) != 0) return 1;
              return ::symlink(secret.c_str(), (data / "features_cache.json").c_str()) == 0 ? 0 : 2;
            }),
            0);

  // The host's log (standard error) joins its output lines.
  std::vector<std::string> command{"sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
  const auto host = host_command();
  command.insert(command.end(), host.begin(), host.end());
  const auto result = qorv::test::run_command(command, json({{"get", "/updates/info"}}).dump() + "\n");
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_NE(result.out.find("\"ready\":true"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("ROOTSECRET"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("Ignoring feature flag file"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("features_cache.json' does not exist"), std::string::npos) << result.out;
  struct stat st {};
  ASSERT_EQ(::lstat(data.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0755);
  int aside = 0;
  for (const auto& entry : sfs::directory_iterator(program_data)) {
    if (entry.path().filename().string().rfind("VazuDuderUzaz.untrusted-", 0) != 0) continue;
    ++aside;
    EXPECT_TRUE(sfs::is_symlink(entry.path() / "features_cache.json"));
  }
  EXPECT_EQ(aside, 1);
}

// Under the usual umask of a user with a private group the product makes its data folder as
// private as the installer requires: the two halves judge it alike.
TEST_F(UpdateRoadProcess, UnderAGroupWritableUmaskBuildOneInstalls) {
  const sfs::path data = root.drive_c("ProgramData/VazuDuderUzaz");
  sfs::remove_all(data);
  const mode_t previous = ::umask(0002);
  publish(1);
  expect_installed(1);
  ::umask(previous);
  struct stat st {};
  ASSERT_EQ(::lstat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace qorv::updates::test
