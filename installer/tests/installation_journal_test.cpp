// Installations cut short by a kill: the next run records every folder the killed runs made and
// removes their staged copies, so that an uninstall driven by the record leaves the machine as it
// was before.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "depot_fixture.h"
#include "filesystem/no_follow.h"
#include "filesystem/temporary_file.h"
#include "installation_journal.h"
#include "installer/installer.h"
#include "test_support/log_capture.h"
#include "qorv_util/paths.h"

namespace qorv::installer::test {
namespace {

namespace sfs = std::filesystem;
using protocol::installer::Installer;

const char* const kJournalBackend = "C:\\Program Files\\VazuDuderUzaz";
const char* const kRecordFolder = "ProgramData/VazuDuderUzaz";

// Kills its process at the `target`-th log line that starts with `prefix`: at once, or after a
// delay of a few microseconds so that the kill lands inside the step that follows the line.
class kill_sink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  kill_sink(std::string prefix, int target, std::chrono::microseconds delay)
      : prefix_(std::move(prefix)), target_(target), delay_(delay) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (text.substr(0, prefix_.size()) != prefix_ || ++seen_ != target_) return;
    if (delay_.count() == 0) ::raise(SIGKILL);
    std::thread([delay = delay_] {
      std::this_thread::sleep_for(delay);
      ::raise(SIGKILL);
    }).detach();
  }
  void flush_() override {}

 private:
  const std::string prefix_;
  const int target_;
  const std::chrono::microseconds delay_;
  int seen_ = 0;
};

// Hands each log line to `seen`.
class line_sink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit line_sink(std::function<void(std::string_view)> seen) : seen_(std::move(seen)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override { seen_(std::string_view(msg.payload.data(), msg.payload.size())); }
  void flush_() override {}

 private:
  const std::function<void(std::string_view)> seen_;
};

class InstallationJournalTest : public DepotTest {
 protected:
  // Every file and folder below drive C: (file contents kept), without the record's own folder,
  // which the uninstaller removes last.
  static std::map<std::string, std::string> machine_files(const sfs::path& drive) {
    std::map<std::string, std::string> found;
    for (auto it = sfs::recursive_directory_iterator(drive); it != sfs::recursive_directory_iterator(); ++it) {
      const std::string relative = sfs::relative(it->path(), drive).generic_string();
      if (relative == kRecordFolder) {
        it.disable_recursion_pending();
        continue;
      }
      found[relative] = it->is_directory() ? std::string("<folder>") : read(it->path());
    }
    return found;
  }

  // Starts installing `depot` in a child process that kills itself at the `target`-th `prefix`
  // line (never, for a target past the installation's lines); the child's id.
  pid_t start_install(const protocol::updates::Depot& depot, const std::string& prefix, int target,
                      std::chrono::microseconds delay) {
    const pid_t child = ::fork();
    if (child == 0) {
      auto logger = std::make_shared<spdlog::logger>("kill", std::make_shared<kill_sink>(prefix, target, delay));
      logger->set_level(spdlog::level::trace);
      spdlog::set_default_logger(logger);
      test_installer inst(depository_);
      ::_exit(inst.install_depot(depot, {}, {}, true, nullptr) ? 0 : 1);
    }
    return child;
  }
  // Waits for the child; true when the kill ended it.
  static bool killed(pid_t child) {
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  // Installs `depot` in a child process that kills itself at the `target`-th `prefix` line;
  // true when the kill ended it.
  bool install_killed(const protocol::updates::Depot& depot, const std::string& prefix, int target,
                      std::chrono::microseconds delay) {
    return killed(start_install(depot, prefix, target, delay));
  }

  // The files of a depot of `count` files in 15 x 15 folders below `top`, each named after `tag`.
  static std::vector<std::pair<std::string, std::string>> many_files(const std::string& top, const std::string& tag,
                                                                     int count) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < count; ++i) {
      const int leaf = i % 225;
      files.emplace_back(top + "/d" + std::to_string(leaf / 15) + "/e" + std::to_string(leaf % 15) + "/" + tag +
                             std::to_string(i) + ".txt",
                         tag + " content " + std::to_string(i));
    }
    return files;
  }

  // A depot whose folder `top` of `count` files goes into the product's folder.
  protocol::updates::Depot product_depot(const std::string& name, const std::string& top, const std::string& tag,
                                         int count) {
    Installer section;
    add_file(section, top, "{backend_root}");
    return make_depot(name, section, many_files(top, tag, count));
  }
  // Installs `depot`; `staged` gets how many staged names the journal holds when its first file is
  // copied (what the first journal write held).
  bool install_noting_first_write(const protocol::updates::Depot& depot, std::size_t& staged) {
    const auto previous = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("count", std::make_shared<action_sink>("Copying ", [&] {
      std::error_code ec;
      const filesystem::folder_handle folder =
          filesystem::open_folder_no_follow(filesystem::path("C:\\ProgramData\\VazuDuderUzaz"), ec);
      staged = detail::installation_journal(folder).read().staged.size();
    })));
    test_installer inst(depository_);
    const bool installed = inst.install_depot(depot, {}, {}, true, nullptr);
    spdlog::set_default_logger(previous);
    return installed;
  }
  // Installs the depot `name` of one file, `content`, at `destination`.
  bool install_one_file(const std::string& name, const std::string& destination, const std::string& content) {
    Installer section;
    add_file(section, "one", destination);
    test_installer inst(depository_);
    return inst.install_depot(make_depot(name, section, {{"one", content}}), {}, {}, true, nullptr);
  }
  bool install_quietly(const protocol::updates::Depot& depot) {
    test_installer inst(depository_);
    qorv::test::LogCapture quiet;  // thousands of lines are not worth printing
    return inst.install_depot(depot, {}, {}, true, nullptr);
  }

  // What every run must end with: each file and folder the installations left below drive C
  // named in the record, no staged copy, no journal; an uninstall driven by the record then
  // leaves the machine as `before`. The record goes too, for the next run.
  void expect_everything_recorded_then_undo(const std::map<std::string, std::string>& before) {
    EXPECT_FALSE(sfs::exists(journal()));
    const auto record = installer::load_installation(installation_json().string());
    std::set<std::string> recorded;
    for (const auto& file : record.files()) recorded.insert(host(file.path()).generic_string());
    for (const auto& folder : record.folders()) recorded.insert(host(folder.path()).generic_string());
    for (const auto& [name, content] : machine_files(root_.drive_c())) {
      EXPECT_FALSE(looks_staged(name)) << "staged copy left: " << name;
      if (before.count(name) != 0 || name.rfind("depots", 0) == 0) continue;
      EXPECT_EQ(recorded.count(root_.drive_c(name).generic_string()), 1u) << "not recorded: " << name;
    }
    uninstall_from_record();
    EXPECT_EQ(machine_files(root_.drive_c()), before);
    sfs::remove(installation_json());
  }

  // The kill runs of a test: QORV_INSTALL_KILLS when set (the full check asks for 30 or more),
  // else `fallback`.
  static int runs_wanted(int fallback) {
    const char* wanted = std::getenv("QORV_INSTALL_KILLS");
    return wanted != nullptr ? std::max(1, std::atoi(wanted)) : fallback;
  }

  // The machine's own folders, there before any installation.
  void make_machine_folders() const {
    (void)paths::get_path_placeholders();
    (void)paths::get_installation_json_path();
    for (const char* folder : {"Program Files", "Program Files (x86)", "ProgramData", "Users"})
      sfs::create_directories(root_.drive_c(folder));
  }

  // What an uninstaller driven by the record does: each recorded file removed, then each recorded
  // folder that is empty, the deepest first.
  void uninstall_from_record() {
    const auto record = installer::load_installation("C:\\ProgramData\\VazuDuderUzaz\\installation.json");
    for (const auto& file : record.files()) sfs::remove(host(file.path()));
    std::vector<std::string> folders;
    for (const auto& folder : record.folders()) folders.push_back(folder.path());
    std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& folder : folders) {
      std::error_code ec;
      sfs::remove(host(folder), ec);  // a folder that still holds something stays
    }
  }

  sfs::path journal() const { return root_.drive_c(std::string(kRecordFolder) + "/installation.journal"); }
};

