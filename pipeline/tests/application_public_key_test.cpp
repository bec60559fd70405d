/*
 * Tests how an application name becomes a PEM public key: from a key compiled in, or from a file
 * named after the application in trust/update-keys under the machine root. Each test sets up a
 * temporary machine root before its first look-up, so the files it plants are the ones found. Most
 * of the cases change what lies at the key's path and look again in the same process, so the
 * look-up has to consult the disk on every call. The line they guard is between nothing at the
 * path, which gives the compiled key, and something unusable there, which gives an empty string.
 */
#include "pipeline/application_public_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "pipeline/depot_file/depot_verifier.h"
#include "signing_keys.h"
#include "test_support/log_capture.h"
#include "test_support/second_user.h"
#include "test_support/temp_machine_root.h"
#include "test_support/command.h"

namespace {

using qorv::pipeline::get_application_public_key;

TEST(ApplicationPublicKey, ThreeDistinctRsaKeysOfTheGivenSizes) {
  qorv::test::TempMachineRoot root;
  struct Case {
    const char* name;
    // The sizes follow from the key lengths. A 2048-bit key is 294 bytes of DER, so 392 base64
    // characters on 7 lines; with the newlines and the 27 and 25 bytes of header and footer that
    // makes 451. A 4096-bit key is 550 bytes, 736 characters on 12 lines, 800 in all.
    size_t pem_size;
    const char* bits;
  } cases[] = {{"updaterservice", 451, "(2048 bit)"}, {"zolt", 800, "(4096 bit)"}, {"ambitplus", 451, "(2048 bit)"}};
  std::vector<std::string> seen;
  for (const auto& c : cases) {
    const std::string pem = get_application_public_key(c.name);
    EXPECT_EQ(pem.size(), c.pem_size) << c.name;
    EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u) << c.name;
    EXPECT_EQ(pem.back(), '\n');
    qorv::pipeline::depot_verifier_rsa verifier;
    EXPECT_TRUE(verifier.set_public_key(pem)) << c.name;
    // The openssl tool reads the same text on its own, so the key length is not taken from the
    // code under test.
    const auto text = qorv::test::run_command({"openssl", "pkey", "-pubin", "-noout", "-text_pub"}, pem);
    ASSERT_EQ(text.exit_code, 0) << c.name;
    EXPECT_NE(text.out.find(c.bits), std::string::npos) << text.out;
    // Each key is compared with those before it, which covers every pair.
    for (const auto& other : seen) EXPECT_NE(other, pem);
    seen.push_back(pem);
  }
}

// Near misses in case, spaces and length must give no key: the name is neither trimmed, folded nor
// matched by prefix.
TEST(ApplicationPublicKey, OnlyExactNamesMatch) {
  qorv::test::TempMachineRoot root;
  for (const char* name : {"", "Ambitplus", "AMBITPLUS", "ambitPlus", "ambitplus ", " ambitplus", "ambitplus4",
                           "ambit", "updaterService", "Zolt"}) {
    EXPECT_EQ(get_application_public_key(name), "") << name;
  }
  // Nine letters, a NUL and an x make 11 bytes. A comparison that stopped at the NUL would take
  // this for the real name.
  EXPECT_EQ(get_application_public_key(std::string("ambitplus\0x", 11)), "");
}

TEST(ApplicationPublicKey, AKeyFileUnderTheMachineRootReplacesTheCompiledKey) {
  qorv::test::TempMachineRoot root;
  // Taken while no key file exists, as the reference for the comparisons below.
  const std::string compiled = get_application_public_key("ambitplus");
  const auto folder = root.path() / "trust" / "update-keys";
  std::filesystem::create_directories(folder);
  const auto own = qorv::pipeline_test::make_key_pair(root.path(), "own");
  qorv::test::write_file((folder / "ambitplus.pem").string(), own.public_pem);
  EXPECT_EQ(get_application_public_key("ambitplus"), own.public_pem);
  EXPECT_NE(get_application_public_key("ambitplus"), compiled);
  // The other names keep their compiled keys, and a file of an unknown name adds nothing.
  EXPECT_EQ(get_application_public_key("zolt").size(), 800u);
  qorv::test::write_file((folder / "other.pem").string(), own.public_pem);
  EXPECT_EQ(get_application_public_key("other"), "");
  // A key file that cannot be used gives no key rather than the compiled one.
  std::filesystem::remove(folder / "ambitplus.pem");
  // A folder now has the key file's name: something is there, but it cannot be read as a file.
  std::filesystem::create_directories(folder / "ambitplus.pem");
  EXPECT_EQ(get_application_public_key("ambitplus"), "");
  // A key file of 64 KiB is read whole; one byte more is none.
  for (const std::size_t size : {std::size_t{64} * 1024, std::size_t{64} * 1024 + 1}) {
    // Not a PEM text, yet expected back unchanged at 65536 bytes: the look-up returns the content
    // without parsing it. At 65537 bytes the answer is empty, not a shortened text.
    const std::string text(size, 'A');
    // Removes the empty folder from the step above on the first pass, and the previous text on the
    // second.
    std::filesystem::remove(folder / "ambitplus.pem");
    qorv::test::write_file((folder / "ambitplus.pem").string(), text);
    EXPECT_EQ(get_application_public_key("ambitplus"), size == 64 * 1024 ? text : "") << size;
  }
  std::filesystem::remove(folder / "ambitplus.pem");
  // With the file gone the compiled key is back, so an earlier answer must not be kept.
  EXPECT_EQ(get_application_public_key("ambitplus"), compiled);
}

