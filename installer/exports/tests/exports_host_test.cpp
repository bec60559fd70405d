// An installer host's view of the installer library: the shared library loaded with dlopen and its
// six exports called by name, on a machine root of the test's own. A second host, Python's ctypes,
// calls them from /usr/bin/python3 (exports_host.py).

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <windows.h>

#include "common_protocol/updates.pb.h"
#include "installer/updater_launch.h"
#include "test_support/build_paths.h"
#include "test_support/log_capture.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "test_support/code_signing.h"
#include "test_support/command.h"
#include "test_support/eventually.h"
#include "test_support/https_test_server.h"
#include "test_support/other_user.h"
#include "test_support/temp_machine_root.h"
#include "configuration/application.h"
#include "qorv_util/installation_lock.h"
#include "qorv_util/platform_win.h"
#include "utils/string/string_utils.h"
#include "winapi/path_mapping.h"

namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;
using qorv::protocol::updates::Depository;
using qorv::protocol::updates::Depot;

const std::wstring kSecureFolderSddl = L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
const std::wstring kTempFolderDacl = L"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GXGR;;;WD)";

// The library's entry points, looked up by name as a host does.
struct Exports {
  void* library = nullptr;
  BSTR (*get_geographic_location)() = nullptr;
  BSTR (*get_uninstall_temp_folder)() = nullptr;
  BSTR (*initialize_installer_logger)(const WCHAR*) = nullptr;
  std::int32_t (*launch_updater_install)() = nullptr;
  std::int32_t (*launch_updater_install_with_argument)(const char*) = nullptr;
  std::int32_t (*prepare_updater_folder)() = nullptr;
  UINT (*SysStringLen)(BSTR) = nullptr;
  void (*SysFreeString)(BSTR) = nullptr;

  template <class F>
  void find(F& function, const char* name) {
    function = reinterpret_cast<F>(dlsym(library, name));
    ASSERT_NE(function, nullptr) << name;
  }
  // Loads the library at `file`. The loader keeps one instance per file, and an instance whose
  // thread-local objects were used is never unloaded, so a copy in a new place is the only way to
  // a fresh one.
  void load(const sfs::path& file) {
    library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    find(get_geographic_location, "get_geographic_location");
    find(get_uninstall_temp_folder, "get_uninstall_temp_folder");
    find(initialize_installer_logger, "initialize_installer_logger");
    find(launch_updater_install, "launch_updater_install");
    find(launch_updater_install_with_argument, "launch_updater_install_with_argument");
    find(prepare_updater_folder, "prepare_updater_folder");
    find(SysStringLen, "SysStringLen");
    find(SysFreeString, "SysFreeString");
  }
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (previous_) ::setenv(name_, previous_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

std::string slurp(const sfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::wstring stored_sddl(const std::wstring& object, SECURITY_INFORMATION parts) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(object.c_str(), SE_FILE_OBJECT, parts, nullptr, nullptr, nullptr, nullptr, &sd) != 0)
    return L"error";
  LPWSTR text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, parts, &text, nullptr);
  std::wstring out = text != nullptr ? text : L"";
  LocalFree(text);
  LocalFree(sd);
  return out;
}

using qorv::test::eventually;

// The running program's signer is read once per process, so every test and every repetition
// signs the program with the same certificate. Made before any test points TMPDIR into its own
// machine root; the folder goes when the process ends.
struct ProcessSigning {
  qorv::test::TempDir folder;
  qorv::test::TestSigning signing{folder.path() / "signing"};
  ProcessSigning() {
    signing.make_ca("ca", "Test Root");
    signing.make_signer("own", "Quorvex Inc.", "ca");
    signing.make_signer("other", "Another Publisher", "ca");
  }
};

ProcessSigning& process_signing() {
  static ProcessSigning signing;
  return signing;
}

class ExportsHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (qorv::test::have_program("openssl")) process_signing();
  }
  void SetUp() override {
    sfs::create_directories(root_.path() / "tmp");
    // Each test is a host process of its own: a library instance that an earlier test used keeps
    // its feature-flag store and logging controller until the process ends.
    const sfs::path copy = library_copy_.path() / sfs::path(qorv::build::installer_exports_library).filename();
    sfs::copy_file(qorv::build::installer_exports_library, copy);
    exports_.load(copy);
  }

  // The text of a BSTR the library handed over, freed as a host frees it.
  std::wstring take(BSTR text) {
    EXPECT_NE(text, nullptr) << "an empty result is a BSTR of length 0, never null";
    if (text == nullptr) return L"<null>";
    std::wstring out(text, exports_.SysStringLen(text));
    EXPECT_EQ(out.size(), std::wcslen(text));
    exports_.SysFreeString(text);
    return out;
  }
  sfs::path program_data() const { return root_.drive_c("ProgramData/VazuDuderUzaz"); }
  void write_flag_cache(const std::vector<std::string>& flags) const {
    qorv::test::write_flag_cache(root_.path(), nlohmann::json{{"featureFlags", flags}}.dump());
  }

  // A region end point on 127.0.0.1 that the library asks (QORV_REGION_ENDPOINT), trusted by the
  // machine root, answering `route`.
  qorv::test::HttpsTestServer& start_region_server(const nlohmann::json& route) {
    server_ = std::make_unique<qorv::test::HttpsTestServer>();
    server_->trust_in(root_.path());
    server_->set_routes({{"/", route}});
    endpoint_ = std::make_unique<ScopedEnv>("QORV_REGION_ENDPOINT", server_->url("/"));
    return *server_;
  }

  qorv::test::TempDir library_copy_;
  qorv::test::TempMachineRoot root_;
  ScopedEnv temp_{"TMPDIR", (root_.path() / "tmp").string()};
  Exports exports_;
  std::unique_ptr<qorv::test::HttpsTestServer> server_;
  std::unique_ptr<ScopedEnv> endpoint_;
};

// The flag decides without any request; the store is made on demand, the logger never set up.
TEST_F(ExportsHost, RegionFromTheFlagWithoutTheNetwork) {
  auto& server = start_region_server({{"status", 200}, {"body", R"({"region": "DE"})"}});
  write_flag_cache({"pipl_cn_enabled"});
  EXPECT_EQ(take(exports_.get_geographic_location()), L"CN");
  EXPECT_TRUE(server.requests("/").empty());
}

TEST_F(ExportsHost, RegionFromTheEndPoint) {
  auto& server = start_region_server({{"status", 404}});
  EXPECT_EQ(take(exports_.initialize_installer_logger(L"")), L"");

  struct Case {
    const char* name;
    nlohmann::json route;
    const wchar_t* region;
  } cases[] = {
      {"answered", {{"status", 200}, {"body", R"({"region": "DE"})"}}, L"DE"},
      {"server error", {{"status", 500}, {"body", "Internal Server Error"}}, L""},
      {"stalled past the time-out", {{"status", 200}, {"delay_ms", 8000}, {"body", R"({"region": "DE"})"}}, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_routes({{"/", c.route}});
    const size_t asked = server.requests("/").size();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(take(exports_.get_geographic_location()), c.region);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 7900ms);
    EXPECT_EQ(server.requests("/").size(), asked + 1);
  }
}

TEST_F(ExportsHost, UninstallTempFoldersAreNewEmptyAndSecured) {
  const std::wstring first = take(exports_.get_uninstall_temp_folder());
  const std::wstring second = take(exports_.get_uninstall_temp_folder());
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first, second);
  for (const std::wstring& folder : {first, second}) {
    const sfs::path local = qorv::winapi::to_linux_path(folder);
    EXPECT_EQ(local.parent_path(), root_.path() / "tmp");
    ASSERT_TRUE(sfs::is_directory(local));
    EXPECT_TRUE(sfs::is_empty(local));
    EXPECT_EQ(stored_sddl(folder, DACL_SECURITY_INFORMATION), kTempFolderDacl);
  }
}

// One file named after the start time, "vazududeruzaz_installer" and the process id; a second
// set-up with a folder is refused without ending the host.
TEST_F(ExportsHost, LoggerWritesItsFileAndASecondCallLeavesTheHostRunning) {
  const sfs::path logs = root_.path() / "logs";
  const sfs::path other = root_.path() / "other_logs";
  sfs::create_directories(logs);
  sfs::create_directories(other);
  EXPECT_EQ(take(exports_.initialize_installer_logger(logs.wstring().c_str())), logs.wstring());
  EXPECT_EQ(exports_.prepare_updater_folder(), 1);  // logs that there was nothing to remove
  EXPECT_EQ(take(exports_.initialize_installer_logger(other.wstring().c_str())), L"");
  EXPECT_FALSE(take(exports_.get_uninstall_temp_folder()).empty()) << "the host goes on calling";

  std::vector<sfs::path> files;
  for (const auto& entry : sfs::directory_iterator(logs)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  const std::regex name(R"(\d{8}T\d{6}-vazududeruzaz_installer-)" + std::to_string(::getpid()) + R"(\.log)");
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), name)) << files[0];
  EXPECT_TRUE(sfs::is_empty(other));

  // The lines reach the file when the host ends: see PythonHostCallsAllSix.
}

