// The signer check, with signatures and certificates made by the openssl program.

#include <gtest/gtest.h>

#include <filesystem>

#include "local_connection/PeerIdentity.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

namespace qorv::local_connection {
namespace {

class SignerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_program("openssl")) GTEST_SKIP() << "openssl not available";
    dir = root.path() / "work";
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(root.path() / "trust" / "Root");
    makeCa("ca", "Test Root");
    makeCa("other_ca", "Untrusted Root");
    std::filesystem::copy_file(dir / "ca.pem", root.path() / "trust" / "Root" / "ca.pem");
    makeSigner("publisher", "Quorvex Inc.", "ca");
    makeSigner("lowercase", "quorvex inc.", "ca");
    makeSigner("stranger", "Quorvex Inc.", "other_ca");
  }
  std::string p(const std::string& name) { return (dir / name).string(); }
  void run(const std::vector<std::string>& argv) {
    auto r = test::run_command(argv);
    ASSERT_EQ(r.exit_code, 0) << argv[1] << " " << argv[2];
  }
  void makeCa(const std::string& name, const std::string& cn) {
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p(name + ".key"), "-out",
         p(name + ".pem"), "-days", "2", "-subj", "/CN=" + cn});
  }
  void makeSigner(const std::string& name, const std::string& cn, const std::string& ca) {
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p(name + ".key"), "-out", p(name + ".csr"),
         "-subj", "/O=Quorvex/CN=" + cn});
    run({"openssl", "x509", "-req", "-in", p(name + ".csr"), "-CA", p(ca + ".pem"), "-CAkey", p(ca + ".key"),
         "-CAcreateserial", "-out", p(name + ".pem"), "-days", "2"});
  }
  // A file with a detached DER signature beside it.
  std::wstring signedFile(const std::string& file, const std::string& signer) {
    test::write_file(p(file), "the image bytes of " + file);
    run({"openssl", "cms", "-sign", "-binary", "-in", p(file), "-signer", p(signer + ".pem"), "-inkey",
         p(signer + ".key"), "-outform", "DER", "-out", p(file) + ".p7s"});
    return std::filesystem::path(p(file)).wstring();
  }

  test::TempMachineRoot root;
  std::filesystem::path dir;
};

TEST_F(SignerFixture, PublisherSignatureFromTrustedRootPasses) {
  auto file = signedFile("updater.exe", "publisher");
  EXPECT_EQ(getSignerName(file).value_or(L"<none>"), L"Quorvex Inc.");
  EXPECT_TRUE(isSignedBy(file, L"Quorvex Inc."));
}

TEST_F(SignerFixture, RefusedSignatures) {
  struct Row {
    const char* what;
    std::function<std::wstring()> make;
  } rows[] = {
      {"signer name differs in case", [&] { return signedFile("a.exe", "lowercase"); }},
      {"chain ends in an untrusted root", [&] { return signedFile("b.exe", "stranger"); }},
      {"file changed after signing",
       [&] {
         auto f = signedFile("c.exe", "publisher");
         test::write_file(p("c.exe"), "patched bytes");
         return f;
       }},
      {"no signature file",
       [&] {
         test::write_file(p("d.exe"), "unsigned");
         return std::filesystem::path(p("d.exe")).wstring();
       }},
      {"signature file of garbage",
       [&] {
         test::write_file(p("e.exe"), "x");
         test::write_file(p("e.exe") + ".p7s", "garbage");
         return std::filesystem::path(p("e.exe")).wstring();
       }},
      {"missing file", [&] { return std::filesystem::path(p("absent.exe")).wstring(); }},
  };
  for (const auto& row : rows) EXPECT_FALSE(isSignedBy(row.make(), L"Quorvex Inc.")) << row.what;
}

TEST(SignerPolicy, PolicyZeroAcceptsWithoutQueryOthersRefuse) {
  test::TempMachineRoot root;
  EXPECT_TRUE(checkSignerPolicy(0, nullptr, ServerSide));
  EXPECT_FALSE(checkSignerPolicy(2, nullptr, ServerSide));
  EXPECT_FALSE(checkSignerPolicy(-1, nullptr, ServerSide));
  // Policy 1 with a peer that cannot be queried.
  EXPECT_FALSE(checkSignerPolicy(1, nullptr, ServerSide));
  EXPECT_FALSE(queryPeerProcess(nullptr, static_cast<PeerSide>(7)).has_value());
  auto info = makeRemoteInfo(nullptr, ServerSide);
  EXPECT_FALSE(info.processId.has_value());
  EXPECT_FALSE(info.isSigned);
}

}  // namespace
}  // namespace qorv::local_connection
