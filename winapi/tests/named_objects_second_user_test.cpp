// Named objects against a second Linux user: the files that carry an object grant that uid no more
// than the object's descriptor grants ordinary users, and root's own calls keep their time-outs
// whatever that uid does with what it may open.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <windows.h>

#include <chrono>
#include <future>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "second_user.h"
#include "service_objects.h"
#include "test_support/temp_machine_root.h"
#include "winapi/named_pipe.h"
#include "test_support/command.h"

namespace {

using qorv::winapi::test::SecondUser;
using qorv::winapi::test::Signal;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const wchar_t* const kAdministratorsOnly = L"D:(A;;GA;;;SY)(A;;GA;;;BA)";

struct Row {
  const char* what;
  bool mutex;  // else an event
  const wchar_t* name;
  const wchar_t* sddl;  // none: no descriptor
  bool shared;          // the descriptor grants ordinary users something
};

const Row kRows[] = {
    {"the installation mutex", true, L"Global\\qorv_installation", kAdministratorsOnly, false},
    {"a mutex without a descriptor", true, L"Local\\plain_mutex", nullptr, false},
    {"an event for administrators", false, L"Global\\admin_event", kAdministratorsOnly, false},
    {"an event without a descriptor", false, L"plain_event", nullptr, false},
    {"a mutex Interactive may wait on", true, L"Global\\shared_mutex", L"D:(A;;GA;;;SY)(A;;0x100001;;;IU)", true},
    {"an event Everyone may wait on and set", false, L"Global\\shared_event", L"D:(A;;GA;;;SY)(A;;0x100002;;;WD)",
     true},
};

// Test roots are made private; a machine's root is reachable by every user.
void open_root_to_everyone(const qorv::test::TempMachineRoot& root) { fs::permissions(root.path(), fs::perms(0755)); }

HANDLE create_object(const Row& row, DWORD access) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (row.sddl && !ConvertStringSecurityDescriptorToSecurityDescriptorW(row.sddl, SDDL_REVISION_1, &sd, nullptr))
    return nullptr;
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  HANDLE handle = row.mutex ? CreateMutexExW(row.sddl ? &sa : nullptr, row.name, 0, access)
                            : CreateEventExW(row.sddl ? &sa : nullptr, row.name, 0, access);
  LocalFree(sd);
  return handle;
}

// The files of the object `name` (those beside it whose name starts with its leaf).
std::vector<fs::path> files_of(const fs::path& root, std::wstring name) {
  fs::path folder = root / "objects" / "session_1";
  if (name.starts_with(L"Global\\")) folder = root / "objects" / "global";
  if (const auto slash = name.find(L'\\'); slash != std::wstring::npos) name = name.substr(slash + 1);
  const std::string leaf(name.begin(), name.end());
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(leaf + ".")) files.push_back(entry.path());
  return files;
}

// Everything the second user tries on one file, against what it should manage; each surprise as
// one line. What it may open it keeps, locked where it could lock it.
std::string try_file(const fs::path& file, bool shared, std::vector<int>& kept) {
  std::string surprises;
  const auto note = [&](const char* what, bool done, bool expected) {
    if (done != expected)
      surprises += file.filename().string() + ": " + what + (done ? " succeeded\n" : " failed\n");
  };
  const bool descriptor = file.extension() == ".sd";
  const int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  note("open to read", reader >= 0, shared);
  const int writer = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  note("open to write", writer >= 0, shared && !descriptor);
  if (reader >= 0) {
    char byte;
    note("read", ::read(reader, &byte, 1) >= 0, true);
    // Locked as a holder would: it may hold up an object its descriptor lets it wait on.
    if (::flock(reader, LOCK_EX | LOCK_NB) == 0) kept.push_back(::dup(reader));
    ::close(reader);
  }
  if (writer >= 0) ::close(writer);
  note("unlink", ::unlink(file.c_str()) == 0, false);
  note("rename", ::rename(file.c_str(), (file.string() + ".moved").c_str()) == 0, false);
  // Whether a link can be made at all: its target is a name of the test's own folder.
  note("plant beside", ::symlink(file.c_str(), (file.string() + ".planted").c_str()) == 0, false);
  return surprises;
}

