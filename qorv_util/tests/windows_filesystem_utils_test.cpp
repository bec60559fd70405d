#include "qorv_util/windows_filesystem_utils.h"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include "../../filesystem/tests/fs_test_support.h"
#include "log_capture.h"
#include "test_support/command.h"
#include "test_support/other_user.h"
#include "test_support/spinning_user.h"
#include "test_support/temp_machine_root.h"

namespace {

namespace sfs = std::filesystem;
namespace qfs = qorv::filesystem;
namespace win_security = qorv::util::platform::win_security;
using qorv::util::platform::create_secure_folder;
using qorv::util::platform::kSecureFolderSddl;
using qorv::util::platform::safe_rename;
using qorv::util::platform::secure_existing_path;

std::wstring stored_sddl(const std::wstring& object) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  if (GetNamedSecurityInfoW(object.c_str(), SE_FILE_OBJECT, parts, nullptr, nullptr, nullptr, nullptr, &sd) != 0)
    return L"error";
  LPWSTR text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, parts, &text, nullptr);
  std::wstring out = text;
  LocalFree(text);
  LocalFree(sd);
  return out;
}

mode_t mode_of(const sfs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

bool fs_utils_logged(const qorv::util_test::LogCapture& log, const std::string& part) {
  for (const auto& line : log.lines())
    if (line.find(part) != std::string::npos) return true;
  return false;
}

TEST(SecureFolder, CreatedWithTheFixedDescriptorAndErrorsOfTheFailingCall) {
  qorv::test::TempMachineRoot root;
  sfs::create_directories(root.drive_c("ProgramData"));
  std::error_code ec = std::make_error_code(std::errc::io_error);
  ASSERT_TRUE(create_secure_folder("C:\\ProgramData\\Updater", &ec));
  EXPECT_FALSE(ec);
  EXPECT_EQ(stored_sddl(L"C:\\ProgramData\\Updater"), kSecureFolderSddl);
  EXPECT_EQ(mode_of(root.drive_c("ProgramData/Updater")), 0755u);

  EXPECT_FALSE(create_secure_folder("C:\\ProgramData\\Updater", &ec));
  EXPECT_EQ(ec, qorv::filesystem::platform_error(183));
  EXPECT_FALSE(create_secure_folder("C:\\ProgramData\\Missing\\Updater", &ec));
  EXPECT_EQ(ec, qorv::filesystem::platform_error(3));

  // A link in the folder's place is refused, never resecured through.
  sfs::create_directories(root.drive_c("elsewhere"));
  sfs::create_directory_symlink(root.drive_c("elsewhere"), root.drive_c("ProgramData/Link"));
  EXPECT_FALSE(secure_existing_path("C:\\ProgramData\\Link"));
}

// Whatever stands at the name and is no private folder (a link, a folder others may write, a file)
// is moved aside as it is, unread, and the folder made anew with exactly the fixed bits under any
// umask; where a link led is not touched.
TEST(SecureFolder, WhatIsNotPrivateAtTheNameIsMovedAsideAndTheFolderMade) {
  qorv::test::TempMachineRoot root;
  const sfs::path program_data = root.drive_c("ProgramData");
  qorv::test::create_folders(root.drive_c("elsewhere"));
  qorv::test::write_file(root.drive_c("elsewhere/kept").string(), "kept");
  sfs::create_directories(program_data);
  const struct {
    const char* what;
    std::function<void(const sfs::path&)> plant;
  } cases[] = {
      {"a link to a folder", [&](const sfs::path& p) { sfs::create_directory_symlink(root.drive_c("elsewhere"), p); }},
      {"a dangling link", [&](const sfs::path& p) { sfs::create_directory_symlink(root.drive_c("nothing"), p); }},
      {"a folder others may write",
       [&](const sfs::path& p) {
         sfs::create_directory(p);
         sfs::permissions(p, sfs::perms::all);
         qorv::test::write_file((p / "planted").string(), "x");
       }},
      {"a file", [&](const sfs::path& p) { qorv::test::write_file(p.string(), "file"); }},
  };
  const std::wstring elsewhere = stored_sddl(L"C:\\elsewhere");
  for (const mode_t mask : {0077, 0002}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (mask == 0077 ? ", umask 0077" : ", umask 0002"));
      for (const auto& entry : sfs::directory_iterator(program_data)) sfs::remove_all(entry.path());
      c.plant(program_data / "Updater");
      const auto planted = qorv::test::what_is_at(program_data, "Updater");
      const mode_t previous = ::umask(mask);
      std::error_code ec = std::make_error_code(std::errc::io_error);
      const bool made = create_secure_folder("C:\\ProgramData\\Updater", &ec);
      ::umask(previous);
      ASSERT_TRUE(made) << ec.message();
      EXPECT_FALSE(ec);
      EXPECT_FALSE(sfs::is_symlink(program_data / "Updater"));
      EXPECT_TRUE(sfs::is_empty(program_data / "Updater"));
      EXPECT_EQ(mode_of(program_data / "Updater"), 0755u);
      EXPECT_EQ(stored_sddl(L"C:\\ProgramData\\Updater"), kSecureFolderSddl);
      EXPECT_EQ(qorv::test::moved_aside(program_data, "Updater"), planted);
      EXPECT_EQ(qorv::test::read_file(root.drive_c("elsewhere/kept").string()), "kept");
      EXPECT_EQ(stored_sddl(L"C:\\elsewhere"), elsewhere);
      EXPECT_EQ(mode_of(root.drive_c("elsewhere")), 0755u);
    }
  }
}