TEST_F(ExportsHost, LoggerWithoutFolderFollowsTheLoggingFlag) {
  EXPECT_EQ(take(exports_.initialize_installer_logger(nullptr)), L"") << "a null folder reads as empty";
  write_flag_cache({"logging_enabled"});
  const std::wstring folder = take(exports_.initialize_installer_logger(nullptr));
  EXPECT_TRUE(folder.ends_with(L"com.qorv.ambitplus.installer.logs")) << folder;
  // Replaced again, not refused.
  EXPECT_EQ(take(exports_.initialize_installer_logger(L"")), folder);
}

TEST_F(ExportsHost, PrepareUpdaterFolderRecreatesItSecured) {
  const std::wstring windows_folder = L"C:\\ProgramData\\VazuDuderUzaz";
  auto check_fresh = [&] {
    ASSERT_TRUE(sfs::is_directory(sfs::symlink_status(program_data())));
    EXPECT_TRUE(sfs::is_empty(program_data()));
    EXPECT_EQ(stored_sddl(windows_folder, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                              DACL_SECURITY_INFORMATION),
              kSecureFolderSddl);
  };
  // Absent.
  EXPECT_EQ(exports_.prepare_updater_folder(), 1);
  check_fresh();
  // Full of files and folders.
  qorv::test::write_file((program_data() / "next.json").string(), "{}");
  qorv::test::write_file((program_data() / "depots" / "a" / "setup.exe").string(), "old");
  EXPECT_EQ(exports_.prepare_updater_folder(), 1);
  check_fresh();
  // A link planted in its place is removed itself; what it points at stays.
  const sfs::path elsewhere = root_.path() / "elsewhere";
  qorv::test::write_file((elsewhere / "keep.txt").string(), "keep");
  sfs::remove_all(program_data());
  sfs::create_directory_symlink(elsewhere, program_data());
  EXPECT_EQ(exports_.prepare_updater_folder(), 1);
  check_fresh();
  EXPECT_EQ(slurp(elsewhere / "keep.txt"), "keep");
  EXPECT_TRUE(sfs::is_directory(sfs::symlink_status(elsewhere)));
}

