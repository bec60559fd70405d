// A depot installed end to end (files, folders, regional variants, placeholders, detection, the
// version registry and the device-manager event), then updated, reinstalled and attacked.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>
#include <windows.h>

#include "depot_fixture.h"
#include "test_support/log_capture.h"
#include "test_support/second_user.h"
#include "installer/installer.h"
#include "installer/shell_entries.h"
#include "qorv_util/registry_win.h"
#include "qorv_util/sha256.h"

namespace qorv::installer::test {
namespace {

using protocol::installer::Installer;
using protocol::updates::RegionCondition;

const char* const kBackend = "C:\\Program Files\\VazuDuderUzaz";
const char* const kAppKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvex\\VazuDuderUzaz";
const char* const kDeviceManagerKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvex\\Hestrel";

std::set<std::string> recorded_files(const protocol::installer::Installation& record) {
  std::set<std::string> paths;
  for (const auto& file : record.files()) {
    EXPECT_EQ(file.sha256(), util::sha256_hex(file.path()));
    paths.insert(file.path());
  }
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(record.files_size()));  // no path twice
  return paths;
}

std::set<std::string> recorded_folders(const protocol::installer::Installation& record) {
  std::set<std::string> paths;
  for (const auto& folder : record.folders()) paths.insert(folder.path());
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(record.folders_size()));
  return paths;
}

class InstallTest : public DepotTest {
 protected:
  // A host application found by a file-path rule with a landmark and an appended folder.
  void SetUp() override {
    write(host("C:\\Hosts\\Paint\\paint.exe"), "exe");
    write(host("C:\\Hosts\\Paint\\data\\marker"), "m");
    qorv::test::create_folders(host("C:\\Hosts\\Paint\\Plug-ins"));
  }

  Installer core_section() {
    Installer section;
    auto* product = section.mutable_product();
    product->set_guid("{core-guid}");
    product->set_name("{brand} Core");
    section.mutable_uninstaller()->set_executable("{backend_root}/uninstall.exe");
    section.mutable_uninstaller()->add_arguments("/S");
    section.mutable_uninstaller()->add_arguments("{depot}/log");
    auto* uninstall = section.add_uninstall_commands();
    uninstall->mutable_command()->set_executable("{host_app}\\remove.exe");
    uninstall->mutable_command()->add_arguments("/quiet");
    uninstall->mutable_command()->add_arguments("a/b");

    auto* detection = section.add_detection();
    detection->set_tag("host_app");
    detection->set_file_path("C:\\Hosts\\Paint\\paint.exe");
    detection->add_landmark_files(".\\data\\marker");
    detection->add_landmark_files("..\\data");
    detection->set_path_append(".\\Plug-ins");
    auto* missing = section.add_detection();
    missing->set_tag("missing_app");
    missing->set_file_path("C:\\Hosts\\Paint");
    missing->add_landmark_files("not-there.txt");

    add_file(section, "bin", "{backend_root}");
    add_file(section, "tool.exe", "{backend_root}\\tools\\tool.exe");
    add_file(section, "plugin.dll", "{host_app}");
    add_file(section, "gone.dll", "{missing_app}\\x");
    add_file(section, "config.json", "{backend_root}\\config");
    add_file(section, "SharedSupportWin", "{backend_root}");
    add_file(section, "extra.txt", "{backend_root}\\extra")->set_disable_folder_tracking(true);

    auto* regional = section.add_regional_files();
    regional->set_src("config.json");
    for (const auto& [src, code] : {std::pair{"config_cn.json", "CN"}, std::pair{"config_us.json", "us"}}) {
      auto* variant = regional->add_region_variants();
      variant->set_src(src);
      variant->mutable_region()->set_type(RegionCondition::ALLOW);
      variant->mutable_region()->add_codes(code);
    }
    auto* invalid = regional->add_region_variants();
    invalid->set_src("config_any.json");

    auto* driver = section.add_driver_packages();
    driver->set_package_name("pad");
    driver->add_drivers()->set_source("{depot}/drv/pad.inf");
    auto* process = section.mutable_process_control_ex()->add_process_identifiers();
    process->set_process_name("vazududeruzaz_agent");
    process->set_type(protocol::installer::ProcessIdentifier::KILL_USING_QORV_UTIL);
    section.mutable_process_control()->add_identifiers("vazududeruzaz");
    section.add_shortcuts()->set_name("{brand} Core");
    return section;
  }

  std::vector<std::pair<std::string, std::string>> core_files(const std::string& version) {
    return {{"bin/core.dll", "core " + version},   {"bin/sub/deep.txt", "deep"},
            {"tool.exe", "tool " + version},        {"plugin.dll", "plugin"},
            {"gone.dll", "gone"},                   {"config.json", "default"},
            {"config_cn.json", "cn"},               {"config_us.json", "us"},
            {"config_any.json", "any"},             {"SharedSupportWin/excluded.json", "[]"},
            {"extra.txt", "extra"},                 {"drv/pad.inf", "inf"}};
  }
};

TEST_F(InstallTest, DepotInstalledEndToEnd) {
  const std::string backend = kBackend;
  // Folders that exist before the installation are not the installation's to remove.
  qorv::test::create_folders(host(backend));
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "Global\\QDeviceManagerGlobal-{78DE2BD8-7691-4074-978A-C8833A1E668C}");
  ASSERT_NE(event, nullptr);

  test_installer inst(depository_);
  const auto depot = make_depot("core", core_section(), core_files("1"));
  ASSERT_TRUE(inst.install_depot(depot, {}, {}, false, nullptr));

  // Files, with a folder source keeping its relative path and a file target naming the file.
  EXPECT_EQ(read(host(backend + "\\bin\\core.dll")), "core 1");
  EXPECT_EQ(read(host(backend + "\\bin\\sub\\deep.txt")), "deep");
  EXPECT_EQ(read(host(backend + "\\tools\\tool.exe")), "tool 1");
  EXPECT_EQ(read(host("C:\\Hosts\\Paint\\Plug-ins\\plugin.dll")), "plugin");
  EXPECT_EQ(read(host(backend + "\\SharedSupportWin\\excluded.json")), "[]");
  // The US variant replaced the regional file; the others were removed from the depot.
  EXPECT_EQ(read(host(backend + "\\config\\config.json")), "us");
  EXPECT_FALSE(std::filesystem::exists(host("C:\\depots\\core\\config_cn.json")));
  EXPECT_FALSE(std::filesystem::exists(host("C:\\depots\\core\\config_any.json")));
  // A tag whose landmark is missing is not set, and its files are skipped.
  EXPECT_FALSE(std::filesystem::exists(host("C:\\Hosts\\Paint\\x")));

  const auto record = inst.installation();
  const std::set<std::string> files = recorded_files(record);
  EXPECT_EQ(files, (std::set<std::string>{backend + "\\bin\\core.dll", backend + "\\bin\\sub\\deep.txt",
                                          backend + "\\tools\\tool.exe", "C:\\Hosts\\Paint\\Plug-ins\\plugin.dll",
                                          backend + "\\config\\config.json",
                                          backend + "\\SharedSupportWin\\excluded.json", backend + "\\extra\\extra.txt"}));
  // Only the folders this installation created; none for the untracked entry.
  EXPECT_EQ(recorded_folders(record),
            (std::set<std::string>{backend + "\\bin", backend + "\\bin\\sub", backend + "\\tools", backend + "\\config",
                                   backend + "\\SharedSupportWin"}));

  EXPECT_EQ(record.product().guid(), "{core-guid}");
  EXPECT_EQ(record.uninstaller().executable(), backend + "\\uninstall.exe");
  EXPECT_EQ(record.uninstaller().arguments(1), "C:\\depots\\core\\log");
  ASSERT_EQ(record.uninstall_commands_size(), 1);
  const auto& command = record.uninstall_commands(0).command();
  EXPECT_EQ(command.executable(), "C:\\Hosts\\Paint\\Plug-ins\\remove.exe");
  EXPECT_EQ(command.arguments(0), "/quiet");
  EXPECT_EQ(command.arguments(1), "a\\b");
  ASSERT_EQ(record.drivers_size(), 1);
  EXPECT_EQ(record.drivers(0).drivers(0).source(), "C:\\depots\\core\\drv\\pad.inf");
  EXPECT_EQ(record.process_control_ex().process_identifiers_size(), 1);
  EXPECT_EQ(record.process_control().identifiers_size(), 1);
  EXPECT_EQ(record.shortcuts_size(), 1);

  // The registry values and the device manager's wake-up.
  for (const char* key : {kAppKey, kDeviceManagerKey}) {
    EXPECT_EQ(util::registry::get_registry_string(key, "MainAppPath"), backend);
    EXPECT_EQ(util::registry::get_registry_string(key, "AmbitExcludedDevicesPath"), backend + "\\SharedSupportWin");
    EXPECT_EQ(util::registry::get_registry_string(key, "AppName"), "VazuDuderUzaz.exe");
    EXPECT_EQ(util::registry::get_registry_string(key, "Version"), "2.3.4");
  }
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  CloseHandle(event);

  // What is on disk is the record in memory, in the form Python's protobuf gives it.
  EXPECT_EQ(read(installation_json()), installation_to_text(record));
  if (qorv::test::have_program("protoc")) {
    EXPECT_EQ(read(installation_json()), python_form(record));
  }
}