// A real second user re-making her entry at the name in a tight loop under the platform's
// ProgramData (sticky, open to all) never makes the folder's making fail: each costs a bounded
// number of the file layer's attempts.
TEST(SecureFolder, ASpinningUserNeverMakesTheMakingFail) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  qorv::test::TempMachineRoot root;
  const sfs::path program_data = root.drive_c("ProgramData");
  sfs::create_directories(program_data);
  sfs::permissions(program_data, sfs::perms::all | sfs::perms::sticky_bit);
  qorv::test::open_way_for_others(root.path(), program_data);
  const sfs::path folder = program_data / "Updater";
  for (const bool links : {false, true}) {
    SCOPED_TRACE(links ? "symlink and unlink" : "mkdir and rmdir");
    qorv::test::spinning_user her(folder, links, program_data);
    ASSERT_TRUE(her.spinning());
    constexpr int kMakings = 200;
    int refused = 0;
    for (int i = 0; i < kMakings; ++i) {
      std::error_code ec;
      const bool made = create_secure_folder("C:\\ProgramData\\Updater", &ec);
      refused += !made;
      EXPECT_TRUE(made) << ec.value();
      if (made) {
        EXPECT_TRUE(qorv::test::is_roots_private_folder(folder)) << i;
      }
      for (const auto& entry : sfs::directory_iterator(program_data))
        if (entry.path().filename().string().rfind("Updater", 0) == 0) sfs::remove_all(entry.path(), ec);
    }
    EXPECT_EQ(her.stop(), 0);
    EXPECT_EQ(refused, 0);
    std::cout << (links ? "symlink and unlink" : "mkdir and rmdir") << ": " << kMakings << " makings, " << refused
              << " refused\n";
  }
}

TEST(SecureFolder, SddlFailuresAreLoggedAndNothingIsCreated) {
  qorv::test::TempMachineRoot root;
  qorv::util_test::LogCapture log;
  EXPECT_FALSE(win_security::create_folder_with_sddl(L"C:\\bad", L"D:(X;;FA;;;SY)"));
  EXPECT_FALSE(sfs::exists(root.drive_c("bad")));
  EXPECT_TRUE(fs_utils_logged(log, "Cannot create folder with ssdl. Invalid SSDL! Folder: 'C:\\bad'. Error code: 87"));
  // A descriptor that parses but cannot be given (it has no access list) leaves no folder behind.
  sfs::create_directories(root.drive_c("ProgramData"));
  EXPECT_FALSE(win_security::create_folder_with_sddl(L"C:\\ProgramData\\NoList", L"O:SY"));
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(root.drive_c("ProgramData/NoList"))));
  EXPECT_TRUE(sfs::is_empty(root.drive_c("ProgramData")));

  sfs::create_directories(root.drive_c("tree"));
  EXPECT_FALSE(win_security::apply_sddl_security(L"C:\\tree", L"D:(X;;FA;;;SY)"));
  EXPECT_TRUE(fs_utils_logged(log, "Cannot apply security with ssdl. Invalid SSDL! Object: 'C:\\tree'"));
  EXPECT_FALSE(win_security::apply_sddl_security(L"C:\\tree", L"O:SY"));
  EXPECT_TRUE(fs_utils_logged(log, "SSDL: 'O:SY'. Dacl present: 0"));
  EXPECT_FALSE(win_security::apply_sddl_security(L"C:\\missing", kSecureFolderSddl));
  EXPECT_TRUE(fs_utils_logged(log, "Failed during setting a security!Object: C:\\missing. Error code: 2."));
}

