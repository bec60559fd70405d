// create_pipeline and its builder: the machine identifier (the fingerprint's digest, kept in the
// protected store, made again when unreadable, random without a fingerprint), the data folder and
// the configuration's own downloader.

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "test_support/pipeline/download_test_support.h"
#include "pipeline/pipeline.h"
#include "pipeline/pipeline_impl.h"
#include "pipeline/pipeline_impl_builder.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "test_support/pipeline/services_test_support.h"
#include "test_support/pipeline/storage_fixture.h"
#include "test_support/command.h"
#include "winapi/machine_root.h"
#include "winapi/registry.h"

namespace {

using qorv::pipeline::create_pipeline;
using qorv::pipeline::pipeline_impl_builder;
using qorv::pipeline_test::LogLines;

const wchar_t* const kStoreKey = L"Software\\Quorvex\\VazuDuderUzaz\\Data";
const wchar_t* const kValueName = L"canary_machine_identifier_ab";

class PipelineBuilderTest : public qorv::pipeline::test::StorageTest {
 protected:
  PipelineBuilderTest() {
    configuration = qorv::pipeline::test::make_configuration(data_);
    configuration->machine_identifier = {true, "canary_machine_identifier_ab", kStoreKey};
    configuration->os_build = "0.0";
  }
  void set_machine(const std::wstring& name, std::uint32_t serial) {
    auto info = qorv::winapi::load_machine_info();
    info.computer_name = name;
    info.volume_serial = serial;
    qorv::winapi::save_machine_info(info);
  }
  // The expected identifier, computed by Python from the computer name and the volume serial.
  static std::string oracle(const std::string& name, std::uint32_t serial) {
    const auto r = qorv::test::run_command(
        {"python3", "-c",
         "import hashlib,struct,sys;n,s=sys.argv[1],int(sys.argv[2]);"
         "c=hashlib.sha256(n.encode('utf-16-le')+struct.pack('<I',s)).hexdigest();"
         "print(hashlib.sha256(c.encode()).hexdigest(),end='')",
         name, std::to_string(serial)});
    return r.out;
  }
  std::string make() { return pipeline_impl_builder::createMachineIdentifier(configuration); }
  void write_stored(const std::string& bytes) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kStoreKey, kValueName, REG_BINARY, bytes.data(),
                              static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
  }

  std::shared_ptr<qorv::pipeline::pipeline_configuration> configuration;
};

TEST_F(PipelineBuilderTest, TheIdentifierIsTheFingerprintsDigestAndIsKept) {
  set_machine(L"PC-ONE", 0x01020304);
  LogLines log;
  const std::string first = make();
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{64}"))) << first;
  EXPECT_EQ(first, oracle("PC-ONE", 0x01020304));
  EXPECT_EQ(log.count("Canary - Generated machine identifier"), 1u);

  // Kept, even when the volume changes.
  set_machine(L"PC-ONE", 0x0A0B0C0D);
  EXPECT_EQ(make(), first);
  EXPECT_EQ(log.count("Canary - Generated machine identifier"), 1u);

  // Without the stored value, the same computer gets the same identifier again; another volume
  // another one.
  ASSERT_EQ(RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kStoreKey, kValueName), ERROR_SUCCESS);
  set_machine(L"PC-ONE", 0x01020304);
  EXPECT_EQ(make(), first);
  ASSERT_EQ(RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kStoreKey, kValueName), ERROR_SUCCESS);
  set_machine(L"PC-ONE", 0x0A0B0C0D);
  EXPECT_EQ(make(), oracle("PC-ONE", 0x0A0B0C0D));
  EXPECT_NE(make(), first);
}

TEST_F(PipelineBuilderTest, AnUnreadableStoredIdentifierIsMadeAgain) {
  set_machine(L"PC-TWO", 77);
  write_stored("not what the protected store writes");
  EXPECT_EQ(make(), oracle("PC-TWO", 77));
  // Stored now: a later build reads it back.
  set_machine(L"PC-TWO", 78);
  EXPECT_EQ(make(), oracle("PC-TWO", 77));
  // A pipeline is built all the same.
  write_stored(std::string(3, '\xff'));
  EXPECT_NO_THROW(create_pipeline(configuration));
}

