// The HTTPS trust that every libcurl handle of the process gets: decoded once, yet every change of
// trust/Root or of the machine root reaches the next connection.
#include "winapi/curl_support.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_support/https_test_server.h"
#include "test_support/temp_machine_root.h"

namespace {

namespace stdfs = std::filesystem;

size_t keep_text(char* data, size_t size, size_t count, void* text) {
  static_cast<std::string*>(text)->append(data, size * count);
  return size * count;
}

// One GET of `url`; `before` runs once the trust is made for it, before the transfer starts. With
// `follow`, redirects are followed; `resolve` names hosts as CURLOPT_RESOLVE does.
CURLcode fetch(const std::string& url, const std::function<void()>& before = {}, bool follow = false,
               curl_slist* resolve = nullptr) {
  CURL* easy = curl_easy_init();
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep_text);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  const qorv::winapi::https_trust trust(easy, url);
  if (before) before();
  const CURLcode result = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  return result;
}

// A store is kept only once its sources are older than the span in which a change could leave
// their times as they were; passing it makes the next connection use the kept store.
void let_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(250)); }

TEST(CurlTrust, ChangesOfTrustRootAndOfTheMachineRootReachTheNextConnection) {
  ASSERT_TRUE(qorv::winapi::ensure_curl_initialized());
  qorv::test::TempMachineRoot root;
  qorv::test::HttpsTestServer server;
  server.set_routes({{"/a", {{"status", 200}, {"body", "a"}}}});
  const std::string url = server.url("/a");

  EXPECT_EQ(fetch(url), CURLE_PEER_FAILED_VERIFICATION);  // the test CA is nobody's yet
  server.trust_in(root.path());
  EXPECT_EQ(fetch(url), CURLE_OK);
  let_settle();
  EXPECT_EQ(fetch(url), CURLE_OK);
  EXPECT_EQ(fetch(url), CURLE_OK);  // the kept store

  // Removed after the store was kept: no longer trusted; added again: trusted at once.
  const stdfs::path folder = root.path() / "trust" / "Root";
  stdfs::path saved = root.path() / "ca.saved";
  for (const auto& entry : stdfs::directory_iterator(folder)) stdfs::rename(entry.path(), saved);
  EXPECT_EQ(fetch(url), CURLE_PEER_FAILED_VERIFICATION);
  let_settle();
  EXPECT_EQ(fetch(url), CURLE_PEER_FAILED_VERIFICATION);
  stdfs::copy_file(saved, folder / "again.pem");
  EXPECT_EQ(fetch(url), CURLE_OK);
  let_settle();
  EXPECT_EQ(fetch(url), CURLE_OK);

  // Another machine root has its own trust, and the first one's comes back with it.
  {
    qorv::test::TempMachineRoot other;
    EXPECT_EQ(fetch(url), CURLE_PEER_FAILED_VERIFICATION);
    let_settle();
    EXPECT_EQ(fetch(url), CURLE_PEER_FAILED_VERIFICATION);
  }
  EXPECT_EQ(fetch(url), CURLE_OK);
}

// Until a file's change is more than this old, its times may not yet show a further change.
constexpr auto kSettle = std::chrono::milliseconds(100);

// Waits until `file` was last changed more than the settling span ago, by the file's own times.
void wait_until_settled(const stdfs::path& file) {
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  const auto until = changed + kSettle + std::chrono::milliseconds(20);
  for (int i = 0; i < 100 && std::chrono::system_clock::now() <= until; ++i)
    std::this_thread::sleep_until(until + std::chrono::milliseconds(1));
  ASSERT_GT(std::chrono::system_clock::now(), until);
}