// Another process of root opens the object and waits on it while the second user holds whatever
// it could. 0: as expected; else the step that went wrong.
int root_opens_and_waits(const Row& row) {
  const pid_t pid = ::fork();
  // A child still running at the hung bound is stuck (killed, and answered as -2).
  if (pid != 0) return qorv::test::wait_for_child(pid);
  qorv::test::stop_if_held();
  const auto start = Clock::now();
  const DWORD access = row.mutex ? SYNCHRONIZE : SYNCHRONIZE | EVENT_MODIFY_STATE;
  HANDLE handle = row.mutex ? OpenMutexW(access, FALSE, row.name) : OpenEventW(access, FALSE, row.name);
  const DWORD error = GetLastError();
  const auto opened = Clock::now() - start;
  // The guard waits its own bound (2 s) and no longer; 10 s leaves room for a loaded machine.
  if (opened > std::chrono::seconds(10)) ::_exit(3);
  if (handle == nullptr) ::_exit(row.shared && error == ERROR_TIMEOUT ? 0 : 4);
  if (!row.mutex) SetEvent(handle);
  const auto waited_from = Clock::now();
  const DWORD result = WaitForSingleObject(handle, 3000);
  if (Clock::now() - waited_from > std::chrono::seconds(10)) ::_exit(5);
  if (result == WAIT_OBJECT_0) ::_exit(0);
  ::_exit(row.shared && result == WAIT_TIMEOUT ? 0 : 6);
}

TEST(NamedObjectsSecondUser, FilesGrantNoMoreThanTheDescriptorAndRootKeepsItsTimeOuts) {
  qorv::test::TempMachineRoot root;
  open_root_to_everyone(root);
  const mode_t umask_before = ::umask(0002);  // a group-writable umask must not reach the files
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    HANDLE handle = create_object(row, row.mutex ? SYNCHRONIZE | MUTEX_MODIFY_STATE : SYNCHRONIZE | EVENT_MODIFY_STATE);
    ASSERT_NE(handle, nullptr);
    const auto files = files_of(root.path(), row.name);
    ASSERT_GE(files.size(), row.sddl ? 3u : 2u);  // guard, presence (and owner), descriptor
    for (const auto& file : files) {
      const auto mode = fs::status(file).permissions();
      const auto others = fs::perms::group_all | fs::perms::others_all;
      if (!row.shared) {
        EXPECT_EQ(mode & others, fs::perms::none) << file;
      }
    }
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    Signal holding, done;
    SecondUser user([&] {
      ::close(report[0]);
      std::vector<int> kept;
      std::string surprises;
      for (const auto& file : files) surprises += try_file(file, row.shared, kept);
      const fs::path folder = files.front().parent_path();
      if (::open((folder / "planted").c_str(), O_RDWR | O_CREAT | O_EXCL, 0666) >= 0)
        surprises += "a file was made in " + folder.string() + "\n";
      (void)!::write(report[1], surprises.data(), surprises.size());
      ::close(report[1]);
      holding.notify();
      return done.wait() ? 0 : 1;
    });
    ::close(report[1]);
    ASSERT_TRUE(holding.wait());
    std::string surprises;
    char buffer[512];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof(buffer))) > 0;) surprises.append(buffer, size_t(n));
    ::close(report[0]);
    EXPECT_EQ(surprises, "");
    // Root's own steps while that uid holds what it could.
    EXPECT_EQ(root_opens_and_waits(row), 0);
    done.notify();
    EXPECT_EQ(user.wait(), 0);
    CloseHandle(handle);
  }
  // The folders: no other uid adds, moves or removes a name, whatever the umask was.
  for (const char* folder : {"objects", "objects/global", "objects/session_1"})
    EXPECT_EQ(fs::status(root.path() / folder).permissions(), fs::perms(0755)) << folder;
  ::umask(umask_before);
}

