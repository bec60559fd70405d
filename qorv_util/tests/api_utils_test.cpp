// The signature checks, with certificates and detached signatures made by the openssl program.
#include "qorv_util/api_utils.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log_capture.h"
#include "test_support/build_paths.h"
#include "test_support/code_signing.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"
#include "qorv_util/platform_win.h"
#include "winapi/path_mapping.h"

namespace qorv::api {
namespace {

class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qorv::test::have_program("openssl"));
    pki_.make_ca("ca", "Test Root");
    pki_.make_ca("other_ca", "Untrusted Root");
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

  qorv::test::TempMachineRoot root_;
  qorv::test::TestSigning pki_{root_.drive_c("work")};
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

// A check over an opened handle judges the bytes of the file that was opened, whatever the path
// names by the time of the check; the signature is still found beside the path.
TEST_F(SignatureTest, OpenedFileIsJudgedByItsOwnBytes) {
  struct Case {
    const char* what;
    bool open_the_signed_bytes;  // else bytes no signature covers, then the signed ones are put back
  } cases[] = {{"signed file opened, then replaced", true}, {"other file opened, then the signed one put back", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string windows = file("swap.exe", "publisher");
    const std::string signed_bytes = "the image bytes of swap.exe";
    if (!c.open_the_signed_bytes) qorv::test::write_file(p("swap.exe"), "something else");
    HANDLE opened = CreateFileW(L"C:\\work\\swap.exe", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(opened, INVALID_HANDLE_VALUE);
    std::filesystem::remove(p("swap.exe"));
    qorv::test::write_file(p("swap.exe"), c.open_the_signed_bytes ? "replaced" : signed_bytes);
    EXPECT_EQ(static_cast<bool>(GetSignerCertificate(windows, opened)), c.open_the_signed_bytes);
    EXPECT_EQ(static_cast<bool>(GetSignerCertificate(windows, opened)), c.open_the_signed_bytes) << "read again from the start";
    EXPECT_EQ(static_cast<bool>(GetSignerCertificate(windows)), !c.open_the_signed_bytes) << "the path's file";
    CloseHandle(opened);
    std::filesystem::remove(p("swap.exe"));
    std::filesystem::remove(p("swap.exe") + ".p7s");
  }
}

// The signer is taken from the signature that was verified: one put in its place right after the
// verification (here the running program's signer's, made over other bytes) is not read.
TEST_F(SignatureTest, SignerIsTheVerifiedSignaturesOwn) {
  const std::string vendors = file("vendors.exe", "vendor");
  file("ours.exe", "publisher");
  set_after_verification_hook_for_test([&] {
    std::filesystem::copy_file(p("ours.exe") + ".p7s", p("vendors.exe") + ".p7s",
                               std::filesystem::copy_options::overwrite_existing);
  });
  Certificate signer = GetSignerCertificate(vendors);
  set_after_verification_hook_for_test(nullptr);
  ASSERT_TRUE(signer);
  FILE* pem = std::fopen(p("vendor.pem").c_str(), "r");
  ASSERT_NE(pem, nullptr);
  Certificate expected(PEM_read_X509(pem, nullptr, nullptr, nullptr));
  std::fclose(pem);
  ASSERT_TRUE(expected);
  EXPECT_EQ(X509_cmp(signer.get(), expected.get()), 0);
}

TEST_F(SignatureTest, UnsignedRunningExecutableTrustsNothing) {
  util_test::LogCapture log;
  EXPECT_FALSE(IsInternalClient(file("good.exe", "publisher")));
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().back(),
            "[info] [api_server] Signature check for C:\\work\\good.exe failed because current executable signature "
            "is invalid!\n");
}

// The running executable's certificate is read once per process, so each signed program is a fresh
// process: a copy of a helper that asks about the files of its command line, signed for the test.
TEST_F(SignatureTest, InternalClientHasTheRunningExecutablesCertificate) {
  const std::vector<std::string> files = {file("same.exe", "publisher"), file("renewed.exe", "renewed"),
                                          file("vendor.exe", "vendor"), file("plain.exe", ""), ""};
  auto run_as = [&](const std::string& signer) {
    const std::string child = p("client_signed_by_" + (signer.empty() ? std::string("nobody") : signer));
    std::filesystem::copy_file(qorv::build::internal_client_child, child);
    if (!signer.empty()) sign(child, signer);
    std::vector<std::string> argv = {child};
    argv.insert(argv.end(), files.begin(), files.end());
    const auto result = qorv::test::run_command(argv);
    EXPECT_EQ(result.exit_code, 0);
    return result.out;
  };
  EXPECT_EQ(run_as("publisher"),
            "[info] [api_server] Signature check for C:\\work\\same.exe - PASSED\nresult: true\n"
            // same publisher, another certificate
            "[warning] [api_server] Signature check for C:\\work\\renewed.exe - FAILED\nresult: false\n"
            "[warning] [api_server] Signature check for C:\\work\\vendor.exe - FAILED\nresult: false\n"
            "[warning] [api_server] Signature check for C:\\work\\plain.exe - FAILED\nresult: false\n"
            "[warning] [api_server] Signature check for  - FAILED\nresult: false\n");
  EXPECT_EQ(run_as("renewed"),
            "[warning] [api_server] Signature check for C:\\work\\same.exe - FAILED\nresult: false\n"
            "[info] [api_server] Signature check for C:\\work\\renewed.exe - PASSED\nresult: true\n"
            "[warning] [api_server] Signature check for C:\\work\\vendor.exe - FAILED\nresult: false\n"
            "[warning] [api_server] Signature check for C:\\work\\plain.exe - FAILED\nresult: false\n"
            "[warning] [api_server] Signature check for  - FAILED\nresult: false\n");
  // Unsigned, or signed under a root the machine does not trust: nothing is internal.
  for (const char* signer : {"", "stranger"}) {
    std::string expected;
    for (const auto& f : files)
      expected += "[info] [api_server] Signature check for " + f +
                  " failed because current executable signature is invalid!\nresult: false\n";
    EXPECT_EQ(run_as(signer), expected) << signer;
  }
}

}  // namespace
}  // namespace qorv::api
