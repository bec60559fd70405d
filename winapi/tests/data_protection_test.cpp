#include <dpapi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "test_support/command.h"
#include "test_support/other_user.h"
#include "test_support/temp_machine_root.h"

namespace {

std::string protect(const std::string& plain, DWORD flags, const wchar_t* description = L"Qorv Secure Storage") {
  DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  EXPECT_TRUE(CryptProtectData(&in, description, nullptr, nullptr, nullptr, flags, &out));
  std::string blob(reinterpret_cast<char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return blob;
}

bool unprotect(const std::string& blob, DWORD flags, std::string& plain, std::wstring* description = nullptr,
               DATA_BLOB* entropy = nullptr) {
  DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
  DATA_BLOB out{};
  LPWSTR text = nullptr;
  if (!CryptUnprotectData(&in, description ? &text : nullptr, entropy, nullptr, nullptr, flags, &out)) return false;
  plain.assign(reinterpret_cast<char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  if (description) {
    *description = text;
    LocalFree(text);
  }
  return true;
}

TEST(DataProtection, RoundTripPerScopeWithDescription) {
  qorv::test::TempMachineRoot root;
  for (DWORD flags : {DWORD{0}, CRYPTPROTECT_LOCAL_MACHINE}) {
    for (const std::string& plain : {std::string(), std::string("0a1b2c"), std::string(5000, '\x7f')}) {
      const std::string blob = protect(plain, flags | CRYPTPROTECT_UI_FORBIDDEN);
      // Not in the clear. An empty text has nothing to find: any two fixed bytes turn up by chance in
      // about one random blob in a thousand.
      if (!plain.empty()) {
        EXPECT_EQ(blob.find(plain), std::string::npos);
      }
      std::string back;
      std::wstring description;
      ASSERT_TRUE(unprotect(blob, flags, back, &description));
      EXPECT_EQ(back, plain);
      EXPECT_EQ(description, L"Qorv Secure Storage");
    }
  }
  const auto key = root.path() / "secrets" / "machine.key";
  ASSERT_TRUE(std::filesystem::exists(key));
  EXPECT_EQ(std::filesystem::file_size(key), 32u);
  EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(DataProtection, EveryOneByteChangeIsRefused) {
  qorv::test::TempMachineRoot root;
  const std::string blob = protect("secret value", CRYPTPROTECT_LOCAL_MACHINE);
  for (std::size_t i = 0; i < blob.size(); ++i) {
    std::string changed = blob;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    std::string plain;
    EXPECT_FALSE(unprotect(changed, CRYPTPROTECT_LOCAL_MACHINE, plain)) << "byte " << i;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  }
  std::string plain;
  EXPECT_FALSE(unprotect(blob.substr(0, blob.size() - 1), CRYPTPROTECT_LOCAL_MACHINE, plain));
  EXPECT_FALSE(unprotect(blob + "x", CRYPTPROTECT_LOCAL_MACHINE, plain));
  EXPECT_FALSE(unprotect("", CRYPTPROTECT_LOCAL_MACHINE, plain));
}

TEST(DataProtection, WrongScopeUserOrEntropyIsRefused) {
  qorv::test::TempMachineRoot root;
  qorv::test::write_file((root.path() / "machine.json").string(),
                         R"({"users": [{"name": "SYSTEM", "sid": "S-1-5-18"}, {"name": "alice", "sid": "S-1-5-21-1-2-3-1001"},
                                      {"name": "bob", "sid": "S-1-5-21-1-2-3-1002"}],
                             "process": {"user": "alice"}})");
  const std::string user_blob = protect("x", 0);
  const std::string machine_blob = protect("y", CRYPTPROTECT_LOCAL_MACHINE);
  std::string plain;
  EXPECT_FALSE(unprotect(user_blob, CRYPTPROTECT_LOCAL_MACHINE, plain));
  EXPECT_FALSE(unprotect(machine_blob, 0, plain));
  BYTE salt[] = {1, 2, 3};
  DATA_BLOB entropy{3, salt};
  EXPECT_FALSE(unprotect(machine_blob, CRYPTPROTECT_LOCAL_MACHINE, plain, nullptr, &entropy));
  ASSERT_TRUE(unprotect(user_blob, 0, plain));
  EXPECT_EQ(plain, "x");
  // Another user cannot open alice's blob; the machine blob opens for anyone on the machine.
  qorv::test::write_file((root.path() / "machine.json").string(),
                         R"({"users": [{"name": "SYSTEM", "sid": "S-1-5-18"}, {"name": "alice", "sid": "S-1-5-21-1-2-3-1001"},
                                      {"name": "bob", "sid": "S-1-5-21-1-2-3-1002"}],
                             "process": {"user": "bob"}})");
  EXPECT_FALSE(unprotect(user_blob, 0, plain));
  ASSERT_TRUE(unprotect(machine_blob, CRYPTPROTECT_LOCAL_MACHINE, plain));
  EXPECT_EQ(plain, "y");
}

