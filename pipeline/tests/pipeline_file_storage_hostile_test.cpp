// Hostile state files: each is loaded without a crash, gives its operation's fallback, stays as
// it was through every read and is replaced whole by the next successful save.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "filesystem/data_folder.h"
#include "test_support/pipeline/storage_fixture.h"
#include "test_support/command.h"
#include "test_support/log_capture.h"
#include "test_support/second_user.h"
#include "../src/storage/state_file.h"

namespace qorv::pipeline::test {
namespace {

using qorv::test::read_file;
using qorv::test::write_file;

const std::string kU = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";

std::vector<std::pair<std::string, std::string>> hostile_texts() {
  const std::string valid = R"({"buildId": "b1", "depots": [{"name": "a", "state": "PRESENT"}], "keys": [{"name": "k"}],
    "currentChannel": {"name": "c"}, "applicationGroups": [{"uuid": ")" + kU + R"(", "lastModified": 1}]})";
  return {
      {"empty", ""},
      {"array", "[]"},
      {"number", "42"},
      {"null", "null"},
      {"wrong member types",
       R"({"buildId": 5, "depots": "x", "keys": "x", "currentChannel": [], "applicationGroups": 7,
           "buildGroups": {"b": 1}, "checkPeriodically": "yes", "intervalInSeconds": "soon"})"},
      {"duplicate uuids",
       R"({"applicationGroups": [{"uuid": ")" + kU + R"(", "lastModified": 1}, {"uuid": ")" + kU +
           R"(", "lastModified": 2}], "depots": [{"name": "a"}, {"name": "a"}], "keys": [{"name": "k"}, {"name": "k"}]})"},
      {"huge numbers",
       R"({"depots": [{"name": "a", "size": "99999999999999999999999"}, {"name": "b", "size": -1}], "applicationGroups": [{"uuid": ")" + kU +
           R"(", "lastModified": 1e400}], "keys": [{"name": "k", "lastModified": "184467440737095516160"}],
           "intervalInSeconds": 99999999999})"},
      {"invalid UTF-8", "{\"buildId\": \"\xff\xfe\", \"currentChannel\": {\"name\": \"\xc3\"}, \"applicationGroups\": "
                        "[{\"uuid\": \"\xc3\", \"lastModified\": 1}], \"keys\": [{\"name\": \"\xff\"}]}"},
      {"truncated", valid.substr(0, valid.size() / 2)},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']')},
      {"binary", std::string("\0\x01\x02{\"a\"", 7)},
  };
}