TEST(SecureFolder, ExistingTreeIsResecured) {
  qorv::test::TempMachineRoot root;
  qorv::test::create_folders(root.drive_c("Upd/sub"));
  qorv::test::write_file(root.drive_c("Upd/sub/f").string(), "x");
  sfs::permissions(root.drive_c("Upd/sub"), sfs::perms(0777));
  sfs::permissions(root.drive_c("Upd/sub/f"), sfs::perms(0666));
  ASSERT_TRUE(win_security::apply_sddl_security(L"C:\\Upd\\sub", L"O:BAG:BAD:(A;;FA;;;WD)"));
  ASSERT_TRUE(secure_existing_path("C:\\Upd"));
  EXPECT_EQ(stored_sddl(L"C:\\Upd"), kSecureFolderSddl);
  EXPECT_EQ(stored_sddl(L"C:\\Upd\\sub"), L"O:BAG:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)");
  EXPECT_EQ(mode_of(root.drive_c("Upd/sub")), 0755u);
  EXPECT_EQ(mode_of(root.drive_c("Upd/sub/f")), 0644u);
}

// The folder is held from the drive's root down and checked before anything in it is read: a link
// at any level of the way, a folder a real second user made, a folder of root's others may write,
// or one in a parent where others may move names (a plain folder open to all), is refused with
// everything there as it was (modes, owners, contents, stored descriptors, where a link leads);
// a private folder in a settled parent (ProgramData: sticky) is secured, under either umask, while
// a folder made plainly under umask 0002 (group may write) is not.
TEST(SecureFolder, OnlyAPrivateFolderInASettledParentIsSecured) {
  qorv::test::TempMachineRoot root;
  const sfs::path program_data = root.drive_c("ProgramData");
  const sfs::path elsewhere = root.drive_c("elsewhere");
  sfs::create_directories(program_data);
  sfs::permissions(program_data, sfs::perms::all | sfs::perms::sticky_bit);
  sfs::create_directories(elsewhere / "b" / "Upd");
  qorv::test::write_file((elsewhere / "b" / "Upd" / "f").string(), "kept");
  sfs::permissions(elsewhere / "b" / "Upd" / "f", sfs::perms(0666));
  const bool second_user = qorv::test::can_run_as_second_user();
  if (second_user) qorv::test::open_way_for_others(root.path(), program_data);
  const struct {
    const char* what;
    const char* path;
    std::function<bool()> plant;  // false: this case cannot be set up here
  } refused[] = {
      {"a link at the first level", "C:\\a\\b\\Upd",
       [&] { sfs::create_directory_symlink(elsewhere, root.drive_c("a")); return true; }},
      {"a link at the second level", "C:\\a\\b\\Upd",
       [&] {
         sfs::create_directories(root.drive_c("a"));
         sfs::create_directory_symlink(elsewhere / "b", root.drive_c("a/b"));
         return true;
       }},
      {"a link at the folder", "C:\\a\\b\\Upd",
       [&] {
         sfs::create_directories(root.drive_c("a/b"));
         sfs::create_directory_symlink(elsewhere / "b" / "Upd", root.drive_c("a/b/Upd"));
         return true;
       }},
      {"a second user's folder", "C:\\ProgramData\\Upd",
       [&] {
         if (!second_user) return false;
         return qorv::test::run_as_other_user([&] {
                  const sfs::path hers = program_data / "Upd";
                  return ::mkdir(hers.c_str(), 0755) == 0 && ::mkdir((hers / "sub").c_str(), 0700) == 0 ? 0 : 1;
                }) == 0;
       }},
      {"root's folder others may write", "C:\\ProgramData\\Upd",
       [&] {
         sfs::create_directories(program_data / "Upd");
         sfs::permissions(program_data / "Upd", sfs::perms(0777));
         qorv::test::write_file((program_data / "Upd" / "planted").string(), "x");
         sfs::permissions(program_data / "Upd" / "planted", sfs::perms(0666));
         return true;
       }},
      {"root's private folder in a second user's sticky folder", "C:\\ProgramData\\hers\\Upd",
       [&] {
         if (!second_user || qorv::test::run_as_other_user([&] {
                               const sfs::path hers = program_data / "hers";
                               return ::mkdir(hers.c_str(), 0777) == 0 && ::chmod(hers.c_str(), 01777) == 0 ? 0 : 1;
                             }) != 0)
           return false;
         sfs::create_directory(program_data / "hers" / "Upd");
         sfs::permissions(program_data / "hers" / "Upd", sfs::perms(0755));
         return true;
       }},
      {"a private folder whose parent others may write", "C:\\open\\Upd",
       [&] {
         sfs::create_directories(root.drive_c("open/Upd"));
         sfs::permissions(root.drive_c("open"), sfs::perms(0777));
         sfs::permissions(root.drive_c("open/Upd"), sfs::perms(0755));
         return true;
       }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    for (const char* top : {"a", "open"}) sfs::remove_all(root.drive_c(top));
    for (const char* top : {"Upd", "hers"}) sfs::remove_all(program_data / top);
    if (!c.plant()) continue;
    const auto drive = qorv::test::what_is_below(root.drive_c(""));
    const std::wstring where = qorv::filesystem::path(c.path).wstring();
    const std::wstring stored = stored_sddl(where), stored_elsewhere = stored_sddl(L"C:\\elsewhere\\b\\Upd");
    qorv::util_test::LogCapture log;
    EXPECT_FALSE(secure_existing_path(c.path));
    EXPECT_EQ(qorv::test::what_is_below(root.drive_c("")), drive);
    EXPECT_EQ(stored_sddl(where), stored);
    EXPECT_EQ(stored_sddl(L"C:\\elsewhere\\b\\Upd"), stored_elsewhere);
    EXPECT_TRUE(fs_utils_logged(log, "Cannot secure folder")) << "the refusal is said";
  }
  sfs::remove_all(program_data / "Upd");
  for (const mode_t mask : {mode_t{0077}, mode_t{0002}}) {
    SCOPED_TRACE(mask == 0077 ? "umask 0077" : "umask 0002");
    const mode_t previous = ::umask(mask);
    std::error_code ec;
    const bool made = create_secure_folder("C:\\ProgramData\\Upd", &ec);
    sfs::create_directories(program_data / "Upd" / "sub");
    qorv::test::write_file((program_data / "Upd" / "sub" / "f").string(), "x");
    const bool secured = made && secure_existing_path("C:\\ProgramData\\Upd");
    sfs::create_directories(program_data / "Plain");
    const bool plain = secure_existing_path("C:\\ProgramData\\Plain");
    ::umask(previous);
    ASSERT_TRUE(made) << ec.message();
    EXPECT_TRUE(secured);
    EXPECT_EQ(mode_of(program_data / "Upd"), 0755u);
    EXPECT_EQ(mode_of(program_data / "Upd" / "sub"), 0755u);
    EXPECT_EQ(mode_of(program_data / "Upd" / "sub" / "f"), 0644u);
    EXPECT_EQ(stored_sddl(L"C:\\ProgramData\\Upd"), kSecureFolderSddl);
    EXPECT_EQ(plain, mask == 0077) << "a plain folder the group may write is not the product's";
    sfs::remove_all(program_data / "Upd");
    sfs::remove_all(program_data / "Plain");
  }
}

// A real second user who may write a folder inside the tree plants links there, before the
// re-securing and again and again during it (a folder and a link to outside swapped at one name):
// nothing outside the tree is changed, neither the folder a link leads to nor a file in it; the
// tree itself is secured.
TEST(SecureFolder, LinksASecondUserPlantsInsideTheTreeAreNeverFollowed) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  qorv::test::TempMachineRoot root;
  const sfs::path tree = root.drive_c("Upd"), hers = tree / "sub";
  const sfs::path outside = root.drive_c("outside");
  qorv::test::create_folders(hers);
  qorv::test::create_folders(outside);
  qorv::test::write_file((outside / "kept").string(), "kept");
  sfs::permissions(outside, sfs::perms(0777));
  sfs::permissions(outside / "kept", sfs::perms(0666));
  sfs::permissions(hers, sfs::perms(0777));
  qorv::test::open_way_for_others(root.path(), hers);
  ASSERT_EQ(qorv::test::run_as_other_user([&] {
              return ::symlink(outside.c_str(), (hers / "planted").c_str()) == 0 &&
                             ::symlink((outside / "kept").c_str(), (hers / "file").c_str()) == 0
                         ? 0
                         : 1;
            }),
            0);
  const auto outside_untouched = [&] {
    EXPECT_EQ(mode_of(outside), 0777u);
    EXPECT_EQ(mode_of(outside / "kept"), 0666u);
  };
  ASSERT_TRUE(secure_existing_path("C:\\Upd"));
  outside_untouched();
  EXPECT_TRUE(sfs::is_symlink(hers / "planted"));
  EXPECT_EQ(mode_of(hers), 0755u);
  // She keeps swapping a folder of hers and a link to outside at one name while the tree is
  // secured again: her folder may be given its bits (it is never entered, and meeting it fails the
  // securing), what the link leads to never.
  sfs::permissions(hers, sfs::perms(0777));
  const sfs::path stop = hers / "stop", swapping = hers / "swapping";
  const pid_t her = qorv::test::start_as_other_user([&] {
    const sfs::path at = hers / "swapped";
    for (long i = 0; i < 20000000; ++i) {
      if (::mkdir(at.c_str(), 0777) == 0) ::rmdir(at.c_str());
      if (::symlink(outside.c_str(), at.c_str()) == 0) {
        if (i < 1000 && !sfs::exists(swapping)) std::ofstream(swapping).put('1');
        ::unlink(at.c_str());
      }
      if ((i & 255) == 0 && sfs::exists(stop)) return 0;
    }
    return 1;
  });
  ASSERT_GT(her, 0);
  ASSERT_TRUE(qorv::test::wait_for_file(swapping));
  for (int i = 0; i < 300; ++i) {
    (void)secure_existing_path("C:\\Upd");
    sfs::permissions(hers, sfs::perms(0777));  // so that she may go on
  }
  qorv::test::write_file(stop.string(), "1");
  EXPECT_EQ(qorv::test::wait_for_other_user(her), 0);
  outside_untouched();
  // A folder of hers that stays in the tree fails the securing; what she keeps in it is not reached.
  const sfs::path her_folder = hers / "her_folder";
  ASSERT_EQ(qorv::test::run_as_other_user([&] {
              if (::mkdir(her_folder.c_str(), 0777) != 0 || ::chmod(her_folder.c_str(), 0777) != 0) return 1;
              const int fd = ::open((her_folder / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
              return fd >= 0 && ::fchmod(fd, 0666) == 0 && ::close(fd) == 0 ? 0 : 2;
            }),
            0);
  EXPECT_FALSE(secure_existing_path("C:\\Upd"));
  EXPECT_EQ(mode_of(her_folder / "f"), 0666u);
}

TEST(SecureFolder, SidsAndAccessLists) {
  const unsigned char nt[6] = {0, 0, 0, 0, 0, 5};
  EXPECT_THROW(win_security::make_sid(nt, {1, 2, 3, 4, 5, 6, 7, 8, 9}), std::runtime_error);
  auto entries = win_security::temp_dir_access_entries();
  ASSERT_EQ(entries.size(), 3u);
  auto acl = win_security::make_acl(entries);
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, static_cast<PACL>(acl.get()), FALSE);
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(&sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                   &text, nullptr));
  EXPECT_STREQ(text, L"D:(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GXGR;;;WD)");
  LocalFree(text);
}

