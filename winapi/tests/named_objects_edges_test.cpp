// Named objects at the edges of their rules: the creation guard taken on a guard file that a
// creator replaced meanwhile is no guard (the holder of the new one keeps the name), and the
// objects' folders and files get their bits whatever the umask takes away, a link at the guard
// file or at any other file of an object is never followed.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>
#include <sddl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "child_process.h"
#include "named_objects.h"
#include "service_objects.h"
#include "test_support/kernel_object_security.h"
#include "test_support/other_user.h"
#include "test_support/temp_machine_root.h"
#include "winapi/named_pipe.h"

namespace {

namespace fs = std::filesystem;

// How many descriptors of this process are open on the file `fd` is open on.
int opened_here(int fd) {
  struct stat target {};
  if (::fstat(fd, &target) != 0) return -1;
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st {};
    const std::string p = std::string("/proc/self/fd/") + entry->d_name;
    if (entry->d_name[0] != '.' && ::stat(p.c_str(), &st) == 0 && st.st_dev == target.st_dev &&
        st.st_ino == target.st_ino)
      ++count;
  }
  ::closedir(dir);
  return count;
}

// A creator that waited for the guard while its holder made the object and replaced the guard file
// gets the lock of the replaced file: it must look again, and wait for whoever holds the new one.
// Here the test holds the new guard throughout, so the waiting creator times out instead of
// creating the object beside the new guard's holder.
TEST(NamedObjectsEdges, TheGuardOfAReplacedGuardFileIsNoGuard) {
  qorv::test::TempMachineRoot root;
  std::string base;
  ASSERT_EQ(qorv::winapi::detail::named_object_path(L"Local\\guarded", base), ERROR_SUCCESS);
  const std::string guard = base + ".lock";
  const int old_guard = ::open(guard.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(old_guard, 0);
  ASSERT_EQ(::flock(old_guard, LOCK_EX), 0);

  auto created = std::async(std::launch::async, [] {
    HANDLE handle = CreateMutexW(nullptr, FALSE, L"Local\\guarded");
    const DWORD error = GetLastError();
    if (handle != nullptr) CloseHandle(handle);
    return std::make_pair(handle != nullptr, error);
  });
  // The creator has the old guard file open and waits for its lock.
  while (opened_here(old_guard) < 2 && created.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {  // a poll
  }
  // The holder replaces the guard file, keeps the new one locked and lets go of the old one.
  const std::string fresh = guard + ".test";
  const int new_guard = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(new_guard, 0);
  ASSERT_EQ(::flock(new_guard, LOCK_EX), 0);
  ASSERT_EQ(::rename(fresh.c_str(), guard.c_str()), 0);
  ::close(old_guard);

  const auto [made, error] = created.get();
  EXPECT_FALSE(made) << "created while another held the name's guard";
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_TIMEOUT));
  // Once the new guard is let go, the name is free to take.
  ::close(new_guard);
  HANDLE handle = CreateMutexW(nullptr, FALSE, L"Local\\guarded");
  EXPECT_NE(handle, nullptr) << GetLastError();
  if (handle != nullptr) CloseHandle(handle);
}