TEST_F(InstallationJournalTest, KilledInstallationsAreCompletedAndUndoneFromTheRecord) {
  // 15 x 15 folders of 5 or 6 files each: 1,200 files in 241 folders below the product folder, more
  // staged names than four journal writes hold.
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 1200; ++i) {
    const int leaf = i % 225;
    files.emplace_back("bin/d" + std::to_string(leaf / 15) + "/e" + std::to_string(leaf % 15) + "/f" +
                           std::to_string(i) + ".txt",
                       "content " + std::to_string(i));
  }
  Installer section;
  add_file(section, "bin", "{backend_root}");
  const auto depot = make_depot("core", section, files);
  // The machine's own folders, which the stand-in makes on first use, are there before.
  make_machine_folders();
  const auto before = machine_files(root_.drive_c());

  const char* wanted = std::getenv("QORV_INSTALL_KILLS");
  const int kills_wanted = wanted != nullptr ? std::max(30, std::atoi(wanted)) : 30;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // The line before each kind of step: the folders of a file, its staged copy, the next entry.
  const char* const points[] = {"Creating the directory tree", "Copying ", "Checking... "};
  int kills = 0;
  for (int attempt = 0; kills < kills_wanted && attempt < 2 * kills_wanted; ++attempt) {
    const std::string prefix = points[random() % 3];
    // Most kills land among the first 300 files, where the folders are made; every fifth anywhere
    // in the installation.
    const int target = 1 + static_cast<int>(random() % (attempt % 5 == 0 ? 1200 : 300));
    const auto delay = std::chrono::microseconds(attempt % 2 == 0 ? 0 : 1 + random() % 300);
    if (install_killed(depot, prefix, target, delay)) ++kills;
  }
  EXPECT_GE(kills, kills_wanted);

  test_installer inst(depository_);
  {
    qorv::test::LogCapture quiet;  // 15,000 lines are not worth printing
    ASSERT_TRUE(inst.install_depot(depot, {}, {}, true, nullptr));
  }
  EXPECT_FALSE(sfs::exists(journal()));
  const auto record = inst.installation();
  std::set<std::string> recorded_files;
  for (const auto& file : record.files()) recorded_files.insert(file.path());
  std::set<std::string> recorded_folders;
  for (const auto& folder : record.folders()) recorded_folders.insert(host(folder.path()).generic_string());
  EXPECT_EQ(recorded_files.size(), files.size());
  for (const auto& [name, content] : files) {
    std::string windows = std::string(kJournalBackend) + "\\" + name;
    std::replace(windows.begin(), windows.end(), '/', '\\');
    EXPECT_EQ(read(host(windows)), content) << name;
    EXPECT_EQ(recorded_files.count(windows), 1u) << name;
  }
  const auto after = machine_files(root_.drive_c());
  int new_folders = 0;
  for (const auto& [name, content] : after) {
    EXPECT_FALSE(looks_staged(name)) << name;
    if (content != "<folder>" || before.count(name) != 0) continue;
    ++new_folders;
    EXPECT_EQ(recorded_folders.count(root_.drive_c(name).generic_string()), 1u) << "not recorded: " << name;
  }
  EXPECT_GE(new_folders, 241);

  uninstall_from_record();
  EXPECT_EQ(machine_files(root_.drive_c()), before);
}