struct RenameCase {
  const char* name;
  const char* from;
  const char* to;
  const char* root;
  const char* message;  // nullptr: the rename succeeds
  int code;
};

TEST(SafeRename, ConfinesTheRenameToTheRoot) {
  qorv::test::TempMachineRoot root;
  auto reset = [&] {
    sfs::remove_all(root.drive_c("w"));
    sfs::create_directories(root.drive_c("w/data/sub"));
    sfs::create_directories(root.drive_c("w/data2"));
    sfs::create_directories(root.drive_c("w/real"));
    sfs::create_directories(root.drive_c("w/Real"));  // another folder here, not another spelling
    qorv::test::write_file(root.drive_c("w/data/new.tmp").string(), "new");
    qorv::test::write_file(root.drive_c("w/data/state.json").string(), "old");
    qorv::test::write_file(root.drive_c("w/outside.txt").string(), "outside");
    sfs::create_symlink(root.drive_c("w/outside.txt"), root.drive_c("w/data/link.tmp"));
    sfs::create_directory_symlink(root.drive_c("w/real"), root.drive_c("w/linkroot"));
  };
  const RenameCase cases[] = {
      {"into the root", "C:\\w\\data\\new.tmp", "C:\\w\\data\\sub\\state.json", "C:\\w\\data", nullptr, 0},
      {"root spelled in another case", "C:\\w\\data\\new.tmp", "C:\\W\\DATA\\done.json", "C:\\w\\Data", nullptr, 0},
      {"sibling sharing the root's prefix", "C:\\w\\data\\new.tmp", "C:\\w\\data2\\x.json", "C:\\w\\data",
       "Out of root path", 1},
      {"sibling differing only in case", "C:\\w\\data\\new.tmp", "C:\\w\\real\\x.json", "C:\\w\\Real",
       "Out of root path", 1},
      {"climbing out with ..", "C:\\w\\data\\new.tmp", "C:\\w\\data\\..\\x.json", "C:\\w\\data", "Out of root path", 1},
      {"source is a link", "C:\\w\\data\\link.tmp", "C:\\w\\data\\x.json", "C:\\w\\data", "Rejected: symlink/junction",
       1},
      {"root is a link", "C:\\w\\data\\new.tmp", "C:\\w\\linkroot\\x.json", "C:\\w\\linkroot",
       "Rejected: symlink/junction root path", 1},
      {"existing destination", "C:\\w\\data\\new.tmp", "C:\\w\\data\\state.json", "C:\\w\\data", "Rename failed", 183},
      {"missing source", "C:\\w\\data\\none.tmp", "C:\\w\\data\\x.json", "C:\\w\\data", "Cannot open source", 2},
      {"missing root", "C:\\w\\data\\new.tmp", "C:\\w\\nothing\\x.json", "C:\\w\\nothing", "Cannot open root path", 2},
      {"empty destination", "C:\\w\\data\\new.tmp", "", "C:\\w\\data", "Paths cannot be empty", 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.message == nullptr) {
      EXPECT_NO_THROW(safe_rename(c.from, c.to, c.root));
      EXPECT_FALSE(sfs::exists(root.drive_c("w/data/new.tmp")));
      continue;
    }
    try {
      safe_rename(c.from, c.to, c.root);
      ADD_FAILURE() << "no error";
    } catch (const qfs::filesystem_error& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.code().value(), c.code);
    }
    EXPECT_EQ(qorv::test::read_file(root.drive_c("w/data/state.json").string()), "old");
    EXPECT_EQ(qorv::test::read_file(root.drive_c("w/outside.txt").string()), "outside");
    if (std::string(c.name) != "missing source") {
      EXPECT_TRUE(sfs::exists(root.drive_c("w/data/new.tmp")));
    }
  }
  EXPECT_EQ(qorv::test::read_file(root.drive_c("w/data/new.tmp").string()), "new");
}

