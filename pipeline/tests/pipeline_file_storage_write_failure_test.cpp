// Write failures: on a read-only data folder and on a full file system every changing operation
// answers false, keeps memory as it was and leaves the previous files intact.

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/pipeline/storage_fixture.h"
#include "test_support/command.h"

namespace qorv::pipeline::test {
namespace {

using qorv::test::read_file;

// Runs the storage's changing operations on a small tmpfs that is first made read-only or filled
// up, so that their writes fail. The fixture mounts the volume, points data_ into it and stores a
// starting state while writes still work. It then records the state files' bytes and a text built
// from the getters' answers. Each test breaks the volume and calls one shared check, which tries
// the changes one after another and compares against both records. Without root or a working mount
// the tests are skipped.
const std::string kG1 = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
// kG1 starts as the application's group and as b1's, kG2 as the additional group. The changes
// below swap these roles, so they ask for something that is not stored yet.
const std::string kG2 = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
const char* const kStateFiles[] = {"current.json", "next.json", "groups.json", "keys.json", "pipeline.json",
                              "periodic_check.json"};

// A small tmpfs of the test's own, mounted while the test runs (root only).
class ScratchVolume {
 public:
  explicit ScratchVolume(const std::filesystem::path& where, const std::string& size) : path_(where) {
    std::filesystem::create_directories(path_);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0) {
      mounted_ = true;
    } else {
      // Copied at once: a later library call may overwrite errno or the buffer strerror returns.
      error_ = std::strerror(errno);
    }
  }
  ~ScratchVolume() {
    // MNT_DETACH takes the mount out of the tree even if a file on it is still open, where a plain
    // unmount would fail with EBUSY.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Remounts in place, so the files stay readable for the later comparison while writes fail with
  // EROFS, even for root, whom permission bits would not stop. The kernel refuses the remount
  // while a file on the volume is open for writing, so callers must check the result.
  bool make_read_only() {
    return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string error_;
};

class WriteFailureTest : public StorageTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a scratch volume needs root; write failures not tested";
    volume_ = std::make_unique<ScratchVolume>(root_.path() / "volume", "256k");
    // Going on without the mount would leave an ordinary folder here, and the filler loop of
    // FullFileSystem would then eat the space of the disk beneath it.
    if (!volume_->mounted()) GTEST_SKIP() << "cannot mount a scratch tmpfs: " << volume_->error();
    data_ = (root_.path() / "volume" / "data").string();
    storage_ = make_storage();
    // b1 goes through next to current, then b2 becomes next, so both depositories are filled. The
    // names matter later: depot a, dependency x and depot d are what the changes alter or remove,
    // so a false cannot be put down to a missing target.
    ASSERT_TRUE(storage_->save_next_depository(make_depository("b1", "1", {make_depot("a", Depot::ABSENT, {"x"})})));
    ASSERT_TRUE(storage_->promote_next_to_current());
    ASSERT_TRUE(storage_->save_next_depository(make_depository("b2", "2", {make_depot("d", Depot::REQUESTED)})));
    ASSERT_TRUE(storage_->set_build_group("b1", kG1));
    ASSERT_TRUE(storage_->set_application_group({kG1, 1}));
    ASSERT_TRUE(storage_->add_additional_group(kG2));
    qorv::protocol::updates::AccessGroup group;
    group.add_keys()->set_name("k");
    ASSERT_TRUE(storage_->add_keys(group));
    ASSERT_TRUE(storage_->set_channel_configuration(qorv::protocol::updates::Channel()));
    ASSERT_TRUE(storage_->set_periodic_check_configuration(qorv::protocol::updates::PeriodicCheck()));
    // Taken only after the last successful write; a change stored after this point would look like
    // damage done by a failed one.
    for (const char* name : kStateFiles) before_[name] = read_file(file(name));
    memory_before_ = snapshot(*storage_);
  }

  // Everything a caller can see of the state.
  static std::string snapshot(pipeline_file_storage& storage) {
    std::string text = storage.get_depository(Depot::CURRENT).SerializeAsString() + "|" +
                       storage.get_depository(Depot::NEXT).SerializeAsString() + "|" +
                       storage.get_channel_configuration().SerializeAsString() + "|" +
                       storage.get_periodic_check_configuration().SerializeAsString() + "|" +
                       storage.get_build_group("b1") + "|" + std::to_string(storage.get_application_group(kG1).last_modified);
    for (const auto& [uuid, stamp] : storage.get_additional_groups()) text += "|" + uuid + std::to_string(stamp);
    // Tells only whether the keys file is there, not what it holds; a changed key shows up in the
    // byte comparison of keys.json instead.
    text += storage.are_keys_json_missing() ? "|no keys" : "|keys";
    return text;
  }