// A killed run of one build followed by an installation of another build with other files: every
// file and folder the killed run made is recorded (or removed) by the next installation.
TEST_F(InstallationJournalTest, KilledBuildFollowedByAnotherBuildLeavesNothingUnrecorded) {
  const auto first = product_depot("core", "bin", "f", 3000);
  const auto second = product_depot("core2", "lib", "g", 100);
  make_machine_folders();
  const auto before = machine_files(root_.drive_c());

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const char* const points[] = {"Creating the directory tree", "Copying ", "Checking... "};
  const int runs = runs_wanted(4);
  int kills = 0;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const auto delay = std::chrono::microseconds(run % 2 == 0 ? 0 : 1 + random() % 300);
    kills += install_killed(first, points[random() % 3], 1 + static_cast<int>(random() % 3000), delay) ? 1 : 0;
    ASSERT_TRUE(install_quietly(second));
    expect_everything_recorded_then_undo(before);
  }
  EXPECT_GE(kills, runs / 2);
}

// Two installations started at once (one of them often killed), then a third: the machine-wide
// lock lets one write the record at a time, and whatever either made is recorded.
TEST_F(InstallationJournalTest, TwoInstallationsAtOnceLoseNoRecord) {
  const auto a = product_depot("a", "a", "p", 300);
  const auto b = product_depot("b", "b", "q", 300);
  make_machine_folders();
  const auto before = machine_files(root_.drive_c());

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const int runs = runs_wanted(4);
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // Every other run kills one of the two somewhere in its copy; the other always completes.
    const int kill_at = run % 2 == 0 ? 1 + static_cast<int>(random() % 300) : 1 << 30;
    const bool kill_a = random() % 2 == 0;
    const pid_t first = start_install(a, "Copying ", kill_a ? kill_at : 1 << 30, std::chrono::microseconds(0));
    const pid_t second = start_install(b, "Copying ", kill_a ? 1 << 30 : kill_at, std::chrono::microseconds(0));
    // Each was killed or installed: the one that found the lock taken waited for it (or for the
    // holder's death) and went on, never gave up.
    for (const pid_t child : {first, second}) {
      int status = 0;
      EXPECT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
    }
    ASSERT_TRUE(install_quietly(a));
    expect_everything_recorded_then_undo(before);
  }
}

// A journal left by a kill: its folders are recorded when they exist, its staged copies removed,
// and a torn last line is not read.
TEST_F(InstallationJournalTest, JournalOfAKilledRunIsReadUpToItsLastWholeLine) {
  const std::string backend = kJournalBackend;
  qorv::test::create_folders(host(backend + "\\made"));
  qorv::test::create_folders(host(backend + "\\torn"));
  write(host(backend + "\\a.txt.qorv-new-12345678"), "half");
  write(host(backend + "\\keep.txt"), "not a staged copy");
  write(journal(), "{\"folder\":\"" + std::string("C:\\\\Program Files\\\\VazuDuderUzaz\\\\made") + "\"}\n" +
                       "{\"folder\":\"C:\\\\Program Files\\\\VazuDuderUzaz\\\\never-made\"}\n" +
                       "{\"staged\":\"C:\\\\Program Files\\\\VazuDuderUzaz\\\\a.txt.qorv-new-12345678\"}\n" +
                       "{\"staged\":\"C:\\\\Program Files\\\\VazuDuderUzaz\\\\keep.txt\"}\n" +
                       "not a step\n" + "{\"folder\":\"C:\\\\Program Files\\\\VazuDuderUzaz\\\\torn\"}");
  Installer section;
  add_file(section, "a.txt", "{backend_root}\\a.txt");
  test_installer inst(depository_);
  ASSERT_TRUE(inst.install_depot(make_depot("d", section, {{"a.txt", "a"}}), {}, {}, true, nullptr));
  std::set<std::string> folders;
  const auto record = inst.installation();
  for (const auto& folder : record.folders()) folders.insert(folder.path());
  EXPECT_EQ(folders, (std::set<std::string>{backend + "\\made"}));
  EXPECT_FALSE(sfs::exists(host(backend + "\\a.txt.qorv-new-12345678")));
  EXPECT_EQ(read(host(backend + "\\keep.txt")), "not a staged copy") << "only staged copies are removed";
  EXPECT_EQ(read(host(backend + "\\a.txt")), "a");
  EXPECT_FALSE(sfs::exists(journal()));
}

// The staged copies a killed run of this build or an earlier one left are removed, and nothing
// else the journal calls staged: a temporary name counts only beside a file the journal names in
// the same folder (the name cut short for a long file name as the file layer cuts it), an earlier
// build's name by its mark. The journal of an earlier build is completed: its file recorded.
TEST_F(InstallationJournalTest, StagedCopiesOfEveryBuildAreRemovedAndNothingElse) {
  const std::string backend = kJournalBackend;
  const std::string escaped = "C:\\\\Program Files\\\\VazuDuderUzaz\\\\";
  const std::string long_name = std::string(246, 'n') + ".txt";
  const struct {
    std::string staged;
    std::string file;  // journalled beside it; empty: none
    bool removed;
  } cases[] = {
      {".qorv-new-0123456789abcdef", "", true},          // an earlier build's
      {"b.txt.qorv-new-89abcdef", "", true},             // an earlier build's, older
      {"c.txt.0123456789ab", "c.txt", true},
      {std::string(242, 'n') + ".0123456789ab", long_name, true},
      {"d.txt.0123456789ab", "", false},                 // no file of its name journalled
      {"e.txt.0123456789ab", "sub\\\\e.txt", false},     // its file is in another folder
      {"f.txt.0123456789ab", "g.txt", false},
      {".qorv-new-0123456789abcdeg", "", false},
      // One character off an earlier build's forms: kept.
      {".qorv-new-0123456789abcdef0", "", false},     // a digit too many
      {"x.qorv-new0123456789abcdef", "", false},      // the digits without the mark
      {".qorv-new-89abcdef", "", false},              // the older form without a name before it
      {"b.txt.qorv-new-89abcdeg", "", false},
      {"b.txt.qorv-old-89abcdef", "", false},
  };
  std::string lines;
  for (const auto& c : cases) {
    write(host(backend + "\\" + c.staged), "half");
    lines += "{\"staged\":\"" + escaped + c.staged + "\"}\n";
    if (!c.file.empty()) lines += "{\"file\":\"" + escaped + c.file + "\"}\n";
  }
  write(host(backend + "\\c.txt"), "left by the kill");
  lines += "{\"file\":\"" + escaped + "a.txt\"}\n";
  // A staged copy of a link is the link itself: it goes, and what it leads to stays.
  const auto victim = root_.path() / "victim.txt";
  write(victim, "victim");
  sfs::create_symlink(victim, host(backend + "\\h.txt.0123456789ab"));
  lines += "{\"staged\":\"" + escaped + "h.txt.0123456789ab\"}\n{\"file\":\"" + escaped + "h.txt\"}\n";
  write(journal(), lines);
  Installer section;
  add_file(section, "a.txt", "{backend_root}\\a.txt");
  test_installer inst(depository_);
  ASSERT_TRUE(inst.install_depot(make_depot("d", section, {{"a.txt", "a"}}), {}, {}, true, nullptr));
  for (const auto& c : cases) EXPECT_EQ(sfs::exists(host(backend + "\\" + c.staged)), !c.removed) << c.staged;
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(host(backend + "\\h.txt.0123456789ab"))));
  EXPECT_EQ(read(victim), "victim");
  std::set<std::string> files;
  const auto record = inst.installation();
  for (const auto& file : record.files()) files.insert(file.path());
  EXPECT_EQ(files, (std::set<std::string>{backend + "\\a.txt", backend + "\\c.txt"}));
  EXPECT_FALSE(sfs::exists(journal()));
}