// Replacing takes the place of an existing file, never of what a link there leads to.
TEST(SafeRename, ReplacingRefusesALinkAtTheDestination) {
  qorv::test::TempMachineRoot root;
  sfs::create_directories(root.drive_c("r/data"));
  qorv::test::write_file(root.drive_c("r/data/a.tmp").string(), "new");
  qorv::test::write_file(root.drive_c("r/data/state.json").string(), "old");
  qorv::test::write_file(root.drive_c("r/data/victim").string(), "victim");
  sfs::create_symlink(root.drive_c("r/data/victim"), root.drive_c("r/data/link.json"));
  EXPECT_THROW(safe_rename("C:\\r\\data\\a.tmp", "C:\\r\\data\\link.json", "C:\\r\\data", true),
               qfs::filesystem_error);
  EXPECT_EQ(qorv::test::read_file(root.drive_c("r/data/victim").string()), "victim");
  safe_rename("C:\\r\\data\\a.tmp", "C:\\r\\data\\state.json", "C:\\r\\data", true);
  EXPECT_EQ(qorv::test::read_file(root.drive_c("r/data/state.json").string()), "new");
}

// A relative destination does not name a place inside the root, whatever the current folder.
TEST(SafeRename, RelativeDestinationIsRefused) {
  qorv::test::TempMachineRoot root;
  sfs::create_directories(root.drive_c("r/data"));
  qorv::test::write_file(root.drive_c("r/data/a.tmp").string(), "a");
  const auto previous = sfs::current_path();
  sfs::current_path(root.drive_c("r/data"));
  try {
    safe_rename("C:\\r\\data\\a.tmp", "moved.json", "C:\\r\\data");
    ADD_FAILURE() << "no error";
  } catch (const qfs::filesystem_error& e) {
    EXPECT_STREQ(e.what(), "Out of root path");
  }
  sfs::current_path(previous);
  EXPECT_TRUE(sfs::exists(root.drive_c("r/data/a.tmp")));
  EXPECT_FALSE(sfs::exists(root.drive_c("r/data/moved.json")));
}

}  // namespace

