#include "winapi/machine_root.h"

#include <aclapi.h>
#include <atomic>
#include <fstream>
#include <sys/syscall.h>
#include <sys/file.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <shlobj.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>
#include <windows.h>

#include <csignal>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support/command.h"
#include "test_support/other_user.h"
#include "test_support/second_user.h"
#include "test_support/temp_machine_root.h"
#include "held_folders.h"

namespace {

using qorv::winapi::load_machine_info;
using qorv::winapi::machine_root;

TEST(MachineRoot, FollowsTheEnvironmentVariable) {
  qorv::test::TempMachineRoot root;
  EXPECT_EQ(machine_root(), root.path());
}

TEST(MachineRoot, DefaultsBelowHome) {
  qorv::test::TempDir home;
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  const char* old_root = std::getenv("QORV_MACHINE_ROOT");
  std::string saved_root = old_root ? old_root : "";
  unsetenv("QORV_MACHINE_ROOT");
  setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(machine_root(), home.path() / ".local/state/qorv/machine");
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / ".local/state/qorv/machine"));
  if (old_home) setenv("HOME", saved.c_str(), 1);
  if (old_root) setenv("QORV_MACHINE_ROOT", saved_root.c_str(), 1);
}

// The folder is checked and created once for each root value, not on every look-up.
TEST(MachineRoot, FolderIsCheckedOncePerValue) {
  qorv::test::TempDir parent;
  const std::filesystem::path first = parent.path() / "first";
  const char* old_root = std::getenv("QORV_MACHINE_ROOT");
  const std::string saved_root = old_root ? old_root : "";
  setenv("QORV_MACHINE_ROOT", first.c_str(), 1);
  EXPECT_EQ(machine_root(), first);
  EXPECT_TRUE(std::filesystem::is_directory(first));
  std::filesystem::remove_all(first);
  EXPECT_EQ(machine_root(), first);
  EXPECT_FALSE(std::filesystem::exists(first)) << "looked up again, the same value is not checked again";
  const std::filesystem::path second = parent.path() / "second";
  setenv("QORV_MACHINE_ROOT", second.c_str(), 1);
  EXPECT_EQ(machine_root(), second);
  EXPECT_TRUE(std::filesystem::is_directory(second)) << "a new value is";
  // A value that names a file is refused each time it is asked for.
  qorv::test::write_file((parent.path() / "file").string(), "x");
  setenv("QORV_MACHINE_ROOT", (parent.path() / "file").c_str(), 1);
  EXPECT_THROW(machine_root(), std::runtime_error);
  EXPECT_THROW(machine_root(), std::runtime_error);
  if (old_root) setenv("QORV_MACHINE_ROOT", saved_root.c_str(), 1);
  else unsetenv("QORV_MACHINE_ROOT");
}