// The journal's lines are nlohmann's JSON objects of one member, written the way its printer writes
// them (any path: quotes, backslashes, control characters, other scripts, bytes that are no UTF-8
// as U+FFFD); each comes back from the journal as written.
TEST_F(InstallationJournalTest, JournalLinesAreThePrintersObjectsAndReadBack) {
  const std::vector<std::string> folders = {"C:\\P\\new \"quoted\"", "C:\\P\\Gr\xC3\xBC\xC3\x9F\xE6\x97\xA5"};
  const std::vector<std::string> staged = {"C:\\P\\tab\tline\nend\x01\x1f.1234abcd", "C:\\P\\broken\xC3(\xFF"};
  std::vector<std::string> files = {"C:\\P\\plain.dll", "C:/P/<&>/\x7f", ""};
  // Each control character alone in its path (escaped as the printer escapes it, never raw), and
  // the printable ends.
  for (int byte = 0; byte <= 0x7F; byte = byte == 0x1F ? 0x7F : byte + 1)
    files.push_back("C:\\P\\one" + std::string(1, static_cast<char>(byte)));
  files.push_back("C:\\P\\ ~");
  std::vector<const std::string*> staged_held, files_held;
  for (const auto& one : staged) staged_held.push_back(&one);
  for (const auto& one : files) files_held.push_back(&one);
  std::error_code ec;
  sfs::create_directories(root_.drive_c(kRecordFolder));
  ::chmod(root_.drive_c(kRecordFolder).c_str(), 0755);
  const filesystem::folder_handle folder =
      filesystem::open_folder_no_follow(filesystem::path("C:\\ProgramData\\VazuDuderUzaz"), ec);
  ASSERT_TRUE(folder) << ec.message();
  {
    detail::installation_journal journal(folder);
    journal.note_ahead(folders, staged_held, files_held);
    journal.note_ahead(folders, staged, files);  // the form that takes copies writes the same lines
    journal.note_ahead(folders, staged_held, files_held);  // and a write again holds its own lines only
  }
  std::string expected;
  for (const auto& [kind, paths] : {std::pair{"folder", &folders}, {"staged", &staged}, {"file", &files}})
    for (const auto& path : *paths)
      expected += nlohmann::json{{kind, path}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  EXPECT_EQ(read(journal()), expected + expected + expected);
  const auto steps = detail::installation_journal(folder).read();
  ASSERT_EQ(steps.staged.size(), 6u);
  EXPECT_EQ(steps.folders[0], folders[0]);
  EXPECT_EQ(steps.folders[1], folders[1]);
  EXPECT_EQ(steps.staged[0], staged[0]);
  EXPECT_EQ(steps.staged[1], "C:\\P\\broken\xEF\xBF\xBD(\xEF\xBF\xBD");
  EXPECT_EQ(steps.files[1], files[1]);
  EXPECT_EQ(steps.files[2], "");
  ASSERT_EQ(steps.files.size(), 3 * files.size());
  for (std::size_t i = 3; i < files.size(); ++i) EXPECT_EQ(steps.files[i], files[i]);
}

// A staged name lies in its file's folder, spelt as the file's folder is, and is a temporary name
// of the file's name (what a replay removes); the text of a file in the folder is joined by text.
TEST_F(InstallationJournalTest, StagedNamesAreTemporariesBesideTheirFile) {
  struct Case {
    std::string file, folder, name;
  };
  const Case cases[] = {
      {"C:\\P\\a\\b.dll", "C:\\P\\a\\", "b.dll"},
      {"C:\\P\\Gr\xC3\xBC\xC3\x9F\\\xE6\x97\xA5.txt", "C:\\P\\Gr\xC3\xBC\xC3\x9F\\", "\xE6\x97\xA5.txt"},
      {"C:/P/a/b.dll", "C:/P/a\\", "b.dll"},       // by the path's grammar: its folder, then a backslash
      {"C:\\P\\a\\\\b.dll", "C:\\P\\a\\", "b.dll"},  // a doubled separator counts once
      {"C:\\b.dll", "C:\\", "b.dll"},
      {"\\\\server\\share\\b.dll", "\\\\server\\share\\", "b.dll"},
      {std::string(250, 'n') + "\\" + std::string(250, 'x'), std::string(250, 'n') + "\\", std::string(250, 'x')},
  };
  for (const Case& c : cases) {
    const std::string staged = detail::staged_name(c.file);
    ASSERT_GT(staged.size(), c.folder.size()) << c.file;
    EXPECT_EQ(staged.substr(0, c.folder.size()), c.folder) << c.file;
    const std::string name = staged.substr(c.folder.size());
    EXPECT_EQ(name.find_first_of("\\/"), std::string::npos) << staged;
    EXPECT_TRUE(filesystem::is_temporary_name(c.name, name)) << staged;
    EXPECT_NE(detail::staged_name(c.file), staged) << "drawn anew each time";
  }
}

// An update's copy is made at the name the journal holds for it, and only there, exclusively:
// something put at that name once the line is written (as a kill's leftover would be) stops the
// copy and stays as it is, and the installed file is not replaced.
TEST_F(InstallationJournalTest, AnUpdatesCopyIsMadeAtTheNameItsJournalLineHolds) {
  const std::string backend = kJournalBackend;
  write(host(backend + "\\a.txt"), "installed");
  std::vector<std::string> staged;
  const auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("plant", std::make_shared<action_sink>("Copying ", [&] {
    std::error_code ec;
    const filesystem::folder_handle folder =
        filesystem::open_folder_no_follow(filesystem::path("C:\\ProgramData\\VazuDuderUzaz"), ec);
    staged = detail::installation_journal(folder).read().staged;
    if (staged.size() == 1) write(host(staged[0]), "planted");
  })));
  Installer section;
  add_file(section, "a.txt", "{backend_root}\\a.txt");
  test_installer inst(depository_);
  const bool installed = inst.install_depot(make_depot("d", section, {{"a.txt", "new"}}), {}, {}, true, nullptr);
  spdlog::set_default_logger(previous);
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_TRUE(looks_staged(staged[0])) << staged[0];
  EXPECT_FALSE(installed);
  EXPECT_EQ(read(host(backend + "\\a.txt")), "installed");
  EXPECT_EQ(read(host(staged[0])), "planted");
}