// Under the narrowest umasks the objects' folders are 0755 and an object's files have its mode:
// 0600 without a descriptor, 0666 when it grants Everyone a right; the services lock is 0600 even
// where a file with other bits stood.
TEST(NamedObjectsEdges, FoldersAndFilesHaveTheirBitsWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0077}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    qorv::test::TempMachineRoot root;
    PSECURITY_DESCRIPTOR everyone = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;SY)(A;;0x100002;;;WD)",
                                                                     SDDL_REVISION_1, &everyone, nullptr));
    SECURITY_ATTRIBUTES open_to_all{sizeof(open_to_all), everyone, FALSE};
    const mode_t previous = ::umask(mask);
    HANDLE local = CreateMutexW(nullptr, FALSE, L"Local\\edge_mutex");
    HANDLE global = CreateEventW(&open_to_all, TRUE, FALSE, L"Global\\edge_event");
    (void)qorv::winapi::pipe_socket_path("edge_pipe");
    { qorv::winapi::detail::ServicesLock lock; }
    ::umask(previous);
    LocalFree(everyone);
    ASSERT_NE(local, nullptr);
    ASSERT_NE(global, nullptr);
    for (const char* folder : {"objects", "objects/global", "objects/session_1", "objects/pipes", "objects/services"})
      EXPECT_EQ(fs::status(root.path() / folder).permissions(), fs::perms(0755)) << folder;
    for (const auto& entry : fs::directory_iterator(root.path() / "objects" / "session_1")) {
      if (entry.path().filename().string().starts_with("edge_mutex.")) {
        EXPECT_EQ(fs::status(entry.path()).permissions(), fs::perms(0600)) << entry.path();
      }
    }
    for (const auto& entry : fs::directory_iterator(root.path() / "objects" / "global")) {
      if (entry.path().filename().string().starts_with("edge_event.") && entry.path().extension() != ".sd") {
        EXPECT_EQ(fs::status(entry.path()).permissions(), fs::perms(0666)) << entry.path();
      }
    }
    const fs::path lock_file = root.path() / "objects" / "services" / ".lock";
    EXPECT_EQ(fs::status(lock_file).permissions(), fs::perms(0600));
    fs::permissions(lock_file, fs::perms(0666));
    { qorv::winapi::detail::ServicesLock lock; }
    EXPECT_EQ(fs::status(lock_file).permissions(), fs::perms(0600));
    CloseHandle(local);
    CloseHandle(global);
  }
}

// A link at a name's guard file is refused, never followed: the file it names is not made, written
// or locked, and no object is made beside it.
TEST(NamedObjectsEdges, ALinkAtTheGuardFileIsNeverFollowed) {
  qorv::test::TempMachineRoot root;
  std::string base;
  ASSERT_EQ(qorv::winapi::detail::named_object_path(L"Local\\linked", base), ERROR_SUCCESS);
  fs::create_directories(fs::path(base).parent_path());
  const fs::path outside = root.path() / "outside-guard";
  fs::create_symlink(outside, base + ".lock");
  HANDLE handle = CreateMutexW(nullptr, FALSE, L"Local\\linked");
  EXPECT_EQ(handle, nullptr);
  if (handle != nullptr) CloseHandle(handle);
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(base + ".lock")));
}

// A link at a live object's file is never followed: a file held open elsewhere at the link's end
// would otherwise pass for the live object and be mapped, resized and shared as it.
TEST(NamedObjectsEdges, ALinkAtAnObjectsFileIsNeverTakenForTheLiveObject) {
  qorv::test::TempMachineRoot root;
  std::string base;
  ASSERT_EQ(qorv::winapi::detail::named_object_path(L"Local\\linked-live", base), ERROR_SUCCESS);
  fs::create_directories(fs::path(base).parent_path());
  const fs::path outside = root.path() / "outside-object";
  { std::ofstream(outside) << "kept"; }
  const int held = ::open(outside.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_SH), 0);  // as a live object's holder would
  fs::create_symlink(outside, base + ".event");
  HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, L"Local\\linked-live");
  EXPECT_EQ(handle, nullptr);
  if (handle != nullptr) CloseHandle(handle);
  EXPECT_EQ(fs::file_size(outside), 4u);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(base + ".event")));
  ::close(held);
}

// Nor a link at the object's other files: at the file of the other kind's object of the name (a
// held file at its end is no live mutex that keeps an event from being made), or at a live mutex's
// owner file, which an opener in another process would take, lock and mark as its owner.
TEST(NamedObjectsEdges, LinksAtAnObjectsOtherFilesAreNeverFollowed) {
  qorv::test::TempMachineRoot root;
  const fs::path outside = root.path() / "outside";
  { std::ofstream(outside) << "kept"; }
  const int held = ::open(outside.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_SH), 0);  // as a live object's holder would

  std::string base;
  ASSERT_EQ(qorv::winapi::detail::named_object_path(L"Local\\linked-kind", base), ERROR_SUCCESS);
  fs::create_directories(fs::path(base).parent_path());
  fs::create_symlink(outside, base + ".mutex");
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Local\\linked-kind");
  EXPECT_NE(event, nullptr) << "a link at the mutex's file was taken for a live mutex: " << GetLastError();
  if (event != nullptr) CloseHandle(event);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(base + ".mutex")));

  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\linked-owner");
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(qorv::winapi::detail::named_object_path(L"Local\\linked-owner", base), ERROR_SUCCESS);
  fs::remove(base + ".mutex.owner");
  fs::create_symlink(outside, base + ".mutex.owner");
  // 0: refused with 5; 1: opened and owned; 2: opened, not owned; 3: refused otherwise.
  const int opener = qorv::winapi::test::wait_child(qorv::winapi::test::fork_child([] {
    HANDLE other = CreateMutexW(nullptr, FALSE, L"Local\\linked-owner");
    if (other == nullptr) return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 3;
    return WaitForSingleObject(other, 0) == WAIT_OBJECT_0 ? 1 : 2;
  }));
  EXPECT_EQ(opener, 0);
  CloseHandle(mutex);
  ::close(held);
  std::ifstream kept(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
}