// A uid that kept the files of a shared object open reaches nothing of the next object of the name.
TEST(NamedObjectsSecondUser, FilesKeptOpenFromAnEarlierObjectStayWithIt) {
  qorv::test::TempMachineRoot root;
  open_root_to_everyone(root);
  const Row shared = kRows[4];
  Row restricted = shared;
  restricted.sddl = kAdministratorsOnly;
  restricted.shared = false;
  HANDLE first = create_object(shared, SYNCHRONIZE);
  ASSERT_NE(first, nullptr);
  const auto files = files_of(root.path(), shared.name);
  Signal opened, recreated, locked;
  SecondUser user([&] {
    std::vector<int> fds;
    for (const auto& file : files) fds.push_back(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    opened.notify();
    if (!recreated.wait()) return 1;
    int held = 0;
    for (int fd : fds) held += fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    locked.notify();
    pause();
    return held;
  });
  ASSERT_TRUE(opened.wait());
  CloseHandle(first);  // the last handle: the object is gone
  HANDLE second = create_object(restricted, SYNCHRONIZE);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  recreated.notify();
  ASSERT_TRUE(locked.wait());
  EXPECT_EQ(WaitForSingleObject(second, 3000), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(second));
  EXPECT_EQ(root_opens_and_waits(restricted), 0);
  CloseHandle(second);
}

// The pipes' and services' folders: another uid plants no name there and holds no lock of theirs.
TEST(NamedObjectsSecondUser, PipesAndServicesFoldersAreClosedToAnotherUid) {
  qorv::test::TempMachineRoot root;
  open_root_to_everyone(root);
  const mode_t umask_before = ::umask(0002);
  const std::string socket_path = qorv::winapi::pipe_socket_path("qorv_service");
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(qorv::winapi::bind_socket_file(server, socket_path), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  { qorv::winapi::detail::ServicesLock lock; }  // what every change of a service takes first
  const fs::path pipes = root.path() / "objects" / "pipes", services = root.path() / "objects" / "services";
  ::umask(umask_before);
  for (const auto& folder : {pipes, services}) EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0755)) << folder;
  SecondUser user([&] {
    int surprises = 0;
    surprises += ::unlink(socket_path.c_str()) == 0;
    surprises += ::symlink("/tmp", (pipes / "planted").c_str()) == 0;
    surprises += ::mkdir((services / "planted").c_str(), 0777) == 0;
    const int lock = ::open((services / ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    surprises += lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0;
    return surprises;
  });
  EXPECT_EQ(user.wait(), 0);
  ::close(server);
}

// An older build left the services lock open to others and she holds it through the descriptor
// she kept: today's build puts a new lock file in its place, so every change of a service goes on
// (her lock, narrowed in place, would hold each one up for ever).
TEST(NamedObjectsSecondUser, HerDescriptorOfAnOlderBuildsServicesLockHoldsNothingUp) {
  qorv::test::TempMachineRoot root;
  open_root_to_everyone(root);
  { qorv::winapi::detail::ServicesLock lock; }
  const fs::path lock_file = root.path() / "objects" / "services" / ".lock";
  fs::permissions(lock_file, fs::perms(0644));  // as an older build made it
  Signal holding, done;
  SecondUser user([&] {
    const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_SH) != 0) return 10;
    holding.notify();
    done.wait();
    return 0;
  });
  ASSERT_TRUE(holding.wait());
  auto taken = std::async(std::launch::async, [] { qorv::winapi::detail::ServicesLock lock; });
  // A bound far past the call only so that a lock she holds fails the test rather than hangs it.
  const bool ended = taken.wait_for(qorv::test::hung_bound()) == std::future_status::ready;
  done.notify();
  EXPECT_TRUE(ended) << "the services lock waited on hers";
  EXPECT_EQ(user.wait(), 0);
  EXPECT_EQ(fs::status(lock_file).permissions(), fs::perms(0600));
}

}  // namespace
