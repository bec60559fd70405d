// Files an older build left open to others, narrowed while a process of root's still has them
// open: that process goes on writing into the file that keeps the name, or the narrowing is
// refused; no write it was told succeeded is lost.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "owner_only_file.h"
#include "second_user.h"
#include "second_user_locks.h"
#include "service_objects.h"
#include "stored_descriptor.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

namespace {

using qorv::winapi::test::SecondUser;
using qorv::winapi::test::Signal;
namespace fs = std::filesystem;

const wchar_t* const kNarrowingKey = L"SOFTWARE\\Qorv\\Narrowing";
const wchar_t* const kSddl = L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

LSTATUS set_number(const std::wstring& name, DWORD value) {
  return RegSetKeyValueW(HKEY_LOCAL_MACHINE, kNarrowingKey, name.c_str(), REG_DWORD, &value, sizeof(value));
}

long long number(const std::wstring& name) {
  DWORD value = 0, bytes = sizeof(value);
  const LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, kNarrowingKey, name.c_str(), RRF_RT_REG_DWORD, nullptr, &value, &bytes);
  return rc == ERROR_SUCCESS ? static_cast<long long>(value) : -1;
}

// A forked child running `body`; its exit code from wait(), killed if never waited for.
class Child {
 public:
  explicit Child(const std::function<int()>& body) {
    pid_ = ::fork();
    if (pid_ == 0) ::_exit(body());
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  int wait() {
    int status = 0;
    const bool ended = pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// A writer of the older build's time: a real second process with the registry open before its
// files are narrowed, writing across the narrowing. Every write it was told succeeded is in the
// registry afterwards.
TEST(Narrowing, EveryWriteARootWriterWasToldOfIsKeptAcrossTheNarrowing) {
  qorv::test::TempMachineRoot root;
  constexpr int kWrites = 300;
  int acks[2];
  ASSERT_EQ(::pipe(acks), 0);
  Signal opened, narrow_now, narrowed;
  Child writer([&] {
    ::close(acks[0]);
    if (set_number(L"first", 1) != ERROR_SUCCESS) return 10;
    for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm"})
      if (::chmod((root.path() / name).c_str(), 0644) != 0) return 11;  // as an older build left them
    opened.notify();
    for (int i = 0; i < kWrites; ++i) {
      if (i == kWrites / 3) narrow_now.notify();  // the next third runs while the narrowing may
      if (i == 2 * kWrites / 3 && !narrowed.wait()) return 12;  // the last third after it
      if (set_number(L"w" + std::to_wstring(i), static_cast<DWORD>(i)) == ERROR_SUCCESS)
        (void)!::write(acks[1], &i, sizeof(i));
    }
    return 0;
  });
  ::close(acks[1]);
  ASSERT_TRUE(opened.wait());
  ASSERT_TRUE(narrow_now.wait());
  // Today's build opens the registry: the files are narrowed now.
  EXPECT_EQ(set_number(L"today", 2), ERROR_SUCCESS);
  for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm"})
    EXPECT_EQ(fs::status(root.path() / name).permissions(), fs::perms(0600)) << name;
  narrowed.notify();
  EXPECT_EQ(writer.wait(), 0);
  std::vector<int> acknowledged;
  for (int i = 0; ::read(acks[0], &i, sizeof(i)) == sizeof(i);) acknowledged.push_back(i);
  ::close(acks[0]);
  EXPECT_EQ(acknowledged.size(), static_cast<size_t>(kWrites));
  int kept = 0;
  for (const int i : acknowledged) kept += number(L"w" + std::to_wstring(i)) == i ? 1 : 0;
  EXPECT_EQ(kept, static_cast<int>(acknowledged.size())) << "acknowledged writes lost";
  EXPECT_EQ(number(L"today"), 2);
}

// Every file the stand-in narrows (the registry's, the descriptor store's, the services lock),
// held open by a process of root's from before: narrowed in place, the file it holds keeps the name.
TEST(Narrowing, EachNarrowedFileARootProcessHoldsStaysTheFileAtTheName) {
  qorv::test::TempMachineRoot root;
  fs::create_directories(root.drive_c("Data"));
  struct Member {
    const char* name;
    std::vector<fs::path> files;
    std::function<bool()> make;    // run in a child before: the files exist
    std::function<bool()> narrow;  // today's call that narrows them
  };
  const fs::path services_lock = root.path() / "objects" / "services" / ".lock";
  const Member members[] = {
      {"registry",
       {root.path() / "registry.db", root.path() / "registry.db-wal", root.path() / "registry.db-shm"},
       [] { return set_number(L"n", 1) == ERROR_SUCCESS; },
       [] { return set_number(L"n", 2) == ERROR_SUCCESS && number(L"n") == 2; }},
      {"descriptors",
       {root.path() / "security.db"},
       [] { return qorv::winapi::test::make_folder_with(L"C:\\Data\\First", kSddl); },
       [] { return qorv::winapi::test::make_folder_with(L"C:\\Data\\Second", kSddl); }},
      {"services lock",
       {services_lock},
       [] {
         qorv::winapi::detail::ServicesLock lock;
         return lock.held();
       },
       [] {
         qorv::winapi::detail::ServicesLock lock;
         return lock.held();
       }},
  };
  for (const Member& member : members) {
    SCOPED_TRACE(member.name);
    Child maker([&] { return member.make() ? 0 : 1; });
    ASSERT_EQ(maker.wait(), 0);
    std::vector<ino_t> inodes;
    for (const fs::path& file : member.files) {
      ASSERT_EQ(::chmod(file.c_str(), 0644), 0) << file;
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      inodes.push_back(st.st_ino);
    }
    Signal holding, done;
    Child holder([&] {
      for (const fs::path& file : member.files)
        if (::open(file.c_str(), O_RDWR | O_CLOEXEC) < 0) return 10;
      holding.notify();
      return done.wait() ? 0 : 11;
    });
    ASSERT_TRUE(holding.wait());
    Child today([&] { return member.narrow() ? 0 : 1; });
    EXPECT_EQ(today.wait(), 0);
    for (size_t i = 0; i < member.files.size(); ++i) {
      struct stat st {};
      ASSERT_EQ(::stat(member.files[i].c_str(), &st), 0);
      EXPECT_EQ(st.st_ino, inodes[i]) << member.files[i] << " was replaced under its holder";
      EXPECT_EQ(st.st_mode & 07777, 0600u) << member.files[i];
    }
    done.notify();
    EXPECT_EQ(holder.wait(), 0);
  }
}

// She and a process of root's both hold the file: a copy would take root's later writes from it, so
// today's open is refused and the file left as it was; once root's process is gone the next open
// replaces it, and what she holds then has no name.
TEST(Narrowing, HerDescriptorBesideARootWritersIsRefusedNotCopiedUnderIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be a second user";
  qorv::test::TempMachineRoot root;
  qorv::winapi::test::write_shared_machine(root);
  Signal older_open, older_go;
  Child older([&] {
    if (set_number(L"n", 1) != ERROR_SUCCESS) return 10;
    for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm"})
      if (::chmod((root.path() / name).c_str(), 0644) != 0) return 11;
    older_open.notify();
    if (!older_go.wait()) return 12;
    return set_number(L"n", 3) == ERROR_SUCCESS && number(L"n") == 3 ? 0 : 13;
  });
  ASSERT_TRUE(older_open.wait());
  Signal holding, done;
  SecondUser dana([&] {
    const int fd = ::open((root.path() / "registry.db-shm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 10;
    holding.notify();
    if (!done.wait()) return 11;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_nlink == 0 ? 0 : 12;
  });
  ASSERT_TRUE(holding.wait());
  struct stat before {};
  ASSERT_EQ(::stat((root.path() / "registry.db-shm").c_str(), &before), 0);
  Child refused([&] { return set_number(L"n", 2) == ERROR_REGISTRY_IO_FAILED ? 0 : 1; });
  EXPECT_EQ(refused.wait(), 0);
  struct stat after {};
  ASSERT_EQ(::stat((root.path() / "registry.db-shm").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0644u) << "left as it was, for a later open to narrow";
  older_go.notify();
  EXPECT_EQ(older.wait(), 0);
  // Root's process gone: the next open copies, and root's last write is in the copy.
  Child later([&] { return number(L"n") == 3 && set_number(L"n", 4) == ERROR_SUCCESS ? 0 : 1; });
  EXPECT_EQ(later.wait(), 0);
  for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm"})
    EXPECT_EQ(fs::status(root.path() / name).permissions(), fs::perms(0600)) << name;
  done.notify();
  EXPECT_EQ(dana.wait(), 0);
}

// A mapping she keeps of a file whose descriptor she closed holds it as a descriptor would: the
// file is replaced, not narrowed under her mapping.
TEST(Narrowing, HerMappingWithoutADescriptorCountsAsHolding) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be a second user";
  qorv::test::TempMachineRoot root;
  qorv::winapi::test::write_shared_machine(root);
  Child older([&] {
    if (set_number(L"n", 1) != ERROR_SUCCESS) return 10;
    for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm"})
      if (::chmod((root.path() / name).c_str(), 0644) != 0) return 11;
    return 0;
  });
  ASSERT_EQ(older.wait(), 0);
  const fs::path shm = root.path() / "registry.db-shm";
  Signal mapped, done;
  SecondUser dana([&] {
    const int fd = ::open(shm.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 10;
    void* map = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return 11;
    mapped.notify();
    return done.wait() ? 0 : 12;
  });
  ASSERT_TRUE(mapped.wait());
  struct stat before {};
  ASSERT_EQ(::stat(shm.c_str(), &before), 0);
  Child today([&] { return set_number(L"n", 2) == ERROR_SUCCESS ? 0 : 1; });
  EXPECT_EQ(today.wait(), 0);
  struct stat after {};
  ASSERT_EQ(::stat(shm.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "narrowed in place under her mapping";
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  done.notify();
  EXPECT_EQ(dana.wait(), 0);
}

// Looking for the holders of every process leaves nothing of its own open.
TEST(Narrowing, TheHolderLookUpLeavesNoDescriptorOpen) {
  qorv::test::TempMachineRoot root;
  const auto open_descriptors = [] {
    int count = 0;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
      while (::readdir(fds) != nullptr) ++count;
      ::closedir(fds);
    }
    return count;
  };
  const fs::path file = root.path() / "kept.lock";
  qorv::test::write_file(file.string(), "x");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  const int folder = ::open(root.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const int before = open_descriptors();
  EXPECT_EQ(qorv::winapi::detail::keep_owner_only(folder, "kept.lock", false, folder), 0);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
  ::close(folder);
}

// A file this uid alone may open, made under a narrow umask without read or write for its owner,
// gets both and keeps its owner's other bits; nothing is reported amiss, whatever errno was left at.
TEST(Narrowing, AnOwnerOnlyFileWithoutReadAndWriteGetsBoth) {
  qorv::test::TempMachineRoot root;
  const int folder = ::open(root.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const struct {
    mode_t before, after;
  } cases[] = {{0400, 0600}, {0500, 0700}, {0600, 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.before));
    const fs::path file = root.path() / "narrow.lock";
    qorv::test::write_file(file.string(), "x");
    ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
    errno = EIO;
    EXPECT_EQ(qorv::winapi::detail::keep_owner_only(folder, "narrow.lock", false, folder), 0);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
    fs::remove(file);
  }
  ::close(folder);
}

// A copy that cannot be finished (the disk refuses its bytes) leaves the file at the name, whole,
// and no part-made copy beside it.
TEST(Narrowing, AFailedCopyLeavesNothingBehind) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be a second user";
  qorv::test::TempMachineRoot root;
  qorv::winapi::test::write_shared_machine(root);
  const fs::path file = root.path() / "held.lock";
  qorv::test::write_file(file.string(), std::string(8192, 'x'));
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  Signal opened, done;
  SecondUser dana([&] {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 10;
    opened.notify();
    const bool told = done.wait();
    ::close(fd);
    return told ? 0 : 11;
  });
  ASSERT_TRUE(opened.wait());
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  Child today([&] {
    const int folder = ::open(root.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return 1;
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{1024, 1024};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 2;
    return qorv::winapi::detail::keep_owner_only(folder, "held.lock", false, folder) == EFBIG ? 0 : 3;
  });
  EXPECT_EQ(today.wait(), 0);
  done.notify();
  EXPECT_EQ(dana.wait(), 0);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(qorv::test::read_file(file.string()), std::string(8192, 'x'));
  for (const auto& entry : fs::directory_iterator(root.path()))
    EXPECT_EQ(entry.path().filename().string().find(".replace-"), std::string::npos) << entry.path();
}

}  // namespace
