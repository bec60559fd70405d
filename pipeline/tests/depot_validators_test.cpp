/*
 * Puts the MAC and signature checks of a downloaded depot through real files, real key pairs and
 * exact error texts. The fixture writes a fresh 300,000-byte depot for each test, while two key
 * pairs are made once and shared by the suite. A test builds a download context, which fixes the
 * MAC at that moment, then may alter the file, the context or the key before it computes a digest
 * and hands both to a check. Outcomes come back as strings through thrown(), so passing and
 * failing cases are compared in the same way. The last test runs the MAC check in a forked child
 * to measure its memory.
 */
#include "pipeline/validators/depot_validators.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "pipeline/depot_file/depot_verifier.h"
#include "pipeline/pipeline_configuration.h"
#include "test_support/pipeline/services_test_support.h"
#include "signing_keys.h"
#include "test_support/temp_machine_root.h"

namespace {

namespace validators = qorv::pipeline::depot_validators;
using qorv::pipeline_test::KeyPair;
using qorv::pipeline_test::LogLines;
using qorv::protocol::updates::Depot_DownloadContext;
using qorv::protocol::updates::Depot_Usage;

// Collects what a check reports, in call order. The callback from reporter() captures `this`, so
// the object has to stay alive and in place for as long as a check may call it.
struct Reported {
  std::vector<std::pair<std::string, std::string>> calls;
  validators::error_reporter reporter() {
    return [this](const std::string& tag, const std::string& message) { calls.emplace_back(tag, message); };
  }
};

// Runs `check` and answers the std::runtime_error text it throws ("" when it passes).
template <typename F>
std::string thrown(F&& check) {
  try {
    check();
    return "";
  } catch (const std::runtime_error& e) {
    // Only std::runtime_error and types derived from it become text. Anything else leaves the
    // helper and fails the test, so an unexpected kind of exception cannot pass for an expected
    // message.
    return e.what();
  }
}

class DepotChecks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory comes first because both key pairs are made under its path. TearDownTestSuite
    // goes the other way round and deletes it last.
    keys_ = new qorv::test::TempDir();
    signer_ = new KeyPair(qorv::pipeline_test::make_key_pair(keys_->path(), "signer"));
    other_ = new KeyPair(qorv::pipeline_test::make_key_pair(keys_->path(), "other"));
  }
  static void TearDownTestSuite() {
    delete signer_;
    delete other_;
    delete keys_;
  }

  void SetUp() override {
    depot_ = dir_.path() / "depot.bin";
    std::string content;
    // A repeatable pattern instead of random data: i = 1 gives 7919 >> 3 = 989, whose low byte is
    // 0xDD. The largest product, 299999 * 7919, is about 2.38 billion and still fits a 32-bit
    // unsigned, so nothing wraps.
    for (unsigned i = 0; i < 300000; ++i) content += static_cast<char>((i * 7919u) >> 3);
    qorv::test::write_file(depot_.string(), content);
  }

  // The digest the pipeline's depot file gives, taken here from the context's path.
  static std::string digest_of(const Depot_DownloadContext& c) {
    return qorv::pipeline::depot_verifier_rsa::calc_digest(c.downloaded_temp_file_path());
  }
  // Reads the file at the moment of the call. A test that rewrites the depot after building its
  // context therefore gets the digest of the new bytes beside the old MAC and signatures.
  std::string file_digest() const { return qorv::pipeline::depot_verifier_rsa::calc_digest(depot_.string()); }

  Depot_DownloadContext context(const std::vector<std::string>& signatures, Depot_Usage usage = Depot_Usage::Depot_Usage_CURRENT) {
    Depot_DownloadContext c;
    c.set_depot_name("firmware");
    c.set_downloaded_temp_file_path(depot_.string());
    // Taken from the bytes on disk now and not refreshed later, so the order of context() and
    // write_file() decides whether the MAC fits the file.
    c.set_mac(qorv::pipeline_test::sha256sum(depot_));
    c.set_usage(usage);
    // Signatures go in as hex text and keep their order. With an empty list the loop never touches
    // mutable_signatures(), so the field stays unset, which is what the "no signatures" case hands
    // to the check.
    for (const auto& s : signatures) c.mutable_signatures()->add_signatures()->set_signature(s);
    return c;
  }

  static inline qorv::test::TempDir* keys_ = nullptr;
  static inline KeyPair* signer_ = nullptr;
  static inline KeyPair* other_ = nullptr;
  qorv::test::TempDir dir_;
  std::filesystem::path depot_;
};