// The folder holds the installation record: while another installation holds the machine-wide
// lock, a fresh preparation answers 0 and removes nothing.
TEST_F(ExportsHost, PrepareUpdaterFolderWaitsForNoRunningInstallation) {
  qorv::test::write_file((program_data() / "installation.json").string(), "{}");
  std::promise<void> release, holding;
  std::thread installation([&] {
    qorv::util::installation_lock lock(std::chrono::milliseconds(0));
    EXPECT_TRUE(lock.held());
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  EXPECT_EQ(exports_.prepare_updater_folder(), 0);
  EXPECT_TRUE(sfs::exists(program_data() / "installation.json"));
  release.set_value();
  installation.join();
  EXPECT_EQ(exports_.prepare_updater_folder(), 1);
  EXPECT_FALSE(sfs::exists(program_data() / "installation.json"));
}

// A failure inside (no next depository; then a file stands in the data folder's place, which the
// host holds from its first call) is answered with 0, never thrown into the host.
TEST_F(ExportsHost, LaunchFailuresAreAnsweredNotThrown) {
  EXPECT_EQ(exports_.launch_updater_install(), 0) << "no next depository";
  sfs::remove_all(program_data());
  qorv::test::write_file(program_data().string(), "not a folder");
  EXPECT_EQ(exports_.launch_updater_install(), 0);
  EXPECT_EQ(exports_.launch_updater_install_with_argument("x"), 0);
  EXPECT_EQ(exports_.launch_updater_install_with_argument(nullptr), 0);
}

// The updater installer found in the NEXT depository that the storage wrote: started when it is
// signed by the running program's own certificate, with the manifest's arguments, the host's
// argument and "--auto" in order; refused when another publisher signed it or nobody did; a
// failure when it is missing or cannot be started.
TEST_F(ExportsHost, UpdaterLaunchFromTheNextDepository) {
  ASSERT_TRUE(qorv::test::have_program("openssl"));
  qorv::test::TestSigning& signing = process_signing().signing;
  signing.trust_ca("ca", root_.path());
  const sfs::path self = qorv::winapi::to_linux_path(qorv::util::process::get_executable_path());
  signing.sign(self.string(), "own");
  struct Unsign {
    sfs::path file;
    ~Unsign() { sfs::remove(file); }
  } unsign{self.string() + ".p7s"};
  // The host held its data folder (a launch with nothing to launch), then prepared it afresh: it
  // goes on with the folder the preparation made, where the depots below are.
  ASSERT_EQ(exports_.launch_updater_install(), 0);
  ASSERT_EQ(exports_.prepare_updater_folder(), 1);

  // Two present depots: the first without an installer section, the second with the updater.
  const sfs::path plain = program_data() / "depots" / "plain";
  const sfs::path updater = program_data() / "depots" / "updater";
  qorv::test::write_file((plain / "manifest.json").string(), "{}");
  qorv::test::write_file((updater / "manifest.json").string(),
                         R"({"installer": {"installer": {"executable": "{depot}/setup.exe",
                             "arguments": ["--from-manifest", "{depot}"]}}})");
  Depository next;
  next.set_build_id("build-2");
  next.set_version("2.0.0");
  for (const auto& [name, folder, state] : {std::tuple{"downloaded", updater, Depot::DOWNLOADED},
                                             std::tuple{"plain", plain, Depot::PRESENT},
                                             std::tuple{"updater", updater, Depot::PRESENT}}) {
    Depot* depot = next.add_depots();
    depot->set_name(name);
    depot->set_state(state);
    depot->set_local_folder(utils::string::to_utf8(qorv::winapi::to_windows_path(folder.string())));
    depot->add_files("manifest.json");
  }
  {
    auto storage = std::make_shared<qorv::pipeline::pipeline_file_storage>(
        qorv::configuration::application::create_pipeline_configuration({}, nullptr, "", ""));
    storage->prepare();
    ASSERT_TRUE(storage->save_next_depository(next));
  }

  const sfs::path record = root_.path() / "ran.txt";
  const sfs::path setup = updater / "setup.exe";
  auto install_setup = [&](const std::string& signer, bool executable) {
    sfs::remove(record);
    sfs::remove(setup.string() + ".p7s");
    qorv::test::write_file(setup.string(),
                           "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() +
                               ".part'\nmv '" + record.string() + ".part' '" + record.string() + "'\n");
    sfs::permissions(setup, executable ? sfs::perms::owner_all : sfs::perms::owner_read | sfs::perms::owner_write);
    if (!signer.empty()) signing.sign(setup.string(), signer);
  };

  const auto copies = [&] {
    std::vector<std::string> folders;
    for (const auto& entry : sfs::directory_iterator(program_data()))
      if (entry.path().filename().string().rfind("launch-", 0) == 0) folders.push_back(entry.path().string());
    return folders;
  };
  // The launch folder gets exactly read and execute for all, write for the owner, whatever the
  // host's umask.
  for (const mode_t mask : {mode_t{0077}, mode_t{0002}}) {
    SCOPED_TRACE(mask);
    install_setup("own", true);
    const mode_t previous = ::umask(mask);
    const int launched = exports_.launch_updater_install_with_argument("--channel=beta");
    ::umask(previous);
    ASSERT_EQ(launched, 1);
    ASSERT_TRUE(eventually([&] { return sfs::exists(record); }));
    EXPECT_EQ(slurp(record), "--from-manifest\n{depot}\n--channel=beta\n");
    ASSERT_EQ(copies().size(), 1u);
    struct stat folder {};
    ASSERT_EQ(::lstat(copies()[0].c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0755u);
  }

  for (const bool null_argument : {false, true}) {
    sfs::remove(record);
    ASSERT_EQ(null_argument ? exports_.launch_updater_install_with_argument(nullptr) : exports_.launch_updater_install(), 1);
    ASSERT_TRUE(eventually([&] { return sfs::exists(record); }));
    EXPECT_EQ(slurp(record), "--from-manifest\n{depot}\n") << "no argument added";
  }

  sfs::remove(record);
  ASSERT_EQ(exports_.launch_updater_install_with_argument(""), 1);
  ASSERT_TRUE(eventually([&] { return sfs::exists(record); }));
  EXPECT_EQ(slurp(record), "--from-manifest\n{depot}\n\n") << "an empty argument is still one argument";

  // The updates endpoint's form, with the automatic flag the exports never set.
  sfs::remove(record);
  ASSERT_TRUE(qorv::installer::launch_updater_install_with_argument(std::string("x y"), true));
  ASSERT_TRUE(eventually([&] { return sfs::exists(record); }));
  EXPECT_EQ(slurp(record), "--from-manifest\n{depot}\nx y\n--auto\n");

  // The depot's file replaced by an unsigned program after the check, before the start: the
  // bytes that were checked run, never the replacement.
  sfs::remove(record);
  const sfs::path replaced = root_.path() / "replacement-ran.txt";
  qorv::installer::set_updater_start_hook_for_test([&] {
    sfs::remove(setup);
    qorv::test::write_file(setup.string(), "#!/bin/sh\necho replaced > '" + replaced.string() + "'\n");
    sfs::permissions(setup, sfs::perms::owner_all);
  });
  sfs::permissions(setup, sfs::perms::set_uid | sfs::perms::set_gid, sfs::perm_options::add);
  const bool started = qorv::installer::launch_updater_install_with_argument(std::string("checked"), false);
  qorv::installer::set_updater_start_hook_for_test(nullptr);
  ASSERT_TRUE(started);
  ASSERT_TRUE(eventually([&] { return sfs::exists(record) || sfs::exists(replaced); }));
  EXPECT_FALSE(sfs::exists(replaced));
  EXPECT_EQ(slurp(record), "--from-manifest\n{depot}\nchecked\n");
  const std::vector<std::string> launch_folders = copies();
  ASSERT_EQ(launch_folders.size(), 1u) << "each launch removes the copies of earlier ones";
  const sfs::perms copied = sfs::status(sfs::path(launch_folders[0]) / "setup.exe").permissions();
  EXPECT_EQ(copied & (sfs::perms::set_uid | sfs::perms::set_gid), sfs::perms::none) << "no set-user bit on the copy";
  EXPECT_EQ(copied & sfs::perms::owner_exec, sfs::perms::owner_exec);

  struct Refusal {
    const char* name;
    const char* signer;
    bool executable;
  } refusals[] = {{"another publisher", "other", true}, {"unsigned", "", true}, {"cannot be started", "own", false}};
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    install_setup(r.signer, r.executable);
    EXPECT_EQ(exports_.launch_updater_install_with_argument("x"), 0);
    EXPECT_TRUE(copies().empty()) << "a copy refused or not started is not kept";
  }
  // A copy that cannot be made (the depot's file gone, then a link in its place) leaves no folder.
  install_setup("own", true);
  ASSERT_EQ(exports_.launch_updater_install(), 1);
  ASSERT_TRUE(eventually([&] { return sfs::exists(record); }));
  ASSERT_EQ(copies().size(), 1u);
  sfs::remove(record);
  sfs::remove(setup);
  EXPECT_EQ(exports_.launch_updater_install(), 0) << "missing";
  EXPECT_TRUE(copies().empty());
  sfs::create_symlink(root_.path() / "ran.txt.part", setup);
  EXPECT_EQ(exports_.launch_updater_install(), 0) << "a link";
  EXPECT_TRUE(copies().empty());
  sfs::remove(setup);
  sfs::remove(setup.string() + ".p7s");
  // A data folder that others may write to gets no copy, so nothing is started out of it.
  install_setup("own", true);
  const sfs::perms data_perms = sfs::status(program_data()).permissions();
  sfs::permissions(program_data(), sfs::perms::all);
  EXPECT_EQ(exports_.launch_updater_install_with_argument("x"), 0);
  sfs::permissions(program_data(), data_perms);
  EXPECT_FALSE(sfs::exists(record));
  sfs::remove(setup);
  sfs::remove(setup.string() + ".p7s");
  EXPECT_EQ(exports_.launch_updater_install(), 0) << "missing";
  EXPECT_FALSE(sfs::exists(record));
}