// Every copy, a new file or an update's staged one, keeps the depot file's bits and adds the
// owner's write, whatever the umask.
TEST_F(InstallTest, CopiesKeepTheDepotsBitsAndLetTheOwnerWrite) {
  const std::string backend = kBackend;
  Installer section;
  add_file(section, "run.sh", "{backend_root}\\run.sh");
  add_file(section, "ro.txt", "{backend_root}\\ro.txt");
  const auto bits = [&](const char* name) {
    struct stat st {};
    EXPECT_EQ(::stat(host(backend + "\\" + name).c_str(), &st), 0) << name;
    return st.st_mode & 07777;
  };
  for (const mode_t mask : {mode_t{0077}, mode_t{0002}}) {
    SCOPED_TRACE(mask);
    const mode_t previous = ::umask(mask);
    const auto depot = make_depot("bits", section, {{"run.sh", "#!/bin/sh\n"}, {"ro.txt", "read only"}});
    std::filesystem::permissions(host(depot.local_folder() + "\\run.sh"), std::filesystem::perms(0555));
    std::filesystem::permissions(host(depot.local_folder() + "\\ro.txt"), std::filesystem::perms(0444));
    for (const char* pass : {"new", "update"}) {
      SCOPED_TRACE(pass);
      test_installer inst(depository_);
      EXPECT_TRUE(inst.install_depot(depot, {}, {}, true, nullptr));
      EXPECT_EQ(bits("run.sh"), 0755u);
      EXPECT_EQ(bits("ro.txt"), 0644u);
    }
    ::umask(previous);
    std::filesystem::remove(host(backend + "\\run.sh"));
    std::filesystem::remove(host(backend + "\\ro.txt"));
  }
}

TEST_F(InstallTest, UpdateReplacesChangedFilesAndRemovesNothing) {
  const std::string backend = kBackend;
  test_installer inst(depository_);
  ASSERT_TRUE(inst.install_depot(make_depot("core", core_section(), core_files("1")), {}, {}, false, nullptr));
  write(host(backend + "\\bin\\user-notes.txt"), "mine");
  const std::string first = read(installation_json());

  ASSERT_TRUE(inst.install_depot(make_depot("core", core_section(), core_files("2")), {}, {}, false, nullptr));
  EXPECT_EQ(read(host(backend + "\\bin\\core.dll")), "core 2");
  EXPECT_EQ(read(host(backend + "\\tools\\tool.exe")), "tool 2");
  EXPECT_EQ(read(host(backend + "\\bin\\user-notes.txt")), "mine");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(host(backend))) {
    EXPECT_FALSE(looks_staged(entry.path().string())) << entry.path();
  }
  // Nothing new was recorded: the same files, folders, drivers, shortcuts and processes.
  EXPECT_EQ(read(installation_json()), first);

  // A third run with an unchanged depot leaves the record the same size.
  ASSERT_TRUE(inst.install_depot(make_depot("core", core_section(), core_files("2")), {}, {}, false, nullptr));
  EXPECT_EQ(read(installation_json()).size(), first.size());
}

// The file step opens each folder once and hands it down: the product's folder renamed after the
// first copy, every later file of the step (other folders below it, another file entry after one
// elsewhere) still lands in the folder it opened, and nothing is made again at the old name.
TEST_F(InstallTest, EveryFileLandsInTheFolderTheStepOpened) {
  const std::string backend = kBackend;
  qorv::test::create_folders(host(backend));
  Installer section;
  add_file(section, "tree", "{backend_root}");
  add_file(section, "e.txt", "C:\\Elsewhere\\e.txt");
  add_file(section, "c.txt", "{backend_root}\\c.txt");
  const auto depot = make_depot("d", section,
                                {{"tree/a/1.txt", "1"}, {"tree/b/2.txt", "2"}, {"e.txt", "e"}, {"c.txt", "c"}});
  const auto moved = host(backend + "-moved");
  const auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>(
      "move", std::make_shared<action_sink>("Copying ", [&] { std::filesystem::rename(host(backend), moved); })));
  test_installer inst(depository_);
  const bool installed = inst.install_depot(depot, {}, {}, true, nullptr);
  spdlog::set_default_logger(previous);
  EXPECT_TRUE(installed);
  EXPECT_EQ(read(moved / "tree" / "a" / "1.txt"), "1");
  EXPECT_EQ(read(moved / "tree" / "b" / "2.txt"), "2");
  EXPECT_EQ(read(moved / "c.txt"), "c");
  EXPECT_FALSE(std::filesystem::exists(host(backend)));
}

// The folders a step holds open stay bounded, whatever the depot's size: 700 files two folders
// deep of their own, installed and then updated (every folder there, opened ahead of its copy), in
// a process that may hold 512 descriptors.
TEST_F(InstallTest, ALargeDepotIsInstalledWithinFewDescriptors) {
  Installer section;
  add_file(section, "tree", "{backend_root}");
  const auto depot_of = [&](const std::string& version) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 700; ++i)
      files.emplace_back("tree/f" + std::to_string(i / 10) + "/g" + std::to_string(i) + "/h/x.txt", version);
    return make_depot("d", section, files);
  };
  const pid_t child = ::fork();
  if (child == 0) {
    const struct rlimit limit {512, 512};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    qorv::test::LogCapture quiet;
    test_installer inst(depository_);
    const bool both = inst.install_depot(depot_of("1"), {}, {}, true, nullptr) &&
                      inst.install_depot(depot_of("2"), {}, {}, true, nullptr);
    ::_exit(both ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read(host(std::string(kBackend) + "\\tree\\f69\\g699\\h\\x.txt")), "2");
}

