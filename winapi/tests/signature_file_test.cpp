// What each reader of a file's signature (<file>.p7s beside it) takes from what a user could plant
// there: a pipe, a file past any signature's size, a link.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wincrypt.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "descriptors/descriptor.h"
#include "test_support/code_signing.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"
#include "cert_context.h"
#include "verify_trust.h"
#include "winapi/authenticode.h"
#include "winapi/crypt_query.h"

namespace {

namespace fs = std::filesystem;

std::wstring z_drive_path(const fs::path& linux_path) { return L"Z:" + linux_path.wstring(); }

HANDLE open_file(const fs::path& path) {
  return CreateFileW(z_drive_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}

bool trusted(HANDLE file, const fs::path& path) { return qorv::winapi::test::verify_trust(file, z_drive_path(path)) == 0; }

// Each reader: whether it found the file's signature.
struct Reader {
  const char* name;
  bool by_handle;
  std::function<bool(const fs::path&)> found;
};

const Reader kReaders[] = {
    {"WinVerifyTrust with a handle", true,
     [](const fs::path& path) {
       HANDLE file = open_file(path);
       const bool found = file != INVALID_HANDLE_VALUE && trusted(file, path);
       if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
       return found;
     }},
    {"WinVerifyTrust by path", false, [](const fs::path& path) { return trusted(nullptr, path); }},
    {"ImageEnumerateCertificates and ImageGetCertificateData", true,
     [](const fs::path& path) {
       HANDLE file = open_file(path);
       if (file == INVALID_HANDLE_VALUE) return false;
       DWORD count = 0;
       DWORD length = 0;
       const bool found = ImageEnumerateCertificates(file, CERT_SECTION_TYPE_ANY, &count, nullptr, 0) &&
                          count == 1 && !ImageGetCertificateData(file, 0, nullptr, &length) &&
                          GetLastError() == ERROR_INSUFFICIENT_BUFFER && length > WIN_CERTIFICATE_HEADER_SIZE;
       CloseHandle(file);
       return found;
     }},
    {"CryptQueryObject", false,
     [](const fs::path& path) {
       const std::wstring name = z_drive_path(path);
       HCERTSTORE store = nullptr;
       HCRYPTMSG message = nullptr;
       const BOOL found = CryptQueryObject(CERT_QUERY_OBJECT_FILE, name.c_str(),
                                           CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, CERT_QUERY_FORMAT_FLAG_BINARY,
                                           0, nullptr, nullptr, nullptr, &store, &message, nullptr);
       if (store != nullptr) CertCloseStore(store, 0);
       if (message != nullptr) CryptMsgClose(message);
       return found == TRUE;
     }},
};

// <root>/program.bin, signed beside it (program.bin.p7s) by a publisher whose root the machine trusts.
fs::path signed_program(const qorv::test::TempMachineRoot& root) {
  qorv::test::TestSigning pki(root.path() / "pki");
  pki.make_ca("ca", "Test Root");
  pki.trust_ca("ca", root.path());
  pki.make_signer("publisher", "Quorvex Inc.", "ca");
  const fs::path program = root.path() / "program.bin";
  qorv::test::write_file(program.string(), "a program's bytes\n");
  pki.sign(program.string(), "publisher");
  return program;
}

TEST(SignatureFile, EachReaderTakesOnlyASmallRegularFileAndAHandleOnlyTheOneBesideItsFile) {
  if (!qorv::test::have_program("openssl")) GTEST_SKIP() << "needs openssl";
  qorv::test::TempMachineRoot root;
  const fs::path program = signed_program(root);
  const fs::path signature = program.string() + ".p7s";
  const fs::path kept = root.path() / "kept.p7s";
  fs::rename(signature, kept);

  enum class Planted { signature, pipe, padded, link };
  for (const Planted planted : {Planted::signature, Planted::pipe, Planted::padded, Planted::link}) {
    fs::remove(signature);
    qorv::descriptors::descriptor pipe_end;
    switch (planted) {
      case Planted::signature:
        fs::copy_file(kept, signature);
        break;
      case Planted::pipe:
        // Held open for writing, never written: a reader that opens and reads it waits for good.
        ASSERT_EQ(::mkfifo(signature.c_str(), 0600), 0);
        pipe_end = qorv::descriptors::descriptor(::open(signature.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(pipe_end);
        break;
      case Planted::padded:
        // The real signature, then enough bytes to take the file past any signature's size.
        fs::copy_file(kept, signature);
        fs::resize_file(signature, (1u << 20) + 1);
        break;
      case Planted::link:
        fs::create_symlink(kept, signature);
        break;
    }
    for (const Reader& reader : kReaders) {
      SCOPED_TRACE(std::string(reader.name) + ", planted " + std::to_string(static_cast<int>(planted)));
      const bool expected = planted == Planted::signature || (planted == Planted::link && !reader.by_handle);
      auto answer = std::async(std::launch::async, reader.found, program);
      // Only a bound for a reader that does wait: closing the writer's end lets it go on.
      const bool answered = answer.wait_for(qorv::test::hung_bound()) == std::future_status::ready;
      pipe_end = qorv::descriptors::descriptor();
      EXPECT_TRUE(answered) << "the reader waited on what was planted";
      EXPECT_EQ(answer.get(), expected);
      if (planted == Planted::pipe) pipe_end = qorv::descriptors::descriptor(::open(signature.c_str(), O_RDWR | O_CLOEXEC));
    }
  }
}

// The check by path reads the file's content through the one descriptor it opens without waiting,
// only from a regular file and no more than a program can hold: what a user could put at a
// program's name beside a copy of its real signature is refused at once, not read for ever.
TEST(SignatureFile, TheCheckByPathReadsOnlyABoundedRegularFileOpenedWithoutWaiting) {
  if (!qorv::test::have_program("openssl")) GTEST_SKIP() << "needs openssl";
  qorv::test::TempMachineRoot root;
  const fs::path program = signed_program(root);
  const fs::path kept = root.path() / "kept.bin";
  fs::copy_file(program, kept);
  struct Case {
    const char* name;
    std::function<void()> plant;
    LONG expected;
  };
  const Case cases[] = {
      {"the signed file", [&] { fs::copy_file(kept, program); }, 0},
      {"a pipe nobody writes", [&] { ASSERT_EQ(::mkfifo(program.c_str(), 0600), 0); }, TRUST_E_SUBJECT_FORM_UNKNOWN},
      {"a link to a device", [&] { fs::create_symlink("/dev/null", program); }, TRUST_E_SUBJECT_FORM_UNKNOWN},
      {"a folder", [&] { fs::create_directory(program); }, TRUST_E_SUBJECT_FORM_UNKNOWN},
      {"past any program's size (sparse)",
       [&] {
         fs::copy_file(kept, program);
         fs::resize_file(program, (std::uintmax_t{4} << 30) + 1);
       },
       TRUST_E_SUBJECT_FORM_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(program);
    c.plant();
    auto answer = std::async(std::launch::async, [&] { return qorv::winapi::test::verify_trust(nullptr, z_drive_path(program)); });
    // Only a bound for a check that does wait on the pipe: a writer's open then lets it go on.
    const bool answered = answer.wait_for(qorv::test::hung_bound()) == std::future_status::ready;
    while (answer.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)  // a poll
      qorv::descriptors::descriptor(::open(program.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(answered) << "the check waited on what was planted";
    EXPECT_EQ(answer.get(), c.expected);
  }
  fs::remove_all(program);
}
}  // namespace

namespace {

TEST(SignatureFile, TheImageCallsCountNoSignatureWhereThereIsNoneAndRefuseWhatIsNoOpenFile) {
  qorv::test::TempMachineRoot root;
  const fs::path program = root.path() / "unsigned.bin";
  qorv::test::write_file(program.string(), "a program's bytes\n");
  HANDLE file = open_file(program);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD count = 7;
  EXPECT_TRUE(ImageEnumerateCertificates(file, CERT_SECTION_TYPE_ANY, &count, nullptr, 0));
  EXPECT_EQ(count, 0u);
  WIN_CERTIFICATE header{};
  EXPECT_FALSE(ImageGetCertificateHeader(file, 0, &header));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  CloseHandle(file);
  for (HANDLE none : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, GetCurrentProcess()}) {
    count = 7;
    SetLastError(0);
    EXPECT_FALSE(ImageEnumerateCertificates(none, CERT_SECTION_TYPE_ANY, &count, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(count, 7u);
  }
}

// The digest's source: the file's bytes as far as it held them when the source was made, through
// its descriptor, with its end said and a reset reading it again; nothing but a bounded regular file.
TEST(SignatureFile, TheDigestReadsTheFileOnlyAsFarAsItHeldWhenItsSourceWasMade) {
  using qorv::winapi::detail::new_bounded_content;
  qorv::test::TempDir folder;
  const fs::path file = folder.path() / "program.bin";
  qorv::test::write_file(file.string(), "0123456789");
  const qorv::descriptors::descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  BIO* source = new_bounded_content(fd.get());
  ASSERT_NE(source, nullptr);
  char buffer[64];
  EXPECT_EQ(BIO_eof(source), 0);
  ASSERT_EQ(BIO_read(source, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(BIO_eof(source), 0);
  const std::string meanwhile = "written meanwhile";
  std::ofstream(file, std::ios::app) << meanwhile;
  ASSERT_EQ(BIO_read(source, buffer, sizeof(buffer)), 6);
  EXPECT_EQ(std::string(buffer, 6), "456789");
  EXPECT_EQ(BIO_eof(source), 1);
  EXPECT_EQ(BIO_read(source, buffer, sizeof(buffer)), 0);
  EXPECT_EQ(BIO_reset(source), 0);
  EXPECT_EQ(BIO_eof(source), 0);
  ASSERT_EQ(BIO_read(source, buffer, 1), 1);
  EXPECT_EQ(buffer[0], '0');
  ASSERT_EQ(BIO_read(source, buffer, sizeof(buffer)), 9);
  EXPECT_EQ(std::string(buffer, 9), "123456789");
  // Cut short meanwhile: the source ends where the file now does, rather than serve bytes it lacks.
  EXPECT_EQ(BIO_reset(source), 0);
  fs::resize_file(file, 4);
  ASSERT_EQ(BIO_read(source, buffer, sizeof(buffer)), 4);
  EXPECT_EQ(BIO_read(source, buffer, sizeof(buffer)), 0);
  BIO_free(source);

  const fs::path empty = folder.path() / "empty.bin";
  qorv::test::write_file(empty.string(), "");
  ASSERT_EQ(::mkfifo((folder.path() / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path path;
    std::uint64_t limit;
    bool made;
  };
  const Case cases[] = {
      {"a file of the limit's size", file, 4, true},
      {"a file a byte past the limit", file, 3, false},
      {"an empty file", empty, 0, true},
      {"a folder", folder.path(), 1 << 20, false},
      {"a pipe", folder.path() / "pipe", 1 << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qorv::descriptors::descriptor opened(::open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(opened);
    BIO* made = new_bounded_content(opened.get(), c.limit);
    EXPECT_EQ(made != nullptr, c.made);
    if (made != nullptr && c.limit == 0) {
      EXPECT_EQ(BIO_eof(made), 1);
      EXPECT_EQ(BIO_read(made, buffer, sizeof(buffer)), 0);
    }
    BIO_free(made);
  }
}

}  // namespace
