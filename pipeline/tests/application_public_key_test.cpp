#include "pipeline/application_public_key.h"

#include <gtest/gtest.h>

#include "pipeline/depot_verifier.h"
#include "signing_keys.h"
#include "test_support/log_capture.h"
#include "test_support/temp_machine_root.h"

namespace {

using qorv::pipeline::get_application_public_key;

TEST(ApplicationPublicKey, ThreeDistinctRsaKeysOfTheGivenSizes) {
  qorv::test::TempMachineRoot root;
  struct Case {
    const char* name;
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
    const auto text = qorv::test::run_command({"openssl", "pkey", "-pubin", "-noout", "-text_pub"}, pem);
    ASSERT_EQ(text.exit_code, 0) << c.name;
    EXPECT_NE(text.out.find(c.bits), std::string::npos) << text.out;
    for (const auto& other : seen) EXPECT_NE(other, pem);
    seen.push_back(pem);
  }
}

TEST(ApplicationPublicKey, OnlyExactNamesMatch) {
  qorv::test::TempMachineRoot root;
  for (const char* name : {"", "Ambitplus", "AMBITPLUS", "ambitPlus", "ambitplus ", " ambitplus", "ambitplus4",
                           "ambit", "updaterService", "Zolt"}) {
    EXPECT_EQ(get_application_public_key(name), "") << name;
  }
  EXPECT_EQ(get_application_public_key(std::string("ambitplus\0x", 11)), "");
}

TEST(ApplicationPublicKey, AKeyFileUnderTheMachineRootReplacesTheCompiledKey) {
  qorv::test::TempMachineRoot root;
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
  std::filesystem::create_directories(folder / "ambitplus.pem");
  EXPECT_EQ(get_application_public_key("ambitplus"), "");
  std::filesystem::remove(folder / "ambitplus.pem");
  qorv::test::write_file((folder / "ambitplus.pem").string(), std::string(100 * 1024, 'A'));
  EXPECT_EQ(get_application_public_key("ambitplus"), "");
  std::filesystem::remove(folder / "ambitplus.pem");
  EXPECT_EQ(get_application_public_key("ambitplus"), compiled);
}

TEST(ApplicationPublicKey, OnlyNothingAtTheNameKeepsTheCompiledKey) {
  qorv::test::TempMachineRoot root;
  const std::string compiled = get_application_public_key("ambitplus");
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
         std::filesystem::create_symlink(file.filename(), file);
       },
       "cannot be read"},
      {"a link to nothing at the name",
       [](auto&, auto& folder, auto& file) {
         std::filesystem::create_directories(folder);
         std::filesystem::create_symlink("gone.pem", file);
       },
       "cannot be read"},
      {"a file where the key folder should be",
       [](auto& trust, auto& folder, auto&) {
         std::filesystem::create_directories(trust);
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
    std::filesystem::remove_all(trust);
    c.make(trust, folder, file);
    qorv::test::LogCapture log;
    EXPECT_EQ(get_application_public_key("ambitplus"), *c.log == '\0' ? compiled : "") << c.what;
    std::string errors;
    for (const auto& line : log.lines())
      if (line.rfind("[error] ", 0) == 0) errors += line;
    EXPECT_EQ(errors.empty(), *c.log == '\0') << c.what << ": " << errors;
    EXPECT_NE(errors.find(c.log), std::string::npos) << c.what << ": " << errors;
  }
}

}  // namespace
