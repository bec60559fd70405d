// The installation record's folder and what the next installation trusts of a killed run: a link
// planted at the record, the journal or the folder itself, or a folder a user made first, never
// sends a write elsewhere; a journal is replayed only below the folders installations write to,
// without following links, and read up to a bound; leftovers of an interrupted record save go.

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "depot_fixture.h"
#include "installation_journal.h"
#include "test_support/log_capture.h"
#include "test_support/other_user.h"
#include "test_support/second_user.h"
#include "filesystem/data_folder.h"
#include "installer/installer.h"
#include "qorv_util/installation_lock.h"
#include "qorv_util/sha256.h"
#include "test_support/command.h"

namespace qorv::installer::test {
namespace {

namespace sfs = std::filesystem;
using protocol::installer::Installer;

const std::string kRecordBackend = "C:\\Program Files\\VazuDuderUzaz";
// The most of a record the installer reads (a larger one is none it wrote).
constexpr std::uint64_t kRecordReadLimit = std::uint64_t{256} << 20;

// The machine-wide installation lock held by another thread, as another installation would,
// from construction (once it is held) until the object goes.
class lock_held_elsewhere {
 public:
  lock_held_elsewhere() {
    std::promise<void> holding;
    thread_ = std::thread([this, &holding] {
      util::installation_lock lock(std::chrono::milliseconds(0));
      holding.set_value();
      release_.get_future().wait();
    });
    holding.get_future().wait();
  }
  ~lock_held_elsewhere() {
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

// Runs `body` in a forked child that has dropped root's rights to read and search past file modes
// and answers its exit status: body's result, 124 when it threw, 100 or 101 when the rights could
// not be read or dropped, 128 + the signal when the child was killed.
int without_reading_past_modes(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) ::_exit(100);
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(101);
    int result = 124;
    try {
      result = body();
    } catch (...) {
    }
    ::_exit(result);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class RecordFolderTest : public DepotTest {
 protected:
  void SetUp() override {
    // The known folders, which the platform always has.
    for (const char* folder : {"Program Files", "Program Files (x86)", "ProgramData", "Users", "Windows/System32"})
      sfs::create_directories(root_.drive_c(folder));
    write(outside / "victim.txt", "victim");
  }
  sfs::path data_folder() const { return root_.drive_c("ProgramData/VazuDuderUzaz"); }
  sfs::path journal() const { return data_folder() / "installation.journal"; }
  // The journal `lines` written by the second user while the data folder stood open to her, the
  // folder closed again after; false when she could not write it whole.
  bool journal_of_the_second_user(const std::string& lines) const {
    if (::chmod(data_folder().c_str(), 0777) != 0) return false;
    qorv::test::let_second_user_reach(root_.path(), data_folder());
    const int written = qorv::test::run_as_second_user([&] {
      std::ofstream(journal(), std::ios::binary) << lines;
      return sfs::file_size(journal()) == lines.size() ? 0 : 1;
    });
    return ::chmod(data_folder().c_str(), 0755) == 0 && written == 0;
  }
  // The data folder made anew with what `plant` puts in it; `record` gets the status of what then
  // stands at the record's name.
  bool data_folder_with(const std::function<void()>& plant, struct stat& record) const {
    sfs::remove_all(data_folder());
    qorv::test::create_folders(data_folder());
    plant();
    return ::lstat(installation_json().c_str(), &record) == 0;
  }
  bool install_one() {
    Installer section;
    add_file(section, "a.txt", "{backend_root}\\a.txt");
    test_installer inst(depository_);
    return inst.install_depot(make_depot("d", section, {{"a.txt", "a"}}), {}, {}, true, nullptr);
  }
  // The next installation goes on, and its record keeps what the record held ("C:\\kept.txt").
  void installs_over_the_kept_record() {
    ASSERT_TRUE(install_one());
    EXPECT_TRUE(sfs::exists(host(kRecordBackend + "\\a.txt")));
    const auto record = installer::load_installation(installation_json().string());
    std::set<std::string> files;
    for (const auto& file : record.files()) files.insert(file.path());
    EXPECT_EQ(files, (std::set<std::string>{"C:\\kept.txt", kRecordBackend + "\\a.txt"}));
  }
  // Installs "a.txt" with `inst` on a thread of its own (its result into `installed`) and returns
  // once its first copy is about to start, where `hold` runs on that thread before the copy goes
  // on. The default logger is left the holding one: the caller puts its own back.
  std::thread install_held_at_its_first_copy(test_installer& inst, bool& installed, std::function<void()> hold) {
    const auto copying = std::make_shared<std::promise<void>>();
    std::future<void> started = copying->get_future();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>(
        "hold", std::make_shared<action_sink>("Copying ", [copying, hold = std::move(hold)] {
          copying->set_value();
          hold();
        })));
    Installer section;
    add_file(section, "a.txt", "{backend_root}\\a.txt");
    std::thread installation([&inst, &installed, depot = make_depot("d", section, {{"a.txt", "a"}})] {
      installed = inst.install_depot(depot, {}, {}, true, nullptr);
    });
    started.wait();
    return installation;
  }
  std::set<std::string> recorded_folders() const {
    const auto record = installer::load_installation(installation_json().string());
    std::set<std::string> folders;
    for (const auto& folder : record.folders()) folders.insert(folder.path());
    return folders;
  }
  const sfs::path outside = root_.path() / "outside";
};

// A link in place of the folder, a file there, a folder another user owns and one others may
// write to: the installation goes on in a private folder of its own, and nothing outside changes.
// (A link at the record in the product's own folder: UnreadableRecordRefusesTheInstallationAndStaysAsItIs;
// a link, folder or FIFO at the record's or the journal's name in it:
// NoRegularFileAtTheRecordsOrTheJournalsNameRefusesTheInstallation.)
TEST_F(RecordFolderTest, LinksAndAForeignFolderNeverReceiveTheRecordOrTheJournal) {
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"link for the folder", [&] { sfs::create_directory_symlink(outside, data_folder()); }},
      {"file for the folder", [&] { write(data_folder(), "a file"); }},
      {"folder a user owns", [&] {
         qorv::test::create_folders(data_folder());
         // Tests run as root in CI; elsewhere the folder cannot be given away and stays the test's.
         if (::geteuid() == 0) {
           EXPECT_EQ(::chown(data_folder().c_str(), 65534, 65534), 0);
         }
       }},
      // Empty: nothing of an installation to keep (ARecordInAFolderOthersMayWriteIsKeptAndRefusesTheInstallation).
      {"folder others may write", [&] {
         qorv::test::create_folders(data_folder());
         sfs::permissions(data_folder(), sfs::perms::all);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sfs::remove_all(root_.drive_c("ProgramData"));
    sfs::create_directories(root_.drive_c("ProgramData"));
    c.plant();
    ASSERT_TRUE(install_one());
    EXPECT_EQ(read(outside / "victim.txt"), "victim");
    EXPECT_EQ(std::distance(sfs::directory_iterator(outside), sfs::directory_iterator()), 1) << "nothing new outside";
    ASSERT_TRUE(sfs::is_directory(sfs::symlink_status(data_folder())));
    EXPECT_EQ(sfs::status(data_folder()).permissions() & (sfs::perms::group_write | sfs::perms::others_write),
              sfs::perms::none);
    struct stat folder {};
    ASSERT_EQ(::stat(data_folder().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_uid, ::geteuid()) << "the record's folder is this process's own";
    EXPECT_TRUE(sfs::is_regular_file(sfs::symlink_status(installation_json())));
    EXPECT_EQ(installer::load_installation(installation_json().string()).files_size(), 1);
    EXPECT_FALSE(sfs::exists(sfs::symlink_status(journal())));
  }
}

// Another user, in a data folder made where users may make folders, writes a journal naming a
// file of root's for the record (which an uninstall would then remove) and one of root's files as
// a staged copy: the folder is moved aside unread, and nothing that journal names is recorded or
// removed.
TEST_F(RecordFolderTest, AJournalAnotherUserWroteIsNeverReplayed) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root";
  write(host(kRecordBackend + "\\victim.txt"), "root's");
  write(host(kRecordBackend + "\\a.txt.0123456789ab"), "root's");
  // Her own folder, made at the name in ProgramData (open to all, sticky, as on the platform).
  sfs::permissions(root_.drive_c("ProgramData"), sfs::perms::all | sfs::perms::sticky_bit);
  qorv::test::let_second_user_reach(root_.path(), root_.drive_c("ProgramData"));
  const std::string escaped = "C:\\\\Program Files\\\\VazuDuderUzaz\\\\";
  const std::string lines = "{\"file\":\"" + escaped + "victim.txt\"}\n{\"file\":\"" + escaped +
                            "a.txt\"}\n{\"staged\":\"" + escaped + "a.txt.0123456789ab\"}\n";
  ASSERT_EQ(qorv::test::run_as_second_user([&] {
              if (::mkdir(data_folder().c_str(), 0777) != 0 || ::chmod(data_folder().c_str(), 0777) != 0) return 2;
              std::ofstream(journal(), std::ios::binary) << lines;
              return sfs::file_size(journal()) == lines.size() ? 0 : 1;
            }),
            0);
  ASSERT_TRUE(install_one());
  EXPECT_EQ(read(host(kRecordBackend + "\\a.txt.0123456789ab")), "root's");
  const auto record = installer::load_installation(installation_json().string());
  std::set<std::string> files;
  for (const auto& file : record.files()) files.insert(file.path());
  EXPECT_EQ(files, (std::set<std::string>{kRecordBackend + "\\a.txt"}));

  // The same journal of hers standing in the product's own folder (written while the folder stood
  // open, the folder closed again): the journal is judged itself, refused and kept, and nothing it
  // names is recorded or removed.
  sfs::remove_all(data_folder());
  sfs::remove(host(kRecordBackend + "\\a.txt"));
  qorv::test::create_folders(data_folder());
  ASSERT_TRUE(journal_of_the_second_user(lines));
  EXPECT_FALSE(install_one());
  EXPECT_EQ(read(host(kRecordBackend + "\\a.txt.0123456789ab")), "root's");
  EXPECT_EQ(read(journal()), lines) << "her journal is kept as it is";
  EXPECT_FALSE(sfs::exists(installation_json())) << "nothing her journal names is recorded";
}

// A record in the product's own folder that cannot be taken (it does not parse, its members have
// the wrong types, it is a link, it is one byte past the bound) holds the installed build's files
// for the uninstaller: the installation is refused, nothing is installed, the record stays as it
// is (nothing moved aside, nothing written over it) and the next installation refuses again until
// it is repaired. The bound's cases are padded with NUL bytes (sparse, so they cost no real
// 256 MiB), which the parser takes as the text's end: at the bound itself the record is read
// whole and taken.
TEST_F(RecordFolderTest, UnreadableRecordRefusesTheInstallationAndStaysAsItIs) {
  const auto sparse = [&](std::uint64_t size) {
    return [this, size] {
      write(installation_json(), R"({"files": [{"path": "C:\\kept.txt"}]})");
      sfs::resize_file(installation_json(), size);
    };
  };
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* says;
    int runs = 2;  // the next installation refuses too
  } cases[] = {
      {"does not parse", [&] { write(installation_json(), "{\"files\": ["); }, "Failed to load depository from"},
      {"members of the wrong type", [&] { write(installation_json(), "{\"files\": 5}"); },
       "Failed to load depository from"},
      {"a link", [&] { sfs::create_symlink(outside / "victim.txt", installation_json()); }, "' is a link"},
      {"one byte past the bound", sparse(kRecordReadLimit + 1), "' is larger than any record", 1},
  };
  const auto entries = [&] {
    std::set<std::string> names;
    for (const auto& entry : sfs::directory_iterator(data_folder())) names.insert(entry.path().filename().string());
    return names;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sfs::remove_all(data_folder());
    qorv::test::create_folders(data_folder());
    c.plant();
    struct stat before {};
    ASSERT_EQ(::lstat(installation_json().c_str(), &before), 0);
    const std::set<std::string> names = entries();
    for (int run = 0; run < c.runs; ++run) {
      qorv::test::LogCapture log;
      EXPECT_FALSE(install_one());
      int said = 0, kept = 0;
      for (const std::string& line : log.lines()) {
        said += line.find(c.says) != std::string::npos ? 1 : 0;
        kept += line.find("is kept as it is: nothing is installed over it") != std::string::npos ? 1 : 0;
      }
      EXPECT_EQ(said, 1);
      EXPECT_EQ(kept, 1);
      EXPECT_FALSE(sfs::exists(host(kRecordBackend + "\\a.txt")));
      EXPECT_EQ(entries(), names) << "nothing moved aside, no journal, no temporary";
      struct stat after {};
      ASSERT_EQ(::lstat(installation_json().c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_size, before.st_size);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
    EXPECT_EQ(read(outside / "victim.txt"), "victim");
  }
  // Repaired by hand (the record removed), the next installation goes on.
  sfs::remove(installation_json());
  ASSERT_TRUE(install_one());
  EXPECT_TRUE(sfs::exists(host(kRecordBackend + "\\a.txt")));
  // At the bound: read whole, taken, and installed over.
  sparse(kRecordReadLimit)();
  ASSERT_TRUE(install_one());
  const auto record = installer::load_installation(installation_json().string());
  std::set<std::string> files;
  for (const auto& file : record.files()) files.insert(file.path());
  EXPECT_EQ(files, (std::set<std::string>{"C:\\kept.txt", kRecordBackend + "\\a.txt"}));
}

// The product's own data folder that its group or others may write to (an older build's bits, a
// hand's chmod), which a real second user wrote into: the record in it (or a link she put at its
// name) can be trusted no more than it can be taken as missing. Every installation is refused with
// its reason, nothing installed; the folder stays at its name with everything in it and its bits,
// nothing moved aside. Its write bits taken away by hand, the next installation goes on over the
// record.
TEST_F(RecordFolderTest, ARecordInAFolderOthersMayWriteIsKeptAndRefusesTheInstallation) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root";
  const struct {
    const char* what;
    unsigned mode;
    bool she_writes;  // she is in neither the folder's group nor its owner: only others' bits let her
    bool link_at_record;
  } cases[] = {
      {"open to all", 0777, true, false},
      {"open to others alone", 0757, true, false},
      {"open to its group alone", 0775, false, false},
      {"open to all, her link at the record", 0777, true, true},
  };
  static constexpr const char* kVictimLine = "{\"file\":\"C:\\\\Program Files\\\\VazuDuderUzaz\\\\victim.txt\"}\n";
  write(host(kRecordBackend + "\\victim.txt"), "root's");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sfs::remove_all(root_.drive_c("ProgramData"));
    sfs::create_directories(root_.drive_c("ProgramData"));
    // Installed once (the process holds the folder since), and the record names what is installed.
    ASSERT_TRUE(install_one());
    sfs::remove(host(kRecordBackend + "\\a.txt"));
    write(installation_json(), R"({"files": [{"path": "C:\\kept.txt"}]})");
    ASSERT_EQ(::chmod(data_folder().c_str(), c.mode), 0);
    qorv::test::let_second_user_reach(root_.path(), data_folder());
    if (c.link_at_record) sfs::remove(installation_json());
    if (c.she_writes) {
      ASSERT_EQ(qorv::test::run_as_second_user([&] {
                  if (c.link_at_record)
                    return ::symlink((outside / "victim.txt").c_str(), installation_json().c_str()) == 0 ? 0 : 1;
                  // A journal naming a file of root's, for the uninstaller to remove.
                  std::ofstream(journal(), std::ios::binary) << kVictimLine;
                  return sfs::file_size(journal()) == std::string(kVictimLine).size() ? 0 : 1;
                }),
                0);
    }
    const auto before = qorv::test::what_is_below(root_.drive_c("ProgramData"));
    for (int run = 0; run < 2; ++run) {
      qorv::test::LogCapture log;
      EXPECT_FALSE(install_one());
      int said = 0;
      for (const std::string& line : log.lines())
        said += line.find("but its group or others may write to it") != std::string::npos ? 1 : 0;
      EXPECT_EQ(said, 1);
      EXPECT_FALSE(sfs::exists(host(kRecordBackend + "\\a.txt")));
      EXPECT_EQ(qorv::test::what_is_below(root_.drive_c("ProgramData")), before);
    }
    EXPECT_EQ(read(outside / "victim.txt"), "victim");
    if (c.link_at_record) continue;
    ASSERT_EQ(::chmod(data_folder().c_str(), 0755), 0);
    if (c.she_writes && !c.link_at_record) {
      // Her journal is none this installer wrote: refused and kept until it is removed by hand too.
      EXPECT_FALSE(install_one());
      EXPECT_TRUE(sfs::is_regular_file(sfs::symlink_status(journal())));
      sfs::remove(journal());
    }
    installs_over_the_kept_record();
    EXPECT_EQ(read(host(kRecordBackend + "\\victim.txt")), "root's");
  }
}

// What stands at the record's or the journal's name and is no regular file (a folder, a FIFO, a
// socket, a link at the journal) is none of the installer's own state files: the installation is
// refused with that reason, as for an unreadable record, and it is kept as it is (a FIFO is never
// opened to wait for a writer, nothing is taken away or moved aside, nothing followed).
TEST_F(RecordFolderTest, NoRegularFileAtTheRecordsOrTheJournalsNameRefusesTheInstallation) {
  const struct {
    const char* what;
    std::function<void()> plant;
    sfs::path at;
    const char* says;
  } cases[] = {
      {"a folder at the record", [&] { write(installation_json() / "inside", "x"); }, installation_json(),
       "' is no regular file"},
      {"a FIFO at the record", [&] { ASSERT_EQ(::mkfifo(installation_json().c_str(), 0600), 0); }, installation_json(),
       "' is no regular file"},
      {"a socket at the record", [&] { ASSERT_EQ(::mknod(installation_json().c_str(), S_IFSOCK | 0600, 0), 0); },
       installation_json(), "' is no regular file"},
      // The journal's name: only root could have put these in the private folder, and one may be
      // the real journal moved behind a link, so they are refused as the record's are.
      {"a link at the journal", [&] { sfs::create_symlink(outside / "victim.txt", journal()); }, journal(), "The installation journal is a link"},
      {"a folder at the journal", [&] { write(journal() / "inside", "x"); }, journal(),
       "The installation journal is no regular file"},
      // Never opened, so never waited on for a writer.
      {"a FIFO at the journal", [&] { ASSERT_EQ(::mkfifo(journal().c_str(), 0600), 0); }, journal(),
       "The installation journal is no regular file"},
      {"a socket at the journal", [&] { ASSERT_EQ(::mknod(journal().c_str(), S_IFSOCK | 0600, 0), 0); }, journal(),
       "The installation journal is no regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct stat unused {};
    data_folder_with(c.plant, unused);
    struct stat before {};
    ASSERT_EQ(::lstat(c.at.c_str(), &before), 0);
    const auto below = qorv::test::what_is_below(data_folder());
    qorv::test::LogCapture log;
    EXPECT_FALSE(install_one());
    const std::vector<std::string> lines = log.lines();
    const auto lines_with = [&](const char* text) {
      return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_EQ(lines_with(c.says), 1);
    EXPECT_EQ(lines_with("is kept as it is: nothing is installed over it"), 1);
    EXPECT_FALSE(sfs::exists(host(kRecordBackend + "\\a.txt")));
    struct stat now {};
    ASSERT_EQ(::lstat(c.at.c_str(), &now), 0);
    EXPECT_TRUE(now.st_ino == before.st_ino && now.st_mode == before.st_mode) << "kept as it was";
    EXPECT_EQ(qorv::test::what_is_below(data_folder()), below) << "nothing taken away or moved aside";
    EXPECT_EQ(read(outside / "victim.txt"), "victim");
  }
}

// A record that is not a private file, in the product's own private folder: one a real second user
// wrote while the folder stood open to her (its bits mended since), or ours that its group or others
// may write. It names files an uninstallation removes, so it is trusted no more than taken as
// missing: every installation (and the reader of the record) refuses it with its reason, and it
// stays as it is, nothing installed, nothing written over it. Once an administrator has looked (its
// owner or bits mended), the next installation goes on over it.
TEST_F(RecordFolderTest, ARecordThatIsNotAPrivateFileIsKeptAndRefusesTheInstallation) {
  const struct {
    const char* what;
    unsigned mode;
    bool hers;
    bool second_name = false;  // a hard link beside it: a write through the other name changes it
  } cases[] = {
      {"ours, open to all", 0666, false},
      {"ours, open to its group alone", 0664, false},
      {"ours, open to others alone", 0646, false},
      {"ours, at the most a private one may be", 0644, false},
      {"ours, with a second name", 0644, false, true},
      {"another user's, written while the folder stood open", 0644, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.hers && !qorv::test::can_run_as_second_user()) continue;  // needs root
    sfs::remove_all(root_.drive_c("ProgramData"));
    qorv::test::create_folders(data_folder());
    ASSERT_EQ(::chmod(data_folder().c_str(), 0755), 0);
    static constexpr const char* kRecord = R"({"files": [{"path": "C:\\kept.txt"}]})";
    if (c.hers) {
      ASSERT_EQ(::chmod(data_folder().c_str(), 0777), 0);
      qorv::test::let_second_user_reach(root_.path(), data_folder());
      ASSERT_EQ(qorv::test::run_as_second_user([&] {
                  std::ofstream(installation_json(), std::ios::binary) << kRecord;
                  return ::chmod(installation_json().c_str(), c.mode) == 0 ? 0 : 1;
                }),
                0);
      ASSERT_EQ(::chmod(data_folder().c_str(), 0755), 0);  // the folder's bits mended, her record left
    } else {
      write(installation_json(), kRecord);
      ASSERT_EQ(::chmod(installation_json().c_str(), c.mode), 0);
    }
    const sfs::path second = data_folder() / "second-name";
    if (c.second_name) sfs::create_hard_link(installation_json(), second);
    const bool refused = c.hers || c.second_name || (c.mode & 022) != 0;
    const auto before = qorv::test::what_is_below(root_.drive_c("ProgramData"));
    for (int run = 0; refused && run < 2; ++run) {
      qorv::test::LogCapture log;
      EXPECT_FALSE(install_one());
      int said = 0, kept = 0;
      for (const std::string& line : log.lines()) {
        said += line.find("is not this installer's own") != std::string::npos ? 1 : 0;
        kept += line.find("is kept as it is: nothing is installed over it") != std::string::npos ? 1 : 0;
      }
      EXPECT_EQ(said, 1);
      EXPECT_EQ(kept, 1);
      EXPECT_THROW(installer::load_installation(installation_json().string()), std::runtime_error);
      EXPECT_FALSE(sfs::exists(host(kRecordBackend + "\\a.txt")));
      EXPECT_EQ(qorv::test::what_is_below(root_.drive_c("ProgramData")), before) << "kept as it is, nothing beside it";
    }
    if (refused) {
      ASSERT_EQ(::chown(installation_json().c_str(), 0, 0), 0);
      ASSERT_EQ(::chmod(installation_json().c_str(), 0644), 0);
      sfs::remove(second);
    }
    installs_over_the_kept_record();
    sfs::remove(host(kRecordBackend + "\\a.txt"));
  }
}

// The journal of a killed run that is not a private file (the same cases as the record's, and one
// that cannot be read) names what an uninstallation removes and what a replay records, so it is
// never taken as missing: every installation refuses it, saying why in a line of its own and that
// it is kept, and leaves it as it is, nothing installed. Once an administrator has mended it, the
// next installation replays it.
TEST_F(RecordFolderTest, AJournalThatCannotBeTakenIsKeptWithItsReasonAndRefusesTheInstallation) {
  const std::string left = kRecordBackend + "\\left";
  const std::string line = "{\"folder\":\"C:\\\\Program Files\\\\VazuDuderUzaz\\\\left\"}\n";
  const sfs::path second = data_folder() / "second-name";
  const struct {
    const char* what;
    unsigned mode;
    bool hers;
    bool second_name;
    const char* reason;
  } cases[] = {
      {"ours, open to its group alone", 0664, false, false, "is not this installer's own"},
      {"ours, open to others alone", 0646, false, false, "is not this installer's own"},
      {"ours, with a second name", 0644, false, true, "is not this installer's own"},
      {"another user's, written while the folder stood open", 0644, true, false, "is not this installer's own"},
      {"ours, with no read bit (a second uid's process)", 0200, false, false, "cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.hers && !qorv::test::can_run_as_second_user()) continue;  // needs root
    if (c.mode == 0200 && ::geteuid() == 0) continue;  // root reads past the bits
    sfs::remove_all(root_.drive_c("ProgramData"));
    sfs::remove_all(host(left));
    qorv::test::create_folders(data_folder());
    qorv::test::create_folders(host(left));
    if (c.hers) {
      ASSERT_TRUE(journal_of_the_second_user(line));
    } else {
      write(journal(), line);
      ASSERT_EQ(::chmod(journal().c_str(), c.mode), 0);
    }
    if (c.second_name) sfs::create_hard_link(journal(), second);
    const auto before = qorv::test::what_is_below(root_.drive_c("ProgramData"));
    for (int run = 0; run < 2; ++run) {
      qorv::test::LogCapture log;
      EXPECT_FALSE(install_one());
      int said = 0, kept = 0;
      for (const std::string& text : log.lines()) {
        said += text.find(std::string("The installation journal ") + c.reason) != std::string::npos ? 1 : 0;
        kept += text.find("is kept as it is: nothing is installed over it") != std::string::npos ? 1 : 0;
      }
      EXPECT_EQ(said, 1);
      EXPECT_EQ(kept, 1);
      EXPECT_FALSE(sfs::exists(host(kRecordBackend + "\\a.txt")));
      EXPECT_EQ(qorv::test::what_is_below(root_.drive_c("ProgramData")), before) << "kept as it is, nothing beside it";
    }
    if (c.hers) {
      ASSERT_EQ(::chown(journal().c_str(), ::geteuid(), ::getegid()), 0);
    }
    ASSERT_EQ(::chmod(journal().c_str(), 0644), 0);
    if (c.second_name) sfs::remove(second);
    ASSERT_TRUE(install_one());
    EXPECT_EQ(recorded_folders().count(left), 1u) << "the mended journal is replayed";
    EXPECT_FALSE(sfs::exists(journal()));
    sfs::remove(host(kRecordBackend + "\\a.txt"));
  }
}

// A record or a journal this process may not read (its read bit taken, in a process without the
// right to read past file modes, as the service's account may be) holds the installed build's
// files and a killed run's steps: it is never taken as missing, nor is one in a folder whose
// entries this process may not look at (its search bit taken). Each installation is refused,
// saying why and that the record is kept, and leaves the file as it is (same inode, size and time,
// nothing beside it), nothing installed. With the owner's read bit alone it is read. The
// installation runs in a child without that right (root's children drop it, as it lets root read
// any file), which answers through its exit status.
TEST_F(RecordFolderTest, ARecordOrJournalThisProcessCannotReadIsKeptWithItsReason) {
  static constexpr const char* kRecord = R"({"files": [{"path": "C:\\kept.txt"}]})";
  const std::string line = "{\"folder\":\"C:\\\\Program Files\\\\VazuDuderUzaz\\\\left\"}\n";
  const struct {
    const char* what;
    sfs::path file;
    std::string text;
    unsigned mode;
    const char* reason;  // null: read and installed over
    unsigned folder_mode = 0755;
  } cases[] = {
      {"the record, write bit alone", installation_json(), kRecord, 0200, "' cannot be read"},
      {"the record, no bit", installation_json(), kRecord, 0000, "' cannot be read"},
      {"the record, read bit alone", installation_json(), kRecord, 0400, nullptr},
      // Nothing in the folder can be looked at: the record is there all the same.
      {"the record, its folder without the search bit", installation_json(), kRecord, 0600,
       "' cannot be looked at: Access is denied.", 0600},
      {"the journal, write bit alone", journal(), line, 0200, "The installation journal cannot be read"},
      {"the journal, read bit alone", journal(), line, 0400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sfs::remove_all(root_.drive_c("ProgramData"));
    sfs::remove_all(host(kRecordBackend));
    qorv::test::create_folders(data_folder());
    write(c.file, c.text);
    ASSERT_EQ(::chmod(c.file.c_str(), c.mode), 0);
    ASSERT_EQ(::chmod(data_folder().c_str(), c.folder_mode), 0);
    struct stat before {};
    ASSERT_EQ(::lstat(c.file.c_str(), &before), 0);
    const auto below = qorv::test::what_is_below(root_.drive_c("ProgramData"));
    // 1: installed; 2: the reason not said once; 4: "kept" not said once; 10x: the right not dropped.
    const int status = without_reading_past_modes([&] {
      qorv::test::LogCapture log;
      const bool installed = install_one();
      int said = 0, kept = 0;
      for (const std::string& text : log.lines()) {
        said += c.reason != nullptr && text.find(c.reason) != std::string::npos ? 1 : 0;
        kept += text.find("is kept as it is: nothing is installed over it") != std::string::npos ? 1 : 0;
      }
      if (c.reason == nullptr) return installed && kept == 0 ? 0 : 8;
      return (installed ? 1 : 0) | (said != 1 ? 2 : 0) | (kept != 1 ? 4 : 0);
    });
    EXPECT_EQ(status, 0);
    if (c.reason == nullptr) {
      EXPECT_TRUE(sfs::exists(host(kRecordBackend + "\\a.txt")));
      continue;
    }
    EXPECT_FALSE(sfs::exists(host(kRecordBackend + "\\a.txt")));
    struct stat after {};
    ASSERT_EQ(::lstat(c.file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(qorv::test::what_is_below(root_.drive_c("ProgramData")), below) << "kept as it is, nothing beside it";
  }
}

// The journal's name that cannot be looked at (its folder opened, but without the search bit) is
// refused with the reason the look gave, as the record's is; the journal stays as it is. (An
// installation looks at the record first, which the same folder refuses: the journal is read on
// its own here.)
TEST_F(RecordFolderTest, AJournalThatCannotBeLookedAtIsRefusedWithItsReason) {
  const std::string line = "{\"folder\":\"C:\\\\Program Files\\\\VazuDuderUzaz\\\\left\"}\n";
  qorv::test::create_folders(data_folder());
  write(journal(), line);
  ASSERT_EQ(::chmod(data_folder().c_str(), 0600), 0);
  // 0: refused with the reason; 1: read; 2: another reason; 3: the folder not opened.
  const int status = without_reading_past_modes([] {
    std::error_code ec;
    const filesystem::folder_handle folder =
        filesystem::open_folder_no_follow(filesystem::path("C:\\ProgramData\\VazuDuderUzaz"), ec);
    if (!folder) return 3;
    try {
      detail::installation_journal(folder).read();
      return 1;
    } catch (const std::runtime_error& e) {
      return std::string(e.what()) == "the installation journal cannot be looked at: Access is denied." ? 0 : 2;
    }
  });
  ASSERT_EQ(::chmod(data_folder().c_str(), 0755), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read(journal()), line);
}

// A damaged record that its reader cannot move aside (the folder without its write bit, the reader
// without root's right past it) is refused, never answered as no record; it stays at its name.
TEST_F(RecordFolderTest, ADamagedRecordThatCannotBeMovedAsideIsRefusedNotNone) {
  qorv::test::create_folders(data_folder());
  write(installation_json(), "{\"files\": [");
  ASSERT_EQ(::chmod(data_folder().c_str(), 0555), 0);
  const auto before = qorv::test::what_is_below(data_folder());
  // 0: refused; 1: answered as no record.
  const int status = without_reading_past_modes([] {
    try {
      installer::load_installation("C:\\ProgramData\\VazuDuderUzaz\\installation.json");
      return 1;
    } catch (const std::runtime_error&) {
      return 0;
    }
  });
  ASSERT_EQ(::chmod(data_folder().c_str(), 0755), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(qorv::test::what_is_below(data_folder()), before);
}

// An installer handed the data folder its process opened at the start keeps the record and the
// journal there, whatever the folder's path names by the time it installs.
TEST_F(RecordFolderTest, AnInstallerHandedTheOpenedDataFolderFindsNothingByPath) {
  qorv::test::create_folders(data_folder());
  std::error_code ec;
  installer_options options;
  options.data_folder = filesystem::open_data_folder(filesystem::path(data_folder().string()), ec);
  ASSERT_TRUE(options.data_folder) << ec.message();
  const sfs::path moved = data_folder().parent_path() / "moved";
  sfs::rename(data_folder(), moved);
  sfs::create_directory(data_folder());
  sfs::permissions(data_folder(), sfs::perms(0755));
  Installer section;
  add_file(section, "a.txt", "{backend_root}\\a.txt");
  test_installer inst(depository_, options);
  ASSERT_TRUE(inst.install_depot(make_depot("d", section, {{"a.txt", "a"}}), {}, {}, true, nullptr));
  EXPECT_EQ(installer::load_installation((moved / "installation.json").string()).files_size(), 1);
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(installation_json())));
}

// The folder swapped for a link while an installation runs: every later read and write of the
// record and the journal still goes to the folder that was opened and checked.
TEST_F(RecordFolderTest, FolderSwappedDuringTheInstallationIsNotFollowed) {
  qorv::test::create_folders(data_folder());
  const auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("swap", std::make_shared<action_sink>("Installing depot", [&] {
    sfs::rename(data_folder(), data_folder().parent_path() / "moved");
    sfs::create_directory_symlink(outside, data_folder());
  })));
  const bool installed = install_one();
  spdlog::set_default_logger(previous);
  ASSERT_TRUE(installed);
  EXPECT_EQ(std::distance(sfs::directory_iterator(outside), sfs::directory_iterator()), 1) << "nothing new outside";
  const auto record = installer::load_installation((data_folder().parent_path() / "moved/installation.json").string());
  EXPECT_EQ(record.files_size(), 1);
}

// A process stop while another installation holds the machine-wide lock reads the record without
// writing it, and only from a folder that is private: one others may write to is not believed.
TEST_F(RecordFolderTest, StopWithoutTheLockReadsOnlyAPrivateRecord) {
  protocol::installer::Installation record;
  record.mutable_product()->set_guid("kept");
  ASSERT_TRUE(installer::save_installation(record, installation_json().string()));
  std::optional<lock_held_elsewhere> other_installation(std::in_place);
  const auto stopped_with = [&] {
    test_installer inst(depository_);
    inst.stop_and_kill_processes(0);
    return inst.installation().product().guid();
  };
  sfs::permissions(data_folder(), sfs::perms::all);
  EXPECT_EQ(stopped_with(), "");
  sfs::permissions(data_folder(), sfs::perms::owner_all | sfs::perms::group_read | sfs::perms::group_exec |
                                      sfs::perms::others_read | sfs::perms::others_exec);
  EXPECT_EQ(stopped_with(), "kept");
  other_installation.reset();
}

// A stop without the machine-wide lock keeps the record it last read when the one on disk is gone,
// does not parse or is no regular file: none of them is an empty record that takes its place.
TEST_F(RecordFolderTest, StopWithoutTheLockKeepsTheRecordLastReadOverNoneAndARefusedOne) {
  protocol::installer::Installation record;
  record.mutable_product()->set_guid("kept");
  ASSERT_TRUE(installer::save_installation(record, installation_json().string()));
  lock_held_elsewhere other_installation;
  test_installer inst(depository_);
  inst.stop_and_kill_processes(0);
  ASSERT_EQ(inst.installation().product().guid(), "kept");
  const struct {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"none", [] {}},
      {"does not parse", [&] { write(installation_json(), "{\"files\": ["); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(installation_json().c_str(), 0600), 0); }},
      {"a link to a record", [&] {
         write(outside / "other.json", "{}");
         sfs::create_symlink(outside / "other.json", installation_json());
       }},
      {"a folder", [&] { sfs::create_directory(installation_json()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sfs::remove_all(installation_json());
    c.plant();
    inst.stop_and_kill_processes(0);
    EXPECT_EQ(inst.installation().product().guid(), "kept");
  }
}

// Another installation holds the machine-wide lock past this one's wait (none, and a short one):
// this one installs nothing and leaves the record, its journal and its folder as they are; once the
// lock is free it goes on.
TEST_F(RecordFolderTest, AnInstallationThatWaitsOutTheLockTouchesNothing) {
  protocol::installer::Installation record;
  record.mutable_product()->set_guid("kept");
  ASSERT_TRUE(installer::save_installation(record, installation_json().string()));
  write(journal(), "{\"folder\":\"C:\\\\Program Files\\\\VazuDuderUzaz\\\\left\"}\n");
  const auto entries = [&] {
    std::map<std::string, std::string> found;
    for (const auto& entry : sfs::directory_iterator(data_folder()))
      found[entry.path().filename().string()] = read(entry.path());
    return found;
  };
  const auto before = entries();
  std::optional<lock_held_elsewhere> other_installation(std::in_place);
  for (const auto wait : {std::chrono::milliseconds(0), std::chrono::milliseconds(200)}) {
    SCOPED_TRACE(wait.count());
    Installer section;
    add_file(section, "a.txt", "{backend_root}\\a.txt");
    installer_options options;
    options.installation_lock_wait = wait;
    test_installer inst(depository_, options);
    EXPECT_FALSE(inst.install_depot(make_depot("d", section, {{"a.txt", "a"}}), {}, {}, true, nullptr));
    EXPECT_FALSE(sfs::exists(host(kRecordBackend + "\\a.txt")));
    EXPECT_EQ(entries(), before);
  }
  other_installation.reset();
  ASSERT_TRUE(install_one());
  EXPECT_TRUE(sfs::exists(host(kRecordBackend + "\\a.txt")));
  EXPECT_EQ(installer::load_installation(installation_json().string()).product().guid(), "kept");
  EXPECT_FALSE(sfs::exists(journal()));
}

// A stop holding the machine-wide lock over a record that can no longer be taken acts on the record
// its installer read last (the processes it names are still the installed build's), and neither
// writes over the record nor moves it aside.
TEST_F(RecordFolderTest, StopOverAnUnreadableRecordActsOnTheRecordLastRead) {
  Installer section;
  add_file(section, "a.txt", "{backend_root}\\a.txt");
  // The earlier form of the processes to stop, which a stop migrates and writes back.
  section.mutable_process_control()->add_identifiers("qorv-no-such-process-7f3a");
  test_installer inst(depository_);
  ASSERT_TRUE(inst.install_depot(make_depot("d", section, {{"a.txt", "a"}}), {}, {}, true, nullptr));
  ASSERT_TRUE(inst.installation().has_process_control());
  write(installation_json(), "{\"files\": [");
  EXPECT_NO_THROW(inst.stop_and_kill_processes(0));
  ASSERT_EQ(inst.installation().files_size(), 1);
  EXPECT_EQ(inst.installation().files(0).path(), kRecordBackend + "\\a.txt");
  EXPECT_EQ(read(installation_json()), "{\"files\": [");
  EXPECT_EQ(std::distance(sfs::directory_iterator(data_folder()), sfs::directory_iterator()), 1);
}

// A stop while an installation of the same installer runs (holding the record in memory to its
// end) does not wait for that installation: it acts on the record as saved.
TEST_F(RecordFolderTest, StopDoesNotWaitForAnInstallationOfTheSameInstaller) {
  test_installer inst(depository_);
  std::promise<void> stopped;
  std::future<void> stop_seen = stopped.get_future();
  bool stop_waited = false;
  const auto previous = spdlog::default_logger();
  bool installed = false;
  std::thread installation = install_held_at_its_first_copy(inst, installed, [&] {
    // A bound only: a stop that waited for this installation would never end before it.
    stop_waited = stop_seen.wait_for(qorv::test::hung_bound()) != std::future_status::ready;
  });
  inst.stop_and_kill_processes(0);
  stopped.set_value();
  installation.join();
  spdlog::set_default_logger(previous);
  EXPECT_FALSE(stop_waited);
  EXPECT_TRUE(installed);
}

// A reader of the installer's record (installation(), is_reboot_needed()) while an installation of
// the same installer is under way waits for it and gets the record it saved, never one it is still
// changing. The reader is seen waiting in the kernel (on the installer's lock) before the held
// installation is let go; where nothing kept it out it has read by then.
TEST_F(RecordFolderTest, AReaderDuringAnInstallationWaitsForTheRecordItSaves) {
  test_installer inst(depository_);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const auto previous = spdlog::default_logger();
  bool installed = false;
  std::thread installation = install_held_at_its_first_copy(inst, installed, [released] { released.wait(); });
  std::atomic<long> reader_id{0};
  std::atomic<bool> read{false};
  protocol::installer::Installation seen;
  bool reboot = true;
  std::thread reader([&] {
    reader_id = ::syscall(SYS_gettid);
    reboot = inst.is_reboot_needed();
    seen = inst.installation();
    read = true;
  });
  const auto waits_in_the_kernel = [&] {
    const long id = reader_id;
    if (id == 0) return false;
    std::ifstream call("/proc/self/task/" + std::to_string(id) + "/syscall");
    long number = -1;
    return static_cast<bool>(call >> number) && number == SYS_futex;
  };
  while (!read && !waits_in_the_kernel()) std::this_thread::yield();
  release.set_value();
  installation.join();
  reader.join();
  spdlog::set_default_logger(previous);
  ASSERT_TRUE(installed);
  EXPECT_FALSE(reboot);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(seen, inst.installation()))
      << "the record as saved, not as it stood during the copy";
  EXPECT_EQ(seen.files_size(), 1);
}

// A stop while an installation of the same installer runs, with the record on disk gone or no longer
// taken by then: it acts on the record that installer last read or saved (the processes it names
// are the installed build's), never on an empty record in its place.
TEST_F(RecordFolderTest, StopDuringAnInstallationOfTheSameInstallerKeepsTheRecordLastRead) {
  const std::string process = "qorv-stop-" + std::to_string(::getpid());
  Installer section;
  add_file(section, "a.txt", "{backend_root}\\a.txt");
  // The earlier form of the processes to stop, which a stop migrates.
  section.mutable_process_control()->add_identifiers(process);
  const auto depot = make_depot("d", section, {{"a.txt", "a"}});
  // Installs `depot` with `inst` and stops from this thread while its first copy waits, `spoil`
  // done to the record just before; whether the stop asked the process named to end.
  const auto stop_asks_the_process = [&](test_installer& inst, const std::function<void()>& spoil) {
    std::promise<void> copying, stopped;
    std::future<void> stop_seen = stopped.get_future();
    const auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    const auto hold = std::make_shared<action_sink>("Copying ", [&] {
      spoil();
      copying.set_value();
      stop_seen.wait_for(qorv::test::hung_bound());  // a bound only: the stop does not wait for this
    });
    const auto logger = std::make_shared<spdlog::logger>("hold", spdlog::sinks_init_list{hold, lines});
    logger->set_level(spdlog::level::trace);
    const auto previous = spdlog::default_logger();
    spdlog::set_default_logger(logger);
    bool installed = false;
    std::thread installation([&] { installed = inst.install_depot(depot, {}, {}, true, nullptr); });
    copying.get_future().wait();
    inst.stop_and_kill_processes(0);
    stopped.set_value();
    installation.join();
    spdlog::set_default_logger(previous);
    EXPECT_TRUE(installed);
    const std::vector<std::string> said = lines->last_formatted();
    return std::any_of(said.begin(), said.end(), [&](const std::string& line) {
      return line.find("Shutting down and locking " + process) != std::string::npos;
    });
  };
  const struct {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"gone", [&] { sfs::remove(installation_json()); }},
      {"does not parse", [&] { write(installation_json(), "{\"files\": ["); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The record as the installation reads it at its start.
    protocol::installer::Installation record;
    record.mutable_process_control()->add_identifiers(process);
    ASSERT_TRUE(installer::save_installation(record, installation_json().string()));
    test_installer inst(depository_);
    EXPECT_TRUE(stop_asks_the_process(inst, c.spoil)) << "the processes of the record last read are stopped";
  }
  // Gone before the installation: the installation keeps the record its installer saved last, and
  // so does the stop.
  sfs::remove(installation_json());
  test_installer inst(depository_);
  ASSERT_TRUE(inst.install_depot(depot, {}, {}, true, nullptr));
  sfs::remove(installation_json());
  EXPECT_TRUE(stop_asks_the_process(inst, [] {})) << "the processes of the record last saved are stopped";
  // Read only by a stop while another installation held the machine-wide lock, then gone before
  // this installer's own installation: the stop during it acts on the record that stop read.
  protocol::installer::Installation record;
  record.mutable_process_control()->add_identifiers(process);
  ASSERT_TRUE(installer::save_installation(record, installation_json().string()));
  test_installer reader(depository_);
  {
    lock_held_elsewhere other;
    reader.stop_and_kill_processes(0);
  }
  sfs::remove(installation_json());
  EXPECT_TRUE(stop_asks_the_process(reader, [] {})) << "the processes of the record a stop read last are stopped";
}

// A journal naming system folders, a drive's root, a place reached through a link and an outside
// empty folder: none of it is recorded or removed; the one step below the product's folder is.
TEST_F(RecordFolderTest, ReplayActsOnlyBelowInstallationFoldersAndNeverThroughALink) {
  const std::string windows = "C:\\\\Windows";
  qorv::test::create_folders(host(kRecordBackend + "\\made"));
  sfs::create_directories(outside / "inner");
  sfs::create_directories(outside / "empty");
  write(outside / "a.txt.qorv-new-12345678", "outside staged");
  write(root_.drive_c("Windows/System32/b.txt.qorv-new-12345678"), "system staged");
  sfs::create_directory_symlink(outside, host(kRecordBackend + "\\linked"));
  std::string lines;
  const auto line = [&](const char* kind, const std::string& escaped) {
    lines += std::string("{\"") + kind + "\":\"" + escaped + "\"}\n";
  };
  line("folder", windows);
  line("folder", windows + "\\\\System32");
  line("folder", "C:\\\\Program Files");
  line("folder", "C:\\\\Program Files\\\\VazuDuderUzaz\\\\made");
  line("folder", "C:\\\\Program Files\\\\VazuDuderUzaz\\\\linked\\\\inner");
  line("folder", "C:\\\\Program Files\\\\VazuDuderUzaz\\\\..\\\\..\\\\Windows");
  line("file", windows + "\\\\System32\\\\kernel.dll");
  line("file", "C:\\\\Program Files\\\\VazuDuderUzaz\\\\linked\\\\victim.txt");
  line("staged", windows + "\\\\System32\\\\b.txt.qorv-new-12345678");
  line("staged", "C:\\\\Program Files\\\\VazuDuderUzaz\\\\linked\\\\a.txt.qorv-new-12345678");
  line("start_menu_folder", "C:\\\\Program Files\\\\VazuDuderUzaz\\\\linked\\\\empty");
  line("start_menu_folder", windows + "\\\\Empty");
  sfs::create_directories(root_.drive_c("Windows/Empty"));
  write(journal(), lines);

  ASSERT_TRUE(install_one());
  EXPECT_EQ(recorded_folders(), (std::set<std::string>{kRecordBackend + "\\made"}));
  const auto record = installer::load_installation(installation_json().string());
  std::set<std::string> files;
  for (const auto& file : record.files()) files.insert(file.path());
  EXPECT_EQ(files, (std::set<std::string>{kRecordBackend + "\\a.txt"}));
  EXPECT_EQ(read(outside / "a.txt.qorv-new-12345678"), "outside staged");
  EXPECT_EQ(read(root_.drive_c("Windows/System32/b.txt.qorv-new-12345678")), "system staged");
  EXPECT_TRUE(sfs::is_directory(outside / "empty"));
  EXPECT_TRUE(sfs::is_directory(root_.drive_c("Windows/Empty")));
  EXPECT_FALSE(sfs::exists(journal()));
}

// A killed run's journal naming a file the record holds already (a reinstall of the same build cut
// short) leaves that entry as it is: a library recorded for unregistering stays so, and once.
TEST_F(RecordFolderTest, AReplayKeepsTheEntryTheRecordHoldsForAFileItNames) {
  const std::string library = kRecordBackend + "\\lib.dll";
  write(host(library), "library");
  protocol::installer::Installation record;
  auto* file = record.add_files();
  file->set_path(library);
  file->set_sha256(util::sha256_hex(library));  // the entry's key, as an installation writes it
  file->set_register_library(true);
  ASSERT_TRUE(installer::save_installation(record, installation_json().string()));
  write(journal(), "{\"file\":\"C:\\\\Program Files\\\\VazuDuderUzaz\\\\lib.dll\"}\n");
  ASSERT_TRUE(install_one());
  int entries = 0;
  const auto saved = installer::load_installation(installation_json().string());
  for (const auto& recorded : saved.files()) {
    if (recorded.path() != library) continue;
    ++entries;
    EXPECT_TRUE(recorded.register_library());
  }
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(sfs::exists(journal()));
}

// An entry whose digest is not the lower-case hexadecimal an installation writes is no path's key:
// a file installed at a path whose digest it spells otherwise (its letters upper-cased where a
// byte's high half stands or everywhere, a letter past 'f', a digit short or one more) gets an
// entry of its own, and the other entry stays as it was.
TEST_F(RecordFolderTest, AnEntryWhoseDigestIsSpeltOtherwiseIsNoOtherFilesEntry) {
  const std::string installed = kRecordBackend + "\\a.txt";
  const std::string digest = util::sha256_hex(installed);
  const auto upper = [&](std::size_t step) {
    std::string text = digest;
    for (std::size_t i = 0; i < text.size(); i += step) text[i] = static_cast<char>(std::toupper(text[i]));
    return text;
  };
  // A digit after an odd high half spelt as the letter as far past 'f' ('g' for 0): read without
  // that bound it would be the same byte.
  std::string past_f = digest;
  for (std::size_t i = 0; i + 1 < past_f.size(); i += 2) {
    if (std::isdigit(static_cast<unsigned char>(past_f[i + 1])) && (std::stoi(past_f.substr(i, 1), nullptr, 16) & 1)) {
      past_f[i + 1] = static_cast<char>('g' + (past_f[i + 1] - '0'));
      break;
    }
  }
  for (const std::string& spelt : {upper(2), upper(1), past_f, digest.substr(1), digest + "0"}) {
    SCOPED_TRACE(spelt);
    ASSERT_NE(spelt, digest);
    protocol::installer::Installation record;
    auto* kept = record.add_files();
    kept->set_path("C:\\kept.txt");
    kept->set_sha256(spelt);
    ASSERT_TRUE(installer::save_installation(record, installation_json().string()));
    ASSERT_TRUE(install_one());
    const auto saved = installer::load_installation(installation_json().string());
    std::map<std::string, std::string> entries;
    for (const auto& file : saved.files()) entries[file.path()] = file.sha256();
    EXPECT_EQ(entries, (std::map<std::string, std::string>{{"C:\\kept.txt", spelt}, {installed, digest}}));
    EXPECT_EQ(saved.files_size(), 2);
  }
}

// The record's index tells digests apart by all their bytes: among entries whose digests share
// their first bytes with the installed path's (where the index looks first) and differ after, the
// path's own entry is found wherever it stands and kept as it is, and with none of them its own
// the installed file gets an entry of its own. Enough entries that the index grows while read.
TEST_F(RecordFolderTest, TheRecordsIndexTellsDigestsApartByAllTheirBytes) {
  const std::string installed = kRecordBackend + "\\a.txt";
  const std::string digest = util::sha256_hex(installed);
  constexpr int kEntries = 200;
  for (const int own : {-1, 0, kEntries / 2, kEntries - 1}) {
    SCOPED_TRACE(own);
    protocol::installer::Installation record;
    for (int i = 0; i < kEntries; ++i) {
      auto* entry = record.add_files();
      if (i == own) {
        entry->set_path("C:\\as it was recorded");
        entry->set_sha256(digest);
        continue;
      }
      // The first half as the path's, the rest another digest's.
      std::string other = util::sha256_hex(std::to_string(i));
      other.replace(0, 32, digest, 0, 32);
      ASSERT_NE(other, digest);
      entry->set_path("C:\\other" + std::to_string(i));
      entry->set_sha256(other);
    }
    ASSERT_TRUE(installer::save_installation(record, installation_json().string()));
    ASSERT_TRUE(install_one());
    const auto saved = installer::load_installation(installation_json().string());
    ASSERT_EQ(saved.files_size(), own < 0 ? kEntries + 1 : kEntries);
    for (int i = 0; i < kEntries; ++i) EXPECT_EQ(saved.files(i).path(), record.files(i).path());
    if (own < 0) {
      EXPECT_EQ(saved.files(kEntries).path(), installed);
      EXPECT_EQ(saved.files(kEntries).sha256(), digest);
    }
  }
}

// A killed run's journal names a folder to make, a file and a staged copy in it. After the kill the
// folder is made by another user (below ProgramData, where users may make folders) or left for
// others or the group to write to: the replay records neither the folder nor the file and removes
// nothing in it. The kill's own folder is recorded with its file and its staged copy goes; in the
// users' folder, a file in a user's own folder is the installation's as before.
TEST_F(RecordFolderTest, AReplayNeverTakesAFolderAnotherUserMadeAfterTheKill) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root";
  sfs::permissions(root_.drive_c("ProgramData"), sfs::perms(01777));
  sfs::permissions(root_.drive_c("Users"), sfs::perms(01777));
  const auto made_by_her = [&](const std::string& folder) {
    qorv::test::let_second_user_reach(root_.path(), host(folder).parent_path());
    EXPECT_EQ(qorv::test::run_as_second_user([&] { return ::mkdir(host(folder).c_str(), 0755) == 0 ? 0 : 1; }), 0);
  };
  const auto made_by_root = [&](unsigned bits) {
    return [this, bits](const std::string& folder) {
      sfs::create_directory(host(folder));
      sfs::permissions(host(folder), sfs::perms(bits));
    };
  };
  const struct {
    const char* what;
    std::string folder;
    std::function<void(const std::string&)> make;
    bool journalled;  // the folder has its own journal line
    bool taken;       // the folder (when journalled) and the file are recorded, the staged copy removed
  } cases[] = {
      {"hers", "C:\\ProgramData\\Hers", made_by_her, true, false},
      {"root's, others may write", "C:\\ProgramData\\Others", made_by_root(0757), true, false},
      {"root's, the group may write", "C:\\ProgramData\\Group", made_by_root(0775), true, false},
      {"the kill's own", "C:\\ProgramData\\Own", made_by_root(0755), true, true},
      {"a user's own, in the users' folder", "C:\\Users\\her", made_by_her, false, true},
  };
  std::string lines;
  const auto line = [&](const char* kind, std::string path) {
    std::string escaped;
    for (const char c : path) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    lines += std::string("{\"") + kind + "\":\"" + escaped + "\"}\n";
  };
  for (const auto& c : cases) {
    c.make(c.folder);
    // What stands at the journalled names, whoever put it there.
    write(host(c.folder + "\\x.txt"), "left");
    write(host(c.folder + "\\x.txt.0123456789ab"), "left");
    if (c.journalled) line("folder", c.folder);
    line("file", c.folder + "\\x.txt");
    line("staged", c.folder + "\\x.txt.0123456789ab");
  }
  write(journal(), lines);
  sfs::permissions(data_folder(), sfs::perms(0755));
  ASSERT_TRUE(install_one());
  const auto folders = recorded_folders();
  const auto record = installer::load_installation(installation_json().string());
  std::set<std::string> files;
  for (const auto& file : record.files()) files.insert(file.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(folders.count(c.folder), c.taken && c.journalled ? 1u : 0u);
    EXPECT_EQ(files.count(c.folder + "\\x.txt"), c.taken ? 1u : 0u);
    EXPECT_EQ(sfs::exists(host(c.folder + "\\x.txt.0123456789ab")), !c.taken);
    EXPECT_EQ(read(host(c.folder + "\\x.txt")), "left");
  }
  EXPECT_FALSE(sfs::exists(journal()));
}

// A journal far larger than any installation writes (1 GiB, sparse) is refused whole, read no
// further than its bound: nothing is installed, nothing of it replayed (neither its start nor its
// end) and it stays as it is, with the record.
TEST_F(RecordFolderTest, HugeJournalIsRefusedAndKept) {
  qorv::test::create_folders(host(kRecordBackend + "\\early"));
  write(journal(), "{\"folder\":\"C:\\\\Program Files\\\\VazuDuderUzaz\\\\early\"}\n");
  const std::uintmax_t gib = std::uintmax_t{1} << 30;
  sfs::resize_file(journal(), gib);
  EXPECT_FALSE(install_one());
  EXPECT_EQ(sfs::file_size(journal()), gib);
  EXPECT_FALSE(sfs::exists(installation_json()));
  EXPECT_FALSE(sfs::exists(host(kRecordBackend + "\\a.txt")));
}

// A record that cannot be saved fails the installation and keeps the journal for the next one,
// whether the save fails during the copy or during the replay of a killed run's journal: a journal
// is never cleared over a record that lacks its steps.
TEST_F(RecordFolderTest, UnsavedRecordFailsTheInstallation) {
  const std::string left = kRecordBackend + "\\left";
  const struct {
    const char* at;  // the line before which the record can no longer be saved
    bool killed_run;
  } cases[] = {{"Copying ", false}, {"Completing the record of an installation that was cut short", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    sfs::remove_all(root_.drive_c("ProgramData"));
    sfs::remove_all(host(kRecordBackend));
    qorv::test::create_folders(data_folder());
    if (c.killed_run) {
      qorv::test::create_folders(host(left));
      write(journal(), "{\"folder\":\"C:\\\\Program Files\\\\VazuDuderUzaz\\\\left\"}\n");
    }
    const auto previous = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("block", std::make_shared<action_sink>(c.at, [&] {
      // A folder that is not empty at the record's name: no save can be renamed onto it.
      sfs::remove(data_folder() / "installation.json");
      write(data_folder() / "installation.json" / "held", "");
    })));
    const bool installed = install_one();
    spdlog::set_default_logger(previous);
    EXPECT_FALSE(installed);
    EXPECT_TRUE(sfs::exists(journal()));
    sfs::remove_all(data_folder() / "installation.json");
    ASSERT_TRUE(install_one());
    const auto record = installer::load_installation(installation_json().string());
    ASSERT_EQ(record.files_size(), 1);
    EXPECT_EQ(record.files(0).path(), kRecordBackend + "\\a.txt");
    EXPECT_EQ(recorded_folders().count(left), c.killed_run ? 1u : 0u);
  }
}

// A kill during a record save leaves its temporary beside the record: the next installation
// removes it, and leaves anything else of the folder (a record kept aside) alone.
TEST_F(RecordFolderTest, TemporariesOfAnInterruptedSaveAreRemoved) {
  write(data_folder() / "installation.json.0123456789ab", "half a record");
  write(data_folder() / "installation.json.a1B2c3", "half a record of an earlier build");
  write(data_folder() / "installation.json.unreadable-20261214T080000Z-abc", "kept aside");
  write(data_folder() / "devices.json.0123456789ab", "not the record's");
  ASSERT_TRUE(install_one());
  EXPECT_FALSE(sfs::exists(data_folder() / "installation.json.0123456789ab"));
  EXPECT_FALSE(sfs::exists(data_folder() / "installation.json.a1B2c3"));
  EXPECT_TRUE(sfs::exists(data_folder() / "installation.json.unreadable-20261214T080000Z-abc"));
  EXPECT_TRUE(sfs::exists(data_folder() / "devices.json.0123456789ab"));
}

// A file whose name is as long as the platform allows installs, and updates again and again: its
// staged copy's name is no longer than the limit.
TEST_F(RecordFolderTest, LongestFileNamesUpdate) {
  for (const std::size_t length : {238u, 250u, 255u}) {
    SCOPED_TRACE(length);
    const std::string name = std::string(length - 4, 'n') + ".txt";
    Installer section;
    add_file(section, name, "{backend_root}\\" + name);
    for (const char* content : {"first", "second", "third"}) {
      test_installer inst(depository_);
      ASSERT_TRUE(inst.install_depot(make_depot("long", section, {{name, content}}), {}, {}, true, nullptr)) << content;
      EXPECT_EQ(read(host(kRecordBackend + "\\" + name)), content);
    }
  }
  for (const auto& entry : sfs::recursive_directory_iterator(host(kRecordBackend)))
    EXPECT_FALSE(looks_staged(entry.path().string())) << entry.path();
}

}  // namespace
}  // namespace qorv::installer::test
