// A user's data-protection key file at its edges: exactly a key's bytes, from a regular file only,
// made private whatever the umask, and one that is there but is no key is kept, never replaced.
#include <dpapi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

namespace data_protection_key_file {
// Where another process puts its key while this one draws the bytes of its own; empty: nobody.
std::atomic<const char*> key_made_meanwhile{nullptr};
}  // namespace data_protection_key_file

// This test program's random bytes: the kernel's, after the other process's key is put in place.
extern "C" int RAND_bytes(unsigned char* buffer, int length) {
  if (const char* at = data_protection_key_file::key_made_meanwhile.exchange(nullptr))
    qorv::test::write_file(at, std::string(32, 'p'));
  using Draw = int (*)(unsigned char*, int);
  static const auto draw = reinterpret_cast<Draw>(::dlsym(RTLD_NEXT, "RAND_bytes"));
  return draw != nullptr ? draw(buffer, length) : 0;
}

namespace data_protection_key_file {

namespace fs = std::filesystem;

// A machine whose process runs as alice, and the folder of her key.
struct AlicesMachine {
  AlicesMachine() {
    qorv::test::write_file((root.path() / "machine.json").string(),
                           R"({"users": [{"name": "alice", "sid": "S-1-5-21-1-2-3-1001"}], "process": {"user": "alice"}})");
    qorv::test::create_folders(folder);
  }
  qorv::test::TempMachineRoot root;
  const fs::path folder = root.drive_c("Users/alice/AppData/Roaming/Microsoft/Protect/S-1-5-21-1-2-3-1001");
  const fs::path key = folder / "qorv.key";
};

// Whether `plain` is protected for the process's user; the blob in `blob`.
bool protect_for_user(const std::string& plain, std::string* blob = nullptr) {
  DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  const bool done = CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out);
  if (done && blob) blob->assign(reinterpret_cast<char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return done;
}

bool unprotect_for_user(const std::string& blob) {
  DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
  DATA_BLOB out{};
  const bool done = CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out);
  LocalFree(out.pbData);
  return done;
}

// A key file of exactly 32 bytes is the key, one byte fewer or more is none: the call fails and the
// file is kept as it was, never replaced by a new key (which would lose every blob of the old one).
TEST(DataProtectionKeyFile, ExactlyAKeysBytesAreAKeyAndAnythingElseIsKept) {
  for (const std::size_t size : {std::size_t{31}, std::size_t{32}, std::size_t{33}}) {
    SCOPED_TRACE(size);
    AlicesMachine machine;
    const std::string planted(size, 'k');
    qorv::test::write_file(machine.key.string(), planted);
    std::string blob;
    EXPECT_EQ(protect_for_user("x", &blob), size == 32);
    EXPECT_EQ(qorv::test::read_file(machine.key.string()), planted);
    if (size != 32) continue;
    // The blob is sealed with the file's bytes: another key of the same size opens nothing.
    EXPECT_TRUE(unprotect_for_user(blob));
    qorv::test::write_file(machine.key.string(), std::string(32, 'o'));
    EXPECT_FALSE(unprotect_for_user(blob));
  }
}

// Whatever is at the key's name and is no regular file is no key, and is kept: a FIFO whose writer
// has put exactly a key's bytes in it (she would know the key), a folder.
TEST(DataProtectionKeyFile, OnlyARegularFileIsReadAsTheKey) {
  const struct {
    const char* what;
    std::function<int(const fs::path& at)> plant;  // a descriptor to keep open while the call runs, or -1
  } cases[] = {
      {"a FIFO holding 32 bytes",
       [](const fs::path& at) {
         if (::mkfifo(at.c_str(), 0666) != 0) return -1;
         const int writer = ::open(at.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
         const std::string bytes(32, 'f');
         return writer >= 0 && ::write(writer, bytes.data(), bytes.size()) == 32 ? writer : -1;
       }},
      {"a folder",
       [](const fs::path& at) {
         fs::create_directory(at);
         return ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AlicesMachine machine;
    const int held = c.plant(machine.key);
    ASSERT_GE(held, 0);
    struct stat before {};
    ASSERT_EQ(::lstat(machine.key.c_str(), &before), 0);
    EXPECT_FALSE(protect_for_user("x"));
    struct stat after {};
    ASSERT_EQ(::lstat(machine.key.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "what stood at the key was replaced";
    ::close(held);
  }
}

// A new key is the owner's alone, whatever the umask: 0600, and its temporary file gone.
TEST(DataProtectionKeyFile, ANewKeyIsPrivateWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{0002}, mode_t{0077}}) {
    SCOPED_TRACE(mask);
    AlicesMachine machine;
    const mode_t old = ::umask(mask);
    const bool made = protect_for_user("x");
    ::umask(old);
    ASSERT_TRUE(made);
    struct stat st {};
    ASSERT_EQ(::lstat(machine.key.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(machine.folder)) ++entries;
    EXPECT_EQ(entries, 1u) << "a temporary file left beside the key";
  }
}

// Two processes making the key at once agree on one: the one whose key arrives first at the name
// (here while this one drew its bytes) keeps it, and this one then uses it, never replacing it.
TEST(DataProtectionKeyFile, AKeyMadeMeanwhileByAnotherProcessIsUsedAndKept) {
  AlicesMachine machine;
  const std::string at = machine.key.string();
  key_made_meanwhile = at.c_str();
  std::string blob;
  EXPECT_TRUE(protect_for_user("x", &blob));
  EXPECT_EQ(key_made_meanwhile.load(), nullptr) << "no key was drawn";
  key_made_meanwhile = nullptr;
  EXPECT_EQ(qorv::test::read_file(at), std::string(32, 'p'));
  EXPECT_TRUE(unprotect_for_user(blob));
}

}  // namespace data_protection_key_file