// Destination names are matched as the platform matches them: a folder or file there in another
// case is the one written, no second spelling is made beside it, and only folders the installation
// made are recorded. Entries go back and forth between folders.
TEST_F(InstallTest, DestinationNamesInAnotherCaseAreTheEntriesThere) {
  const std::string backend = kBackend;
  write(host(backend + "\\BIN\\Sub\\Core.DLL"), "old");
  Installer section;
  add_file(section, "bin", "{backend_root}");
  add_file(section, "more", "C:\\PROGRAM FILES\\vazududeruzaz\\bin\\SUB");
  add_file(section, "bin/sub/core.dll", "{backend_root}\\bin\\SUB\\again\\CORE.dll");
  test_installer inst(depository_);
  ASSERT_TRUE(inst.install_depot(make_depot("d", section,
                                            {{"bin/sub/core.dll", "new"},
                                             {"bin/sub/deep/x.txt", "x"},
                                             {"bin/top.txt", "t"},
                                             {"more/y.txt", "y"}}),
                                 {}, {}, false, nullptr));
  std::set<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(host(backend))) {
    found.insert(std::filesystem::relative(entry.path(), host(backend)).generic_string() + "=" +
                 (entry.is_directory() ? std::string("<folder>") : read(entry.path())));
  }
  EXPECT_EQ(found, (std::set<std::string>{"BIN=<folder>", "BIN/Sub=<folder>", "BIN/Sub/Core.DLL=new",
                                          "BIN/Sub/deep=<folder>", "BIN/Sub/deep/x.txt=x", "BIN/top.txt=t",
                                          "BIN/Sub/more=<folder>", "BIN/Sub/more/y.txt=y", "BIN/Sub/again=<folder>",
                                          "BIN/Sub/again/CORE.dll=new"}));
  EXPECT_EQ(recorded_folders(inst.installation()),
            (std::set<std::string>{backend + "\\bin\\sub\\deep", "C:\\PROGRAM FILES\\vazududeruzaz\\bin\\SUB\\more",
                                   backend + "\\bin\\SUB\\again"}));
}

// In a folder the installation makes, a name that differs from one it put there only in case
// (ASCII letters, or letters the platform folds onto them) is that entry, never a second one
// beside it: whether the first came as a file, a link or a folder, and when the folder was reached
// by another spelling meanwhile. Entries are copied in order, each a depot file or folder.
TEST_F(InstallTest, ASecondNameInAnotherCaseIsNeverMadeBesideTheFirst) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;  // source -> destination below the product's
    std::vector<std::pair<std::string, std::string>> files;
    std::set<std::string> expected;  // below "fresh"
    bool installs = true;
  } cases[] = {
      {"file, then a file", {{"one/Doc.txt", "fresh\\Doc.txt"}, {"two/DOC.TXT", "fresh\\DOC.TXT"}},
       {{"one/Doc.txt", "1"}, {"two/DOC.TXT", "2"}}, {"Doc.txt=2"}},
      {"link, then a file", {{"one/Link.lnk", "fresh\\Link.lnk"}, {"two/LINK.LNK", "fresh\\LINK.LNK"}},
       {{"one/x.txt", "x"}, {"two/LINK.LNK", "2"}}, {"Link.lnk=2"}},
      // A file cannot take a folder's place: the installation fails, and makes no second name.
      {"folder, then a file", {{"one/z.txt", "fresh\\z.txt"}, {"one.d", "fresh"}, {"two/ONE.D", "fresh\\ONE.D"}},
       {{"one/z.txt", "z"}, {"one.d/a.txt", "a"}, {"two/ONE.D", "2"}}, {"z.txt=z", "one.d=<folder>", "one.d/a.txt=a"},
       false},
      {"beyond ASCII first", {{"one/\u017f.txt", "fresh\\\u017f.txt"}, {"two/S.TXT", "fresh\\S.TXT"}},
       {{"one/\u017f.txt", "1"}, {"two/S.TXT", "2"}}, {"\u017f.txt=2"}},
      {"beyond ASCII second", {{"one/S.txt", "fresh\\S.txt"}, {"two/\u017f.TXT", "fresh\\\u017f.TXT"}},
       {{"one/S.txt", "1"}, {"two/\u017f.TXT", "2"}}, {"S.txt=2"}},
      {"another spelling between",
       {{"one/Doc.txt", "fresh\\Doc.txt"}, {"two/a.txt", "FRESH\\a.txt"}, {"three/A.TXT", "fresh\\A.TXT"}},
       {{"one/Doc.txt", "1"}, {"two/a.txt", "2"}, {"three/A.TXT", "3"}}, {"Doc.txt=1", "a.txt=3"}},
      {"another spelling beyond ASCII between",
       {{"one/Doc.txt", "fresh\\\u00c4\\Doc.txt"}, {"two/a.txt", "fresh\\\u00e4\\a.txt"},
        {"three/A.TXT", "fresh\\\u00c4\\A.TXT"}},
       {{"one/Doc.txt", "1"}, {"two/a.txt", "2"}, {"three/A.TXT", "3"}},
       {"\u00c4=<folder>", "\u00c4/Doc.txt=1", "\u00c4/a.txt=3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fresh = host(std::string(kBackend) + "\\fresh");
    std::filesystem::remove_all(fresh);
    Installer section;
    for (const auto& [source, destination] : c.entries) add_file(section, source, "{backend_root}\\" + destination);
    auto depot = make_depot("d", section, c.files);
    if (std::string(c.name) == "link, then a file")
      std::filesystem::create_symlink("x.txt", host(depot.local_folder()) / "one" / "Link.lnk");
    test_installer inst(depository_);
    EXPECT_EQ(inst.install_depot(depot, {}, {}, false, nullptr), c.installs);
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(fresh)) {
      found.insert(std::filesystem::relative(entry.path(), fresh).generic_string() + "=" +
                   (entry.is_directory() ? std::string("<folder>") : read(entry.path())));
    }
    EXPECT_EQ(found, c.expected);
  }
}