TEST(ApplicationPublicKey, OnlyNothingAtTheNameKeepsTheCompiledKey) {
  qorv::test::TempMachineRoot root;
  const std::string compiled = get_application_public_key("ambitplus");
  // Were the compiled key empty, the cases below could not tell it from a refusal.
  ASSERT_EQ(compiled.size(), 451u);
  const auto trust = root.path() / "trust";
  const auto folder = trust / "update-keys";
  const auto file = folder / "ambitplus.pem";
  struct Case {
    const char* what;
    void (*make)(const std::filesystem::path& trust, const std::filesystem::path& folder,
                 const std::filesystem::path& file);
    const char* log;  // the error logged; empty: none
  } cases[] = {
      {"no trust folder", [](auto&, auto&, auto&) {}, ""},
      {"an empty key folder", [](auto&, auto& folder, auto&) { std::filesystem::create_directories(folder); }, ""},
      {"a loop of links at the name",
       [](auto&, auto& folder, auto& file) {
         std::filesystem::create_directories(folder);
         // The link's target is its own name, so following it never ends.
         std::filesystem::create_symlink(file.filename(), file);
       },
       "cannot be read"},
      {"a link to nothing at the name",
       [](auto&, auto& folder, auto& file) {
         std::filesystem::create_directories(folder);
         // A check that follows links would report that nothing exists here, and the compiled key
         // would wrongly be used.
         std::filesystem::create_symlink("gone.pem", file);
       },
       "cannot be read"},
      {"a file where the key folder should be",
       [](auto& trust, auto& folder, auto&) {
         std::filesystem::create_directories(trust);
         // The path to the key now runs through a regular file. The failure comes before the key
         // file itself is reached, hence the other log text.
         qorv::test::write_file(folder.string(), "x");
       },
       "cannot be looked at"},
      {"a loop of links at the key folder",
       [](auto& trust, auto& folder, auto&) {
         std::filesystem::create_directories(trust);
         std::filesystem::create_directory_symlink(folder.filename(), folder);
       },
       "cannot be looked at"},
  };
  for (const auto& c : cases) {
    // Clears the previous case; links are removed themselves and not followed, so the loops do no
    // harm here.
    std::filesystem::remove_all(trust);
    c.make(trust, folder, file);
    qorv::test::LogCapture log;
    EXPECT_EQ(get_application_public_key("ambitplus"), *c.log == '\0' ? compiled : "") << c.what;
    std::string errors;
    for (const auto& line : log.lines())
      if (line.rfind("[error] ", 0) == 0) errors += line;
    EXPECT_EQ(errors.empty(), *c.log == '\0') << c.what << ": " << errors;
    // An empty expected text is found in any string, so for the cases without an error it is the
    // check above that counts.
    EXPECT_NE(errors.find(c.log), std::string::npos) << c.what << ": " << errors;
  }
}