// The bytes of the regular file `at`, or for one past a page its size and a digest of its bytes read
// through a small buffer: a record past the read bound is 64 MiB, and its bytes built, copied and
// compared as strings at each look were nearly all of a test's time (10 s a run under load).
std::string contents_of(const std::filesystem::path& at) {
  const int fd = ::open(at.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(cannot open)";
  std::string small;
  std::uint64_t size = 0, digest = 14695981039346656037ull;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    size += static_cast<std::uint64_t>(n);
    if (size <= 4096) small.append(buffer, static_cast<std::size_t>(n));
    for (ssize_t i = 0; i < n; ++i) digest = (digest ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
  }
  ::close(fd);
  return size <= 4096 ? small : std::to_string(size) + " bytes of digest " + std::to_string(digest);
}

const char* const kFiles[] = {"current.json", "next.json", "groups.json", "keys.json", "pipeline.json",
                              "periodic_check.json"};

TEST_F(StorageTest, HostileStateFilesGiveTheirFallbacksAndStayUntilTheNextSave) {
  for (const auto& [label, text] : hostile_texts()) {
    SCOPED_TRACE(label);
    for (const char* name : kFiles) write_file(file(name), text);
    auto storage = make_storage();
    ASSERT_NO_THROW(storage->prepare());
    storage->fixup_depot_states(Depot::CURRENT);
    storage->fixup_depot_states(Depot::NEXT);

    if (label == "duplicate uuids") {
      // Readable: the first of two groups wins; depots and keys of one name are kept as given.
      EXPECT_EQ(storage->get_application_group(kU).last_modified, 1u);
      EXPECT_EQ(storage->get_depository(Depot::NEXT).depots_size(), 2);
      EXPECT_FALSE(storage->are_keys_json_missing());
    } else {
      // The fallbacks: nothing of a rejected file is taken in.
      EXPECT_EQ(storage->get_depository(Depot::NEXT).depots_size(), 0);
      EXPECT_EQ(storage->get_application_group(kU).uuid, "");
      EXPECT_TRUE(storage->are_keys_json_missing());
    }
    const auto channel = storage->get_channel_configuration();
    EXPECT_EQ(channel.name(), "public");
    EXPECT_EQ(channel.pipeline_host(), kHosts[0]);
    // Only an empty file is no stored settings; any other turns no switch on.
    const auto periodic = storage->get_periodic_check_configuration();
    EXPECT_EQ(periodic.check_periodically(), label == "empty");
    EXPECT_EQ(periodic.download_automatically(), label == "empty");
    for (const char* name : kFiles) EXPECT_EQ(read_file(file(name)), text) << name;

    // The next save replaces each file with a whole, readable one (an unreadable groups file only
    // while no build is installed or prepared: that build's group could be in it).
    EXPECT_TRUE(storage->clear_depository(Depot::CURRENT));
    EXPECT_TRUE(storage->set_additional_groups({{kU, 3}}));
    EXPECT_TRUE(storage->save_next_depository(make_depository("n", "1", {make_depot("a", Depot::REQUESTED)})));
    EXPECT_TRUE(storage->clear_keys());
    EXPECT_TRUE(storage->set_channel_configuration(qorv::protocol::updates::Channel()));
    EXPECT_TRUE(storage->set_periodic_check_configuration(qorv::protocol::updates::PeriodicCheck()));
    for (const char* name : kFiles) EXPECT_TRUE(nlohmann::json::accept(read_file(file(name)))) << name;
    auto fresh = reload();
    EXPECT_EQ(fresh->get_depot_state("n", "a"), Depot::REQUESTED);
    EXPECT_EQ(fresh->get_additional_group(kU).last_modified, 3u);
  }
}


// What stands at a state file's name and is no regular file of the folder's own: a FIFO (a
// blocking open would hang the service's start for good), a link to a file outside, a file larger
// than any state file. Each reads as missing without blocking; the next save replaces the entry
// itself, and nothing where a link led changes.
TEST_F(StorageTest, StateFilesThatAreNoPlainFilesAreNeitherWaitedOnNorReadNorWrittenThrough) {
  namespace sfs = std::filesystem;
  const sfs::path outside = root_.path() / "outside.json";
  const std::string valid = R"({"buildId": "b1", "depots": [{"name": "a", "state": "PRESENT"}]})";
  const struct {
    const char* label;
    std::function<void(const std::string& at)> plant;
  } cases[] = {
      {"fifo", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"link", [&](const std::string& at) { sfs::create_symlink(outside, at); }},
      {"oversized", [&](const std::string& at) {
         write_file(at, valid);
         sfs::resize_file(at, (std::uintmax_t{64} << 20) + 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(outside.string(), valid);
    for (const char* name : kFiles) {
      sfs::remove(file(name));
      c.plant(file(name));
    }
    auto storage = make_storage();
    auto prepared = std::async(std::launch::async, [&] { storage->prepare(); });
    if (prepared.wait_for(qorv::test::hung_bound()) != std::future_status::ready) {
      // Lets a reader stuck on a FIFO go (each one it opens in turn), so that the failure is reported.
      for (int round = 0; round < 1000 && prepared.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;  // a poll
           ++round)
        for (const char* name : kFiles) ::close(::open(file(name).c_str(), O_WRONLY | O_NONBLOCK));
      FAIL() << "the state load waits on what stands at a state file's name";
    }
    prepared.get();
    EXPECT_EQ(storage->get_depository(Depot::CURRENT).depots_size(), 0);
    EXPECT_TRUE(storage->are_keys_json_missing());
    EXPECT_TRUE(storage->save_next_depository(make_depository("n", "1", {make_depot("a", Depot::REQUESTED)})));
    EXPECT_TRUE(storage->clear_depository(Depot::CURRENT));
    EXPECT_TRUE(storage->clear_keys());
    EXPECT_TRUE(storage->set_periodic_check_configuration(qorv::protocol::updates::PeriodicCheck()));
    for (const char* name : {"current.json", "next.json", "keys.json", "periodic_check.json"})
      EXPECT_TRUE(sfs::is_regular_file(sfs::symlink_status(file(name)))) << name;
    EXPECT_EQ(read_file(outside.string()), valid);
  }
}

// An installed record that cannot be read stays an unknown build until something is written over
// it: a promotion or a clear that cannot replace it (a folder at the name) fails and leaves it
// unknown, one that can makes the build it wrote the installed one, through a restart too.
TEST_F(StorageTest, AnUnreadableInstalledRecordStaysUnknownUntilAWriteReplacesIt) {
  const std::vector<std::pair<std::string, std::function<bool(pipeline_file_storage&)>>> replacements = {
      {"promotion", [](pipeline_file_storage& s) { return s.promote_next_to_current(); }},
      {"clear", [](pipeline_file_storage& s) { return s.clear_depository(qorv::protocol::updates::Depot::CURRENT); }},
  };
  const std::filesystem::path current = file("current.json");
  for (const auto& [name, replace] : replacements) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(current);
    std::filesystem::create_directories(current / "inside");
    auto storage = reload();
    ASSERT_TRUE(storage->installed_record_unreadable());
    EXPECT_FALSE(replace(*storage));
    EXPECT_TRUE(storage->installed_record_unreadable());
    EXPECT_TRUE(std::filesystem::is_directory(current / "inside"));

    std::filesystem::remove_all(current);
    write_file(current.string(), "not a record");
    storage = reload();
    ASSERT_TRUE(storage->installed_record_unreadable());
    EXPECT_TRUE(replace(*storage));
    EXPECT_FALSE(storage->installed_record_unreadable());
    EXPECT_FALSE(reload()->installed_record_unreadable());
  }
}

// A prepared build's record that is there and cannot be read is taken as no build prepared, with an
// error line, and kept: the start's first write of next.json moves it aside whole under a name of
// its own first, so no write goes over it, and the installed build goes on as it was. A record the
// service's own user may not read counts too (a child that runs it on a uid of its own).
TEST_F(StorageTest, AnUnreadablePreparedRecordIsKeptAsideBeforeNextJsonIsWrittenAgain) {
  namespace sfs = std::filesystem;
  const sfs::path next = file("next.json");
  const sfs::path outside = root_.path() / "outside.json";
  const std::string record = R"({"buildId": "n1", "depots": [{"name": "a", "state": "PRESENT"}]})";
  const struct {
    const char* label;
    std::function<void()> plant;
  } cases[] = {
      {"damaged JSON", [&] { write_file(next.string(), record.substr(0, record.size() - 3)); }},
      {"one past the read bound", [&] {
         write_file(next.string(), record);
         sfs::resize_file(next, state_file::kReadLimit + 1);
       }},
      {"a folder", [&] { sfs::create_directories(next / "inside"); }},
      {"a link to a readable record", [&] {
         write_file(outside.string(), record);
         sfs::create_symlink(outside, next);
       }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(next.c_str(), 0600), 0); }},
  };
  // What stands at `at`: its type and a file's bytes or a link's target.
  const auto entry = [](const sfs::path& at) {
    const auto status = sfs::symlink_status(at);
    if (sfs::is_regular_file(status)) return "file:" + contents_of(at);
    if (sfs::is_symlink(status)) return "link:" + sfs::read_symlink(at).string();
    if (sfs::is_directory(status)) return std::string(sfs::exists(at / "inside") ? "folder" : "other folder");
    return std::string(sfs::is_fifo(status) ? "fifo" : "other");
  };
  const auto clear_data_but = [&](const std::string& kept) {
    std::vector<sfs::path> found;
    for (const auto& at : sfs::directory_iterator(data_))
      if (at.path().filename() != kept) found.push_back(at.path());
    for (const auto& at : found) sfs::remove_all(at);
  };
  const auto kept_aside = [&] {
    std::vector<std::string> kept;
    for (const auto& found : sfs::directory_iterator(data_))
      if (found.path().filename().string().rfind("next.json.unreadable-", 0) == 0) kept.push_back(entry(found.path()));
    return kept;
  };
  {
    auto s = reload();
    ASSERT_TRUE(s->save_next_depository(make_depository("b1", "1", {make_depot("a", Depot::PRESENT)})));
    ASSERT_TRUE(s->promote_next_to_current());
    ASSERT_TRUE(s->fill_region(Depot::CURRENT));
  }
  const std::string installed = read_file(file("current.json"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    clear_data_but("current.json");
    c.plant();
    const std::string planted = entry(next);
    auto storage = make_storage();
    {
      qorv::test::LogCapture log;
      storage->prepare();
      const auto lines = log.lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("[error] The prepared build's record cannot be read", 0) == 0;
      })) << ::testing::PrintToString(lines);
    }
    EXPECT_TRUE(storage->get_build_id(Depot::NEXT).empty());
    EXPECT_EQ(entry(next), planted);
    EXPECT_TRUE(kept_aside().empty());
    // The start: each depository's states mended and its region filled, which writes next.json.
    // A write of the installed record alone moves nothing aside.
    storage->fixup_depot_states(Depot::CURRENT);
    EXPECT_TRUE(storage->fill_region(Depot::CURRENT));
    EXPECT_TRUE(storage->set_all_depot_states(Depot::CURRENT, Depot::PRESENT));
    EXPECT_EQ(entry(next), planted);
    EXPECT_TRUE(kept_aside().empty());
    {
      qorv::test::LogCapture log;
      storage->fixup_depot_states(Depot::NEXT);
      EXPECT_TRUE(storage->fill_region(Depot::NEXT));
      const auto lines = log.lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("[warning] Kept the unreadable '", 0) == 0 &&
               line.find("next.json' as 'next.json.unreadable-") != std::string::npos;
      })) << ::testing::PrintToString(lines);
    }
    EXPECT_EQ(kept_aside(), std::vector<std::string>{planted});
    EXPECT_TRUE(sfs::is_regular_file(sfs::symlink_status(next)));
    EXPECT_EQ(storage->get_region(Depot::NEXT), "DE");
    // Kept once: the next writes go to next.json alone.
    EXPECT_TRUE(storage->save_next_depository(make_depository("n2", "2", {make_depot("b", Depot::REQUESTED)})));
    EXPECT_EQ(kept_aside(), std::vector<std::string>{planted});
    EXPECT_EQ(reload()->get_depot_state("n2", "b"), Depot::REQUESTED);
    EXPECT_EQ(read_file(file("current.json")), installed);
    EXPECT_EQ(storage->get_depot_state("b1", "a"), Depot::PRESENT);
  }

  {
    SCOPED_TRACE("removed once found unreadable");
    clear_data_but("current.json");
    write_file(next.string(), "{");
    auto storage = reload();
    sfs::remove(next);
    EXPECT_TRUE(storage->fill_region(Depot::NEXT));
    EXPECT_TRUE(kept_aside().empty());
    EXPECT_TRUE(nlohmann::json::accept(read_file(next.string())));
  }

  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "a record the service cannot read needs root";
  SCOPED_TRACE("not readable by the service's user");
  clear_data_but("");
  write_file(file("current.json"), installed);
  write_file(next.string(), record);
  ASSERT_EQ(::chmod(next.c_str(), 0600), 0);
  for (const char* own : {"", "current.json"}) {
    const std::string at = *own ? file(own) : data_;
    ASSERT_EQ(::chown(at.c_str(), qorv::test::second_user_uid(), qorv::test::second_user_gid()), 0) << at;
  }
  ASSERT_EQ(::chmod(data_.c_str(), 0700), 0);
  qorv::test::let_second_user_reach(root_.path(), sfs::path(data_).parent_path());
  EXPECT_EQ(qorv::test::run_as_second_user([&] {
              auto storage = make_storage();
              storage->prepare();
              if (!storage->get_build_id(Depot::NEXT).empty()) return 1;
              if (!storage->fill_region(Depot::NEXT)) return 2;
              return storage->get_depot_state("b1", "a") == Depot::PRESENT ? 0 : 3;
            }),
            0);
  EXPECT_EQ(kept_aside(), std::vector<std::string>{"file:" + record});
  EXPECT_TRUE(nlohmann::json::accept(read_file(next.string())));
  EXPECT_EQ(read_file(file("current.json")), installed);

  // A record that cannot be moved aside is not written over: the service's user may read root's
  // data folder but not write in it, so the move fails as a write would. Only the lines tell that
  // the write was held back rather than tried and failed.
  SCOPED_TRACE("cannot be kept aside");
  clear_data_but("");
  write_file(file("current.json"), installed);
  write_file(next.string(), "{");
  ASSERT_EQ(::chown(data_.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(data_.c_str(), 0755), 0);
  EXPECT_EQ(qorv::test::run_as_second_user([&] {
              qorv::test::LogCapture log;
              auto storage = make_storage();
              storage->prepare();
              if (storage->fill_region(Depot::NEXT)) return 1;
              const auto lines = log.lines();
              const auto logged = [&](const std::string& level, const std::string& text) {
                return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                  return line.rfind(level, 0) == 0 && line.find(text) != std::string::npos;
                });
              };
              if (!logged("[error] ", "next.json' cannot be read nor kept aside, and is not written over: Access is denied"))
                return 2;
              if (logged("", "Cannot write")) return 3;
              return storage->get_depot_state("b1", "a") == Depot::PRESENT ? 0 : 4;
            }),
            0);
  EXPECT_EQ(read_file(next.string()), "{");
  EXPECT_TRUE(kept_aside().empty());
  EXPECT_EQ(read_file(file("current.json")), installed);
}