// A kept descriptor that cannot be read (damaged, past its bound, a folder, a FIFO or a link at its
// name, or closed to the opener) is no descriptor: the rights it held are unknown, so an open asks
// for them in vain (5) and the handle answers no descriptor, where one without a file grants all as
// before. One filled up to the bound is read.
TEST(NamedObjectsEdges, ADescriptorThatCannotBeReadGrantsNothing) {
  qorv::test::TempMachineRoot root;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100002;;;WD)",
                                                                   SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  HANDLE event = CreateEventW(&sa, TRUE, FALSE, L"Global\\Damaged_event");
  LocalFree(sd);
  ASSERT_NE(event, nullptr);
  std::string base;
  ASSERT_EQ(qorv::winapi::detail::named_object_path(L"Global\\Damaged_event", base), ERROR_SUCCESS);
  const std::string kept = base + ".sd";
  qorv::test::become_standard_user();
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"as kept", [] {}},
      {"damaged", [&] { std::ofstream(kept, std::ios::binary | std::ios::trunc) << "not a descriptor"; }},
      {"cut short", [&] { fs::resize_file(kept, 8); }},
      {"a folder", [&] { fs::remove(kept), fs::create_directory(kept); }},
      {"a FIFO", [&] {
         fs::remove(kept);
         ASSERT_EQ(::mkfifo(kept.c_str(), 0600), 0);
       }},
      {"a link to it as kept", [&] { fs::rename(kept, kept + ".real"), fs::create_symlink(kept + ".real", kept); }},
      {"one byte past the bound", [&] { fs::resize_file(kept, (1 << 18) + 1); }},
      {"at the bound", [&] { fs::resize_file(kept, 1 << 18); }},
  };
  std::string original;
  {
    std::ifstream in(kept, std::ios::binary);
    original.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(kept);
    std::ofstream(kept, std::ios::binary) << original;
    c.make();
    const bool readable = std::string(c.what) == "as kept" || std::string(c.what) == "at the bound";
    HANDLE all = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Global\\Damaged_event");
    EXPECT_EQ(all, nullptr);
    if (all != nullptr) CloseHandle(all);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HANDLE granted = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, L"Global\\Damaged_event");
    EXPECT_EQ(granted != nullptr, readable);
    if (granted != nullptr) CloseHandle(granted);
    EXPECT_EQ(qorv::test::kernel_object_dacl(event),
              readable ? L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100002;;;WD)" : L"error 5");
    fs::remove(kept + ".real");
  }
  // One another uid may not read (the object's files open to her): her open is refused too.
  if (qorv::test::can_run_as_second_user()) {
    fs::remove_all(kept);
    std::ofstream(kept, std::ios::binary) << original;
    ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
    fs::permissions(root.path(), fs::perms(0755));
    // 0: refused with 5; 1: opened; 2: refused otherwise.
    EXPECT_EQ(qorv::test::run_as_other_user([] {
      HANDLE hers = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, L"Global\\Damaged_event");
      if (hers != nullptr) return 1;
      return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 2;
    }), 0);
  }
  fs::remove_all(kept);
  HANDLE without = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Global\\Damaged_event");
  EXPECT_NE(without, nullptr) << "an object without a kept descriptor grants all";
  if (without != nullptr) CloseHandle(without);
  CloseHandle(event);
}

}  // namespace
