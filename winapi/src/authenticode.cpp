// Authenticode over detached CMS signatures checked with OpenSSL against <root>/trust/Root.

#include "winapi/authenticode.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/err.h>
#include <openssl/cms.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cert_context.h"
#include "descriptors/descriptor.h"
#include "file_object.h"
#include "handle_table.h"
#include "process_object.h"
#include "text.h"
#include "winapi/machine_root.h"
#include "winapi/path_mapping.h"

using namespace qorv::winapi::detail;

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;

}  // namespace

std::optional<std::string> qorv::winapi::detail::read_signature_file(int folder, const std::string& name) {
  const int follow = folder == AT_FDCWD ? 0 : O_NOFOLLOW;
  const qorv::descriptors::descriptor fd(::openat(folder, name.c_str(), O_RDONLY | follow | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kSignatureLimit) {
    std::string bytes;
    char buffer[16384];
    ssize_t n;
    while ((n = ::read(fd.get(), buffer, sizeof(buffer))) > 0 && bytes.size() <= static_cast<size_t>(kSignatureLimit))
      bytes.append(buffer, static_cast<size_t>(n));
    if (n == 0) out = std::move(bytes);
  }
  return out;
}

namespace {

// The signature of a file in DER: `<file>.p7s` beside it, read from the folder the file was opened
// in when it is an opened file (the same folder, whatever its path names by now), else beside
// `linux_path`; nothing when absent or unreadable.
std::optional<std::string> signature_der(const std::string& linux_path, const FileObject* opened = nullptr) {
  auto bytes = opened != nullptr && opened->parent_fd() >= 0 ? read_signature_file(opened->parent_fd(), opened->name() + ".p7s")
                                                             : read_signature_file(AT_FDCWD, linux_path + ".p7s");
  if (!bytes || bytes->empty()) return std::nullopt;
  if (bytes->rfind("-----BEGIN", 0) == 0) {
    BioPtr bio(BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())));
    CmsPtr cms(PEM_read_bio_CMS(bio.get(), nullptr, nullptr, nullptr));
    if (!cms) return std::nullopt;
    unsigned char* der = nullptr;
    int length = i2d_CMS_ContentInfo(cms.get(), &der);
    if (length <= 0) return std::nullopt;
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return out;
  }
  return bytes;
}

CmsPtr parse_cms(const BYTE* der, size_t size) {
  const unsigned char* p = der;
  return CmsPtr(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(size)));
}

std::unique_ptr<X509_STORE, StoreFree> root_store() {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::error_code ec;
  auto folder = qorv::winapi::machine_path("trust/Root");
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    auto text = read_signature_file(AT_FDCWD, entry.path().string());
    if (!text) continue;
    BioPtr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store.get(), cert);
      X509_free(cert);
    }
  }
  ERR_clear_error();
  return store;
}

// What the digest reads of a file: its bytes from its start through its own descriptor, no more
// than it held when the source was made, whatever is written to it meanwhile.
struct BoundedSource {
  int fd;
  std::uint64_t size;
  std::uint64_t at = 0;
};

int bounded_read(BIO* bio, char* out, int length) {
  auto* source = static_cast<BoundedSource*>(BIO_get_data(bio));
  if (length <= 0 || source->at >= source->size) return 0;
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(length), source->size - source->at));
  ssize_t got;
  do {
    got = ::pread(source->fd, out, wanted, static_cast<off_t>(source->at));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return got == 0 ? 0 : -1;
  source->at += static_cast<std::uint64_t>(got);
  return static_cast<int>(got);
}

long bounded_control(BIO* bio, int command, long, void*) {
  auto* source = static_cast<BoundedSource*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_RESET: source->at = 0; return 0;
    case BIO_CTRL_EOF: return source->at >= source->size ? 1 : 0;
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

int bounded_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int bounded_destroy(BIO* bio) {
  delete static_cast<BoundedSource*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

}  // namespace

BIO* qorv::winapi::detail::new_bounded_content(int fd, std::uint64_t limit) {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bounded file");
    if (made != nullptr) {
      BIO_meth_set_read(made, bounded_read);
      BIO_meth_set_ctrl(made, bounded_control);
      BIO_meth_set_create(made, bounded_create);
      BIO_meth_set_destroy(made, bounded_destroy);
    }
    return made;
  }();
  struct stat st {};
  if (method == nullptr || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > limit)
    return nullptr;
  BIO* bio = BIO_new(method);
  if (bio != nullptr) BIO_set_data(bio, new BoundedSource{fd, static_cast<std::uint64_t>(st.st_size)});
  return bio;
}