  // Needs a volume that already refuses writes. The values differ from the stored ones (interval 5
  // against the unset 0, stamp 9 against 1 for kG1), so a change that slipped through would be
  // visible.
  void expect_every_change_fails() {
    qorv::protocol::updates::Depot::DownloadContext context;
    context.set_build_id("b1");
    context.set_depot_name("a");
    context.add_files("f");
    qorv::protocol::updates::AccessGroup more;
    more.add_keys()->set_name("k2");
    qorv::protocol::updates::Channel channel;
    channel.set_name("other");
    qorv::protocol::updates::PeriodicCheck periodic;
    periodic.set_interval_in_seconds(5);
    const std::map<std::string, std::function<bool()>> changes = {
        {"clear_depository", [&] { return storage_->clear_depository(Depot::NEXT); }},
        {"promote_next_to_current", [&] { return storage_->promote_next_to_current(); }},
        {"save_next_depository", [&] { return storage_->save_next_depository(make_depository("b3", "3", {})); }},
        {"set_depot_state", [&] { return storage_->set_depot_state("b1", "a", Depot::ABSENT, Depot::REQUESTED); }},
        {"set_all_depot_states", [&] { return storage_->set_all_depot_states(Depot::CURRENT, Depot::PRESENT); }},
        {"update_depot", [&] { return storage_->update_depot(context); }},
        {"fill_region", [&] { return storage_->fill_region(Depot::CURRENT); }},
        {"remove_depot", [&] { return storage_->remove_depot(Depot::NEXT, "d"); }},
        {"remove_dependency", [&] { return storage_->remove_dependency(Depot::CURRENT, "x"); }},
        {"set_channel_configuration", [&] { return storage_->set_channel_configuration(channel); }},
        {"set_periodic_check_configuration", [&] { return storage_->set_periodic_check_configuration(periodic); }},
        {"add_keys", [&] { return storage_->add_keys(more); }},
        {"clear_keys", [&] { return storage_->clear_keys(); }},
        {"set_build_group", [&] { return storage_->set_build_group("b2", kG2); }},
        {"set_application_group", [&] { return storage_->set_application_group({kG2, 2}); }},
        {"remove_build_group", [&] { return storage_->remove_build_group("b1"); }},
        {"set_additional_groups", [&] { return storage_->set_additional_groups({}); }},
        {"add_additional_group", [&] { return storage_->add_additional_group(kG1); }},
        {"remove_additional_group", [&] { return storage_->remove_additional_group(kG2); }},
        {"update_additional_group", [&] { return storage_->update_additional_group({kG2, 8}); }},
        {"set_additional_group_last_modified", [&] { return storage_->set_additional_group_last_modified(kG2, 9); }},
        {"set_application_group_last_modified", [&] { return storage_->set_application_group_last_modified(kG1, 9); }},
    };
    // The map runs the changes in order of their names, not as written above. That is harmless
    // only because each must leave the state untouched for the next.
    for (const auto& [name, change] : changes) {
      EXPECT_FALSE(change()) << name;
      // Compared with the state from SetUp, not with the previous round: after one leak the
      // following names fail too, and the first one reported is the culprit.
      EXPECT_EQ(snapshot(*storage_), memory_before_) << name;
    }
    for (const char* name : kStateFiles) EXPECT_EQ(read_file(file(name)), before_[name]) << name;
    // Memory and disk agree: a restart sees what the callers saw.
    EXPECT_EQ(snapshot(*reload()), memory_before_);
  }

  // Declared before storage_ and so destroyed after it: the storage is gone before its volume is
  // unmounted. Stays null when SetUp skips for lack of root.
  std::unique_ptr<ScratchVolume> volume_;
  std::shared_ptr<pipeline_file_storage> storage_;
  std::map<std::string, std::string> before_;
  std::string memory_before_;
};

TEST_F(WriteFailureTest, ReadOnlyDataFolder) {
  ASSERT_TRUE(volume_->make_read_only());
  expect_every_change_fails();
}

// A full volume still lets files be deleted, truncated or renamed, which a read-only one refuses.
// This run can therefore expose an operation that gives up the old file before the new bytes are
// written.
TEST_F(WriteFailureTest, FullFileSystem) {
  {
    std::ofstream filler(root_.path() / "volume" / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    // The flush pushes each block out of the stream's buffer, so a lack of space ends the loop at
    // that block. 256k holds at most 64 blocks of 4096 bytes, fewer here because the state files
    // already take some. The filler lies beside the data folder and remains after the stream
    // closes, so the space stays taken.
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }
  expect_every_change_fails();
}

}  // namespace
}  // namespace qorv::pipeline::test