// A groups file that is there and cannot be read holds the installed build's group, which no
// answer gives again: nothing of it is taken (not the maps read before the damage either), no
// write goes over it while a build is installed or its record is unknown, and it is taken as soon
// as it reads again. A file at the read bound is read; one byte more is not. A missing one is no
// groups.
TEST_F(StorageTest, AnUnreadableGroupsFileIsKeptWholeAndTakenAgainOnceItReads) {
  namespace sfs = std::filesystem;
  const std::string kOther = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
  const sfs::path groups = file("groups.json");
  const sfs::path outside = root_.path() / "outside.json";
  {
    auto s = reload();
    ASSERT_TRUE(s->save_next_depository(make_depository("b1", "1", {})));
    ASSERT_TRUE(s->promote_next_to_current());
    ASSERT_TRUE(s->set_build_group("b1", kU));
    ASSERT_TRUE(s->set_application_group({kU, 7}));
    ASSERT_TRUE(s->set_additional_groups({{kOther, 2}}));
  }
  const std::string valid = read_file(groups.string());
  // `valid` padded with blanks to `size` bytes: still the same JSON.
  const auto padded = [&](std::uint64_t size) {
    write_file(groups.string(), valid);
    sfs::resize_file(groups, size);
    const int fd = ::open(groups.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string blanks(1 << 20, ' ');
    for (std::uint64_t at = valid.size(); at < size; at += blanks.size())
      ASSERT_GT(::pwrite(fd, blanks.data(), std::min<std::uint64_t>(blanks.size(), size - at), at), 0);
    ::close(fd);
  };
  const std::uint64_t bound = std::uint64_t{64} << 20;
  const struct {
    const char* label;
    std::function<void()> plant;
    bool readable;
  } cases[] = {
      {"at the read bound", [&] { padded(bound); }, true},
      {"one past the read bound", [&] { padded(bound + 1); }, false},
      {"not JSON", [&] { write_file(groups.string(), valid.substr(0, valid.size() - 2)); }, false},
      {"no object", [&] { write_file(groups.string(), "[" + valid + "]"); }, false},
      {"build groups not an object", [&] { write_file(groups.string(), R"({"buildGroups": [")" + kU + R"("]})"); }, false},
      // The application and additional groups are well formed; the build groups after them are not.
      {"damaged after good maps", [&] {
         auto document = nlohmann::json::parse(valid);
         document["buildGroups"]["b2"] = 5;
         write_file(groups.string(), document.dump());
       }, false},
      {"a link to a readable file", [&] {
         write_file(outside.string(), valid);
         sfs::create_symlink(outside, groups);
       }, false},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(groups.c_str(), 0600), 0); }, false},
      {"a folder", [&] { sfs::create_directories(groups / "inside"); }, false},
  };
  const auto entry = [&] {
    const auto status = sfs::symlink_status(groups);
    if (sfs::is_regular_file(status)) return "file:" + contents_of(groups);
    if (sfs::is_symlink(status)) return "link:" + sfs::read_symlink(groups).string() + ":" + read_file(outside.string());
    return std::string(sfs::is_directory(status) ? "folder" : "other");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sfs::remove_all(groups);
    c.plant();
    // Taken before the storage reads it: a storage that wrote over it as it loaded would show.
    const std::string planted = c.readable ? std::string() : entry();
    auto storage = reload();
    if (c.readable) {
      EXPECT_FALSE(storage->groups_unreadable());
      EXPECT_EQ(storage->get_build_application_group("b1"), (access_group_info{kU, 7}));
      continue;
    }
    EXPECT_TRUE(storage->groups_unreadable());
    EXPECT_EQ(storage->get_build_group("b1"), "");
    EXPECT_EQ(storage->get_application_group(kU).uuid, "");
    EXPECT_TRUE(storage->get_additional_groups().empty());
    // Every write is refused, and the entry stays as planted, byte for byte.
    const std::vector<std::pair<const char*, std::function<bool()>>> writes = {
        {"set_build_group", [&] { return storage->set_build_group("b2", kOther); }},
        {"remove_build_group", [&] { return storage->remove_build_group("b1"); }},
        {"set_application_group", [&] { return storage->set_application_group({kOther, 1}); }},
        {"set_additional_groups", [&] { return storage->set_additional_groups({{kOther, 1}}); }},
        {"add_additional_group", [&] { return storage->add_additional_group(kOther); }},
        {"remove_additional_group", [&] { return storage->remove_additional_group(kOther); }},
        {"update_additional_group", [&] { return storage->update_additional_group({kOther, 1}); }},
    };
    for (const auto& [name, write] : writes) EXPECT_FALSE(write()) << name;
    EXPECT_TRUE(storage->retain_build_groups({"b1"}));  // nothing in memory to drop: nothing written
    EXPECT_TRUE(storage->groups_unreadable());
    EXPECT_EQ(entry(), planted);
    // Mended, it is read again by the same storage, all of it.
    sfs::remove_all(groups);
    write_file(groups.string(), valid);
    EXPECT_FALSE(storage->groups_unreadable());
    EXPECT_EQ(storage->get_build_application_group("b1"), (access_group_info{kU, 7}));
    EXPECT_EQ(storage->get_additional_groups(), (std::map<std::string, uint64_t>{{kOther, 2}}));
  }
  sfs::remove(outside);

  // Missing or empty: no groups, and a write with the build installed makes the file.
  std::shared_ptr<pipeline_file_storage> storage;
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty" : "missing");
    sfs::remove(groups);
    if (empty) write_file(groups.string(), "");
    storage = reload();
    EXPECT_FALSE(storage->groups_unreadable());
    EXPECT_EQ(storage->get_build_group("b1"), "");
    EXPECT_TRUE(storage->set_build_group("b1", kU));
  }

  // With the installed record unknown a write is refused too; with no build installed it replaces
  // the file (there is no installed build's group to lose), through a restart.
  const std::string damaged = "{";
  write_file(groups.string(), damaged);
  write_file(file("current.json"), "not a record");
  storage = reload();
  ASSERT_TRUE(storage->installed_record_unreadable());
  EXPECT_FALSE(storage->set_build_group("b2", kOther));
  EXPECT_EQ(read_file(groups.string()), damaged);
  ASSERT_TRUE(storage->clear_depository(Depot::CURRENT));
  // None installed, one prepared: its group is in the file, so a write is refused too.
  ASSERT_TRUE(storage->save_next_depository(make_depository("b3", "3", {})));
  EXPECT_FALSE(storage->set_build_group("b2", kOther));
  EXPECT_EQ(read_file(groups.string()), damaged);
  ASSERT_TRUE(storage->clear_depository(Depot::NEXT));
  EXPECT_TRUE(storage->set_build_group("b2", kOther));
  // Replaced, the file is known: a build installed later has its group written.
  ASSERT_TRUE(storage->save_next_depository(make_depository("b2", "2", {})));
  ASSERT_TRUE(storage->promote_next_to_current());
  EXPECT_TRUE(storage->set_application_group({kOther, 4}));
  EXPECT_FALSE(storage->groups_unreadable());
  EXPECT_EQ(reload()->get_build_application_group("b2"), (access_group_info{kOther, 4}));
}