TEST_F(DepotChecks, MacMatchesInEitherCaseAndFailsForChangedFiles) {
  Reported reported;
  auto good = context({});
  EXPECT_EQ(thrown([&] { validators::check_mac(good, digest_of(good), reported.reporter()); }), "");
  auto upper = good;
  // Decoding and encoding again keeps the bytes and changes only the letter case of the digits.
  upper.set_mac(utils::string::to_hex(utils::string::from_hex(good.mac()), true));
  EXPECT_EQ(thrown([&] { validators::check_mac(upper, digest_of(upper), reported.reporter()); }), "");
  EXPECT_TRUE(reported.calls.empty());

  const std::string mismatch = "SHA of depot does not match its MAC - Depot: firmware";
  auto content = qorv::test::read_file(depot_.string());
  // One flipped bit in the middle leaves the length unchanged, so only the digest can show the
  // difference. The later truncation starts from this changed content and drops its last byte.
  content[123456] ^= 0x01;
  qorv::test::write_file(depot_.string(), content);
  EXPECT_EQ(thrown([&] { validators::check_mac(good, digest_of(good), reported.reporter()); }), mismatch);
  qorv::test::write_file(depot_.string(), content.substr(0, content.size() - 1));
  EXPECT_EQ(thrown([&] { validators::check_mac(good, digest_of(good), reported.reporter()); }), mismatch);
  // Two entries for four checks: the two that passed reported nothing, and each failure reported
  // once, with the same text that it threw.
  ASSERT_EQ(reported.calls.size(), 2u);
  EXPECT_EQ(reported.calls[0], std::make_pair(std::string("depot_validators"), mismatch));
}

TEST_F(DepotChecks, MacOfAMissingFileOrOfNoTextFails) {
  LogLines log;
  auto c = context({});
  c.set_downloaded_temp_file_path((dir_.path() / "missing.bin").string());
  // The digest of a file that cannot be read is an empty string, and the check has to refuse it.
  // The null reporter shows that the error is thrown without a callback too.
  EXPECT_EQ(thrown([&] { validators::check_mac(c, digest_of(c), nullptr); }), "SHA of depot does not match its MAC - Depot: firmware");
  EXPECT_TRUE(log.has("is empty or error while reading!"));
  // Nothing to compare must not compare equal.
  c.set_mac("");
  EXPECT_EQ(thrown([&] { validators::check_mac(c, digest_of(c), nullptr); }), "SHA of depot does not match its MAC - Depot: firmware");
  // A MAC that is no hex text throws the hex reader's error, not the mismatch.
  auto odd = context({});
  // Dropping one of the 64 digits leaves 63, which trips the length rule. The 64 letters 'g' below
  // have an even length and so get as far as the digit rule.
  odd.set_mac(odd.mac().substr(1));
  EXPECT_EQ(thrown([&] { validators::check_mac(odd, digest_of(odd), nullptr); }), "hex_string has an odd number of digits!");
  odd.set_mac(std::string(64, 'g'));
  EXPECT_EQ(thrown([&] { validators::check_mac(odd, digest_of(odd), nullptr); }), "Not a hexadecimal digit!");
}

