// Signed messages and certificate stores of a file's signature.
#include "winapi/crypt_query.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <fcntl.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cert_context.h"
#include "winapi/path_mapping.h"

namespace {

using qorv::winapi::detail::CertContext;

// Owns the parsed signature and frees it on deletion; CMS_ContentInfo_free accepts null, so a
// Message that was never filled can be destroyed too.
struct Message {
  CMS_ContentInfo* cms = nullptr;
  ~Message() { CMS_ContentInfo_free(cms); }
};
// Holds one reference on each certificate and drops it in the destructor, so an X509 that someone
// else also references outlives the store.
struct Store {
  std::vector<X509*> certificates;
  ~Store() {
    for (X509* certificate : certificates) X509_free(certificate);
  }
};

std::mutex& live_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Addresses of the handles given out and not yet closed. Callers hold live_mutex() around each
// access.
std::set<void*>& live() {
  static std::set<void*> objects;
  return objects;
}
void track(void* object) {
  std::lock_guard<std::mutex> lock(live_mutex());
  live().insert(object);
}
bool known(void* object) {
  std::lock_guard<std::mutex> lock(live_mutex());
  return live().count(object) != 0;
}
// True for the one caller that removed the address. When two threads close the same handle at
// once, just one of them goes on to delete it.
bool forget(void* object) {
  std::lock_guard<std::mutex> lock(live_mutex());
  return live().erase(object) != 0;
}

// Reads the signature from a file beside the given one: for /a/b.exe that is /a/b.exe.p7s. Null
// when it can't be read or parsed; otherwise the caller owns the result.
CMS_ContentInfo* read_signature(const std::string& linux_path) {
  const auto read = qorv::winapi::detail::read_signature_file(AT_FDCWD, linux_path + ".p7s");
  if (!read) return nullptr;
  const std::string& bytes = *read;
  // The BIO reads straight from `bytes` without copying, so the string has to outlive it.
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  if (bio == nullptr) return nullptr;
  // Text starting with a PEM header line is decoded as PEM, anything else as DER.
  CMS_ContentInfo* cms = bytes.rfind("-----BEGIN", 0) == 0 ? PEM_read_bio_CMS(bio, nullptr, nullptr, nullptr)
                                                           : d2i_CMS_bio(bio, nullptr);
  BIO_free(bio);
  // A failed parse leaves entries in the thread's OpenSSL error queue, where a later, unrelated
  // call could take them for its own.
  ERR_clear_error();
  return cms;
}

std::string der_name(const X509_NAME* name) {
  // Starting from null makes i2d_X509_NAME allocate the buffer, which is then ours to free.
  unsigned char* der = nullptr;
  const int length = i2d_X509_NAME(const_cast<X509_NAME*>(name), &der);
  if (length <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

// The serial's magnitude, least significant byte first, as the platform keeps it.
std::string serial_little_endian(const ASN1_INTEGER* serial) {
  std::string out(reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)),
                  static_cast<std::size_t>(ASN1_STRING_length(serial)));
  // OpenSSL keeps the bytes most significant first, so 01 02 03 comes out as 03 02 01.
  return std::string(out.rbegin(), out.rend());
}

}  // namespace