// A state file another user could have written (a group or others' write bit, a second name,
// another owner) is refused unread with a log line and kept as it is; the installed record so
// refused is unknown, never no build. One of ours, 0600 or 0644, reads.
TEST_F(StorageTest, StateFilesAnotherUserCouldHaveWrittenAreRefusedAndKept) {
  namespace sfs = std::filesystem;
  const std::string record = R"({"buildId": "b1", "depots": [{"name": "a", "state": "PRESENT"}]})";
  const bool second_user = qorv::test::can_run_as_second_user();
  const struct {
    const char* label;
    bool read;
    std::function<void(const std::string& at)> plant;
  } cases[] = {
      {"0600", true, [](const std::string& at) { ASSERT_EQ(::chmod(at.c_str(), 0600), 0); }},
      {"0644", true, [](const std::string& at) { ASSERT_EQ(::chmod(at.c_str(), 0644), 0); }},
      {"group-writable", false, [](const std::string& at) { ASSERT_EQ(::chmod(at.c_str(), 0620), 0); }},
      {"other-writable", false, [](const std::string& at) { ASSERT_EQ(::chmod(at.c_str(), 0602), 0); }},
      {"second name", false,
       [](const std::string& at) {
         ASSERT_EQ(::chmod(at.c_str(), 0600), 0);
         ASSERT_EQ(::link(at.c_str(), (at + ".2nd").c_str()), 0);
       }},
      {"another uid's", false,
       [](const std::string& at) {
         ASSERT_EQ(::chmod(at.c_str(), 0600), 0);
         ASSERT_EQ(::chown(at.c_str(), qorv::test::second_user_uid(), qorv::test::second_user_gid()), 0);
       }},
  };
  for (const auto& c : cases) {
    if (std::string(c.label) == "another uid's" && !second_user) continue;
    SCOPED_TRACE(c.label);
    for (const auto& entry : sfs::directory_iterator(data_)) sfs::remove_all(entry.path());
    for (const char* name : kFiles) {
      write_file(file(name), record);
      c.plant(file(name));
    }
    std::error_code ec;
    const auto folder = qorv::filesystem::open_data_folder(data_, ec);
    ASSERT_FALSE(ec) << ec.message();
    for (const char* name : kFiles) {
      SCOPED_TRACE(name);
      qorv::test::LogCapture log;
      bool missing = true;
      const auto text = state_file::read(folder, file(name), missing);
      EXPECT_FALSE(missing);
      EXPECT_EQ(text.has_value(), c.read);
      const auto lines = log.lines();
      EXPECT_EQ(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& line) {
                              return line.find("Cannot read '" + file(name) + "'") != std::string::npos;
                            }),
                !c.read);
    }
    struct stat before {};
    ASSERT_EQ(::stat(file("current.json").c_str(), &before), 0);
    auto storage = make_storage();
    storage->prepare();
    EXPECT_EQ(storage->installed_record_unreadable(), !c.read);
    EXPECT_EQ(storage->get_build_id(Depot::CURRENT), c.read ? "b1" : "");
    EXPECT_EQ(storage->get_build_id(Depot::NEXT), c.read ? "b1" : "");
    for (const char* name : kFiles) {
      SCOPED_TRACE(name);
      struct stat now {};
      ASSERT_EQ(::stat(file(name).c_str(), &now), 0);
      EXPECT_EQ(read_file(file(name)), record);
      EXPECT_EQ(now.st_mode, before.st_mode);
      EXPECT_EQ(now.st_uid, before.st_uid);
    }
  }
}

}  // namespace
}  // namespace qorv::pipeline::test