namespace {

// The Linux path of an open file handle.
std::optional<std::string> path_of_handle(HANDLE file) {
  auto stream = handle_object<Stream>(file);
  if (!stream || stream->kind() != ObjectKind::file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(stream->fd()), ec);
  if (ec) {
    SetLastError(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  return target.string();
}

// The signature beside an open file handle's file, read from the folder it was opened in (see
// signature_der); false, with the error set, when `file` is no open file.
bool signature_of_handle(HANDLE file, std::optional<std::string>& der) {
  auto path = path_of_handle(file);
  if (!path) return false;
  der = signature_der(*path, dynamic_cast<const FileObject*>(handle_object<Stream>(file).get()));
  return true;
}

// A certificate context with the OpenSSL certificate behind it.
std::wstring name_entry(X509_NAME* name, int nid) {
  int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return {};
  std::wstring out = from_utf8(std::string_view(reinterpret_cast<char*>(utf8), static_cast<size_t>(length)));
  OPENSSL_free(utf8);
  return out;
}

// A certificate context of its own for `x509`, which it takes over.
PCCERT_CONTEXT new_certificate_context(X509* x509) {
  auto* context = new CertContext;
  unsigned char* der = nullptr;
  int length = i2d_X509(x509, &der);
  if (length > 0) {
    context->der.assign(der, der + length);
    OPENSSL_free(der);
  }
  context->x509 = x509;
  // Every context made here is a certificate of a signed message, which the platform marks with
  // both encodings.
  context->context.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  context->context.pbCertEncoded = context->der.data();
  context->context.cbCertEncoded = static_cast<DWORD>(context->der.size());
  return &context->context;
}

// What a verification keeps until it is closed: its provider data, whose one signer (when the
// signature names one) points at the certificate that signed the very signature checked.
struct TrustState {
  CRYPT_PROVIDER_DATA data{};
  CRYPT_PROVIDER_SGNR signer{};
  CRYPT_PROVIDER_CERT certificate{};
  ~TrustState() { CertFreeCertificateContext(certificate.pCert); }
};

void keep_state(WINTRUST_DATA* trust, CMS_ContentInfo* cms, LONG result) {
  if (trust->dwStateAction != WTD_STATEACTION_VERIFY) return;
  auto state = std::make_unique<TrustState>();
  state->data.cbStruct = sizeof(state->data);
  state->data.dwFinalError = static_cast<DWORD>(result);
  STACK_OF(X509)* signers = CMS_get0_signers(cms);
  if (signers != nullptr && sk_X509_num(signers) > 0) {
    X509* signer = sk_X509_value(signers, 0);
    X509_up_ref(signer);
    state->certificate.cbStruct = sizeof(state->certificate);
    state->certificate.pCert = new_certificate_context(signer);
    state->signer.cbStruct = sizeof(state->signer);
    state->signer.csCertChain = 1;
    state->signer.pasCertChain = &state->certificate;
    state->signer.dwError = static_cast<DWORD>(result);
    state->data.csSigners = 1;
    state->data.pasSigners = &state->signer;
  }
  sk_X509_free(signers);
  trust->hWVTStateData = state.release();
}

}  // namespace

PCRYPT_PROVIDER_DATA WINAPI WTHelperProvDataFromStateData(HANDLE state) {
  return state == nullptr ? nullptr : &static_cast<TrustState*>(state)->data;
}

PCRYPT_PROVIDER_SGNR WINAPI WTHelperGetProvSignerFromChain(PCRYPT_PROVIDER_DATA data, DWORD index, BOOL counter_signer,
                                                          DWORD) {
  if (data == nullptr || counter_signer || index >= data->csSigners) return nullptr;
  return &data->pasSigners[index];
}

LONG WINAPI WinVerifyTrust(HWND, GUID* action, LPVOID data) {
  if (action == nullptr || !(*action == WINTRUST_ACTION_GENERIC_VERIFY_V2)) return TRUST_E_ACTION_UNKNOWN;
  auto* trust = static_cast<WINTRUST_DATA*>(data);
  if (trust != nullptr && trust->dwStateAction == WTD_STATEACTION_CLOSE) {
    delete static_cast<TrustState*>(trust->hWVTStateData);
    trust->hWVTStateData = nullptr;
    return 0;
  }
  if (trust == nullptr || trust->dwUnionChoice != WTD_CHOICE_FILE || trust->pFile == nullptr ||
      trust->pFile->pcwszFilePath == nullptr)
    return TRUST_E_SUBJECT_FORM_UNKNOWN;
  std::string path;
  try {
    path = qorv::winapi::to_linux_path(std::wstring_view(trust->pFile->pcwszFilePath));
  } catch (const std::exception&) {
    return TRUST_E_SUBJECT_FORM_UNKNOWN;
  }
  // With a handle the content is the opened file's and its signature the one beside it in the
  // folder it was opened in, whatever the path names by now; the path is then only a name.
  std::shared_ptr<Stream> opened;
  qorv::descriptors::descriptor by_path;
  HANDLE handle = trust->pFile->hFile;
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
    opened = handle_object<Stream>(handle);
    if (!opened || opened->kind() != ObjectKind::file) return TRUST_E_SUBJECT_FORM_UNKNOWN;
  } else {
    // Opened once, without waiting (a pipe put at the name), and digested through that descriptor.
    by_path.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!by_path) return TRUST_E_SUBJECT_FORM_UNKNOWN;
  }
  // Not a memory BIO: OpenSSL 3.0 copies one inside CMS_verify and loses the copy when the
  // signature names a digest it does not know. Its bytes are read by the check itself, and only
  // when a signature is there (reading a large unsigned program whole cost seconds per pipe
  // connection).
  BioPtr bio(new_bounded_content(opened ? opened->fd() : by_path.get()));
  if (!bio) return TRUST_E_SUBJECT_FORM_UNKNOWN;
  auto der = signature_der(path, dynamic_cast<const FileObject*>(opened.get()));
  if (!der) return TRUST_E_NOSIGNATURE;
  CmsPtr cms = parse_cms(reinterpret_cast<const BYTE*>(der->data()), der->size());
  if (!cms) return TRUST_E_NOSIGNATURE;
  auto store = root_store();
  // First the digest alone, so that a changed file and an untrusted signer are told apart.
  const int digest_ok = CMS_verify(cms.get(), nullptr, nullptr, bio.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY);
  ERR_clear_error();
  LONG result = TRUST_E_BAD_DIGEST;
  if (digest_ok == 1) {
    BIO_reset(bio.get());
    const int chain_ok = CMS_verify(cms.get(), nullptr, store.get(), bio.get(), nullptr, CMS_BINARY);
    ERR_clear_error();
    result = chain_ok == 1 ? 0 : CERT_E_UNTRUSTEDROOT;
  }
  keep_state(trust, cms.get(), result);
  return result;
}