// C:\ProgramData as the platform has it, whatever the umask: a second user makes her folder there
// and cannot rename or remove root's.
TEST(MachineRoot, ProgramDataLetsEveryUserMakeFoldersAndChangeNoOneElses) {
  qorv::test::TempDir parent;
  const std::filesystem::path root = parent.path() / "root";
  const char* old_root = std::getenv("QORV_MACHINE_ROOT");
  const std::string saved_root = old_root ? old_root : "";
  setenv("QORV_MACHINE_ROOT", root.c_str(), 1);
  const mode_t previous = ::umask(0077);
  machine_root();
  ::umask(previous);
  const std::filesystem::path program_data = root / "drive_c" / "ProgramData";
  struct stat st {};
  ASSERT_EQ(::lstat(program_data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  // Asked for as a known folder after someone narrowed it: the platform's bits again.
  ::chmod(program_data.c_str(), 0755);
  PWSTR text = nullptr;
  ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &text), S_OK);
  CoTaskMemFree(text);
  ASSERT_EQ(::lstat(program_data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  if (qorv::test::can_run_as_second_user()) {
    std::filesystem::create_directory(program_data / "Roots");
    qorv::test::open_way_for_others(parent.path(), program_data);
    EXPECT_EQ(qorv::test::run_as_other_user([&] {
                const bool made = ::mkdir((program_data / "Hers").c_str(), 0755) == 0;
                const bool renamed = ::rename((program_data / "Roots").c_str(), (program_data / "Taken").c_str()) == 0;
                const bool removed = ::rmdir((program_data / "Roots").c_str()) == 0;
                return made && !renamed && !removed ? 0 : 1;
              }),
              0);
  }
  if (old_root) setenv("QORV_MACHINE_ROOT", saved_root.c_str(), 1);
  else unsetenv("QORV_MACHINE_ROOT");
}

TEST(MachineInfo, WrittenWithDefaultsOnFirstUseAndStable) {
  qorv::test::TempMachineRoot root;
  ASSERT_FALSE(std::filesystem::exists(root.path() / "machine.json"));
  auto first = load_machine_info();
  ASSERT_TRUE(std::filesystem::exists(root.path() / "machine.json"));
  auto again = load_machine_info();
  EXPECT_EQ(first.computer_name, again.computer_name);
  ASSERT_EQ(first.users.size(), 2u);
  EXPECT_EQ(first.users[0].sid, L"S-1-5-18");
  const auto* me = first.process_account();
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->uid, static_cast<std::int64_t>(getuid()));
  EXPECT_EQ(me->sid, again.process_account()->sid);
  EXPECT_EQ(me->sid.rfind(L"S-1-5-21-", 0), 0u);
  EXPECT_EQ(first.console_user, me->name);
  EXPECT_FALSE(first.service);
  // The file is ordinary JSON that an independent parser reads.
  auto j = nlohmann::json::parse(qorv::test::read_file((root.path() / "machine.json").string()));
  EXPECT_EQ(j["users"].size(), 2u);
  EXPECT_EQ(j["os"]["build"], first.os_build);
}

// The default user is this process's Linux user, as `id -un` names it, also when many threads make
// the defaults at once (the first uses of the registry, tokens and sessions do).
TEST(MachineInfo, DefaultUserIsTheLinuxUserFromAnyNumberOfThreads) {
  qorv::test::TempMachineRoot root;
  auto id = qorv::test::run_command({"id", "-un"});
  ASSERT_EQ(id.exit_code, 0);
  const std::string expected = id.out.substr(0, id.out.find('\n'));
  std::vector<std::wstring> names(8);
  std::vector<std::thread> threads;
  for (auto& name : names)
    threads.emplace_back([&name] { name = qorv::winapi::default_machine_info().process_user; });
  for (auto& t : threads) t.join();
  for (const auto& name : names) EXPECT_EQ(name, std::wstring(expected.begin(), expected.end()));
}

TEST(MachineInfo, TestsWriteTheirOwnAndMissingFieldsKeepDefaults) {
  qorv::test::TempMachineRoot root;
  qorv::test::write_file((root.path() / "machine.json").string(), R"({
    "computer_name": "BUILD-07",
    "users": [{"name": "SYSTEM", "domain": "NT AUTHORITY", "sid": "S-1-5-18"},
              {"name": "Bob", "sid": "S-1-5-21-1-2-3-1002", "uid": 4242}],
    "console_session": {"id": 2, "user": "bob"},
    "process": {"user": "SYSTEM", "session": 0, "service": true}
  })");
  auto info = load_machine_info();
  EXPECT_EQ(info.computer_name, L"BUILD-07");
  EXPECT_EQ(info.os_major, 10u);
  ASSERT_NE(info.console_account(), nullptr);
  EXPECT_EQ(info.console_account()->name, L"Bob");
  EXPECT_EQ(info.console_account()->profile, L"C:\\Users\\Bob");
  EXPECT_EQ(info.console_account()->domain, L"BUILD-07");
  EXPECT_EQ(info.find_user_by_name(L"SYSTEM")->uid, -1);
  EXPECT_TRUE(info.service);
  EXPECT_TRUE(info.elevated);
  EXPECT_EQ(info.process_session, 0u);
  // Saving and loading again keeps it.
  qorv::winapi::save_machine_info(info);
  auto again = load_machine_info();
  EXPECT_EQ(again.console_session, 2u);
  EXPECT_EQ(again.find_user_by_sid(L"S-1-5-21-1-2-3-1002")->uid, 4242);
}

