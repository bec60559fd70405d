// libcurl's process-wide set-up and the machine's HTTPS trust.

#include "winapi/curl_support.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <time.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "winapi/machine_root.h"

namespace qorv::winapi {

namespace {

// The identity of a file as far as a changed copy would show: inode, size, times in nanoseconds.
std::string file_key(const struct stat& st) {
  std::ostringstream key;
  key << st.st_dev << ':' << st.st_ino << ':' << st.st_size << ':' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec
      << ':' << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec << ';';
  return key.str();
}

// A file changed within this span may be changed again without its times moving (they advance by
// the kernel's clock tick): a store built from it is used once and not kept.
constexpr long long kSettleNanoseconds = 100'000'000;

long long nanoseconds(const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; }

void add_pem_certificates(X509_STORE* store, const std::string& text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a duplicate is refused harmlessly
    X509_free(cert);
  }
  BIO_free(bio);
}

void add_pem_file(X509_STORE* store, const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (in) add_pem_certificates(store, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

// A name of a hashed certificate folder's entries: eight hexadecimal digits, '.', a number.
bool hashed_certificate_name(const std::string& name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (i < 8 ? !std::isxdigit(c) : i > 8 && !std::isdigit(c)) return false;
  }
  return true;
}

// Makes the store one that handshakes only read. Verifying a chain fills in each certificate's
// cached extensions (key identifiers, purposes, digest) on its first use, under the certificate's
// own lock, and later verifications read them without it; a folder looked up by hash adds what it
// finds during the handshake; the store's list is sorted on its first search. Done here, before
// the store is shared, no handshake on one thread writes what another reads.
void settle(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_check_purpose(cert, -1, 0);
  }
  sk_X509_OBJECT_sort(objects);
}

// One store for every connection of the process: the system's certificates (libcurl's own default
// bundle and folder) and those of <root>/trust/Root. Decoding the system bundle costs about as
// much as a TLS handshake, so the store is rebuilt only when its sources change: the machine
// root, the listing of trust/Root, or any of its files, the bundle or the system folder's listing
// (see file_key). Once built it is never changed (see settle): handshakes on many threads share it.
class shared_trust {
 public:
  // A new reference to the store for the current sources; null when none could be made.
  X509_STORE* acquire() {
    std::string root;
    try {
      root = (machine_root() / "trust" / "Root").string();
    } catch (const std::exception&) {
      root.clear();  // no machine root: the system store alone
    }
    long long newest = 0;
    std::vector<std::string> files;
    std::string key = root + '\n' + sources_key(root, files, newest);
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const bool settled = nanoseconds(now) - newest > kSettleNanoseconds;

    std::lock_guard<std::mutex> lock(mutex_);
    if (store_ == nullptr || key != key_) {
      X509_STORE* fresh = build(files);
      if (fresh == nullptr) return nullptr;
      if (!settled) return fresh;  // used by this connection alone
      if (store_ != nullptr) X509_STORE_free(store_);
      store_ = fresh;
      key_ = std::move(key);
    }
    X509_STORE_up_ref(store_);
    return store_;
  }

 private:
  // The key of the system bundle and of trust/Root's regular files (their paths into `files`),
  // and the newest change time among them and the folder.
  std::string sources_key(const std::string& root, std::vector<std::string>& files, long long& newest) {
    std::string key;
    struct stat st;
    const auto note = [&](const struct stat& s) {
      key += file_key(s);
      for (const long long t : {nanoseconds(s.st_mtim), nanoseconds(s.st_ctim)})
        if (t > newest) newest = t;
    };
    if (!system_file_.empty() && ::stat(system_file_.c_str(), &st) == 0) note(st);
    if (!system_folder_.empty() && ::stat(system_folder_.c_str(), &st) == 0) note(st);  // names added or removed
    if (root.empty() || ::stat(root.c_str(), &st) != 0) return key;
    note(st);
    std::error_code ec;
    std::set<std::string> names;  // in order, so that the key does not depend on the listing's order
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) names.insert(entry.path().string());
    for (const auto& name : names) {
      if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      key += name + '=';
      note(st);
      files.push_back(name);
    }
    return key;
  }