// An update of one file more than the staged names one journal write holds (256): the first write
// holds 256, the next goes on from the entry the last one stopped before, so every file is
// journalled and replaced.
TEST_F(InstallationJournalTest, AnUpdatePastOneJournalWriteReplacesEveryFile) {
  constexpr int kFiles = 257;
  std::size_t first_write = 0;
  for (const char* version : {"1", "2"}) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < kFiles; ++i) files.emplace_back("bin/f" + std::to_string(i) + ".txt", version);
    Installer section;
    add_file(section, "bin", "{backend_root}");
    const auto depot = make_depot("core", section, files);
    ASSERT_TRUE(install_noting_first_write(depot, first_write)) << version;
  }
  EXPECT_EQ(first_write, 256u);
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(read(host(std::string(kJournalBackend) + "\\bin\\f" + std::to_string(i) + ".txt")), "2") << i;
}

// An update of files each in a folder of its own: a journal write stops once 256 destination
// folders are held (the 4 on the way, "C:\\" to "bin", and one per file), and the next write
// goes on from there, so every file is replaced.
TEST_F(InstallationJournalTest, AJournalWriteStopsAtTheHeldFoldersBound) {
  constexpr int kFiles = 300;
  std::size_t first_write = 0;
  for (const char* version : {"1", "2"}) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < kFiles; ++i) files.emplace_back("bin/d" + std::to_string(i) + "/f.txt", version);
    Installer section;
    add_file(section, "bin", "{backend_root}");
    const auto depot = make_depot("core", section, files);
    ASSERT_TRUE(install_noting_first_write(depot, first_write)) << version;
  }
  EXPECT_EQ(first_write, 256u - 4u);
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(read(host(std::string(kJournalBackend) + "\\bin\\d" + std::to_string(i) + "\\f.txt")), "2") << i;
}

// A journal line is taken only below an installation root, judged element by element: a sibling
// whose name starts with a root's name ("Program Files Evil" beside "Program Files") is not below
// it, and its folders are not recorded nor its staged copies removed.
TEST_F(InstallationJournalTest, JournalStepsBesideTheRootsAreRefused) {
  make_machine_folders();
  const char* const siblings[] = {"C:\\Program Files Evil", "C:\\Program Files (x86)x", "C:\\ProgramDataX",
                                  "C:\\UsersEvil"};
  std::string lines;
  for (const char* sibling : siblings) {
    qorv::test::create_folders(host(std::string(sibling) + "\\made"));
    write(host(std::string(sibling) + "\\a.txt.qorv-new-12345678"), "theirs");
    std::string escaped;  // as JSON writes a backslash
    for (const char* c = sibling; *c != '\0'; ++c) escaped += *c == '\\' ? std::string("\\\\") : std::string(1, *c);
    lines += "{\"folder\":\"" + escaped + "\\\\made\"}\n";
    lines += "{\"staged\":\"" + escaped + "\\\\a.txt.qorv-new-12345678\"}\n";
  }
  write(journal(), lines);
  qorv::test::LogCapture log;
  test_installer inst(depository_);
  ASSERT_TRUE(inst.install_depot(make_depot("d", Installer(), {}), {}, {}, true, nullptr));
  EXPECT_EQ(inst.installation().folders_size(), 0);
  for (const char* sibling : siblings) {
    EXPECT_EQ(read(host(std::string(sibling) + "\\a.txt.qorv-new-12345678")), "theirs") << sibling;
    EXPECT_TRUE(sfs::is_directory(host(std::string(sibling) + "\\made"))) << sibling;
  }
  bool refused = false;
  for (const auto& line : log.lines()) refused = refused || line.find("Refused 8 steps") != std::string::npos;
  EXPECT_TRUE(refused);
}