TEST(MachineInfo, MalformedFileIsAClearError) {
  qorv::test::TempMachineRoot root;
  qorv::test::write_file((root.path() / "machine.json").string(), "{ not json");
  EXPECT_THROW(load_machine_info(), std::runtime_error);
  qorv::test::write_file((root.path() / "machine.json").string(), "[1,2]");
  EXPECT_THROW(load_machine_info(), std::runtime_error);
}

// Only a name where nothing stands gets the defaults. What stands there and cannot be taken (a
// link, to a good file or to nothing, a folder, a FIFO, a file one byte past 1 MiB) is an error
// that says why, and it is left as it is, never written over; a file of exactly 1 MiB is taken.
TEST(MachineInfo, WhatStandsAtTheNameAndCannotBeTakenIsAnErrorAndKept) {
  qorv::test::TempMachineRoot root;
  const std::filesystem::path file = root.path() / "machine.json";
  const std::filesystem::path good = root.path() / "good.json";
  const std::string named = R"({"computer_name": "BOUND-01")";
  const auto padded = [&](size_t size) { return named + std::string(size - named.size() - 1, ' ') + "}"; };
  qorv::test::write_file(good.string(), padded(64));
  const struct {
    const char* what;
    std::function<void()> make;
    const char* why;  // empty: taken
  } cases[] = {
      {"a link to a good file", [&] { std::filesystem::create_symlink(good, file); }, "Too many levels of symbolic links"},
      {"a link to nothing", [&] { std::filesystem::create_symlink(root.path() / "none", file); },
       "Too many levels of symbolic links"},
      {"a folder", [&] { std::filesystem::create_directory(file); }, "not a regular file"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "not a regular file"},
      {"one past 1 MiB", [&] { qorv::test::write_file(file.string(), padded((1 << 20) + 1)); },
       "larger than 1048576 bytes"},
      {"at 1 MiB", [&] { qorv::test::write_file(file.string(), padded(1 << 20)); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(file);
    c.make();
    const auto before = qorv::test::what_is_at(root.path(), "machine.json");
    if (*c.why == '\0') {
      EXPECT_EQ(load_machine_info().computer_name, L"BOUND-01");
    } else {
      try {
        load_machine_info();
        ADD_FAILURE() << "taken";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot read " + file.string() + ": " + c.why);
      }
    }
    EXPECT_EQ(qorv::test::what_is_at(root.path(), "machine.json"), before);
  }
}

// A name this user cannot even look at (her search bit taken from the root) is an error that
// says why, never "nothing stands there": no defaults are written, what stands is kept.
TEST(MachineInfo, ANameThisUserCannotLookAtIsAnErrorNotMissing) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  qorv::test::TempMachineRoot root;
  const std::filesystem::path file = root.path() / "machine.json";
  qorv::test::write_file(file.string(), R"({"computer_name": "KEPT-01"})");
  qorv::test::let_second_user_reach(root.path(), root.path());
  ASSERT_EQ(::chmod(root.path().c_str(), 0700), 0);
  const auto before = qorv::test::what_is_at(root.path(), "machine.json");
  const int status = qorv::test::run_as_second_user([&] {
    try {
      load_machine_info();
      return 1;
    } catch (const std::runtime_error& e) {
      return std::string(e.what()) == "cannot read " + file.string() + ": Permission denied" ? 0 : 2;
    }
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(qorv::test::what_is_at(root.path(), "machine.json"), before);
  EXPECT_EQ(load_machine_info().computer_name, L"KEPT-01");
}

// The first use finds nothing at the name and waits for the root's lock; a machine.json saved
// meanwhile by the lock's holder is what it reads, never written over with the defaults.
TEST(MachineInfo, AFileSavedWhileTheFirstUseWaitsForTheLockIsTakenNotOverwritten) {
  qorv::test::TempMachineRoot root;
  const std::filesystem::path file = root.path() / "machine.json";
  std::filesystem::remove(file);
  const int lock = ::open((root.path() / ".machine.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  std::wstring name;
  std::atomic<pid_t> waiter{0};
  std::thread first([&] {
    waiter = static_cast<pid_t>(::syscall(SYS_gettid));
    name = load_machine_info().computer_name;
  });
  // Seen waiting in flock (its number opens the thread's syscall line).
  const auto in_flock = [&] {
    std::ifstream in("/proc/self/task/" + std::to_string(waiter.load()) + "/syscall");
    std::string number;
    return static_cast<bool>(in >> number) && number == std::to_string(SYS_flock);
  };
  const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  while (!(waiter != 0 && in_flock()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(in_flock()) << "the first use never waited for the lock";
  qorv::test::write_file(file.string(), R"({"computer_name": "SAVED-01"})");
  ::flock(lock, LOCK_UN);
  ::close(lock);
  first.join();
  EXPECT_EQ(name, L"SAVED-01");
  EXPECT_EQ(qorv::test::read_file(file.string()), R"({"computer_name": "SAVED-01"})");
}

// A write that fails half-way (a full disk; here a file-size limit stands for it) keeps the old
// machine.json, leaves no temporary beside it and says why.
TEST(MachineInfo, FailedSaveLeavesNoTemporaryAndSaysWhy) {
  qorv::test::TempMachineRoot root;
  auto info = load_machine_info();
  info.computer_name = std::wstring(20000, L'N');
  const std::string before = qorv::test::read_file((root.path() / "machine.json").string());
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string what;
  try {
    qorv::winapi::save_machine_info(info);
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_NE(what.find("machine.json: File too large"), std::string::npos) << what;
  EXPECT_EQ(qorv::test::read_file((root.path() / "machine.json").string()), before);
  for (const auto& entry : std::filesystem::directory_iterator(root.path()))
    EXPECT_EQ(entry.path().filename().string().find("machine.json.tmp"), std::string::npos) << entry.path();
}

}  // namespace

namespace {

// A path of exactly `length` bytes below `base`, of components short enough for any file system.
std::filesystem::path path_of_length(const std::filesystem::path& base, size_t length) {
  std::string path = base.string();
  while (path.size() < length) {
    const size_t left = length - path.size() - 1;  // after the separator
    size_t piece = std::min<size_t>(left, 200);
    if (left - piece == 1) --piece;  // one byte left would make an empty last name
    path += "/" + std::string(piece, 'r');
  }
  return path;
}

// Every root length the check accepts serves the registry, the descriptors' store and named
// objects, with SQLite's journal files beside their databases; one byte more is refused in one line.
TEST(MachineRoot, EveryAcceptedLengthServesTheRegistryAndKeepsItsJournalBeside) {
  qorv::test::TempMachineRoot outer;  // restores the variable
  qorv::test::TempDir base;
  const size_t longest = 3299;
  for (size_t length : {size_t{100}, size_t{492}, size_t{493}, size_t{1024}, size_t{2048}, longest}) {
    SCOPED_TRACE(length);
    const std::filesystem::path root = path_of_length(base.path() / std::to_string(length), length);
    ASSERT_EQ(root.string().size(), length);
    setenv("QORV_MACHINE_ROOT", root.c_str(), 1);
    EXPECT_EQ(qorv::winapi::machine_root_problem(), "");
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Long", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const DWORD written = static_cast<DWORD>(length);
    ASSERT_EQ(RegSetValueExW(key, L"length", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&written), sizeof(written)),
              ERROR_SUCCESS);
    DWORD read = 0, size = sizeof(read);
    EXPECT_EQ(RegQueryValueExW(key, L"length", nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size), ERROR_SUCCESS);
    EXPECT_EQ(read, written);
    RegCloseKey(key);
    EXPECT_TRUE(std::filesystem::exists(root / "registry.db-wal"));
    EXPECT_EQ(qorv::winapi::machine_root_problem(), "") << "a root in use, its registry there";
    std::filesystem::create_directories(root / "drive_c");
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
    EXPECT_TRUE(CreateDirectoryW(L"C:\\Data", &sa));
    LocalFree(sd);
    EXPECT_TRUE(std::filesystem::exists(root / "security.db"));
    HANDLE mutex = CreateMutexW(nullptr, TRUE, L"Global\\long_root");
    EXPECT_NE(mutex, nullptr);
    CloseHandle(mutex);
  }
  const std::filesystem::path too_long = path_of_length(base.path() / "over", longest + 1);
  setenv("QORV_MACHINE_ROOT", too_long.c_str(), 1);
  const std::string problem = qorv::winapi::machine_root_problem();
  EXPECT_NE(problem.find("3300 bytes long"), std::string::npos) << problem;
  EXPECT_EQ(problem.find('\n'), std::string::npos);
}

// The variable set to `value` for the object's life, then as it was.
class MachineRootVariable {
 public:
  explicit MachineRootVariable(const std::string& value) {
    if (const char* old = std::getenv("QORV_MACHINE_ROOT")) saved_ = old;
    setenv("QORV_MACHINE_ROOT", value.c_str(), 1);
  }
  ~MachineRootVariable() {
    if (saved_) setenv("QORV_MACHINE_ROOT", saved_->c_str(), 1);
    else unsetenv("QORV_MACHINE_ROOT");
  }
  MachineRootVariable(const MachineRootVariable&) = delete;
  MachineRootVariable& operator=(const MachineRootVariable&) = delete;

 private:
  std::optional<std::string> saved_;
};

// The folders above the root are its owner's choice, another user's among them: whatever the
// variable's spelling, the folders below the root are walked from the root, not refused on the way.
TEST(MachineRoot, FoldersBelowItAreWalkedFromItHoweverTheVariableSpellsIt) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to give a folder to a second user";
  qorv::test::TempDir parent;
  const std::filesystem::path theirs = parent.path() / "theirs";
  std::filesystem::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), qorv::test::second_user_uid(), qorv::test::second_user_gid()), 0);
  for (const char* spelling : {"machine", "machine/", "machine//", "machine/."}) {
    SCOPED_TRACE(spelling);
    const MachineRootVariable variable(theirs.string() + "/" + spelling);
    qorv::winapi::machine_path("drive_c/ProgramData/Vendor/App", true);
    const std::filesystem::path made = theirs / "machine" / "drive_c" / "ProgramData" / "Vendor" / "App";
    struct stat st {};
    EXPECT_EQ(::lstat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    std::filesystem::remove_all(theirs / "machine");
  }
}

// Every folder below `top`, relative to it, sorted.
std::vector<std::string> folders_under(const std::filesystem::path& top) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top))
    out.push_back(std::filesystem::relative(entry.path(), top).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A held walk goes only below its anchor, and hands out the very folder it was asked for.
TEST(MachineRoot, AHeldWalkMakesOnlyAFolderBelowItsAnchor) {
  struct Case {
    const char* anchor;  // below the test's folder, which holds "aa" only
    const char* folder;
    int error;  // 0: made and handed out
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"aa", "aa/b/c", 0, {"aa", "aa/b", "aa/b/c"}},
      {"aa/", "aa/b", 0, {"aa", "aa/b"}},
      {"aa", "aa//b/", 0, {"aa", "aa/b"}},
      {"aa", "aa", 0, {"aa"}},
      // Beside the anchor and going on as a path: it would be walked, and made, below the anchor.
      {"aa", "bb/c", EINVAL, {"aa"}},
      // Shorter than the anchor: the anchor itself would be handed out for it.
      {"aa", "b", EINVAL, {"aa"}},
      {"aa", "aab/c", EINVAL, {"aa"}},
      {"aa", "aa/./b", EINVAL, {"aa"}},
      {"aa", "aa/b/../c", EINVAL, {"aa"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.anchor) + " -> " + c.folder);
    qorv::test::TempDir top;
    std::filesystem::create_directory(top.path() / "aa");
    const std::string base = top.path().string() + "/";
    errno = 0;
    const auto made = qorv::winapi::detail::make_held_folder(base + c.anchor, base + c.folder, -1,
                                                             qorv::winapi::detail::NotOurs::refuse);
    if (c.error == 0) {
      ASSERT_TRUE(made);
      struct stat held {}, named {};
      ASSERT_EQ(::fstat(made.get(), &held), 0);
      ASSERT_EQ(::stat((base + c.folder).c_str(), &named), 0);
      EXPECT_TRUE(held.st_dev == named.st_dev && held.st_ino == named.st_ino) << "another folder was handed out";
    } else {
      EXPECT_FALSE(made);
      EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(folders_under(top.path()), c.after);
  }
}

}  // namespace
