// The signature checks, with certificates and detached signatures made by the openssl program.
#include "util/api_utils.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log_capture.h"
#include "test_support/code_signing.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"
#include "util/platform_win.h"
#include "winapi/path_mapping.h"

namespace qorv::api {
namespace {

// Each test gets a fresh machine root with its own certificates. Tests sign files through their
// Linux paths and hand the matching Windows paths to the functions being checked.
class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so a missing openssl is reported once
    // and plainly.
    ASSERT_TRUE(qorv::test::have_program("openssl"));
    pki_.make_ca("ca", "Test Root");
    pki_.make_ca("other_ca", "Untrusted Root");
    // Only this root becomes trusted. The stranger certificate made below carries the publisher's
    // name but comes from the other root, so the name alone must not be enough.
    pki_.trust_ca("ca", root_.path());
    pki_.make_signer("publisher", "Quorvex Inc.", "ca");
    pki_.make_signer("renewed", "Quorvex Inc.", "ca");
    pki_.make_signer("vendor", "Another Vendor", "ca");
    pki_.make_signer("stranger", "Quorvex Inc.", "other_ca");
  }
  std::string p(const std::string& name) const { return pki_.path(name); }
  void sign(const std::string& linux_file, const std::string& signer) { pki_.sign(linux_file, signer); }
  // A file under C:\work, signed by `signer` unless empty; its Windows path.
  std::string file(const std::string& name, const std::string& signer) {
    qorv::test::write_file(p(name), "the image bytes of " + name);
    if (!signer.empty()) sign(p(name), signer);
    return "C:\\work\\" + name;
  }

  // Must be declared before pki_, whose initializer calls drive_c on it.
  qorv::test::TempMachineRoot root_;
  qorv::test::TestSigning pki_{root_.drive_c("work")};
};

TEST_F(SignatureTest, VerifyAndSignerCertificate) {
  EXPECT_TRUE(VerifyFileSignature(file("good.exe", "publisher")));
  EXPECT_TRUE(VerifyFileSignature(file("vendor.exe", "vendor")));
  EXPECT_FALSE(VerifyFileSignature(file("unsigned.exe", "")));
  EXPECT_FALSE(VerifyFileSignature(file("stranger.exe", "stranger")));
  // The signature is made over the first bytes and stays beside the file while the content is
  // replaced, so the two no longer agree.
  const std::string broken = file("broken.exe", "publisher");
  qorv::test::write_file(p("broken.exe"), "changed bytes");
  EXPECT_FALSE(VerifyFileSignature(broken));
  EXPECT_FALSE(VerifyFileSignature(""));
  // 0xC3 opens a two-byte UTF-8 sequence, but "(" cannot continue one, so the path is not valid
  // text and the call throws instead of returning false.
  EXPECT_THROW(VerifyFileSignature("bad \xC3( utf-8"), std::exception);

  // Relies on good.exe, created and signed at the start of this test.
  Certificate signer = GetSignerCertificate("C:\\work\\good.exe");
  ASSERT_TRUE(signer);
  // The serial number read through the API is compared with the line the openssl program prints,
  // in the form "serial=" plus hex digits and a newline.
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

// The test program has no signature here, so even a correctly signed client is refused.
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
  // Removes the signature on every way out of the test, since one left beside the program would
  // break the test that needs it unsigned.
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove(path); }
  } remove{self + ".p7s"};
  util_test::LogCapture log;
  EXPECT_TRUE(IsInternalClient(file("same.exe", "publisher")));
  EXPECT_EQ(log.lines().back(), "[info] [api_server] Signature check for C:\\work\\same.exe - PASSED\n");
  // Both certificates share the name and the root, so this shows that the certificate itself is
  // compared.
  EXPECT_FALSE(IsInternalClient(file("renewed.exe", "renewed")));  // same publisher, another certificate
  EXPECT_EQ(log.lines().back(), "[warning] [api_server] Signature check for C:\\work\\renewed.exe - FAILED\n");
  EXPECT_FALSE(IsInternalClient(file("vendor.exe", "vendor")));
  EXPECT_FALSE(IsInternalClient(file("plain.exe", "")));
  EXPECT_FALSE(IsInternalClient(""));
}

}  // namespace
}  // namespace qorv::api