BOOL WINAPI ImageEnumerateCertificates(HANDLE file, WORD type_filter, PDWORD count, PDWORD indices, DWORD index_count) {
  if (count == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::optional<std::string> der;
  if (!signature_of_handle(file, der)) return FALSE;
  const bool present = der.has_value() &&
                       (type_filter == CERT_SECTION_TYPE_ANY || type_filter == WIN_CERT_TYPE_PKCS_SIGNED_DATA);
  *count = present ? 1 : 0;
  if (present && indices != nullptr && index_count > 0) indices[0] = 0;
  return TRUE;
}

namespace {

// The file's signature as its certificate entry `index` (only 0 exists); nothing, with the error
// set, otherwise.
std::optional<std::string> certificate_entry(HANDLE file, DWORD index) {
  std::optional<std::string> der;
  if (!signature_of_handle(file, der)) return std::nullopt;
  if (!der || index != 0) {
    SetLastError(ERROR_NOT_FOUND);
    return std::nullopt;
  }
  return der;
}

}  // namespace

BOOL WINAPI ImageGetCertificateHeader(HANDLE file, DWORD index, LPWIN_CERTIFICATE header) {
  if (header == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto der = certificate_entry(file, index);
  if (!der) return FALSE;
  header->dwLength = static_cast<DWORD>(WIN_CERTIFICATE_HEADER_SIZE + der->size());
  header->wRevision = WIN_CERT_REVISION_2_0;
  header->wCertificateType = WIN_CERT_TYPE_PKCS_SIGNED_DATA;
  return TRUE;
}

BOOL WINAPI ImageGetCertificateData(HANDLE file, DWORD index, LPWIN_CERTIFICATE certificate, PDWORD required_length) {
  if (required_length == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto der = certificate_entry(file, index);
  if (!der) return FALSE;
  const DWORD needed = static_cast<DWORD>(WIN_CERTIFICATE_HEADER_SIZE + der->size());
  if (certificate == nullptr || *required_length < needed) {
    *required_length = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  certificate->dwLength = needed;
  certificate->wRevision = WIN_CERT_REVISION_2_0;
  certificate->wCertificateType = WIN_CERT_TYPE_PKCS_SIGNED_DATA;
  std::memcpy(certificate->bCertificate, der->data(), der->size());
  *required_length = needed;
  return TRUE;
}

BOOL WINAPI CryptVerifyMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA para, DWORD signer_index, const BYTE* signed_blob,
                                        DWORD signed_blob_size, BYTE* decoded, DWORD* decoded_size,
                                        PCCERT_CONTEXT* signer_certificate) {
  if (signer_certificate) *signer_certificate = nullptr;
  if (para == nullptr || signed_blob == nullptr || decoded != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (decoded_size) *decoded_size = 0;
  CmsPtr cms = parse_cms(signed_blob, signed_blob_size);
  if (!cms) {
    ERR_clear_error();
    SetLastError(CRYPT_E_ASN1_BADTAG);
    return FALSE;
  }
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  if (signers == nullptr || static_cast<int>(signer_index) >= sk_CMS_SignerInfo_num(signers)) {
    SetLastError(CRYPT_E_NO_SIGNER);
    return FALSE;
  }
  CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, static_cast<int>(signer_index));
  STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
  X509* found = nullptr;
  for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
    X509* candidate = sk_X509_value(certs, i);
    if (CMS_SignerInfo_cert_cmp(signer, candidate) == 0) {
      found = candidate;
      X509_up_ref(found);
      break;
    }
  }
  if (certs) sk_X509_pop_free(certs, X509_free);
  if (found == nullptr) {
    SetLastError(CRYPT_E_NO_SIGNER);
    return FALSE;
  }
  std::unique_ptr<X509, X509Free> cert(found);
  if (!CMS_is_detached(cms.get())) {
    CMS_SignerInfo_set1_signer_cert(signer, cert.get());
    if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
      ERR_clear_error();
      SetLastError(static_cast<DWORD>(TRUST_E_BAD_DIGEST));
      return FALSE;
    }
  }
  if (signer_certificate) *signer_certificate = new_certificate_context(cert.release());
  return TRUE;
}

BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT context) {
  if (context == nullptr) return TRUE;
  // The context is the first member of its CertContext.
  auto* owner = reinterpret_cast<CertContext*>(const_cast<CERT_CONTEXT*>(context));
  X509_free(owner->x509);
  delete owner;
  return TRUE;
}