// The out parameters are optional and written only after the last check that can fail, so a call
// that returns FALSE leaves them as they were.
BOOL WINAPI CryptQueryObject(DWORD object_type, const void* object, DWORD expected_content_types,
                             DWORD expected_format_types, DWORD, DWORD* encoding, DWORD* content_type,
                             DWORD* format_type, HCERTSTORE* store, HCRYPTMSG* message, const void** context) {
  if (object_type != CERT_QUERY_OBJECT_FILE || object == nullptr ||
      !(expected_content_types & CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED) ||
      !(expected_format_types & CERT_QUERY_FORMAT_FLAG_BINARY)) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  std::string path;
  try {
    path = qorv::winapi::to_linux_path(std::wstring_view(static_cast<const wchar_t*>(object)));
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  CMS_ContentInfo* cms = read_signature(path);
  if (cms == nullptr) {
    SetLastError(static_cast<DWORD>(CRYPT_E_NO_MATCH));
    return FALSE;
  }
  if (encoding) *encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  if (content_type) *content_type = CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED;
  if (format_type) *format_type = CERT_QUERY_FORMAT_BINARY;
  if (context) *context = nullptr;
  if (store != nullptr) {
    auto* made = new Store;
    // Gives a new stack with its own references, or null when the message carries no certificates;
    // the store is then empty but still valid.
    STACK_OF(X509)* certificates = CMS_get1_certs(cms);
    for (int i = 0; certificates != nullptr && i < sk_X509_num(certificates); ++i)
      made->certificates.push_back(sk_X509_value(certificates, i));  // the stack's references move over
    // Frees the stack alone. Releasing its elements as well would leave the store with dangling
    // pointers.
    sk_X509_free(certificates);
    track(made);
    *store = made;
  }
  if (message != nullptr) {
    auto* made = new Message;
    made->cms = cms;
    // The message owns the signature now; with null here the free below does nothing. If no
    // message was asked for, that free releases it.
    cms = nullptr;
    track(made);
    *message = made;
  }
  CMS_ContentInfo_free(cms);
  return TRUE;
}

// Meant to be called twice: with null `data` to learn the size, then with a buffer of at least
// that size. A short buffer gets ERROR_MORE_DATA and the needed size.
BOOL WINAPI CryptMsgGetParam(HCRYPTMSG handle, DWORD parameter, DWORD index, void* data, DWORD* size) {
  if (!known(handle) || size == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (parameter != CMSG_SIGNER_INFO_PARAM) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  auto* message = static_cast<Message*>(handle);
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(message->cms);
  if (signers == nullptr || static_cast<int>(index) >= sk_CMS_SignerInfo_num(signers)) {
    SetLastError(static_cast<DWORD>(CRYPT_E_INVALID_INDEX));
    return FALSE;
  }
  // Both stay null when the signer is identified by key identifier instead of issuer and serial
  // number; such a signer is reported as CRYPT_E_NO_MATCH.
  X509_NAME* issuer = nullptr;
  ASN1_INTEGER* serial = nullptr;
  if (CMS_SignerInfo_get0_signer_id(sk_CMS_SignerInfo_value(signers, static_cast<int>(index)), nullptr, &issuer,
                                    &serial) != 1 ||
      issuer == nullptr || serial == nullptr) {
    SetLastError(static_cast<DWORD>(CRYPT_E_NO_MATCH));
    return FALSE;
  }
  const std::string name = der_name(issuer), number = serial_little_endian(serial);
  // One block holds the structure, then the issuer, then the serial: a 90-byte name and a 16-byte
  // serial need 106 bytes beyond the structure.
  const DWORD needed = static_cast<DWORD>(sizeof(CMSG_SIGNER_INFO) + name.size() + number.size());
  if (data == nullptr) {
    *size = needed;
    return TRUE;
  }
  if (*size < needed) {
    *size = needed;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  auto* info = static_cast<CMSG_SIGNER_INFO*>(data);
  // Only version, issuer and serial are filled in below; the other fields read as zero or null.
  std::memset(info, 0, sizeof(*info));
  info->dwVersion = 1;
  BYTE* tail = static_cast<BYTE*>(data) + sizeof(CMSG_SIGNER_INFO);
  std::memcpy(tail, name.data(), name.size());
  // Issuer and SerialNumber point into the caller's own buffer, so they're valid only while it
  // lives and stays in place.
  info->Issuer = {static_cast<DWORD>(name.size()), tail};
  std::memcpy(tail + name.size(), number.data(), number.size());
  info->SerialNumber = {static_cast<DWORD>(number.size()), tail + name.size()};
  *size = needed;
  return TRUE;
}

BOOL WINAPI CryptMsgClose(HCRYPTMSG handle) {
  if (handle == nullptr) return TRUE;
  // The address leaves the set before the object is freed, so the set never lists freed memory.
  if (!forget(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete static_cast<Message*>(handle);
  return TRUE;
}

// Finds the certificate whose issuer and serial equal those in `find_para`, in the form
// CryptMsgGetParam gives them. Returns the first match only; continuing from a previous one is
// refused.
PCCERT_CONTEXT WINAPI CertFindCertificateInStore(HCERTSTORE handle, DWORD, DWORD, DWORD find_type, const void* find_para,
                                                 PCCERT_CONTEXT previous) {
  if (!known(handle) || find_type != CERT_FIND_SUBJECT_CERT || find_para == nullptr || previous != nullptr) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  const auto* wanted = static_cast<const CERT_INFO*>(find_para);
  // Built with explicit lengths, as DER and serial bytes may contain zeros.
  const std::string issuer(reinterpret_cast<const char*>(wanted->Issuer.pbData), wanted->Issuer.cbData);
  const std::string serial(reinterpret_cast<const char*>(wanted->SerialNumber.pbData), wanted->SerialNumber.cbData);
  for (X509* certificate : static_cast<Store*>(handle)->certificates) {
    // Both sides are compared byte for byte, so the encodings must come from the same helpers that
    // CryptMsgGetParam uses.
    if (der_name(X509_get_issuer_name(certificate)) != issuer ||
        serial_little_endian(X509_get0_serialNumber(certificate)) != serial)
      continue;
    auto* context = new CertContext;
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length > 0) {
      context->der.assign(der, der + length);
      OPENSSL_free(der);
    }
    // The context takes its own reference, which keeps the certificate alive after CertCloseStore.
    X509_up_ref(certificate);
    context->x509 = certificate;
    // As the platform marks the certificates of a message store: both encodings.
    context->context.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    // Points into the context's own `der`, so it is set once that is filled, and `der` mustn't be
    // resized afterwards.
    context->context.pbCertEncoded = context->der.data();
    context->context.cbCertEncoded = static_cast<DWORD>(context->der.size());
    return &context->context;
  }
  SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  return nullptr;
}

BOOL WINAPI CertCloseStore(HCERTSTORE handle, DWORD) {
  if (handle == nullptr) return TRUE;
  if (!forget(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete static_cast<Store*>(handle);
  return TRUE;
}