namespace {

// A folder is secured through the folder it holds (the existing one opened settled, or the new
// one just taken): when another private folder takes the name while the descriptor is given
// (planted by the tracer once the child holds the folder: only root or this user could), the held
// folder is the one changed and the folder now at the name is left as it is. Re-securing then
// fails, as the folder at the name is not the one secured; making has nothing to check afterwards.
TEST(SecureFolder, AFolderSwappedInWhileItIsSecuredIsLeftAsItIs) {
  const struct {
    const char* what;
    bool existing;
    std::function<bool()> call;
  } cases[] = {
      {"secure_existing_path", true, [] { return secure_existing_path("C:\\Upd"); }},
      {"create_secure_folder", false, [] { return create_secure_folder("C:\\Upd"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qorv::test::TempMachineRoot root;
    sfs::create_directories(root.drive_c(""));
    if (c.existing) {
      sfs::create_directories(root.drive_c("Upd/sub"));
      sfs::permissions(root.drive_c("Upd"), sfs::perms(0755));
      sfs::permissions(root.drive_c("Upd/sub"), sfs::perms(0777));
    }
    bool planted = false;
    const int result = qorv::fs_test::run_traced(
        [&] { return c.call() ? 1 : 0; },
        [&](const qorv::fs_test::traced_call& call) {
          // The first call after the folder is held that names it by its whole path (a path form
          // would look it up again now), else the store's open.
          const std::string named = call.text(1);
          if (planted || (named.find("/drive_c/Upd") == std::string::npos &&
                          (call.nr != SYS_openat || named.find("security.db") == std::string::npos)))
            return;
          planted = true;
          sfs::rename(root.drive_c("Upd"), root.drive_c("Upd.held"));
          sfs::create_directories(root.drive_c("Upd/new"));
          sfs::permissions(root.drive_c("Upd"), sfs::perms(0700));
          sfs::permissions(root.drive_c("Upd/new"), sfs::perms(0777));
        });
    if (result == -1) GTEST_SKIP() << "tracing refused here";
    ASSERT_TRUE(planted);
    EXPECT_EQ(result, c.existing ? 0 : 1);
    EXPECT_EQ(mode_of(root.drive_c("Upd.held")), 0755u) << "the held folder is the one changed";
    if (c.existing) {
      EXPECT_EQ(mode_of(root.drive_c("Upd.held/sub")), 0755u);
    }
    EXPECT_EQ(mode_of(root.drive_c("Upd")), 0700u);
    EXPECT_EQ(mode_of(root.drive_c("Upd/new")), 0777u);
  }
}

}  // namespace