// A journal no installation writes (past its 64 MiB bound) is refused whole: nothing is installed,
// the journal and the record stay byte for byte; at the bound and one byte under it, it is read to
// its end. The step at
// its end is the one a replay of its start alone would drop.
TEST_F(InstallationJournalTest, JournalPastItsBoundIsRefusedWholeAndKept) {
  constexpr std::uint64_t kBound = std::uint64_t{64} << 20;
  const std::string backend = kJournalBackend;
  qorv::test::create_folders(host(backend + "\\first"));
  qorv::test::create_folders(host(backend + "\\last"));
  const std::string first = "{\"folder\":\"C:\\\\Program Files\\\\VazuDuderUzaz\\\\first\"}\n";
  const std::string last = "{\"folder\":\"C:\\\\Program Files\\\\VazuDuderUzaz\\\\last\"}\n";
  Installer section;
  add_file(section, "a.txt", "{backend_root}\\a.txt");
  const auto depot = make_depot("d", section, {{"a.txt", "a"}});
  for (const std::uint64_t size : {kBound - 1, kBound, kBound + 1}) {
    SCOPED_TRACE(size);
    sfs::remove(host(backend + "\\a.txt"));
    sfs::remove(installation_json());
    write(installation_json(), "");  // an empty record: the installation's own start
    // Padded by one line that is no step.
    const std::string text = first + std::string(size - first.size() - last.size() - 1, 'x') + "\n" + last;
    ASSERT_EQ(text.size(), size);
    write(journal(), text);
    test_installer inst(depository_);
    const bool installed = inst.install_depot(depot, {}, {}, true, nullptr);
    if (size <= kBound) {
      EXPECT_TRUE(installed);
      EXPECT_FALSE(sfs::exists(journal()));
      std::set<std::string> folders;
      const auto record = installer::load_installation(installation_json().string());
      for (const auto& folder : record.folders()) folders.insert(folder.path());
      EXPECT_EQ(folders, (std::set<std::string>{backend + "\\first", backend + "\\last"}));
    } else {
      EXPECT_FALSE(installed);
      EXPECT_TRUE(read(journal()) == text) << "the journal is kept as it was";
      EXPECT_EQ(read(installation_json()), "") << "nothing is written over the record";
      EXPECT_FALSE(sfs::exists(host(backend + "\\a.txt")));
      // And so is the next installation, until the journal is repaired.
      EXPECT_FALSE(test_installer(depository_).install_depot(depot, {}, {}, true, nullptr));
      EXPECT_FALSE(sfs::exists(host(backend + "\\a.txt")));
    }
  }
}

// The writing half of the bound: a line that would take the journal past 64 MiB is not written and
// its step not taken (the writer throws), so that no installation leaves a journal the next one
// refuses. A journal written up to the bound exactly is read back whole. The journal found there
// ends in a torn line, whose closing line end the writer counts too.
TEST_F(InstallationJournalTest, JournalIsNeverWrittenPastItsBound) {
  constexpr std::uint64_t kBound = std::uint64_t{64} << 20;
  const std::string folder_path = "C:\\Program Files\\VazuDuderUzaz\\f";
  const std::string line = "{\"folder\":\"C:\\\\Program Files\\\\VazuDuderUzaz\\\\f\"}\n";
  for (const std::uint64_t past : {0, 1}) {
    SCOPED_TRACE(past);
    // Left short of the bound by the line, the closing line end and `past`.
    write(journal(), std::string(kBound - line.size() - 3 + past, 'x') + "\n" + "{");
    std::error_code ec;
    const filesystem::folder_handle folder =
        filesystem::open_folder_no_follow(filesystem::path("C:\\ProgramData\\VazuDuderUzaz"), ec);
    ASSERT_TRUE(folder) << ec.message();
    {
      detail::installation_journal journal(folder);
      if (past == 0) {
        journal.note_folder(folder_path);
        EXPECT_EQ(sfs::file_size(this->journal()), kBound);
      }
      EXPECT_THROW(journal.note_folder(folder_path), std::runtime_error);
      EXPECT_THROW(journal.note_staged(std::vector<std::string>{folder_path}), std::runtime_error);
      EXPECT_LE(sfs::file_size(this->journal()), kBound);
    }
    const auto steps = detail::installation_journal(folder).read();
    EXPECT_EQ(steps.folders, past == 0 ? std::vector<std::string>{folder_path} : std::vector<std::string>{});
    // A fresh writer takes the journal's size as found.
    if (past == 0) {
      EXPECT_THROW(detail::installation_journal(folder).note_folder("C:\\g"), std::runtime_error);
    }
    EXPECT_LE(sfs::file_size(this->journal()), kBound);
  }
}

const char* const kJournalStartMenu = "ProgramData/Microsoft/Windows/Start Menu";

Installer start_menu_section() {
  Installer section;
  auto* shortcut = section.add_shortcuts();
  shortcut->set_name("Ambit");
  shortcut->set_path("{frontend_root}\\app.exe");
  shortcut->set_on_start_menu(true);
  return section;
}

// Killed after the shortcut step made its Start-menu folders and link, before the record was saved
// again: the shortcut was recorded before its link was made, and the next run records the folders
// it made, though it finds them there already.
TEST_F(InstallationJournalTest, StartMenuFoldersOfAKilledRunAreRecorded) {
  const auto depot = make_depot("ui", start_menu_section(), {});
  const auto before = machine_files(root_.drive_c());
  // At the first save the record names the shortcut and no link is made yet.
  ASSERT_TRUE(install_killed(depot, "writing installation to", 1, std::chrono::microseconds(0)));
  EXPECT_FALSE(sfs::exists(root_.drive_c(std::string(kJournalStartMenu) + "/Programs/Qorv/Ambit.lnk")));
  ASSERT_TRUE(install_killed(depot, "writing installation to", 2, std::chrono::microseconds(0)));
  ASSERT_TRUE(sfs::exists(root_.drive_c(std::string(kJournalStartMenu) + "/Programs/Qorv/Ambit.lnk")));
  const auto saved = installer::load_installation(installation_json().string());
  EXPECT_EQ(saved.shortcuts_size(), 1) << "the link is named by the record";
  EXPECT_EQ(saved.folders_size(), 0) << "the kill came before the folders were saved";

  test_installer inst(depository_);
  ASSERT_TRUE(inst.install_depot(depot, {}, {}, true, nullptr));
  EXPECT_FALSE(sfs::exists(journal()));
  std::set<std::string> recorded;
  const auto record = inst.installation();
  for (const auto& folder : record.folders()) recorded.insert(host(folder.path()).generic_string());
  int made = 0;
  for (const auto& [name, content] : machine_files(root_.drive_c())) {
    // The machine's own folders above are made by the stand-in on first use.
    if (content != "<folder>" || before.count(name) != 0 || name.rfind(std::string(kJournalStartMenu) + "/", 0) != 0) continue;
    ++made;
    EXPECT_EQ(recorded.count(root_.drive_c(name).generic_string()), 1u) << "not recorded: " << name;
  }
  EXPECT_GE(made, 1);
}