// On an update the folder is re-secured in place: its files stay; a missing folder or a link in
// its place is refused and nothing behind the link changes.
TEST_F(ExportsHost, UpdaterFolderResecuredInPlaceOnUpdate) {
  const std::string windows_folder = "C:\\ProgramData\\VazuDuderUzaz";
  const SECURITY_INFORMATION all = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  auto logged = [](const qorv::test::LogCapture& capture, const std::string& needle) {
    for (const auto& line : capture.lines())
      if (line.find(needle) != std::string::npos) return true;
    return false;
  };
  {
    qorv::test::LogCapture capture;
    EXPECT_FALSE(qorv::installer::fix_folder_permissions(windows_folder, false));
    EXPECT_TRUE(logged(capture, "Cannot fix updater folder on update! It doesn't exist or it is a symlink/junction"));
  }
  // The folders as the product makes them, whatever the test's umask.
  qorv::test::create_folders(program_data() / "depots");
  qorv::test::write_file((program_data() / "depots" / "a.txt").string(), "kept");
  ASSERT_TRUE(qorv::installer::fix_folder_permissions(windows_folder, false));
  EXPECT_EQ(stored_sddl(L"C:\\ProgramData\\VazuDuderUzaz", all), kSecureFolderSddl);
  EXPECT_EQ(slurp(program_data() / "depots" / "a.txt"), "kept");

  const sfs::path elsewhere = root_.drive_c("elsewhere");
  sfs::create_directories(elsewhere);
  sfs::remove_all(program_data());
  sfs::create_directory_symlink(elsewhere, program_data());
  qorv::test::LogCapture capture;
  EXPECT_FALSE(qorv::installer::fix_folder_permissions(windows_folder, false));
  EXPECT_TRUE(logged(capture, "It doesn't exist or it is a symlink/junction"));
  EXPECT_NE(stored_sddl(L"C:\\elsewhere", all), kSecureFolderSddl);
}

