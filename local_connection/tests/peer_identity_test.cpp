// The signer check, with signatures and certificates made by the openssl program.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <future>

#include "local_connection/LocalClient.h"
#include "local_connection/PeerIdentity.h"
#include "qorv_util/api_utils.h"
#include "test_support/code_signing.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"
#include "test_support/unix_socket_server.h"
#include "winapi/named_pipe.h"

namespace qorv::local_connection {
namespace {

// Gives each test a fresh machine root that trusts one of two certificate authorities, and three
// signers that differ from each other in name or issuer only.
class SignerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test meets a half-made fixture.
    if (!test::have_program("openssl")) GTEST_SKIP() << "openssl not available";
    pki.make_ca("ca", "Test Root");
    pki.make_ca("other_ca", "Untrusted Root");
    // Only "ca" is trusted. The stranger carries the publisher's exact name, but its chain ends in
    // "other_ca", so the name alone must not be enough.
    pki.trust_ca("ca", root.path());
    pki.make_signer("publisher", "Quorvex Inc.", "ca");
    pki.make_signer("lowercase", "quorvex inc.", "ca");
    pki.make_signer("stranger", "Quorvex Inc.", "other_ca");
  }
  std::string p(const std::string& name) { return pki.path(name); }
  // A file with a detached DER signature beside it.
  std::wstring signedFile(const std::string& file, const std::string& signer) {
    // The content is written before signing, since the signature covers these bytes.
    test::write_file(p(file), "the image bytes of " + file);
    pki.sign(p(file), signer);
    return std::filesystem::path(p(file)).wstring();
  }

  // Declared before `pki`, whose initializer uses root.path(); members are built in this order.
  test::TempMachineRoot root;
  test::TestSigning pki{root.path() / "work"};
};

TEST_F(SignerFixture, PublisherSignatureFromTrustedRootPasses) {
  auto file = signedFile("updater.exe", "publisher");
  EXPECT_EQ(getSignerName(file).value_or(L"<none>"), L"Quorvex Inc.");
  EXPECT_TRUE(isSignedBy(file, L"Quorvex Inc."));
}

TEST_F(SignerFixture, RefusedSignatures) {
  struct Row {
    const char* what;
    // Makes the row's file only when the loop reaches it and returns the path to check.
    std::function<std::wstring()> make;
  } rows[] = {
      {"signer name differs in case", [&] { return signedFile("a.exe", "lowercase"); }},
      {"chain ends in an untrusted root", [&] { return signedFile("b.exe", "stranger"); }},
      {"file changed after signing",
       [&] {
         auto f = signedFile("c.exe", "publisher");
         // The signature still covers the earlier bytes, so it no longer matches the file.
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
         // The signature is looked for under the file's name plus ".p7s", so this garbage is what
         // the check finds.
         test::write_file(p("e.exe") + ".p7s", "garbage");
         return std::filesystem::path(p("e.exe")).wstring();
       }},
      {"missing file", [&] { return std::filesystem::path(p("absent.exe")).wstring(); }},
  };
  // Each row must give a plain false; a missing file or an unreadable signature is no exception
  // for the caller.
  for (const auto& row : rows) EXPECT_FALSE(isSignedBy(row.make(), L"Quorvex Inc.")) << row.what;
}