// A journal naming Start-menu folders: the empty ones go, innermost first; one holding something
// stays and is recorded; a link, at the name or on the way, is not followed and nothing it leads to
// is removed or recorded.
TEST_F(InstallationJournalTest, EmptyStartMenuFoldersOfAKilledRunAreRemoved) {
  const std::string programs = std::string(kJournalStartMenu) + "/Programs/";
  const std::string windows = "C:\\\\ProgramData\\\\Microsoft\\\\Windows\\\\Start Menu\\\\Programs\\\\";
  const auto outside = root_.path() / "outside";
  sfs::create_directories(outside / "Inner");
  sfs::create_directories(root_.drive_c(programs + "Made/Inner"));
  write(root_.drive_c(programs + "Full/Ambit.lnk"), "link");
  sfs::create_directory_symlink(outside / "Inner", root_.drive_c(programs + "Linked"));
  sfs::create_directory_symlink(outside, root_.drive_c(programs + "Via"));
  sfs::create_directories(root_.drive_c(programs + "Torn"));
  std::string lines;
  for (const char* name : {"Made", "Made\\\\Inner", "Full", "Linked", "Via\\\\Inner", "Gone"})
    lines += "{\"start_menu_folder\":\"" + windows + name + "\"}\n";
  write(journal(), lines + "{\"start_menu_folder\":\"" + windows + "Torn\"}");

  test_installer inst(depository_);
  ASSERT_TRUE(inst.install_depot(make_depot("d", Installer(), {}), {}, {}, true, nullptr));
  EXPECT_FALSE(sfs::exists(root_.drive_c(programs + "Made")));
  EXPECT_EQ(read(root_.drive_c(programs + "Full/Ambit.lnk")), "link");
  EXPECT_TRUE(sfs::is_symlink(root_.drive_c(programs + "Linked")));
  EXPECT_TRUE(sfs::is_directory(outside / "Inner"));
  EXPECT_TRUE(sfs::is_directory(root_.drive_c(programs + "Torn")));
  std::set<std::string> folders;
  const auto record = inst.installation();
  for (const auto& folder : record.folders()) folders.insert(folder.path());
  EXPECT_EQ(folders, (std::set<std::string>{"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Full"}));
  EXPECT_FALSE(sfs::exists(journal()));
}

// The journal line comes before the folder: without a journal to write (one with a second name,
// which the installer refuses to append to), no folder is made.
TEST_F(InstallationJournalTest, StartMenuFolderIsNotMadeUnjournalled) {
  write(journal(), "");
  sfs::create_hard_link(journal(), root_.path() / "second name");
  test_installer inst(depository_);
  EXPECT_FALSE(inst.install_depot(make_depot("ui", start_menu_section(), {}), {}, {}, true, nullptr));
  EXPECT_FALSE(sfs::exists(root_.drive_c(std::string(kJournalStartMenu) + "/Programs/Qorv")));
}

// A file a killed run wrote in place under its name may be cut short: the next run removes it
// unless the record holds it (saved once it was whole) or the journal also names it as a copied
// file (a staged copy renamed onto it). A link or a folder at the name, what a link leads to, and
// a name beside the installation roots stay.
TEST_F(InstallationJournalTest, FilesWrittenInPlaceAreTakenBackUnlessRecorded) {
  const std::string backend = std::string(kJournalBackend) + "\\";
  // Into a folder that was there: the record holds the file and no folder.
  qorv::test::create_folders(host(kJournalBackend));
  ASSERT_TRUE(install_one_file("old", "{backend_root}\\saved.txt", "whole"));
  const auto victim = root_.path() / "victim.txt";
  write(victim, "victim");
  enum class there { part, nothing, link, folder, as_installed };
  const struct {
    std::string path;
    there what;
    bool file_line;
    bool kept;
    bool recorded;
  } cases[] = {
      {backend + "cut.txt", there::part, false, false, false},
      {backend + "sub\\cut.txt", there::part, false, false, false},
      {backend + "saved.txt", there::as_installed, false, true, true},
      {backend + "renamed.txt", there::part, true, true, true},
      {backend + "link.txt", there::link, false, true, false},
      {backend + "dir", there::folder, false, true, false},
      {backend + "never.txt", there::nothing, false, false, false},
      {"C:\\Program Files Evil\\cut.txt", there::part, false, true, false},
  };
  std::string lines;
  for (const auto& c : cases) {
    if (c.what == there::part) write(host(c.path), "pa");
    if (c.what == there::link) sfs::create_symlink(victim, host(c.path));
    if (c.what == there::folder) qorv::test::create_folders(host(c.path));
    lines += nlohmann::json{{"in_place", c.path}}.dump() + "\n";
    if (c.file_line) lines += nlohmann::json{{"file", c.path}}.dump() + "\n";
  }
  write(journal(), lines);
  Installer section;
  add_file(section, "a.txt", "{backend_root}\\a.txt");
  test_installer inst(depository_);
  ASSERT_TRUE(inst.install_depot(make_depot("d", section, {{"a.txt", "a"}}), {}, {}, true, nullptr));
  std::set<std::string> files;
  const auto record = inst.installation();
  for (const auto& file : record.files()) files.insert(file.path());
  for (const auto& c : cases) {
    EXPECT_EQ(sfs::exists(sfs::symlink_status(host(c.path))), c.kept) << c.path;
    EXPECT_EQ(files.count(c.path), c.recorded ? 1u : 0u) << c.path;
  }
  EXPECT_EQ(read(host(backend + "saved.txt")), "whole");
  EXPECT_EQ(read(victim), "victim");
  EXPECT_FALSE(sfs::exists(journal()));
}