// Whether one byte can be protected under the effective user's key (made when missing).
bool protects_for_the_user() {
  std::string plain = "x";
  DATA_BLOB in{1, reinterpret_cast<BYTE*>(plain.data())};
  DATA_BLOB out{};
  const bool done = CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out);
  LocalFree(out.pbData);
  return done;
}

// A user's key lives in her profile, which she may change under a process that protects for her:
// what she puts at the key's name or at its temporary file's (a link, a hard link to a file of
// root's, a FIFO) is never followed, written through or waited on; the call fails, nothing else
// changes.
TEST(DataProtection, WhatStandsAtAUsersKeyFilesIsNeverFollowedNorWaitedOn) {
  namespace fs = std::filesystem;
  const std::string temporary = "qorv.key.new." + std::to_string(::getpid());
  const struct {
    const char* what;
    const char* name;  // the key file's or the temporary file's
    std::function<void(const fs::path& at, const fs::path& victim)> plant;
  } cases[] = {
      {"a link at the temporary file", "temp", [](const fs::path& at, const fs::path& v) { fs::create_symlink(v, at); }},
      {"a hard link at the temporary file", "temp",
       [](const fs::path& at, const fs::path& v) { fs::create_hard_link(v, at); }},
      {"a link at the key", "key", [](const fs::path& at, const fs::path& v) { fs::create_symlink(v, at); }},
      {"a FIFO at the key", "key", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qorv::test::TempMachineRoot root;
    qorv::test::write_file((root.path() / "machine.json").string(),
                           R"({"users": [{"name": "alice", "sid": "S-1-5-21-1-2-3-1001"}], "process": {"user": "alice"}})");
    const fs::path folder = root.drive_c("Users/alice/AppData/Roaming/Microsoft/Protect/S-1-5-21-1-2-3-1001");
    qorv::test::create_folders(folder);
    // A file of root's that holds exactly a key's 32 bytes.
    const fs::path victim = root.path() / "victim";
    const std::string kept(32, 'v');
    qorv::test::write_file(victim.string(), kept);
    ::chmod(victim.c_str(), 0600);
    c.plant(folder / (std::string(c.name) == "key" ? "qorv.key" : temporary), victim);
    auto protected_ = std::async(std::launch::async, protects_for_the_user);
    // A bound far past the call only so that a read held up by the FIFO fails here rather than hangs.
    const bool ended = protected_.wait_for(qorv::test::hung_bound()) == std::future_status::ready;
    if (!ended) {
      const int writer = ::open((folder / "qorv.key").c_str(), O_WRONLY | O_NONBLOCK);  // lets the read end
      if (writer >= 0) ::close(writer);
    }
    ASSERT_TRUE(ended) << "the key's read waited on a FIFO";
    EXPECT_FALSE(protected_.get());
    EXPECT_EQ(qorv::test::read_file(victim.string()), kept);
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

// The folders on the way to a user's key are held one by one from the drive down, never found by
// path: a link at any level (leading where a key could be made or read), a folder of a real second
// user on the way, or her key in a sticky folder open to all, fails the call with nothing made or
// read there, and so does a folder on the way or a key that others may write; a sticky folder open
// to all is passed through; folders that are missing are made with exactly 0755 whatever the umask
// (0077, 0002), and the key 0600, so the user still passes through and nobody else may write.
TEST(DataProtection, TheWayToAUsersKeyIsHeldFolderByFolder) {
  namespace fs = std::filesystem;
  const std::string sid = "S-1-5-21-1-2-3-1001";
  const std::vector<std::string> way = {"Users", "alice", "AppData", "Roaming", "Microsoft", "Protect", sid};
  const auto call = protects_for_the_user;
  const auto set_up = [&](qorv::test::TempMachineRoot& root) {
    qorv::test::write_file((root.path() / "machine.json").string(),
                           R"({"users": [{"name": "alice", "sid": ")" + sid + R"("}], "process": {"user": "alice"}})");
  };
  // A link at each level of the way: the call fails and nothing appears where it leads.
  for (std::size_t level = 0; level < way.size(); ++level) {
    SCOPED_TRACE("a link at " + way[level]);
    qorv::test::TempMachineRoot root;
    set_up(root);
    fs::path at = root.drive_c("");
    for (std::size_t i = 0; i < level; ++i) at /= way[i];
    fs::create_directories(at);
    const fs::path elsewhere = root.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, at / way[level]);
    EXPECT_FALSE(call());
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
  // A folder on the way that others or the group may write (not sticky), the key's own folder
  // included (only the machine key's folder is mended), and a key there that others or the group
  // may write: refused, as they are.
  const struct {
    const char* what;
    bool key_folder;  // the key's own folder, else one on the way to it
    bool key;
    unsigned mode;
  } open_ones[] = {{"a folder others may write on the way", false, false, 0777},
                   {"a folder its group may write on the way", false, false, 0775},
                   {"the key's folder, its group may write", true, false, 0775},
                   {"a key others may write", true, true, 0622},
                   {"a key its group may write", true, true, 0620}};
  for (const auto& c : open_ones) {
    SCOPED_TRACE(c.what);
    qorv::test::TempMachineRoot root;
    set_up(root);
    const fs::path open = root.drive_c(c.key_folder ? "Users/alice/AppData/Roaming/Microsoft/Protect/" + sid
                                                    : "Users/alice/AppData/Roaming/Microsoft");
    fs::create_directories(open);
    const fs::path changed = c.key ? open / "qorv.key" : open;
    if (c.key) qorv::test::write_file(changed.string(), std::string(32, 'k'));
    ASSERT_EQ(::chmod(changed.c_str(), c.mode), 0);
    const auto before = qorv::test::what_is_below(root.drive_c("Users"));
    EXPECT_FALSE(call());
    EXPECT_EQ(qorv::test::what_is_below(root.drive_c("Users")), before);
  }
  const bool second_user = qorv::test::can_run_as_second_user();
  // A second user's folder on the way; her key, 32 bytes of hers, in a sticky folder open to all.
  for (const bool her_key : {false, true}) {
    if (!second_user) break;
    SCOPED_TRACE(her_key ? "her key in a sticky folder" : "her folder on the way");
    qorv::test::TempMachineRoot root;
    set_up(root);
    const fs::path profile = root.drive_c("Users/alice/AppData/Roaming");
    qorv::test::create_folders(profile);
    fs::permissions(profile, fs::perms::all | fs::perms::sticky_bit);
    qorv::test::open_way_for_others(root.path(), profile);
    const fs::path key = profile / "Microsoft/Protect" / sid / "qorv.key";
    if (her_key) {
      qorv::test::create_folders(key.parent_path());
      fs::permissions(key.parent_path(), fs::perms::all | fs::perms::sticky_bit);
      qorv::test::open_way_for_others(root.path(), key.parent_path());
    }
    ASSERT_EQ(qorv::test::run_as_other_user([&] {
                if (!her_key) return ::mkdir((profile / "Microsoft").c_str(), 0755) == 0 ? 0 : 1;
                const int fd = ::open(key.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                return fd >= 0 && ::write(fd, std::string(32, 'k').data(), 32) == 32 && ::close(fd) == 0 ? 0 : 1;
              }),
              0);
    const auto before = qorv::test::what_is_below(profile);
    EXPECT_FALSE(call());
    EXPECT_EQ(qorv::test::what_is_below(profile), before);
  }
  for (const mode_t mask : {mode_t{0077}, mode_t{0002}}) {
    SCOPED_TRACE(mask == 0077 ? "umask 0077" : "umask 0002");
    qorv::test::TempMachineRoot root;
    set_up(root);
    // A sticky folder open to all on the way (no one else can move what the call makes in it).
    qorv::test::create_folders(root.drive_c("Users"));
    fs::permissions(root.drive_c("Users"), fs::perms::all | fs::perms::sticky_bit);
    const mode_t previous = ::umask(mask);
    const bool done = call();
    ::umask(previous);
    EXPECT_TRUE(done);
    fs::path at = root.drive_c("Users");
    for (std::size_t i = 1; i < way.size(); ++i) {
      at /= way[i];
      struct stat st {};
      ASSERT_EQ(::lstat(at.c_str(), &st), 0) << at;
      EXPECT_EQ(st.st_mode & 07777, 0755u) << at;
    }
    struct stat st {};
    ASSERT_EQ(::lstat((at / "qorv.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);
  }
}

// The owners trusted on the way to a user's key, each shown where only its own half of the rule
// lets the call through: the key's own user (root protecting for her, her profile and her key
// hers), root (she protecting for herself below root's folders), and the process's own user (she
// protecting for a user the machine names without a uid: her folders are trusted as her process's).
TEST(DataProtection, FoldersAndKeysOfRootOrTheKeysUserAreTrusted) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  namespace fs = std::filesystem;
  const std::string sid = "S-1-5-21-1-2-3-1001";
  const uid_t uid = qorv::test::second_user_uid();
  const gid_t gid = qorv::test::second_user_gid();
  enum class caller { root_for_her, she_for_herself, she_unnamed };
  for (const caller by : {caller::root_for_her, caller::she_for_herself, caller::she_unnamed}) {
    SCOPED_TRACE(static_cast<int>(by));
    qorv::test::TempMachineRoot root;
    const std::string named_uid = by == caller::she_unnamed ? "" : R"(, "uid": )" + std::to_string(uid);
    qorv::test::write_file((root.path() / "machine.json").string(),
                           R"({"users": [{"name": "alice", "sid": ")" + sid + R"(")" + named_uid +
                               R"(}], "process": {"user": "alice"}})");
    const fs::path home = root.drive_c("Users/alice");
    qorv::test::create_folders(home);
    ASSERT_EQ(::chown(home.c_str(), uid, gid), 0);
    qorv::test::open_way_for_others(root.path(), home);
    const fs::path key = home / "AppData/Roaming/Microsoft/Protect" / sid / "qorv.key";
    if (by == caller::root_for_her) {
      // Her folders and her key, made by her: root takes them.
      ASSERT_EQ(qorv::test::run_as_other_user([&] {
                  try {
                    qorv::test::create_folders(key.parent_path());
                  } catch (const std::exception&) {
                    return 1;
                  }
                  const int fd = ::open(key.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                  return fd >= 0 && ::write(fd, std::string(32, 'k').data(), 32) == 32 && ::close(fd) == 0 ? 0 : 1;
                }),
                0);
      EXPECT_TRUE(protects_for_the_user());
    } else {
      EXPECT_EQ(qorv::test::run_as_other_user([] { return protects_for_the_user() ? 0 : 1; }), 0);
    }
    struct stat st {};
    ASSERT_EQ(::lstat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_size, 32);
  }
}

bool protects_for_the_machine() {
  std::string plain = "x";
  DATA_BLOB in{1, reinterpret_cast<BYTE*>(plain.data())};
  DATA_BLOB out{};
  const bool done = CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out);
  LocalFree(out.pbData);
  return done;
}

// The machine key's folder is made with exactly 0755 whatever the umask (0077, 0002), so that no
// group may remove or replace the key.
TEST(DataProtection, TheMachineKeysFolderIsMadePrivateWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0077}, mode_t{0002}}) {
    SCOPED_TRACE(mask);
    qorv::test::TempMachineRoot root;
    const mode_t previous = ::umask(mask);
    const bool done = protects_for_the_machine();
    ::umask(previous);
    EXPECT_TRUE(done);
    struct stat st {};
    ASSERT_EQ(::lstat((root.path() / "secrets").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::lstat((root.path() / "secrets" / "machine.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

// Root's machine key folder that an older build left open to its group or to others is mended
// (the write bits of the group and others taken away, nothing else) and its key still opens what
// it protected, under the narrowest umask too; a sticky one is used as it is. One a real second
// user made is refused whatever its bits: the call fails, her folder keeps its bits and nothing is
// made in it.
TEST(DataProtection, RootsMachineKeyFolderOpenToOthersIsMendedAndAnotherUsersRefused) {
  namespace fs = std::filesystem;
  const struct {
    const char* what;
    unsigned mode;
    unsigned after;
    mode_t mask;
  } ours[] = {{"open to its group", 0775, 0755, 0077},
              {"open to others", 0757, 0755, 0077},
              {"open to all", 0777, 0755, 0},
              {"open to its group, no reading for others", 0770, 0750, 0077},
              {"sticky, open to all", 01777, 01777, 0077}};
  for (const auto& c : ours) {
    SCOPED_TRACE(c.what);
    qorv::test::TempMachineRoot root;
    const fs::path secrets = root.path() / "secrets";
    std::string plain = "kept";
    DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(plain.data())};
    DATA_BLOB sealed{};
    ASSERT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &sealed));
    ASSERT_EQ(::chmod(secrets.c_str(), c.mode), 0);
    const mode_t previous = ::umask(c.mask);
    DATA_BLOB opened{};
    const bool done =
        CryptUnprotectData(&sealed, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &opened);
    ::umask(previous);
    EXPECT_TRUE(done);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened.pbData), opened.cbData), plain);
    LocalFree(sealed.pbData);
    LocalFree(opened.pbData);
    struct stat st {};
    ASSERT_EQ(::lstat(secrets.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
  }
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  for (const unsigned mode : {0755u, 0775u}) {
    SCOPED_TRACE(mode);
    qorv::test::TempMachineRoot root;
    const fs::path secrets = root.path() / "secrets";
    // The machine root open to all as /tmp is, so that she can make the name first.
    const auto root_mode = fs::status(root.path()).permissions();
    ASSERT_EQ(::chmod(root.path().c_str(), 01777), 0);
    ASSERT_EQ(qorv::test::run_as_second_user([&] {
                return ::mkdir(secrets.c_str(), 0700) == 0 && ::chmod(secrets.c_str(), mode) == 0 ? 0 : 1;
              }),
              0);
    EXPECT_FALSE(protects_for_the_machine());
    struct stat st {};
    ASSERT_EQ(::lstat(secrets.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, qorv::test::second_user_uid());
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_TRUE(fs::is_empty(secrets));
    fs::permissions(root.path(), root_mode);
  }
}

// The machine key's folder is taken only as it is, never through a link put in its place.
TEST(DataProtection, ALinkAtTheMachineKeysFolderIsNeverFollowed) {
  namespace fs = std::filesystem;
  qorv::test::TempMachineRoot root;
  const fs::path elsewhere = root.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, root.path() / "secrets");
  std::string plain = "x";
  DATA_BLOB in{1, reinterpret_cast<BYTE*>(plain.data())};
  DATA_BLOB out{};
  EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out));
  LocalFree(out.pbData);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(fs::is_symlink(root.path() / "secrets"));
}

}  // namespace