// A CA file rewritten in place under the same name (same folder listing) is another CA: the kept
// store must not outlive it.
TEST(CurlTrust, CaReplacedInPlaceUnderTheSameNameIsSeen) {
  ASSERT_TRUE(qorv::winapi::ensure_curl_initialized());
  qorv::test::TempMachineRoot root;
  qorv::test::HttpsTestServer old_server;
  qorv::test::HttpsTestServer new_server;
  for (auto* server : {&old_server, &new_server}) server->set_routes({{"/a", {{"status", 200}, {"body", "a"}}}});
  const stdfs::path folder = root.path() / "trust" / "Root";
  stdfs::create_directories(folder);
  const stdfs::path ca = folder / "x.pem";
  const auto put = [&ca](const qorv::test::HttpsTestServer& server) {
    std::ofstream(ca, std::ios::binary | std::ios::trunc) << std::ifstream(server.ca_certificate(), std::ios::binary).rdbuf();
  };

  put(old_server);
  wait_until_settled(ca);
  EXPECT_EQ(fetch(old_server.url("/a")), CURLE_OK);  // this store is kept
  EXPECT_EQ(fetch(new_server.url("/a")), CURLE_PEER_FAILED_VERIFICATION);

  put(new_server);
  EXPECT_EQ(fetch(old_server.url("/a")), CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(fetch(new_server.url("/a")), CURLE_OK);
  wait_until_settled(ca);
  EXPECT_EQ(fetch(old_server.url("/a")), CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(fetch(new_server.url("/a")), CURLE_OK);
  EXPECT_EQ(fetch(new_server.url("/a")), CURLE_OK);  // the kept store
}

// An https transfer's store is taken before the transfer (in either letter case of the scheme), so
// that its time limit counts the exchange alone: a CA added after that reaches the next transfer.
TEST(CurlTrust, AnHttpsTransfersStoreIsTakenBeforeTheTransfer) {
  ASSERT_TRUE(qorv::winapi::ensure_curl_initialized());
  for (const std::string scheme : {"https", "HTTPS"}) {
    SCOPED_TRACE(scheme);
    qorv::test::TempMachineRoot root;
    qorv::test::HttpsTestServer server;
    server.set_routes({{"/a", {{"status", 200}, {"body", "a"}}}});
    const std::string url = scheme + server.url("/a").substr(scheme.size());
    EXPECT_EQ(fetch(url, [&] { server.trust_in(root.path()); }), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(fetch(url), CURLE_OK);
  }
}

// A transfer to an address that is not https takes no store before it starts: one of its
// connections that needs TLS after all (here an http answer sending it on to https) takes the store
// as it is when that connection starts.
TEST(CurlTrust, ATransferNotToHttpsTakesTheStoreWhenATlsConnectionStarts) {
  ASSERT_TRUE(qorv::winapi::ensure_curl_initialized());
  qorv::test::TempMachineRoot root;
  qorv::test::HttpsTestServer server({.plain_http = true});
  server.set_routes({{"/a", {{"status", 200}, {"body", "a"}}}, {"/on", {{"status", 302}, {"location", "{https}/a"}}}});
  EXPECT_EQ(fetch(server.http_url("/on"), [&] { server.trust_in(root.path()); }, true), CURLE_OK);
}

// The peer's certificate must be for the name asked for: one from a trusted CA made out to another
// name is refused.
TEST(CurlTrust, ACertificateForAnotherNameIsRefused) {
  ASSERT_TRUE(qorv::winapi::ensure_curl_initialized());
  qorv::test::TempMachineRoot root;
  qorv::test::HttpsTestServer server;
  server.set_routes({{"/a", {{"status", 200}, {"body", "a"}}}});
  server.trust_in(root.path());
  const std::string port = std::to_string(server.https_port());
  // The other name leads to the same server, without asking any resolver.
  curl_slist* other = curl_slist_append(nullptr, ("elsewhere.example:" + port + ":127.0.0.1").c_str());
  for (const auto& [host, result] :
       {std::pair{"127.0.0.1", CURLE_OK}, std::pair{"elsewhere.example", CURLE_PEER_FAILED_VERIFICATION}}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(fetch(std::string("https://") + host + ":" + port + "/a", {}, false, other), result);
  }
  curl_slist_free_all(other);
}

// The store an https transfer took is held until the transfer has ended: a CA removed after it was
// taken, and another transfer that made the next store the shared one meanwhile, do not reach it.
TEST(CurlTrust, AStoreTakenIsHeldUntilItsTransferHasEnded) {
  ASSERT_TRUE(qorv::winapi::ensure_curl_initialized());
  qorv::test::TempMachineRoot root;
  qorv::test::HttpsTestServer server;
  server.set_routes({{"/a", {{"status", 200}, {"body", "a"}}}});
  const std::string url = server.url("/a");
  server.trust_in(root.path());
  let_settle();
  ASSERT_EQ(fetch(url), CURLE_OK);  // this store is the shared one

  EXPECT_EQ(fetch(url,
                  [&] {
                    stdfs::remove(root.path() / "trust" / "Root" / "qorv-test-ca.pem");
                    let_settle();
                    EXPECT_EQ(fetch(url), CURLE_PEER_FAILED_VERIFICATION);  // the next store, kept in its place
                  }),
            CURLE_OK);
  EXPECT_EQ(fetch(url), CURLE_PEER_FAILED_VERIFICATION);
}

}  // namespace

namespace {

// Every certificate of the PEM file `file`.
std::vector<X509*> certificates_of(const std::string& file) {
  std::vector<X509*> certs;
  BIO* bio = BIO_new_file(file.c_str(), "r");
  if (bio == nullptr) return certs;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
  BIO_free(bio);
  ERR_clear_error();
  return certs;
}

// Whether `cert` verifies against `store`.
bool verifies(X509_STORE* store, X509* cert) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  const bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  return ok;
}

// A self-signed certificate authority named `cn`, in PEM.
std::string self_signed_pem(const char* cn) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 9);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(out);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

X509* certificate_of(const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  return cert;
}

}  // namespace