// Files go in place only into folders the installation makes (nothing reads those before it ends),
// each journalled so before it is written; a file in a folder that was there, in one made by
// someone else after it was journalled as missing, or one the record already holds (its folder
// removed by hand), is staged and renamed as an update is.
TEST_F(InstallationJournalTest, OnlyFilesInFoldersTheInstallationMakesAreWrittenInPlace) {
  const std::string backend = std::string(kJournalBackend) + "\\";
  ASSERT_TRUE(install_one_file("first", "{backend_root}\\bin\\back\\x.txt", "x1"));
  sfs::remove_all(host(backend + "bin\\back"));
  qorv::test::create_folders(host(backend + "bin\\old"));
  // Both "p1" and "p2" are missing when journalled: at the first copy into one, the other is made
  // meanwhile. The journal is read when the last entry, z.txt, is reached.
  detail::installation_journal::steps seen;
  std::string planted;
  const auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("look", std::make_shared<line_sink>([&](std::string_view line) {
    for (const char* one : {"p1", "p2"}) {
      if (planted.empty() && line.rfind(std::string("Copying C:\\depots\\d\\bin\\") + one + "\\", 0) == 0) {
        planted = backend + "bin\\" + (one == std::string("p1") ? "p2" : "p1");
        qorv::test::create_folders(host(planted));
      }
    }
    if (line.rfind("Checking... C:\\depots\\d\\z.txt", 0) != 0) return;
    std::error_code ec;
    const filesystem::folder_handle folder =
        filesystem::open_folder_no_follow(filesystem::path("C:\\ProgramData\\VazuDuderUzaz"), ec);
    seen = detail::installation_journal(folder).read();
  })));
  Installer section;
  add_file(section, "bin", "{backend_root}");
  add_file(section, "z.txt", "{backend_root}\\zz\\z.txt");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"bin/old/a.txt", "a"}, {"bin/new/b.txt", "b"},   {"bin/new/sub/c.txt", "c"}, {"bin/back/x.txt", "x2"},
      {"bin/p1/p.txt", "p1"}, {"bin/p2/p.txt", "p2"}, {"z.txt", "z"}};
  test_installer inst(depository_);
  const bool installed = inst.install_depot(make_depot("d", section, files), {}, {}, true, nullptr);
  spdlog::set_default_logger(previous);
  ASSERT_TRUE(installed);
  ASSERT_FALSE(planted.empty());
  const std::string a = backend + "bin\\old\\a.txt", x = backend + "bin\\back\\x.txt", p = planted + "\\p.txt";
  const std::string made = backend + (planted.back() == '1' ? "bin\\p2\\p.txt" : "bin\\p1\\p.txt");
  EXPECT_EQ(std::set<std::string>(seen.in_place.begin(), seen.in_place.end()),
            (std::set<std::string>{backend + "bin\\new\\b.txt", backend + "bin\\new\\sub\\c.txt", x, p, made}));
  EXPECT_EQ(std::set<std::string>(seen.files.begin(), seen.files.end()), (std::set<std::string>{a, x, p}));
  std::set<std::string> staged_of;
  for (const auto& staged : seen.staged) {
    for (const auto& file : {a, x, p})
      if (filesystem::is_temporary_name(file, staged)) staged_of.insert(file);
  }
  EXPECT_EQ(staged_of, (std::set<std::string>{a, x, p}));
  std::set<std::string> recorded;
  const auto record = inst.installation();
  for (const auto& file : record.files()) recorded.insert(file.path());
  for (const auto& [name, content] : files) {
    std::string windows = backend + (name == "z.txt" ? std::string("zz\\z.txt") : name);
    std::replace(windows.begin(), windows.end(), '/', '\\');
    EXPECT_EQ(read(host(windows)), content) << windows;
    EXPECT_EQ(sfs::status(host(windows)).permissions(), sfs::perms(0644)) << windows;
    EXPECT_EQ(recorded.count(windows), 1u) << windows;
  }
  EXPECT_FALSE(sfs::exists(journal()));
}

// Kills that land inside copies written in place: the next installation, of another build,
// removes what they cut short, so that no file of the killed build stays under its name but
// whole and with its bits.
TEST_F(InstallationJournalTest, KilledInPlaceCopiesLeaveNoPartOfAFile) {
  // Files large enough that a kill often lands inside one.
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 100; ++i)
    files.emplace_back("bin/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".bin",
                       std::string(64 << 10, static_cast<char>('a' + i % 26)));
  Installer section;
  add_file(section, "bin", "{backend_root}");
  const auto first = make_depot("core", section, files);
  const auto second = product_depot("core2", "lib", "g", 10);
  make_machine_folders();
  const auto before = machine_files(root_.drive_c());
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const int runs = runs_wanted(12);
  int kills = 0;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const auto delay = std::chrono::microseconds(1 + random() % 200);
    kills += install_killed(first, "Copying ", 1 + static_cast<int>(random() % files.size()), delay) ? 1 : 0;
    ASSERT_TRUE(install_quietly(second));
    for (const auto& [name, content] : files) {
      const auto at = host(std::string(kJournalBackend) + "\\" + name);
      if (!sfs::exists(sfs::symlink_status(at))) continue;
      EXPECT_EQ(read(at), content) << at;
      EXPECT_EQ(sfs::status(at).permissions(), sfs::perms(0644)) << at;
    }
    expect_everything_recorded_then_undo(before);
  }
  EXPECT_GE(kills, runs / 2);
}

}  // namespace
}  // namespace qorv::installer::test