// What the process writes to its standard output and error while this object lives (the library's
// lines before any logging controller exists go there), read back by `text`.
class OutputCapture {
 public:
  explicit OutputCapture(sfs::path file) : file_(std::move(file)) {
    std::fflush(stdout);
    std::fflush(stderr);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~OutputCapture() { restore(); }
  std::string text() {
    restore();
    return slurp(file_);
  }

 private:
  void restore() {
    if (saved_out_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }
  sfs::path file_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

// A real second user under the platform's ProgramData (open to all, sticky) makes the product's
// folder before the host runs and plants the flag cache: a link to a file only root may read (one
// that would switch logging and the region flag on), or a file of her own that does the same. The
// host's first flag read moves her folder aside unread, so nothing of hers, or of root's file, is
// read or logged: logging stays off, the region comes from the end point.
TEST_F(ExportsHost, ASecondUsersFolderAtTheDataFolderGoesAsideBeforeTheFlagCacheIsRead) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  auto& server = start_region_server({{"status", 200}, {"body", R"({"region": "DE"})"}});
  const sfs::path programs = program_data().parent_path();
  const sfs::path secret = root_.path() / "outside" / "secret.json";
  const std::string flags = R"({"featureFlags": ["logging_enabled", "pipl_cn_enabled"], "x": ")";
  qorv::test::write_file(secret.string(), flags + "ROOTSECRET\"}");
  ::chmod(secret.c_str(), 0600);
  qorv::test::open_way_for_others(root_.path(), programs);
  const sfs::path data = program_data();
  const struct {
    const char* what;
    std::function<int(const std::string&)> plant;
  } cases[] = {
      {"a link to root's file", [&](const std::string& p) { return ::symlink(secret.c_str(), p.c_str()); }},
      {"a file of hers", [&](const std::string& p) {
         qorv::test::write_file(p, flags + "HERBYTES\"}");
         return 0;
       }},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A host process of its own for each case: the library's flag store is read once per process.
    qorv::test::TempDir copy_folder;
    Exports host;
    const sfs::path copy = copy_folder.path() / sfs::path(qorv::build::installer_exports_library).filename();
    sfs::copy_file(qorv::build::installer_exports_library, copy);
    host.load(copy);
    for (const auto& entry : sfs::directory_iterator(programs)) sfs::remove_all(entry.path());
    ASSERT_EQ(qorv::test::run_as_other_user([&] {
                if (::mkdir(data.c_str(), 0777) != 0 || ::chmod(data.c_str(), 0777) != 0) return 1;
                return c.plant((data / "features_cache.json").string()) == 0 ? 0 : 2;
              }),
              0);
    OutputCapture output(root_.path() / ("output-" + std::to_string(run++)));
    BSTR logger = host.initialize_installer_logger(nullptr);
    const std::wstring folder(logger, host.SysStringLen(logger));
    host.SysFreeString(logger);
    const size_t asked = server.requests("/").size();
    BSTR region = host.get_geographic_location();
    const std::wstring answered(region, host.SysStringLen(region));
    host.SysFreeString(region);
    const std::string out = output.text();
    EXPECT_EQ(folder, L"") << "logging was switched on by a flag of hers";
    EXPECT_EQ(answered, L"DE");
    EXPECT_EQ(server.requests("/").size(), asked + 1);
    EXPECT_EQ(out.find("ROOTSECRET"), std::string::npos) << out;
    EXPECT_EQ(out.find("HERBYTES"), std::string::npos) << out;
    // Her file was not even looked at: the only word of the cache is that there is none.
    EXPECT_EQ(out.find("Ignoring feature flag file"), std::string::npos) << out;
    // Her folder went aside whole; the one at the name is root's, made with exact bits.
    struct stat st {};
    ASSERT_EQ(::lstat(data.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    int aside = 0;
    for (const auto& entry : sfs::directory_iterator(programs))
      if (entry.path().filename().string().rfind("VazuDuderUzaz.untrusted-", 0) == 0) {
        ++aside;
        EXPECT_TRUE(sfs::exists(sfs::symlink_status(entry.path() / "features_cache.json")));
      }
    EXPECT_EQ(aside, 1);
  }
}

// Every line of an installer log file, without the line ends the controller writes ("\r\n").
std::vector<std::string> log_lines(const sfs::path& file) {
  std::vector<std::string> lines;
  std::istringstream text(slurp(file));
  for (std::string line; std::getline(text, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Python's ctypes as the host: all six exports from /usr/bin/python3; once it has ended, its log
// file holds the lines of the calls in the installer's line pattern.
TEST_F(ExportsHost, PythonHostCallsAllSix) {
#ifdef QORV_EXPORTS_SANITIZED
  GTEST_SKIP() << "a sanitized library cannot be loaded into an uninstrumented python3";
#endif
  start_region_server({{"status", 200}, {"body", R"({"region": "FR"})"}});
  const sfs::path logs = root_.path() / "py_logs";
  const sfs::path answers_file = root_.path() / "answers.json";
  sfs::create_directories(logs);
  const auto result = qorv::test::run_command(
      {qorv::build::system_python, qorv::build::exports_host_script, qorv::build::installer_exports_library, logs.string(), answers_file.string()});
  ASSERT_EQ(result.exit_code, 0) << result.out;
  const auto answers = nlohmann::json::parse(slurp(answers_file));
  EXPECT_EQ(answers["logger"], logs.string());
  EXPECT_EQ(answers["second_logger"], "");
  EXPECT_EQ(answers["region"], "FR");
  EXPECT_TRUE(answers["temp_folder_empty"].get<bool>());
  EXPECT_EQ(answers["launch"], 0);
  EXPECT_EQ(answers["launch_with_argument"], 0);
  EXPECT_EQ(answers["launch_with_null"], 0);
  EXPECT_EQ(answers["prepare"], 1);
  EXPECT_TRUE(sfs::is_directory(program_data()));
  EXPECT_FALSE(sfs::exists(root_.path() / "py_logs_second"));

  std::vector<sfs::path> files;
  for (const auto& entry : sfs::directory_iterator(logs)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  const std::regex name(R"(\d{8}T\d{6}-vazududeruzaz_installer-)" + std::to_string(answers["pid"].get<int>()) +
                        R"(\.log)");
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), name)) << files[0];
  const std::regex pattern(
      R"(\[\d{4}-\d{2}-\d{2}\] \[\d{2}:\d{2}:\d{2}\.\d{3}\] \[[^:\]]+:\d+\] \[(debug|info|warning|error)\] )"
      R"(\[[^\]]+:\d+\] \[\d+ ms\] .*)");
  // A record starts a line with its date; the continuation lines of a multi-line message do not.
  const std::regex record_start(R"(\[\d{4}-.*)");
  int records = 0;
  for (const std::string& line : log_lines(files[0])) {
    if (!std::regex_match(line, record_start)) continue;
    ++records;
    EXPECT_TRUE(std::regex_match(line, pattern)) << line;
  }
  EXPECT_GE(records, 4);
  const std::string text = slurp(files[0]);
  for (const char* expected : {"initialize_installer_logger failed: Singleton instance already created.",
                               "Launching updater installer...", "unable to find an installer for the depository!"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
}

}  // namespace