TEST_F(InstallTest, FileThatCannotBeReplacedFailsTheInstall) {
  const std::string backend = kBackend;
  Installer section;
  section.mutable_product()->set_guid("g");
  add_file(section, "a.txt", "{backend_root}\\a.txt");
  qorv::test::create_folders(host(backend + "\\a.txt\\in-the-way"));  // a folder where the file goes
  test_installer inst(depository_);
  EXPECT_FALSE(inst.install_depot(make_depot("d", section, {{"a.txt", "a"}}), {}, {}, false, nullptr));
  // The product step was saved before the failure; the file was not recorded.
  const auto saved = installer::load_installation("C:\\ProgramData\\VazuDuderUzaz\\installation.json");
  EXPECT_EQ(saved.product().guid(), "g");
  EXPECT_EQ(saved.files_size(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(host(backend + "\\a.txt\\in-the-way")));
}

// A destination folder found below Program Files or ProgramData that another user owns (made by a
// child on another uid) or that the group or others may write to holds what she puts there: the
// installation is refused before anything is written into it or made below it. A private folder
// there, those roots themselves (users may make folders in ProgramData) and any folder outside
// them (a user's own in the users' folder, a host application's) are used as found.
TEST_F(InstallTest, DestinationFoldersOfOtherUsersBelowTheMachinesFoldersAreRefused) {
  namespace sfs = std::filesystem;
  const bool second_user = qorv::test::can_run_as_second_user();
  qorv::test::create_folders(host("C:\\Program Files\\VazuDuderUzaz"));
  qorv::test::create_folders(host("C:\\Program Files (x86)"));
  sfs::permissions(host("C:\\Program Files\\VazuDuderUzaz"), sfs::perms(0755));
  qorv::test::create_folders(host("C:\\ProgramData"));
  sfs::permissions(host("C:\\ProgramData"), sfs::perms(01777));
  qorv::test::create_folders(host("C:\\Users"));
  // Made by the second user in `parent`, opened to her for the time it takes.
  const auto hers = [&](const std::string& folder) {
    const sfs::path made = host(folder), parent = made.parent_path();
    const sfs::perms before = sfs::status(parent).permissions();
    qorv::test::let_second_user_reach(root_.path(), parent);
    sfs::permissions(parent, sfs::perms::all);
    EXPECT_EQ(qorv::test::run_as_second_user([&] { return ::mkdir(made.c_str(), 0755) == 0 ? 0 : 1; }), 0);
    sfs::permissions(parent, before);
  };
  const auto roots = [&](const std::string& folder, unsigned bits) {
    qorv::test::create_folders(host(folder));
    sfs::permissions(host(folder), sfs::perms(bits));
  };
  const struct {
    const char* what;
    std::string folder;  // found before the installation; the file goes to "<folder>\\new\\x.txt"
    std::function<void(const std::string&)> make;
    bool refused;
    bool needs_second_user;
  } cases[] = {
      {"another user's, below Program Files", std::string(kBackend) + "\\theirs", hers, true, true},
      {"another user's, below ProgramData", "C:\\ProgramData\\Qorvshrd", hers, true, true},
      {"root's, the group may write", std::string(kBackend) + "\\group", [&](const std::string& f) { roots(f, 0775); }, true, false},
      {"root's, others may write", "C:\\Program Files (x86)\\Other", [&](const std::string& f) { roots(f, 0757); }, true, false},
      {"root's and private", std::string(kBackend) + "\\private", [&](const std::string& f) { roots(f, 0755); }, false, false},
      {"the root, users may make folders", "C:\\ProgramData", [](const std::string&) {}, false, false},
      {"outside, others may write", "C:\\Hosts\\Open", [&](const std::string& f) { roots(f, 0777); }, false, false},
      {"a user's own, in the users' folder", "C:\\Users\\her", hers, false, true},
      {"beside Program Files, others may write", "C:\\Program Files Evil", [&](const std::string& f) { roots(f, 0777); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_second_user && !second_user) continue;
    c.make(c.folder);
    Installer section;
    add_file(section, "x.txt", c.folder + "\\new\\x.txt");
    const auto depot = make_depot("d", section, {{"x.txt", "x"}});
    // The folders the journal holds when the copy fails: a refused folder is never one to make.
    std::string journalled;
    const auto previous = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("refused", std::make_shared<action_sink>("Copy error", [&] {
      journalled = read(host("C:\\ProgramData\\VazuDuderUzaz\\installation.journal"));
    })));
    test_installer inst(depository_);
    const bool installed = inst.install_depot(depot, {}, {}, true, nullptr);
    spdlog::set_default_logger(previous);
    const auto folders = recorded_folders(inst.installation());
    if (c.refused) {
      EXPECT_FALSE(installed);
      EXPECT_EQ(journalled.find("\"folder\""), std::string::npos) << journalled;
      EXPECT_TRUE(sfs::is_empty(host(c.folder))) << "nothing written into it";
      EXPECT_EQ(folders.count(c.folder + "\\new"), 0u);
    } else {
      EXPECT_TRUE(installed);
      EXPECT_EQ(read(host(c.folder + "\\new\\x.txt")), "x");
      EXPECT_EQ(folders.count(c.folder + "\\new"), 1u);
    }
  }
}

// What a failed installation already copied is in the record, so that an uninstall finds it.
TEST_F(InstallTest, FailedInstallRecordsWhatItCopied) {
  const std::string backend = kBackend;
  Installer section;
  add_file(section, "a.txt", "{backend_root}\\first");
  add_file(section, "b.txt", "{backend_root}\\b.txt");
  qorv::test::create_folders(host(backend + "\\b.txt\\in-the-way"));
  test_installer inst(depository_);
  EXPECT_FALSE(inst.install_depot(make_depot("d", section, {{"a.txt", "a"}, {"b.txt", "b"}}), {}, {}, false, nullptr));
  EXPECT_EQ(read(host(backend + "\\first\\a.txt")), "a");
  const auto saved = installer::load_installation("C:\\ProgramData\\VazuDuderUzaz\\installation.json");
  EXPECT_EQ(recorded_files(saved), (std::set<std::string>{backend + "\\first\\a.txt"}));
  EXPECT_EQ(recorded_folders(saved), (std::set<std::string>{backend + "\\first"}));
  // The record holds every step, so nothing is left for the next installation to replay.
  EXPECT_FALSE(std::filesystem::exists(host("C:\\ProgramData\\VazuDuderUzaz\\installation.journal")));
}

TEST_F(InstallTest, HostileManifestAndPlaceholdersTouchNothingOutside) {
  const std::string backend = kBackend;
  write(host("C:\\victim.txt"), "victim");
  write(host("C:\\depots\\victim-region.json"), "victim");
  // Placeholders a caller may not set are dropped, and the entries that need them are skipped.
  Installer section;
  add_file(section, "a.txt", "{plugin_path}\\evil.dll");
  add_file(section, "a.txt", "{other_path}\\evil.dll");
  add_file(section, "a.txt", "{backend_root}\\ok");
  auto* regional = section.add_regional_files();
  regional->set_src("a.txt");
  regional->add_region_variants()->set_src("..\\victim-region.json");  // never met: would be deleted

  struct Case {
    const char* key;
    const char* value;
  };
  placeholder_map requested;
  for (const Case& c : {Case{"{plugin_path}", "C:\\Windows\\System32"}, Case{"{other_path}", "C:\\Program Files\\..\\Windows"},
                        Case{"{backend_root}", "C:\\Windows"}, Case{"{unknown}", "C:\\Program Files\\x"}}) {
    requested[c.key] = c.value;
  }
  test_installer inst(depository_);
  ASSERT_TRUE(inst.install_depot(make_depot("d", section, {{"a.txt", "a"}}), requested, {}, false, nullptr));

  EXPECT_EQ(read(host("C:\\victim.txt")), "victim");
  EXPECT_EQ(read(host("C:\\depots\\victim-region.json")), "victim");
  EXPECT_FALSE(std::filesystem::exists(host("C:\\Windows\\evil.dll")));
  EXPECT_FALSE(std::filesystem::exists(host("C:\\Windows\\System32\\evil.dll")));
  EXPECT_EQ(read(host(backend + "\\ok\\a.txt")), "a");
  EXPECT_EQ(recorded_files(inst.installation()), (std::set<std::string>{backend + "\\ok\\a.txt"}));
}

// An entry that cannot be installed where it says fails the installation with its reason; nothing
// lands outside and nothing of it is recorded.
TEST_F(InstallTest, UnsafeEntriesFailTheInstallation) {
  const std::string backend = kBackend;
  write(host("C:\\victim.txt"), "victim");
  struct Case {
    std::string source;
    std::string destination;
  };
  const Case cases[] = {
      {"..\\victim.txt", "{backend_root}\\stolen"},
      {"a.txt", "{backend_root}\\..\\..\\Windows\\evil.dll"},
      {"a.txt", "{backend_root}\\... \\..\\Windows\\evil.dll"},
      {"a.txt", "{backend_root}\\x\\. .\\evil.dll"},
      {"a.txt", "relative\\evil.dll"},
      {"... ", "{backend_root}\\dots"},
      {std::string("\0s", 2), "{backend_root}\\nul"},
      {"a.txt", std::string("{backend_root}\\nul") + '\0' + "x"},
      // Names Windows trims: the folders on the way would be made as "x", the file sent to "x..".
      {"bin", "{backend_root}\\x..\\evil"},
      {"bin", "{backend_root}\\x \\evil"},
      {"bin", "{backend_root}\\x.\\evil"},
      {"a.txt", "{backend_root}\\evil."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.destination);
    Installer section;
    add_file(section, "a.txt", "{backend_root}\\first");
    add_file(section, c.source, c.destination);
    test_installer inst(depository_);
    EXPECT_FALSE(inst.install_depot(make_depot("d", section, {{"a.txt", "a"}, {"bin/b.txt", "b"}}), {}, {}, false,
                                    nullptr));
    for (const auto& path : recorded_files(inst.installation())) EXPECT_EQ(path, backend + "\\first\\a.txt");
  }
  EXPECT_EQ(read(host("C:\\victim.txt")), "victim");
  EXPECT_FALSE(std::filesystem::exists(host("C:\\Windows\\evil.dll")));
  for (const char* name : {"stolen", "dots", "nul", "x", "evil"})
    EXPECT_FALSE(std::filesystem::exists(host(backend + "\\" + name))) << name;
}

// The section is judged whole before any step: a last file entry whose destination the installation
// may not write to leaves no uninstall entry, link, record entry, regional move or file of the
// steps before it.
TEST_F(InstallTest, ASectionWithOneRefusedDestinationHasNoEffectAtAll) {
  namespace sfs = std::filesystem;
  const std::string backend = kBackend;
  qorv::test::create_folders(host(backend));
  sfs::permissions(host(backend), sfs::perms(0755));
  qorv::test::create_folders(host(backend + "\\group"));
  sfs::permissions(host(backend + "\\group"), sfs::perms(0775));
  const sfs::path outside = root_.path() / "outside";
  sfs::create_directories(outside);
  sfs::create_symlink(outside, host(backend + "\\linked"));
  const struct {
    const char* what;
    std::string destination;
  } cases[] = {
      {"climbs out", "{backend_root}\\..\\..\\Windows\\late.txt"},
      {"a folder the group may write", "{backend_root}\\group\\late"},
      {"a link on the way", "{backend_root}\\linked\\late"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installer section = core_section();
    add_file(section, "extra.txt", c.destination);
    const auto depot = make_depot("core", section, core_files("1"));
    test_installer inst(depository_);
    EXPECT_FALSE(inst.install_depot(depot, {}, {}, false, nullptr));

    std::uint32_t no_modify = 0;
    EXPECT_FALSE(util::registry::get_registry_dword(
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{core-guid}", "NoModify",
        no_modify));
    EXPECT_EQ(util::registry::get_registry_string(kAppKey, "Version"), "");
    EXPECT_FALSE(sfs::exists(host("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Qorv")));
    EXPECT_TRUE(sfs::exists(host("C:\\depots\\core\\config_any.json"))) << "the regional step did not run";
    EXPECT_FALSE(sfs::exists(host(backend + "\\bin")));
    EXPECT_TRUE(sfs::is_empty(host(backend + "\\group")));
    EXPECT_TRUE(sfs::is_empty(outside));
    const auto record = inst.installation();
    EXPECT_FALSE(record.has_product());
    EXPECT_FALSE(record.has_uninstaller());
    EXPECT_EQ(record.shortcuts_size(), 0);
    EXPECT_EQ(record.uninstall_commands_size(), 0);
    EXPECT_EQ(record.files_size(), 0);
    EXPECT_EQ(record.folders_size(), 0);
  }
}

// A depot file whose Linux name holds backslashes reads as a climbing Windows path once listed:
// from the depot's bin and from the product's bin alike it names the system's file, which would be
// copied onto itself and recorded for the uninstaller to delete.
TEST_F(InstallTest, DepotEntryNamesAreCheckedLikeManifestNames) {
  Installer section;
  add_file(section, "bin", "{backend_root}");
  auto depot = make_depot("d", section, {{"bin/ok.txt", "ok"}});
  write(host("C:\\Windows\\victim.ini"), "system");
  write(host("C:\\depots\\d") / "bin" / "..\\..\\..\\Windows\\victim.ini", "planted");
  test_installer inst(depository_);
  EXPECT_FALSE(inst.install_depot(depot, {}, {}, false, nullptr));
  EXPECT_EQ(read(host("C:\\Windows\\victim.ini")), "system");
  for (const auto& path : recorded_files(inst.installation())) EXPECT_EQ(path.find("victim"), std::string::npos);
}

TEST_F(InstallTest, CallerPlaceholdersThatAreKnownAndUnderAllowedFoldersApply) {
  Installer section;
  add_file(section, "a.txt", "{plugin_path}");
  const auto depot = make_depot("d", section, {{"a.txt", "a"}});
  struct Case {
    const char* value;
    bool allowed;
  };
  for (const Case& c : {Case{"C:\\Program Files (x86)\\Host\\Plug-ins", true}, Case{"C:\\Users\\ann\\AppData\\Host", true},
                        Case{"C:\\ProgramData\\Host", true}, Case{"C:\\Program Files", true},
                        Case{"C:\\Windows\\Host", false}, Case{"C:\\Program Files\\.\\Host", false},
                        Case{"Program Files\\Host", false}, Case{"\\\\server\\share\\Host", false},
                        Case{"C:\\Program Files\\{backend_root}", false}, Case{"C:\\Program FilesX\\Host", false}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_allowed_caller_placeholder("{plugin_path}", c.value, section), c.allowed);
  }
  EXPECT_TRUE(is_allowed_caller_placeholder("{plugin_path}", "", section));
  EXPECT_FALSE(is_allowed_caller_placeholder("{not_named}", "C:\\ProgramData\\Host", section));
  EXPECT_FALSE(is_allowed_caller_placeholder("plugin_path", "C:\\ProgramData\\Host", section));

  test_installer inst(depository_);
  ASSERT_TRUE(inst.install_depot(depot, {{"{plugin_path}", "C:\\ProgramData\\Host"}}, {}, false, nullptr));
  EXPECT_EQ(read(host("C:\\ProgramData\\Host\\a.txt")), "a");
}

TEST_F(InstallTest, IntegrationInstallWithoutPluginPathCopiesButReportsFalse) {
  Installer section;
  add_file(section, "a.txt", "{backend_root}\\i")->set_file_group("integration_install");
  add_file(section, "a.txt", "{plugin_path}\\x.dll")->set_file_group("integration_install");
  add_file(section, "b.txt", "{backend_root}\\b")->set_file_group("b");
  add_file(section, "c.txt", "{backend_root}\\c");
  section.add_files()->set_source("no-destination");
  const auto depot = make_depot("d", section, {{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}});
  test_installer inst(depository_);
  EXPECT_FALSE(inst.install_depot(depot, {{"{plugin_path}", ""}}, {"integration_install"}, false, nullptr));
  EXPECT_TRUE(std::filesystem::exists(host(std::string(kBackend) + "\\i\\a.txt")));
  EXPECT_FALSE(std::filesystem::exists(host(std::string(kBackend) + "\\b\\b.txt")));  // not a requested group
  EXPECT_TRUE(std::filesystem::exists(host(std::string(kBackend) + "\\c\\c.txt")));   // no group: always
  EXPECT_TRUE(std::filesystem::exists(installation_json()));
  // Without the empty plugin path the same install succeeds.
  EXPECT_TRUE(inst.install_depot(depot, {}, {"integration_install"}, true, nullptr));
}

TEST_F(InstallTest, DepotWithoutInstallerSectionReloadsAndSavesTheRecord) {
  protocol::installer::Installation before;
  before.mutable_product()->set_guid("kept");
  installer::save_installation(before, "C:\\ProgramData\\VazuDuderUzaz\\installation.json");
  const std::string text = read(installation_json());
  test_installer inst(depository_);
  auto depot = make_depot("d", Installer(), {});
  depot.set_state(protocol::updates::Depot::VERIFIED);
  EXPECT_FALSE(inst.install_depot(depot, {}, {}, false, nullptr));
  EXPECT_EQ(inst.installation().product().guid(), "kept");
  EXPECT_EQ(read(installation_json()), text);
  EXPECT_FALSE(inst.is_reboot_needed());
}

// A truncated record is not started afresh under the installation (that would leave the installed
// build's files to nobody): the installation is refused and the record stays as it is. The other
// ways a record cannot be taken: RecordFolderTest.UnreadableRecordRefusesTheInstallationAndStaysAsItIs.
TEST_F(InstallTest, UnreadableRecordRefusesTheInstallationAndIsKeptAsItIs) {
  write(installation_json(), "{\"files\": [ truncated");
  Installer section;
  add_file(section, "a.txt", "{backend_root}\\a");
  test_installer inst(depository_);
  EXPECT_FALSE(inst.install_depot(make_depot("d", section, {{"a.txt", "a"}}), {}, {}, false, nullptr));
  EXPECT_EQ(read(installation_json()), "{\"files\": [ truncated");
  EXPECT_FALSE(std::filesystem::exists(host(std::string(kBackend) + "\\a")));
  for (const auto& entry : std::filesystem::directory_iterator(installation_json().parent_path()))
    EXPECT_EQ(entry.path().filename().string().rfind("installation.json.unreadable-", 0), std::string::npos);
}

// A manifest that stands but cannot be read fails the installation with its reason and is kept;
// it is never taken for a depot without an installer section. Only the bound itself still reads.
TEST_F(InstallTest, ManifestThatCannotBeReadFailsTheInstallationAndIsKept) {
  protocol::installer::Installation before;
  before.mutable_product()->set_guid("kept");
  installer::save_installation(before, "C:\\ProgramData\\VazuDuderUzaz\\installation.json");
  Installer section;
  add_file(section, "a.txt", "{backend_root}\\a");
  protocol::manifest::Manifest manifest;
  *manifest.mutable_installer() = section;
  const std::string good = util::protobuf::to_string(manifest, false, false);
  // Valid JSON of exactly `size` bytes: the manifest padded with spaces.
  const auto padded = [&](std::uint64_t size) { return good + std::string(size - good.size(), ' '); };

  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> put;
    const char* reason;  // empty: the installation succeeds
  };
  const std::vector<Case> cases = {
      {"gone from the depot that lists it", [](const auto&) {}, "is not there"},
      {"damaged", [&](const auto& at) { write(at, good.substr(0, good.size() - 1)); }, "is damaged"},
      {"empty", [&](const auto& at) { write(at, ""); }, "is damaged"},
      {"a link to a valid one",
       [&](const auto& at) {
         write(at.parent_path() / "real.json", good);
         std::filesystem::create_symlink("real.json", at);
       },
       "cannot be read"},
      {"a folder", [&](const auto& at) { std::filesystem::create_directories(at / "x"); }, "cannot be read"},
      {"a FIFO", [&](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, "cannot be read"},
      {"one byte past the bound", [&](const auto& at) { write(at, padded(kManifestReadLimit + 1)); }, "cannot be read"},
      {"exactly at the bound", [&](const auto& at) { write(at, padded(kManifestReadLimit)); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(host(std::string(kBackend) + "\\a"));
    auto depot = make_depot("d", section, {{"a.txt", "a"}});
    const auto at = host(depot.local_folder()) / "manifest.json";
    std::filesystem::remove(at);
    c.put(at);
    const auto kept = std::filesystem::symlink_status(at).type();
    test_installer inst(depository_);
    qorv::test::LogCapture capture;
    const bool installed = inst.install_depot(depot, {}, {}, true, nullptr);
    if (*c.reason == '\0') {
      EXPECT_TRUE(installed);
      EXPECT_TRUE(std::filesystem::exists(host(std::string(kBackend) + "\\a")));
      continue;
    }
    EXPECT_FALSE(installed);
    int said = 0;
    for (const std::string& line : capture.lines())
      said += line.find("Failed to install depot d: the manifest ") != std::string::npos &&
                      line.find(c.reason) != std::string::npos
                  ? 1
                  : 0;
    EXPECT_EQ(said, 1);
    EXPECT_EQ(std::filesystem::symlink_status(at).type(), kept) << "the manifest stays as it is";
    EXPECT_FALSE(std::filesystem::exists(host(std::string(kBackend) + "\\a"))) << "nothing installed";
    EXPECT_EQ(inst.installation().product().guid(), "kept");
    EXPECT_EQ(installer::load_installation("C:\\ProgramData\\VazuDuderUzaz\\installation.json").product().guid(),
              "kept");
  }
}

// Relaunching a depot whose manifest is damaged, or gone though the depot lists it, says why it
// runs nothing.
TEST_F(InstallTest, RelaunchOfADepotWithADamagedManifestSaysWhy) {
  for (const char* reason : {"is damaged", "is not there"}) {
    SCOPED_TRACE(reason);
    auto depot = make_depot("d", Installer(), {});
    const auto at = host(depot.local_folder()) / "manifest.json";
    if (std::string(reason) == "is damaged") {
      write(at, "{\"installer\": ");
    } else {
      std::filesystem::remove(at);
    }
    test_installer inst(depository_);
    qorv::test::LogCapture capture;
    inst.relaunch_depot_launchables(depot, 2);
    int said = 0;
    for (const std::string& line : capture.lines())
      said += line.find("Failed to relaunch depot d: the manifest ") != std::string::npos &&
                      line.find(reason) != std::string::npos
                  ? 1
                  : 0;
    EXPECT_EQ(said, 1);
  }
}

TEST_F(InstallTest, MainDepotWritesPermissionsAndKeepsDeviceOwners) {
  const std::string backend = kBackend;
  write(host(backend + "\\SharedSupportWin\\CrossSupportedDevices.json"), "{\"m1\": false}");
  Installer section;
  add_file(section, "a.txt", "{backend_root}\\a");
  installer_options options;
  options.valid_install_options = true;
  options.app_permissions.sso = false;
  test_installer inst(depository_, options);
  ASSERT_TRUE(inst.install_depot(make_depot("vazududeruzaz", section, {{"a.txt", "a"}}), {}, {}, false, nullptr));

  const auto permissions = nlohmann::json::parse(read(host(backend + "\\app_permissions.json")));
  EXPECT_EQ(permissions, nlohmann::json::parse(R"({"sso": {"value": false}})"));
  // The owners another program recorded survive the installer's write.
  EXPECT_EQ(nlohmann::json::parse(read(host(backend + "\\SharedSupportWin\\CrossSupportedDevices.json"))),
            nlohmann::json::parse(R"({"m1": false})"));
  const auto files = recorded_files(inst.installation());
  EXPECT_EQ(files.count(backend + "\\app_permissions.json"), 1u);
  EXPECT_EQ(files.count(backend + "\\SharedSupportWin\\CrossSupportedDevices.json"), 1u);

  // An update run (no valid install options) leaves the file alone and still records it.
  write(host(backend + "\\app_permissions.json"), "{}");
  std::filesystem::remove(installation_json());
  test_installer update(depository_);
  ASSERT_TRUE(update.install_depot(make_depot("vazududeruzaz", section, {{"a.txt", "a"}}), {}, {}, false, nullptr));
  EXPECT_EQ(read(host(backend + "\\app_permissions.json")), "{}");
  EXPECT_EQ(recorded_files(update.installation()).count(backend + "\\app_permissions.json"), 1u);
}

TEST_F(InstallTest, ConcurrentInstallsKeepEveryRecordAndReadersGoOn) {
  std::vector<protocol::updates::Depot> depots;
  for (int i = 0; i < 4; ++i) {
    Installer section;
    add_file(section, "f.txt", "{backend_root}\\d" + std::to_string(i));
    depots.push_back(make_depot("d" + std::to_string(i), section, {{"f.txt", std::to_string(i)}}));
  }
  test_installer inst(depository_);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      EXPECT_FALSE(inst.is_reboot_needed());
      EXPECT_LE(inst.installation().files_size(), 4);
    }
  });
  std::vector<std::thread> installs;
  for (const auto& depot : depots) {
    installs.emplace_back([&inst, depot] { EXPECT_TRUE(inst.install_depot(depot, {}, {}, false, nullptr)); });
  }
  for (auto& t : installs) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(recorded_files(inst.installation()).size(), 4u);
  EXPECT_EQ(installer::load_installation("C:\\ProgramData\\VazuDuderUzaz\\installation.json").files_size(), 4);
}

TEST_F(InstallTest, VersionRegistryNeedsTheApplicationsEntry) {
  test_installer inst(depository_);
  util::registry::create_registry_key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvex", "Hestrel");
  inst._set_version_registry("9.9");
  EXPECT_EQ(util::registry::get_registry_string(kAppKey, "Version"), "");
  EXPECT_EQ(util::registry::get_registry_string(kDeviceManagerKey, "Version"), "");

  util::registry::set_registry_string(kAppKey, "MainAppPath", "C:\\app", true);
  inst._set_version_registry("9.9");
  EXPECT_EQ(util::registry::get_registry_string(kAppKey, "Version"), "9.9");
  EXPECT_EQ(util::registry::get_registry_string(kDeviceManagerKey, "Version"), "9.9");

  // No device manager running: the values are still written.
  EXPECT_TRUE(inst._set_excluded_devices_path("C:\\x\\SharedSupportWin", "C:\\x"));
  EXPECT_EQ(util::registry::get_registry_string(kDeviceManagerKey, "AppName"), "VazuDuderUzaz.exe");
  EXPECT_EQ(util::registry::get_registry_string(kDeviceManagerKey, "MainAppPath"), "C:\\x");
}

// A depot name the platform would refuse or take as another file or a device, and a destination
// beyond the platform's lengths, fail the installation before its file step writes anything.
TEST_F(InstallTest, NamesAndLengthsThePlatformRefusesWriteNothing) {
  const std::string backend = kBackend;
  std::string deep;  // 33,770 characters with the backend's folder, in names of 100
  while (backend.size() + deep.size() < 33770) deep += "\\" + std::string(99, 'd');
  struct Case {
    std::string entry;        // a depot name below "bin"
    std::string destination;  // of "bin"
  };
  std::vector<Case> cases;
  for (const char* name : {"trail.", "trail ", "a<b.txt", "a>b.txt", "a|b.txt", "a*b.txt", "a?b.txt", "a\"b.txt",
                           "a\x01" "b.txt", "CON", "nul.txt", "Com1.log", "sub./x.txt"}) {
    cases.push_back({name, "{backend_root}\\bin"});
  }
  cases.push_back({"x.txt", "{backend_root}" + deep});
  cases.push_back({"x.txt", "{backend_root}\\" + std::string(256, 'n')});
  cases.push_back({"x.txt", "{backend_root}\\LPT1\\bin"});
  cases.push_back({"x.txt", "{backend_root}\\a?b"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.substr(0, 40) + " -> " + c.destination.substr(0, 40));
    std::filesystem::remove_all(host("C:\\Program Files"));
    std::filesystem::remove_all(installation_json().parent_path());
    Installer section;
    add_file(section, "a.txt", "{backend_root}\\first");
    add_file(section, "bin", c.destination);
    test_installer inst(depository_);
    EXPECT_FALSE(inst.install_depot(make_depot("d", section, {{"a.txt", "a"}, {"bin/ok.txt", "ok"}, {"bin/" + c.entry, "x"}}),
                                    {}, {}, false, nullptr));
    EXPECT_FALSE(std::filesystem::exists(host(backend)));
    EXPECT_EQ(inst.installation().files_size(), 0);
  }
}

TEST_F(InstallTest, DetectionRules) {
  test_installer inst(depository_);
  util::registry::set_registry_string("HKEY_LOCAL_MACHINE\\SOFTWARE\\Paint", "InstallDir", "C:\\Hosts\\Paint", true);
  google::protobuf::RepeatedPtrField<Installer::Detection> rules;
  auto* by_registry = rules.Add();
  by_registry->set_tag("paint");
  by_registry->mutable_registry()->set_registry_path("HKEY_LOCAL_MACHINE/SOFTWARE/Paint");
  by_registry->mutable_registry()->set_registry_key("InstallDir");
  by_registry->mutable_registry()->set_executable("paint.exe");
  auto* other = rules.Add();
  other->set_tag("paint_data");
  other->set_another_tag("paint");
  other->set_path_append("..\\data");
  auto* absent = rules.Add();
  absent->set_tag("absent");
  absent->set_file_path("C:\\Hosts\\None");
  auto* product = rules.Add();  // a product path: its landmark decides
  product->set_tag("backend_root");
  product->add_landmark_files("missing.txt");

  placeholder_map map = {{"{backend_root}", kBackend}};
  inst._detect_applications(rules, map);
  EXPECT_EQ(map["{paint}"], "C:\\Hosts\\Paint\\paint.exe");
  EXPECT_EQ(map["{paint_data}"], "C:\\Hosts\\Paint\\data");
  EXPECT_EQ(map.count("{absent}"), 0u);
  EXPECT_EQ(map.count("{backend_root}"), 0u);
}

TEST_F(InstallTest, LaunchablesPartitionUserServicesLast) {
  std::vector<resolved_launchable> list(4);
  for (int i = 0; i < 4; ++i) list[i].launchable.set_alias(std::string(1, static_cast<char>('A' + i)));
  for (int i : {0, 2}) {
    list[i].launchable.set_service("svc");
    list[i].launchable.set_as_console_user(true);
  }
  test_installer::_partition_launchables(list, [](const Installer::Launchable& l) {
    return l.service().empty() || !l.as_console_user();
  });
  std::string order;
  for (const auto& l : list) order += l.launchable.alias();
  EXPECT_EQ(order, "BDAC");
}

TEST_F(InstallTest, RecordingFilesAndFoldersKeepsOneEntryEach) {
  test_installer inst(depository_);
  inst._add_installed_file("C:\\a", false);
  inst._add_installed_file("C:\\b", false);
  inst._add_installed_file("C:\\a", true);
  inst._add_installed_folder("C:\\f");
  inst._add_installed_folder("C:\\f");
  const auto record = inst.installation();
  ASSERT_EQ(record.files_size(), 2);
  EXPECT_TRUE(record.files(0).register_library());
  EXPECT_EQ(record.folders_size(), 1);
}

}  // namespace
}  // namespace qorv::installer::test

