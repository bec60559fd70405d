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
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <map>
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

// The certificates of PEM `text`, each settled: verifying a chain fills in a certificate's cached
// extensions (key identifiers, purposes, digest) on its first use under the certificate's own lock,
// and later verifications read them without it; filled here, before the certificate is shared, no
// handshake on one thread writes what another reads.
std::vector<X509*> decode_pem(const std::string& text) {
  std::vector<X509*> certs;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return certs;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_check_purpose(cert, -1, 0);
    certs.push_back(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as a failed read
  return certs;
}

bool read_whole(const std::string& file, std::string& bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

void release(std::vector<X509*>& certs) {
  for (X509* cert : certs) X509_free(cert);
  certs.clear();
}

// The machine's own certificate authorities, the PEM files of <root>/trust/Root: decoded again only
// when the files' bytes change. The folder holds a few small files, and reading them for each
// connection costs far less than a handshake; unlike the files' times, their bytes show every
// change, also one within the clock's tick.
class machine_certificates {
 public:
  // Adds the certificates of trust/Root as they are now to `store`.
  void add_to(X509_STORE* store) {
    std::string folder;
    try {
      folder = (machine_root() / "trust" / "Root").string();
    } catch (const std::exception&) {
      folder.clear();  // no machine root: the system's alone
    }
    std::vector<std::pair<std::string, std::string>> files;
    if (!folder.empty()) {
      std::error_code ec;
      std::set<std::string> names;  // in order, so that the contents do not depend on the listing's order
      for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) names.insert(entry.path().string());
      for (const auto& name : names) {
        struct stat st;
        std::string bytes;
        if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !read_whole(name, bytes)) continue;
        files.emplace_back(name, std::move(bytes));
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (folder != folder_ || files != files_) {
      std::vector<X509*> certs;
      for (const auto& file : files) {
        std::vector<X509*> decoded = decode_pem(file.second);
        certs.insert(certs.end(), decoded.begin(), decoded.end());
      }
      release(certs_);  // stores made from them hold references of their own
      certs_ = std::move(certs);
      folder_ = std::move(folder);
      files_ = std::move(files);
    }
    for (X509* cert : certs_) X509_STORE_add_cert(store, cert);  // a duplicate is refused harmlessly
  }

 private:
  std::mutex mutex_;
  std::string folder_;
  std::vector<std::pair<std::string, std::string>> files_;  // path and bytes, by path
  std::vector<X509*> certs_;
};

// The system's certificate authorities (libcurl's own default folder and bundle), decoded only for
// a subject a verification looks for and not found among the machine's own: a handshake with a
// server the machine's own authorities vouch for reads none of them. The hashed folder's files for
// the subject are read first; the bundle, decoded whole once, only when the folder holds none.
// What is decoded is settled and kept for the process (decoded again when its file changes), and
// shared by every connection's store.
class system_certificates {
 public:
  // Adds the certificates whose subject is `name` to `store`; the first of them, or null when
  // there is none.
  X509* add_for(const X509_NAME* name, X509_STORE* store) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<X509*> found;
    if (!folder_.empty()) {
      int ok = 0;
      const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
      for (int n = 0; ok != 0; ++n) {
        char leaf[32];
        std::snprintf(leaf, sizeof leaf, "/%08lx.%d", hash, n);
        if (!matching(folder_ + leaf, name, found)) break;
      }
    }
    if (found.empty() && !bundle_.empty()) matching(bundle_, name, found);
    for (X509* cert : found) X509_STORE_add_cert(store, cert);
    return found.empty() ? nullptr : found.front();
  }

  bool any() const { return !folder_.empty() || !bundle_.empty(); }

 private:
  // Appends the certificates of `file` whose subject is `name`; false when the file is not there.
  bool matching(const std::string& file, const X509_NAME* name, std::vector<X509*>& found) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    kept_file& kept = files_[file];
    const std::string key = file_key(st);
    if (kept.key != key) {
      std::string bytes;
      if (!read_whole(file, bytes)) return false;
      // Replaced: the stores that took the old certificates hold references of their own.
      release(kept.certs);
      kept.certs = decode_pem(bytes);
      kept.key = key;
    }
    for (X509* cert : kept.certs)
      if (X509_NAME_cmp(X509_get_subject_name(cert), name) == 0) found.push_back(cert);
    return true;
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

  struct kept_file {
    std::string key;  // file_key of the file decoded
    std::vector<X509*> certs;
  };
  const std::string bundle_ = curl_default(CURLINFO_CAINFO);
  const std::string folder_ = curl_default(CURLINFO_CAPATH);
  std::mutex mutex_;
  std::map<std::string, kept_file> files_;
};

system_certificates& system_trust() {
  static auto* instance = new system_certificates();  // never destroyed: transfers may run during exit
  return *instance;
}

machine_certificates& machine_trust() {
  static auto* instance = new machine_certificates();
  return *instance;
}

// The store's look-up of a subject not among its certificates: the system's certificates of that
// subject join the store (as OpenSSL's hashed folder look-up adds what it reads), and the first is
// the answer. The answer's reference is the caller's to keep: the certificates live for the process.
int by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509 || name == nullptr) return 0;
  X509* first = system_trust().add_for(name, X509_LOOKUP_get_store(lookup));
  return first != nullptr && X509_OBJECT_set1_X509(ret, first) == 1 ? 1 : 0;
}

X509_LOOKUP_METHOD* system_lookup() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("system certificate authorities");
    if (made != nullptr) X509_LOOKUP_meth_set_get_by_subject(made, &by_subject);
    return made;
  }();
  return method;
}

// A store for one transfer's connections (they verify one after another, on its thread): the
// machine's certificates, and the system's looked up by subject when a chain needs them. Its list
// is sorted before a handshake searches it.
X509_STORE* make_store_now() {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  // What libcurl sets on the store it would have filled itself.
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  machine_trust().add_to(store);
  if (system_trust().any() && system_lookup() != nullptr) X509_STORE_add_lookup(store, system_lookup());
  sk_X509_OBJECT_sort(X509_STORE_get0_objects(store));
  ERR_clear_error();
  return store;
}

// Gives the connection the store its https_trust took (`taken`), or the shared store as it is now,
// in place of the empty one libcurl made.
CURLcode use_shared_store(CURL*, void* ssl_ctx, void* taken) {
  X509_STORE* store = static_cast<X509_STORE*>(taken);
  if (store != nullptr) {
    X509_STORE_up_ref(store);
  } else {
    store = make_trust_store();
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

X509_STORE* make_trust_store() { return make_store_now(); }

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
  if (secure) store_ = make_trust_store();  // null: the connection tries again, and fails without one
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