  X509_STORE* build(const std::vector<std::string>& files) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    // What libcurl sets on the store it would have filled itself.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    // Read whole, not as look-ups that the store would consult (and add to) during handshakes.
    if (!system_file_.empty()) add_pem_file(store, system_file_);
    if (!system_folder_.empty()) {
      std::error_code ec;
      std::set<std::string> names;
      for (const auto& entry : std::filesystem::directory_iterator(system_folder_, ec))
        if (hashed_certificate_name(entry.path().filename().string())) names.insert(entry.path().string());
      for (const auto& name : names) add_pem_file(store, name);
    }
    for (const auto& file : files) add_pem_file(store, file);
    settle(store);
    ERR_clear_error();
    return store;
  }

  // Where libcurl itself would look by default.
  static std::string curl_default(CURLINFO what) {
    std::string value;
    if (CURL* probe = curl_easy_init()) {
      char* text = nullptr;
      if (curl_easy_getinfo(probe, what, &text) == CURLE_OK && text != nullptr) value = text;
      curl_easy_cleanup(probe);
    }
    return value;
  }

  const std::string system_file_ = curl_default(CURLINFO_CAINFO);
  const std::string system_folder_ = curl_default(CURLINFO_CAPATH);
  std::mutex mutex_;
  X509_STORE* store_ = nullptr;
  std::string key_;
};

shared_trust& trust() {
  static auto* instance = new shared_trust();  // never destroyed: transfers may run during exit
  return *instance;
}

// Gives the connection the store its https_trust took (`taken`), or the shared store as it is now,
// in place of the empty one libcurl made.
CURLcode use_shared_store(CURL*, void* ssl_ctx, void* taken) {
  X509_STORE* store = static_cast<X509_STORE*>(taken);
  if (store != nullptr) {
    X509_STORE_up_ref(store);
  } else {
    store = trust().acquire();
  }
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);  // takes the reference
  ERR_clear_error();
  return CURLE_OK;
}

// The scheme, host and port of `url` (relative to `base` when given), as libcurl reads them.
std::string origin_of(const std::string& url, const std::string& base) {
  CURLU* u = curl_url();
  if (u == nullptr) return {};
  std::string origin;
  if ((base.empty() || curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK) &&
      curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
      char* text = nullptr;
      if (curl_url_get(u, part, &text, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK) {
        origin.clear();
        break;
      }
      origin += std::string(text) + "|";
      curl_free(text);
    }
  }
  curl_url_cleanup(u);
  for (auto& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));  // names ignore case
  return origin;
}

}  // namespace

bool same_origin_redirect(const std::string& from, const std::string& location) {
  const std::string origin = origin_of(from, {});
  return !origin.empty() && origin == origin_of(location, from);
}

std::string location_of_header(const char* line, size_t length) {
  constexpr char kName[] = "location:";
  constexpr size_t kNameLength = sizeof(kName) - 1;
  if (length < kNameLength) return {};
  for (size_t i = 0; i < kNameLength; ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) return {};
  size_t begin = kNameLength;
  size_t end = length;
  while (begin < end && (line[begin] == ' ' || line[begin] == '\t')) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(line[end - 1]))) --end;
  return std::string(line + begin, end - begin);
}

bool ensure_curl_initialized() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; });
  return ok;
}

https_trust::https_trust(CURL* easy, const std::string& url) {
  // The scheme's letters may be of either case, as libcurl reads them.
  constexpr char kHttps[] = "https://";
  bool secure = url.size() >= sizeof(kHttps) - 1;
  for (size_t i = 0; secure && i < sizeof(kHttps) - 1; ++i)
    secure = std::tolower(static_cast<unsigned char>(url[i])) == kHttps[i];
  if (secure) store_ = trust().acquire();  // null: the connection tries again, and fails without one
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl loads nothing itself: the connection gets the process's shared store (use_shared_store).
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &use_shared_store);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, static_cast<void*>(store_));
}

https_trust::~https_trust() {
  if (store_ != nullptr) X509_STORE_free(store_);
}

}  // namespace qorv::winapi