// A FIFO where the key is, at the name or where a link leads, is refused without waiting for a
// writer; a folder there is refused too.
TEST(ApplicationPublicKey, WhatIsNoRegularFileWhereALinkLeadsIsRefusedWithoutWaiting) {
  qorv::test::TempMachineRoot root;
  const auto folder = root.path() / "trust" / "update-keys";
  const auto file = folder / "ambitplus.pem";
  const auto fifo = root.path() / "fifo";
  const struct {
    const char* what;
    void (*make)(const std::filesystem::path& file, const std::filesystem::path& fifo);
  } cases[] = {
      {"a FIFO at the name", [](auto& file, auto&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a link to a FIFO", [](auto& file, auto& fifo) { std::filesystem::create_symlink(fifo, file); }},
      {"a link to a folder", [](auto& file, auto& fifo) {
         std::filesystem::create_directory(fifo.parent_path() / "folder");
         std::filesystem::create_symlink(fifo.parent_path() / "folder", file);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(fifo);
    std::filesystem::create_directories(folder);
    // Made anew for each case, also for the one that does not link to it, since its parent folder
    // serves as the place for the linked folder.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    c.make(file, fifo);
    qorv::test::LogCapture log;
    // Runs on another thread, so that a look-up blocked in opening the FIFO cannot hang the test
    // itself.
    auto key = std::async(std::launch::async, [] { return get_application_public_key("ambitplus"); });
    // On a timeout the look-up must be released before leaving, because the destructor of a future
    // from std::async waits for its thread. The loop opens both paths for writing without
    // blocking, which wakes a reader, and repeats until the look-up ends.
    if (key.wait_for(qorv::test::hung_bound()) != std::future_status::ready) {
      // Lets a reader stuck on the FIFO go, so that the failure is reported.
      while (key.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)  // a poll
        for (const auto& at : {file, fifo}) ::close(::open(at.c_str(), O_WRONLY | O_NONBLOCK));
      FAIL() << "the key is waited for";
    }
    EXPECT_EQ(key.get(), "");
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      // Both parts must be in the same line, so two unrelated errors cannot satisfy the check
      // together.
      return line.rfind("[error] Update key file ", 0) == 0 && line.find("cannot be read") != std::string::npos;
    })) << ::testing::PrintToString(lines);
  }
}

// Access denied on the way to the key, for a user that is not root (a child on a uid of its own),
// is no key at all: never the compiled key. A folder it may search with no key in it is the
// compiled key, and a key it may read is that key.
TEST(ApplicationPublicKey, AccessDeniedOnTheWayToTheKeyIsNoKeyForAnotherUser) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root";
  qorv::test::TempMachineRoot root;
  const std::string compiled = get_application_public_key("ambitplus");
  ASSERT_EQ(compiled.size(), 451u);
  const std::string no_key;
  // Only the frame of a PEM key; that is enough, since the look-up hands the text back unparsed.
  const std::string own = "-----BEGIN PUBLIC KEY-----\nown\n-----END PUBLIC KEY-----\n";
  namespace sfs = std::filesystem;
  const auto trust = root.path() / "trust";
  const auto folder = trust / "update-keys";
  const auto file = folder / "ambitplus.pem";
  const auto hidden = root.path() / "hidden";
  using sfs::perms;
  // Group and others may pass through such a folder but not list it, which is all that opening a
  // known name needs.
  const perms searchable = perms::owner_all | perms::group_exec | perms::others_exec;
  const perms readable = perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
  const struct {
    const char* what;
    perms trust, folder, file;  // perms::none at the file: no file
    bool link;                  // the name a link to a key in a folder the user cannot search
    // A reference, so the strings used in the rows are named variables that outlive the table.
    const std::string& key;     // what the user is answered
    const char* log;            // the error logged; empty: none
  } cases[] = {
      {"the key folder searchable, no key in it", searchable, searchable, perms::none, false, compiled, ""},
      {"a key it may read", searchable, searchable, readable, false, own, ""},
      {"the trust folder not searchable", perms::owner_all, searchable, readable, false, no_key, "cannot be looked at"},
      {"the key folder not searchable", searchable, perms::owner_all, readable, false, no_key, "cannot be looked at"},
      {"the key folder readable, not searchable", searchable,
       perms::owner_all | perms::group_read | perms::others_read, readable, false, no_key, "cannot be looked at"},
      {"the key file not readable", searchable, searchable, perms::owner_read | perms::owner_write, false, no_key,
       "cannot be read"},
      {"a link to a key in a folder it cannot search", searchable, searchable, perms::none, true, no_key,
       "cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sfs::remove_all(trust);
    sfs::remove_all(hidden);
    sfs::create_directories(folder);
    sfs::create_directories(hidden);
    // Only the owner may enter, so the link's own path can be searched while its target stays out
    // of reach.
    sfs::permissions(hidden, perms::owner_all, sfs::perm_options::replace);
    qorv::test::write_file((hidden / "ambitplus.pem").string(), own);
    if (c.link) sfs::create_symlink(hidden / "ambitplus.pem", file);
    if (c.file != perms::none) {
      qorv::test::write_file(file.string(), own);
      sfs::permissions(file, c.file, sfs::perm_options::replace);
    }
    // Modes are set once the contents are in place, the inner folder before the outer one.
    sfs::permissions(folder, c.folder, sfs::perm_options::replace);
    sfs::permissions(trust, c.trust, sfs::perm_options::replace);
    qorv::test::let_second_user_reach(root.path(), root.path());
    // The log is captured inside the child, where the look-up runs, and the outcome comes back as
    // a number: 1 for a wrong key, 2 for an error logged or missing against expectation, 3 for an
    // error with another text.
    EXPECT_EQ(qorv::test::run_as_second_user([&] {
                qorv::test::LogCapture log;
                if (get_application_public_key("ambitplus") != c.key) return 1;
                std::string errors;
                for (const auto& line : log.lines())
                  if (line.rfind("[error] ", 0) == 0) errors += line;
                if (errors.empty() != (*c.log == '\0')) return 2;
                return errors.find(c.log) != std::string::npos ? 0 : 3;
              }),
              0);
  }
}

}  // namespace