TEST_F(PipelineBuilderTest, WithoutAFingerprintEachMachineGetsItsOwnIdentifier) {
  // A machine whose volume cannot be read has no fingerprint and no serial: the identifier must
  // not be the same for every such machine.
  configuration->machine_identifier.enabled = false;
  std::filesystem::path machine = root_.path() / "machine.json";
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    qorv::test::write_file(machine.string(), "{ not json");
    const std::string id = make();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{64}"))) << id;
    EXPECT_NE(id, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");  // of no serial
    seen.insert(id);
    std::filesystem::remove(machine);
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kStoreKey, kValueName);
  }
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(PipelineBuilderTest, CreatePipelineMakesTheFolderAndUsesTheConfigurationsDownloader) {
  EXPECT_THROW(
      {
        try {
          create_pipeline(nullptr);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Invalid configuration");
          throw;
        }
      },
      std::runtime_error);
  configuration->data_folder = (std::filesystem::path(data_) / "nested" / "product").string();
  auto downloader = std::make_shared<qorv::pipeline_test::RecordingDownloader>();
  configuration->optional_component = downloader;
  auto p = create_pipeline(configuration);
  EXPECT_TRUE(std::filesystem::is_directory(configuration->data_folder));
  EXPECT_EQ(p.get_status().state(), qorv::protocol::updates::Status::NO_UPDATES);
  p.start();
  p.check_for_updates();
  // The check went to the configuration's downloader.
  EXPECT_EQ(downloader->taken().size(), 1u);
  // Copies share the engine.
  auto copy = p;
  EXPECT_EQ(copy.impl(), p.impl());
  EXPECT_EQ(copy.get_status().state(), qorv::protocol::updates::Status::CHECKING_FOR_UPDATES);
}

// The data folder is found by its path once, as the engine is built (a folder someone else made at
// the name goes aside, said in one warning), and the engine holds what was opened: a state file
// written later lands in that folder whatever the path names by then.
TEST_F(PipelineBuilderTest, TheDataFolderIsFoundOnceAndHeldByTheEngine) {
  namespace stdfs = std::filesystem;
  const stdfs::path product = stdfs::path(data_) / "product";
  stdfs::create_directory(product);
  stdfs::permissions(product, stdfs::perms::all);
  configuration->data_folder = product.string();
  configuration->optional_component = std::make_shared<qorv::pipeline_test::RecordingDownloader>();
  LogLines log;
  auto p = create_pipeline(configuration);
  EXPECT_EQ(log.count("was not the product's own"), 1u);
  EXPECT_EQ(stdfs::status(product).permissions(), stdfs::perms(0755));

  const stdfs::path held = stdfs::path(data_) / "held";
  stdfs::rename(product, held);
  stdfs::create_directory(product);
  stdfs::permissions(product, stdfs::perms(0755));
  qorv::protocol::updates::PeriodicCheck check;
  check.set_interval_in_seconds(3600);
  ASSERT_TRUE(p.get_storage()->set_periodic_check_configuration(check));
  EXPECT_TRUE(stdfs::exists(held / "periodic_check.json"));
  EXPECT_FALSE(stdfs::exists(product / "periodic_check.json"));
  // The configuration the engine keeps holds it too: a part made from it later (a storage here)
  // writes into the folder opened at the build, not into what the path names now.
  qorv::pipeline::pipeline_file_storage later(p.impl()->get_configuration());
  check.set_interval_in_seconds(7200);
  ASSERT_TRUE(later.set_periodic_check_configuration(check));
  EXPECT_NE(qorv::test::read_file((held / "periodic_check.json").string()).find("7200"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(product / "periodic_check.json"));
  EXPECT_EQ(log.count("was not the product's own"), 1u);
}

}  // namespace
