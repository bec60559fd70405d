// The signature checks, with certificates and detached signatures made by the openssl program.
#include "util/api_utils.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log_capture.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"
#include "util/platform_win.h"
#include "winapi/path_mapping.h"

namespace qorv::api {
namespace {

class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qorv::test::have_program("openssl"));
    dir_ = root_.drive_c("work");
    std::filesystem::create_directories(dir_);
    std::filesystem::create_directories(root_.path() / "trust" / "Root");
    make_ca("ca", "Test Root");
    make_ca("other_ca", "Untrusted Root");
    std::filesystem::copy_file(dir_ / "ca.pem", root_.path() / "trust" / "Root" / "ca.pem");
    make_signer("publisher", "Quorvex Inc.", "ca");
    make_signer("renewed", "Quorvex Inc.", "ca");
    make_signer("vendor", "Another Vendor", "ca");
    make_signer("stranger", "Quorvex Inc.", "other_ca");
  }
  std::string p(const std::string& name) const { return (dir_ / name).string(); }
  void run(const std::vector<std::string>& argv) {
    const auto r = qorv::test::run_command(argv);
    ASSERT_EQ(r.exit_code, 0) << argv[1] << " " << argv[2];
  }
  void make_ca(const std::string& name, const std::string& cn) {
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         p(name + ".key"), "-out", p(name + ".pem"), "-days", "2", "-subj", "/CN=" + cn});
  }
  void make_signer(const std::string& name, const std::string& cn, const std::string& ca) {
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         p(name + ".key"), "-out", p(name + ".csr"), "-subj", "/O=Quorvex/CN=" + cn});
    run({"openssl", "x509", "-req", "-in", p(name + ".csr"), "-CA", p(ca + ".pem"), "-CAkey", p(ca + ".key"),
         "-CAcreateserial", "-out", p(name + ".pem"), "-days", "2"});
  }
  void sign(const std::string& linux_file, const std::string& signer) {
    run({"openssl", "cms", "-sign", "-binary", "-in", linux_file, "-signer", p(signer + ".pem"), "-inkey",
         p(signer + ".key"), "-outform", "DER", "-out", linux_file + ".p7s"});
  }
  // A file under C:\work, signed by `signer` unless empty; its Windows path.
  std::string file(const std::string& name, const std::string& signer) {
    qorv::test::write_file(p(name), "the image bytes of " + name);
    if (!signer.empty()) sign(p(name), signer);
    return "C:\\work\\" + name;
  }

  qorv::test::TempMachineRoot root_;
  std::filesystem::path dir_;
};

TEST_F(SignatureTest, VerifyAndSignerCertificate) {
  EXPECT_TRUE(VerifyFileSignature(file("good.exe", "publisher")));
  EXPECT_TRUE(VerifyFileSignature(file("vendor.exe", "vendor")));
  EXPECT_FALSE(VerifyFileSignature(file("unsigned.exe", "")));
  EXPECT_FALSE(VerifyFileSignature(file("stranger.exe", "stranger")));
  const std::string broken = file("broken.exe", "publisher");
  qorv::test::write_file(p("broken.exe"), "changed bytes");
  EXPECT_FALSE(VerifyFileSignature(broken));
  EXPECT_FALSE(VerifyFileSignature(""));
  EXPECT_THROW(VerifyFileSignature("bad \xC3( utf-8"), std::exception);

  Certificate signer = GetSignerCertificate("C:\\work\\good.exe");
  ASSERT_TRUE(signer);
  const auto expected = qorv::test::run_command({"openssl", "x509", "-in", p("publisher.pem"), "-noout", "-serial"});
  char serial_text[128] = {};
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(signer.get()), nullptr);
  char* hex = BN_bn2hex(serial);
  std::snprintf(serial_text, sizeof(serial_text), "serial=%s\n", hex);
  OPENSSL_free(hex);
  BN_free(serial);
  EXPECT_EQ(expected.out, serial_text);
  EXPECT_FALSE(GetSignerCertificate("C:\\work\\unsigned.exe"));
}

TEST_F(SignatureTest, UnsignedRunningExecutableTrustsNothing) {
  util_test::LogCapture log;
  EXPECT_FALSE(IsInternalClient(file("good.exe", "publisher")));
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().back(),
            "[info] [api_server] Signature check for C:\\work\\good.exe failed because current executable signature "
            "is invalid!\n");
}

TEST_F(SignatureTest, InternalClientHasTheRunningExecutablesCertificate) {
  // Sign this test program itself for the length of the test.
  const std::string self = qorv::winapi::to_linux_path(util::process::get_executable_path());
  sign(self, "publisher");
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove(path); }
  } remove{self + ".p7s"};
  util_test::LogCapture log;
  EXPECT_TRUE(IsInternalClient(file("same.exe", "publisher")));
  EXPECT_EQ(log.lines().back(), "[info] [api_server] Signature check for C:\\work\\same.exe - PASSED\n");
  EXPECT_FALSE(IsInternalClient(file("renewed.exe", "renewed")));  // same publisher, another certificate
  EXPECT_EQ(log.lines().back(), "[warning] [api_server] Signature check for C:\\work\\renewed.exe - FAILED\n");
  EXPECT_FALSE(IsInternalClient(file("vendor.exe", "vendor")));
  EXPECT_FALSE(IsInternalClient(file("plain.exe", "")));
  EXPECT_FALSE(IsInternalClient(""));
}

}  // namespace
}  // namespace qorv::api