DWORD WINAPI CertGetNameStringW(PCCERT_CONTEXT context, DWORD type, DWORD flags, void* type_para, LPWSTR name,
                                DWORD name_size) {
  std::wstring text;
  if (context != nullptr) {
    auto* owner = reinterpret_cast<const CertContext*>(context);
    X509_NAME* subject = (flags & CERT_NAME_ISSUER_FLAG) ? X509_get_issuer_name(owner->x509)
                                                          : X509_get_subject_name(owner->x509);
    if (type == CERT_NAME_ATTR_TYPE && type_para != nullptr) {
      ASN1_OBJECT* oid = OBJ_txt2obj(static_cast<const char*>(type_para), 1);
      if (oid) {
        text = name_entry(subject, OBJ_obj2nid(oid));
        ASN1_OBJECT_free(oid);
      }
    } else if (type == CERT_NAME_ATTR_TYPE || type == CERT_NAME_SIMPLE_DISPLAY_TYPE) {
      text = name_entry(subject, NID_commonName);
      if (text.empty()) text = name_entry(subject, NID_organizationName);
    } else if (type == CERT_NAME_EMAIL_TYPE) {
      text = name_entry(subject, NID_pkcs9_emailAddress);
    }
  }
  const DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (name == nullptr || name_size == 0) return needed;
  const DWORD copied = std::min<DWORD>(needed - 1, name_size - 1);
  std::wmemcpy(name, text.data(), copied);
  name[copied] = L'\0';
  return copied + 1;
}