namespace qorv::installer::test {
namespace {

// After another build's installation (the depository source naming it while it ran), the installed
// build's version is registered again: the recorded product's uninstall entry and both "Version"
// values. A product whose entry is not there gets none.
TEST_F(InstallTest, TheInstalledBuildsVersionIsRegisteredAgain) {
  const std::string entry = std::string(kUninstallKeyRoot) + "\\{core-guid}";
  test_installer inst(depository_);
  depository_->depository_.set_version("3.6");
  ASSERT_TRUE(inst.install_depot(make_depot("core", core_section(), core_files("1")), {}, {}, false, nullptr));
  ASSERT_EQ(util::registry::get_registry_string(entry, "DisplayVersion"), "3.6");
  const std::string name = util::registry::get_registry_string(entry, "DisplayName");
  ASSERT_FALSE(name.empty());
  // The error lines said, each as its text: a registration says what failed and nothing else.
  const auto errors = [](const qorv::test::LogCapture& capture) {
    std::vector<std::string> said;
    for (const std::string& line : capture.lines())
      if (line.starts_with("[error] ")) said.push_back(line);
    return said;
  };
  depository_->depository_.set_version("3.5");
  {
    qorv::test::LogCapture capture;
    EXPECT_TRUE(inst.register_installed_version());
    EXPECT_EQ(errors(capture), std::vector<std::string>{});
  }
  EXPECT_EQ(util::registry::get_registry_string(entry, "DisplayVersion"), "3.5");
  EXPECT_EQ(util::registry::get_registry_string(entry, "DisplayName"), name) << "the other values stay";
  for (const char* key : {kAppKey, kDeviceManagerKey}) EXPECT_EQ(util::registry::get_registry_string(key, "Version"), "3.5");

  const std::string absent = std::string(kUninstallKeyRoot) + "\\{absent-guid}";
  EXPECT_TRUE(set_uninstall_display_version("{absent-guid}", "3.4"));
  EXPECT_EQ(util::registry::get_registry_string(absent, "DisplayVersion"), "");
  EXPECT_FALSE(set_uninstall_display_version("a\\b", "3.4"));

  // A recorded product whose guid is no key name: both "Version" values are still registered,
  // and the answer says the entry was not.
  Installer section = core_section();
  section.mutable_product()->set_guid("a\\b");
  ASSERT_TRUE(inst.install_depot(make_depot("core", section, core_files("1")), {}, {}, false, nullptr));
  depository_->depository_.set_version("3.7");
  {
    qorv::test::LogCapture capture;
    EXPECT_FALSE(inst.register_installed_version());
    const auto said = errors(capture);
    ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
    EXPECT_NE(said[0].find("The uninstall entry of a\\b is no key name"), std::string::npos) << said[0];
  }
  for (const char* key : {kAppKey, kDeviceManagerKey}) EXPECT_EQ(util::registry::get_registry_string(key, "Version"), "3.7");
}

// A registration held: the depot's installation writes no value naming its build (the uninstall
// entry, the applications' "Version"); register_installed_version then writes them all, and a
// registration dropped writes none.
TEST_F(InstallTest, AHeldRegistrationIsWrittenWholeOrNotAtAll) {
  const std::string entry = std::string(kUninstallKeyRoot) + "\\{core-guid}";
  for (const char* key : {kAppKey, kDeviceManagerKey})
    ASSERT_TRUE(util::registry::set_registry_string(key, "MainAppPath", "C:\\app", true));
  test_installer inst(depository_);
  depository_->depository_.set_version("3.5");
  ASSERT_TRUE(inst.install_depot(make_depot("core", core_section(), core_files("1")), {}, {}, false, nullptr));
  const std::string name = util::registry::get_registry_string(entry, "DisplayName");
  const auto registered = [&] {
    return std::vector<std::string>{util::registry::get_registry_string(entry, "DisplayVersion"),
                                    util::registry::get_registry_string(kAppKey, "Version"),
                                    util::registry::get_registry_string(kDeviceManagerKey, "Version")};
  };
  ASSERT_EQ(registered(), std::vector<std::string>(3, "3.5"));

  Installer renamed = core_section();
  renamed.mutable_product()->set_name("Renamed");
  depository_->depository_.set_version("3.6");
  inst.hold_registration();
  ASSERT_TRUE(inst.install_depot(make_depot("core", renamed, core_files("2")), {}, {}, false, nullptr));
  EXPECT_EQ(registered(), std::vector<std::string>(3, "3.5"));
  EXPECT_EQ(util::registry::get_registry_string(entry, "DisplayName"), name);
  inst.drop_registration();
  EXPECT_TRUE(inst.register_installed_version());  // nothing held any more: the version alone
  EXPECT_EQ(registered(), std::vector<std::string>(3, "3.6"));
  EXPECT_EQ(util::registry::get_registry_string(entry, "DisplayName"), name);

  depository_->depository_.set_version("3.7");
  inst.hold_registration();
  ASSERT_TRUE(inst.install_depot(make_depot("core", renamed, core_files("3")), {}, {}, false, nullptr));
  EXPECT_EQ(registered(), std::vector<std::string>(3, "3.6"));
  EXPECT_TRUE(inst.register_installed_version());
  EXPECT_EQ(registered(), std::vector<std::string>(3, "3.7"));
  EXPECT_EQ(util::registry::get_registry_string(entry, "DisplayName"), "Renamed");
  // The hold ended with the registration: the next installation writes at once.
  depository_->depository_.set_version("3.8");
  ASSERT_TRUE(inst.install_depot(make_depot("core", core_section(), core_files("4")), {}, {}, false, nullptr));
  EXPECT_EQ(registered(), std::vector<std::string>(3, "3.8"));
  EXPECT_EQ(util::registry::get_registry_string(entry, "DisplayName"), name);
}

}  // namespace
}  // namespace qorv::installer::test