// The signer named is the one whose signature was verified: a file swapped in under the same
// name between the verification and the reading of its signer does not lend its publisher.
TEST_F(SignerFixture, FileSwappedAfterVerificationDoesNotLendItsSigner) {
  // This signer is trusted too, so the swapped-in pair is valid in itself and differs only in its
  // publisher.
  pki.make_signer("other", "Other Inc.", "ca");
  const auto file = signedFile("swapped.exe", "publisher");
  signedFile("intruder.exe", "other");
  // Both names are asked because the answer must be tied to the verified file: false for "Other
  // Inc." and true for "Quorvex Inc.", although the intruder lies on the disk by then.
  for (const char* publisher : {"Other Inc.", "Quorvex Inc."}) {
    // The previous round left the intruder under this name, so the publisher's file is made and
    // signed again.
    signedFile("swapped.exe", "publisher");
    bool swapped = false;
    qorv::api::set_after_verification_hook_for_test([&] {
      // Swaps once per round, even if the hook is called again.
      if (swapped) return;
      swapped = true;
      std::filesystem::copy_file(p("intruder.exe"), p("swapped.exe"), std::filesystem::copy_options::overwrite_existing);
      std::filesystem::copy_file(p("intruder.exe") + ".p7s", p("swapped.exe") + ".p7s",
                                 std::filesystem::copy_options::overwrite_existing);
    });
    const bool answer = isSignedBy(file, std::wstring(publisher, publisher + std::strlen(publisher)));
    // The hook refers to locals of this round, so it is removed before they go out of scope.
    qorv::api::set_after_verification_hook_for_test(nullptr);
    // Without this check the test could pass with the hook never called and nothing swapped.
    EXPECT_TRUE(swapped) << publisher;
    EXPECT_EQ(answer, std::string(publisher) == "Quorvex Inc.") << publisher;
  }
}

// The pipe server is this test program: with its image signed by the publisher, policy 1 lets the
// connection through and the description says so; unsigned, policy 1 refuses it.
TEST_F(SignerFixture, PolicyOneChecksTheImageOfThePipeServer) {
  // The server runs in this process, so the image to be checked is this program's own file, found
  // by resolving the link.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  test::UnixSocketServer server(winapi::pipe_socket_path("signed_server"));
  // Runs one client from start to stop and returns its outcome as text, so that a connection and a
  // failure can be compared in the same way.
  auto attempt = [](int32_t policy) {
    LocalClientParameters p;
    p.pipeName = "signed_server";
    p.signerPolicy = policy;
    // Declared before the client, so the callbacks that refer to it never outlive it.
    std::promise<std::string> outcome;
    LocalClient client(p);
    client.start([&](std::shared_ptr<Connection> c) { outcome.set_value("connected " + c->description()); },
                 [&](ClientConnectionError e) { outcome.set_value("failed " + std::to_string(e)); });
    auto f = outcome.get_future();
    EXPECT_EQ(f.wait_for(qorv::test::hung_bound()), std::future_status::ready);
    std::string result = f.get();
    client.stop();
    return result;
  };
  EXPECT_EQ(attempt(1), "failed 3");
  pki.sign(exe, "publisher");
  // Deletes the signature however the test ends. Left beside the program, it would make the
  // unsigned attempt above succeed in the next run.
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove(path); }
  } remove{exe + ".p7s"};
  const std::string signed_result = attempt(1);
  // rfind with position 0 looks at the start only, so this tests for a prefix.
  EXPECT_EQ(signed_result.rfind("connected ", 0), 0u) << signed_result;
  EXPECT_NE(signed_result.find(" Signed:Yes"), std::string::npos) << signed_result;
}

TEST(SignerPolicy, PolicyZeroAcceptsWithoutQueryOthersRefuse) {
  test::TempMachineRoot root;
  // A null pipe cannot be queried, so acceptance here shows that policy 0 asks nothing about the
  // peer.
  EXPECT_TRUE(checkSignerPolicy(0, nullptr, ServerSide));
  EXPECT_FALSE(checkSignerPolicy(2, nullptr, ServerSide));
  EXPECT_FALSE(checkSignerPolicy(-1, nullptr, ServerSide));
  // Policy 1 with a peer that cannot be queried.
  EXPECT_FALSE(checkSignerPolicy(1, nullptr, ServerSide));
  // A value that is neither side gives no process instead of being taken for one of them.
  EXPECT_FALSE(queryPeerProcess(nullptr, static_cast<PeerSide>(7)).has_value());
  // A failed query still yields a record, with no process id and not signed, so callers need no
  // separate error path.
  auto info = makeRemoteInfo(nullptr, ServerSide);
  EXPECT_FALSE(info.processId.has_value());
  EXPECT_FALSE(info.isSigned);
}

}  // namespace
}  // namespace qorv::local_connection