// A transfer's store holds the machine's own certificates (trust/Root) and none of the system's: a
// system authority is read when a chain needs its subject, and then verifies as it always did (the
// system's own certificates, taken from libcurl's default bundle by an independent reader). One
// nobody trusts does not.
TEST(CurlTrust, SystemAuthoritiesAreReadOnlyForTheSubjectAChainNeeds) {
  ASSERT_TRUE(qorv::winapi::ensure_curl_initialized());
  const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  std::vector<X509*> system = certificates_of(bundle);
  if (system.size() < 3) GTEST_SKIP() << "no system bundle at " << bundle;
  qorv::test::TempMachineRoot root;
  qorv::test::HttpsTestServer server;
  server.trust_in(root.path());
  std::vector<X509*> own = certificates_of(server.ca_certificate().string());
  ASSERT_EQ(own.size(), 1u);

  X509_STORE* store = qorv::winapi::make_trust_store();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 1) << "the machine's CA alone";
  EXPECT_TRUE(verifies(store, own[0]));
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 1) << "no system certificate read for it";
  for (X509* cert : {system.front(), system[system.size() / 2], system.back()}) {
    const int before = sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
    EXPECT_TRUE(verifies(store, cert)) << X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
    EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), before) << "read for its subject";
  }
  X509_STORE_free(store);

  // A self-signed certificate of a subject nobody trusts.
  X509* stranger = certificate_of(self_signed_pem("stranger"));
  ASSERT_NE(stranger, nullptr);
  store = qorv::winapi::make_trust_store();
  EXPECT_FALSE(verifies(store, stranger));
  X509_STORE_free(store);
  X509_free(stranger);
  for (auto* list : {&system, &own})
    for (X509* cert : *list) X509_free(cert);
}

// The system's bundle replaced (here a file of the test's own put over libcurl's default bundle in
// a mount namespace of a child, so the machine's own stays as it is): its authorities are read
// again, the old ones are gone and the new ones verify.
TEST(CurlTrust, AReplacedSystemBundleIsReadAgain) {
  ASSERT_TRUE(qorv::winapi::ensure_curl_initialized());
  std::string bundle;
  if (CURL* probe = curl_easy_init()) {
    char* text = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &text) == CURLE_OK && text != nullptr) bundle = text;
    curl_easy_cleanup(probe);
  }
  struct stat st {};
  if (bundle.empty() || ::stat(bundle.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    GTEST_SKIP() << "libcurl has no default bundle here";
  qorv::test::TempMachineRoot root;
  const std::string first = self_signed_pem("first bundle authority");
  const std::string second = self_signed_pem("second bundle authority");
  const std::string ours = (root.path() / "bundle.pem").string();
  std::ofstream(ours, std::ios::binary) << first;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount(ours.c_str(), bundle.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
    X509* a = certificate_of(first);
    X509* b = certificate_of(second);
    const auto verdicts = [&] {
      X509_STORE* store = qorv::winapi::make_trust_store();
      const int found = (verifies(store, a) ? 1 : 0) | (verifies(store, b) ? 2 : 0);
      X509_STORE_free(store);
      return found;
    };
    if (verdicts() != 1) ::_exit(10);
    // Rewritten in place, longer: the bound file is the bundle's name in this namespace.
    std::ofstream(ours, std::ios::binary | std::ios::trunc) << second << "\n# replaced\n";
    if (verdicts() != 2) ::_exit(11);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for a test here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: the first bundle was not read; 11: the replaced one was not read again";
}