TEST_F(DepotChecks, EmptyFileHasTheDigestOfNoBytes) {
  // Written before context() is called, so the MAC is that of the empty file. An existing file
  // without bytes still has a digest and passes, unlike the missing file above.
  qorv::test::write_file(depot_.string(), "");
  auto c = context({});
  EXPECT_EQ(c.mac(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(thrown([&] { validators::check_mac(c, digest_of(c), nullptr); }), "");
}

TEST_F(DepotChecks, SignatureCases) {
  const std::string good = qorv::pipeline_test::sign_depot(depot_, *signer_);
  const std::string wrong_key = qorv::pipeline_test::sign_depot(depot_, *other_);
  // Made with the right key but over the file's bytes, where the check accepts what sign_depot
  // produces. It separates a wrong signed message from a wrong key.
  const std::string over_bytes = qorv::pipeline_test::sign_file(depot_, *signer_);
  std::string flipped_signature = good;
  // Swapping in '0' or '1' guarantees a different digit that is still hex, so the case ends in a
  // mismatch and not in the hex reader's error.
  flipped_signature[10] = flipped_signature[10] == '0' ? '1' : '0';
  const std::string no_match = "Depot file does not match any of its signatures";
  // One row per check, where an empty outcome means that it passes. One good signature anywhere in
  // the list is enough, but of two joined PEM keys only the first counts: signer then other
  // passes, other then signer does not. The truncated row drops two digits, a whole byte, to keep
  // the hex length even.
  struct Case {
    const char* what;
    std::vector<std::string> signatures;
    std::string key;
    Depot_Usage usage;
    std::string outcome;
  } cases[] = {
      {"good", {good}, signer_->public_pem, Depot_Usage::Depot_Usage_CURRENT, ""},
      {"good, NEXT", {good}, signer_->public_pem, Depot_Usage::Depot_Usage_NEXT, ""},
      {"upper-case hex", {utils::string::to_hex(utils::string::from_hex(good), true)}, signer_->public_pem,
       Depot_Usage::Depot_Usage_CURRENT, ""},
      {"second of three is good", {wrong_key, good, over_bytes}, signer_->public_pem, Depot_Usage::Depot_Usage_CURRENT, ""},
      {"made with another key", {wrong_key}, signer_->public_pem, Depot_Usage::Depot_Usage_CURRENT, no_match},
      {"checked with another key", {good}, other_->public_pem, Depot_Usage::Depot_Usage_CURRENT, no_match},
      {"over the file bytes", {over_bytes}, signer_->public_pem, Depot_Usage::Depot_Usage_CURRENT, no_match},
      {"flipped signature", {flipped_signature}, signer_->public_pem, Depot_Usage::Depot_Usage_CURRENT, no_match},
      {"truncated signature", {good.substr(0, good.size() - 2)}, signer_->public_pem, Depot_Usage::Depot_Usage_CURRENT,
       no_match},
      {"empty signature", {""}, signer_->public_pem, Depot_Usage::Depot_Usage_CURRENT, no_match},
      {"no signatures", {}, signer_->public_pem, Depot_Usage::Depot_Usage_CURRENT, "No signatures found for depot"},
      {"other usage", {good}, signer_->public_pem, Depot_Usage::Depot_Usage_INVALID_USAGE, "Invalid application key"},
      {"no key", {good}, "", Depot_Usage::Depot_Usage_CURRENT, "Invalid application key"},
      {"not a key", {good}, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       Depot_Usage::Depot_Usage_CURRENT, "Invalid application key"},
      {"first of two keys", {good}, signer_->public_pem + other_->public_pem, Depot_Usage::Depot_Usage_CURRENT, ""},
      {"second of two keys", {good}, other_->public_pem + signer_->public_pem, Depot_Usage::Depot_Usage_CURRENT,
       no_match},
  };
  for (const auto& c : cases) {
    Reported reported;
    const auto ctx = context(c.signatures, c.usage);
    EXPECT_EQ(thrown([&] { validators::check_signature_with_key(c.key, ctx, reported.reporter(), file_digest()); }), c.outcome) << c.what;
    if (c.outcome.empty()) {
      EXPECT_TRUE(reported.calls.empty()) << c.what;
    } else {
      // ASSERT rather than EXPECT, because calls[0] below must exist. A failure here ends the
      // whole test, not just this row.
      ASSERT_EQ(reported.calls.size(), 1u) << c.what;
      EXPECT_EQ(reported.calls[0].first, "depot_validators");
      EXPECT_EQ(reported.calls[0].second, c.outcome);
    }
  }
  // An entry that is no hex text throws the hex reader's error.
  EXPECT_EQ(thrown([&] { validators::check_signature_with_key(signer_->public_pem, context({"xyz1"}), nullptr, file_digest()); }),
            "Not a hexadecimal digit!");
}

TEST_F(DepotChecks, ChangedDepotFailsItsSignature) {
  // Signed before any change, so the three rewrites below (a flipped bit, the first 1000 bytes,
  // nothing at all) each meet a signature of the original content.
  const std::string good = qorv::pipeline_test::sign_depot(depot_, *signer_);
  const auto ctx = context({good});
  auto content = qorv::test::read_file(depot_.string());
  content[0] ^= 0x40;
  qorv::test::write_file(depot_.string(), content);
  EXPECT_EQ(thrown([&] { validators::check_signature_with_key(signer_->public_pem, ctx, nullptr, file_digest()); }),
            "Depot file does not match any of its signatures");
  qorv::test::write_file(depot_.string(), content.substr(0, 1000));
  EXPECT_EQ(thrown([&] { validators::check_signature_with_key(signer_->public_pem, ctx, nullptr, file_digest()); }),
            "Depot file does not match any of its signatures");
  qorv::test::write_file(depot_.string(), "");
  EXPECT_EQ(thrown([&] { validators::check_signature_with_key(signer_->public_pem, ctx, nullptr, file_digest()); }),
            "Depot file does not match any of its signatures");
}

TEST_F(DepotChecks, SeveralSignaturesReadTheFileOnceAndLogEachFailure) {
  const std::string good = qorv::pipeline_test::sign_depot(depot_, *signer_);
  const std::string bad = qorv::pipeline_test::sign_depot(depot_, *other_);
  // Opened after signing, so the counts cover just the check and its file_digest() argument. That
  // argument accounts for the single digest line: three signatures share one pass over the file.
  LogLines log;
  EXPECT_EQ(thrown([&] { validators::check_signature_with_key(signer_->public_pem, context({bad, bad, good}), nullptr, file_digest()); }), "");
  EXPECT_EQ(log.count("Digest verification failed. Signature does not match."), 2u);
  EXPECT_EQ(log.count("Signature successfully verified for depot capsule."), 1u);
  EXPECT_EQ(log.count("Calc Digest: Final_ex"), 1u);
}

// A digest the caller took already is what the signatures are checked against; the file is not
// read again, and a digest of other bytes fails although the file itself is the signed one.
TEST_F(DepotChecks, AGivenDigestIsTheOneChecked) {
  const std::string good = qorv::pipeline_test::sign_depot(depot_, *signer_);
  std::string digest = qorv::pipeline::depot_verifier_rsa::calc_digest(depot_.string());
  // The digest is 32 raw bytes, not 64 hex digits, so flipping a bit of digest[0] below changes
  // one byte of the hash itself.
  ASSERT_EQ(digest.size(), 32u);
  LogLines log;
  EXPECT_EQ(thrown([&] { validators::check_signature_with_key(signer_->public_pem, context({good}), nullptr, digest); }),
            "");
  EXPECT_EQ(log.count("Calc Digest: Final_ex"), 0u);
  digest[0] ^= 1;
  EXPECT_EQ(thrown([&] { validators::check_signature_with_key(signer_->public_pem, context({good}), nullptr, digest); }),
            "Depot file does not match any of its signatures");
}

TEST_F(DepotChecks, TheConfigurationGivesItsFirstKey) {
  const std::string good = qorv::pipeline_test::sign_depot(depot_, *signer_);
  auto config = std::make_shared<qorv::pipeline::pipeline_configuration>();
  config->public_key = signer_->public_pem;
  config->public_key_2 = other_->public_pem;
  EXPECT_EQ(thrown([&] { validators::check_signature(config, context({good}), nullptr, file_digest()); }), "");
  config->public_key = other_->public_pem;
  EXPECT_EQ(thrown([&] { validators::check_signature(config, context({good}), nullptr, file_digest()); }),
            "Depot file does not match any of its signatures");
  // A null configuration gives the same error as an empty key and is not dereferenced.
  EXPECT_EQ(thrown([&] { validators::check_signature(nullptr, context({good}), nullptr, file_digest()); }), "Invalid application key");
}

TEST_F(DepotChecks, VerifierRefusesWithoutKeyOrSignature) {
  qorv::pipeline::depot_verifier_rsa verifier;
  // The verifier takes the signature as raw bytes, while the check functions above take hex text,
  // hence the decoding.
  const std::string good = utils::string::from_hex(qorv::pipeline_test::sign_depot(depot_, *signer_));
  EXPECT_FALSE(verifier.verify_depot(depot_.string(), good));
  ASSERT_TRUE(verifier.set_public_key(signer_->public_pem));
  EXPECT_FALSE(verifier.verify_depot(depot_.string(), ""));
  EXPECT_TRUE(verifier.verify_depot(depot_.string(), good));
  EXPECT_FALSE(verifier.verify_depot((dir_.path() / "missing").string(), good));
  // A failed key replaces nothing with something usable.
  EXPECT_FALSE(verifier.set_public_key("no key"));
  EXPECT_EQ(qorv::pipeline::depot_verifier_rsa::calc_digest((dir_.path() / "missing").string()), "");
}

// Peak memory of a child process that runs `body`, in KiB.
template <typename F>
long child_peak_kib(F&& body) {
  const pid_t pid = fork();
  // _exit ends the child without running the exit handlers and static destructors it inherited
  // from the test process. The body's result travels back as the exit status, and a false one
  // makes the parent return -1.
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

TEST_F(DepotChecks, CheckingAGibibyteFileNeedsLittleMemory) {
  // Sparse: the reads cost no disk, the file still has 1 GiB of bytes to digest.
  const auto big = dir_.path() / "big.bin";
  { std::ofstream(big, std::ios::binary); }
  std::filesystem::resize_file(big, 1024LL * 1024 * 1024);
  Depot_DownloadContext c;
  c.set_depot_name("big");
  c.set_downloaded_temp_file_path(big.string());
  c.set_mac("49bc20df15e412a64472421e13fe86ff1c5165e18b2afccf160d4dc19fe68a14");  // SHA-256 of 1 GiB of zeros
  // A forked child starts with the parent's pages counted in its peak, so the cost of an idle
  // child is measured first and subtracted below.
  const long idle = child_peak_kib([] { return true; });
  const long checked = child_peak_kib([&] {
    // Nothing may be thrown past this lambda, or the child would unwind into its own copy of the
    // test runner.
    try {
      validators::check_mac(c, digest_of(c), nullptr);
      return true;
    } catch (...) {
      return false;
    }
  });
  ASSERT_GT(idle, 0);
  ASSERT_GT(checked, 0) << "the MAC check failed";
  // The limit is 16 MiB, 16,384 KiB, against a file of 1,048,576 KiB. Holding the file in memory
  // would exceed it 64 times over, so the digest has to be computed in pieces.
  EXPECT_LT(checked - idle, 16 * 1024) << "peak " << checked << " KiB against " << idle << " KiB idle";
}

}  // namespace
