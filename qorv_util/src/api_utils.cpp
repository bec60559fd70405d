// Signature checks of executable files, through an opened handle.
#include "qorv_util/api_utils.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <wincrypt.h>
#include <windows.h>

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "filesystem/filesystem_error.h"
#include "qorv_util/platform_win.h"
#include "utils/log.h"
#include "utils/string/format.h"
#include "utils/string/unicode.h"

namespace qorv::api {
namespace {

// Checks that an executable file carries a valid signature and tells who signed it. The public
// functions funnel into verify, which runs WinVerifyTrust and, on request, copies the signer's
// certificate or name out of the state that run left open. The certificate becomes an OpenSSL
// object through ParseCertificate, so IsInternalClient can compare a client's signer with that of
// the running program. The program's own certificate is fetched once under a mutex and then kept.
// Bad paths and unparsable certificates surface as exceptions, a signature that does not verify as
// false or an empty result.
std::wstring to_wide_or_throw(const std::string& path) {
  if (!utils::string::unicode::is_valid_utf8(path)) throw std::range_error("bad conversion: the path is not UTF-8");
  return util::platform::to_wstring(path);
}

// ERR_get_error removes the entry it returns, so the loop empties the thread's error queue and
// stale entries cannot show up in a later message. Two queued errors give "what; first; second".
std::runtime_error openssl_error(const char* what) {
  std::string text = what;
  for (unsigned long code; (code = ERR_get_error()) != 0;) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    text += std::string("; ") + buffer;
  }
  return std::runtime_error(text);
}

using PemPassword = int (*)(char*, int, int, void*);

// The caller keeps ownership of data. The callback and its argument serve only the PEM branch,
// where OpenSSL asks them for a password if the text is encrypted.
Certificate ParseCertificate(DWORD encoding, const BYTE* data, DWORD length, PemPassword callback, void* argument) {
  if (!(encoding & (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING)) || data == nullptr || length == 0)
    throw std::system_error(qorv::filesystem::platform_error(ERROR_INVALID_PARAMETER),
                            "ParseCertificate: invalid parameter");
  // The platform marks certificates of a signed message X509 | PKCS7: the X.509 bit decides.
  if (encoding & X509_ASN_ENCODING) {
    // d2i_X509 moves the pointer it is given past the bytes it used, so it gets a copy and data
    // keeps its value.
    const unsigned char* cursor = data;
    Certificate certificate(d2i_X509(nullptr, &cursor, static_cast<long>(length)));
    if (!certificate) throw openssl_error("d2i_X509 failed");
    return certificate;
  }
  // The BIO reads the caller's bytes in place without copying them, so data must outlive it. The
  // unique_ptr frees it on the throwing paths too.
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(data, static_cast<int>(length)), BIO_free);
  if (!bio) throw openssl_error("BIO_new_mem_buf failed");
  Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, callback, argument));
  if (!certificate) throw openssl_error("PEM_read_bio_X509 failed");
  return certificate;
}

// Returned by reference so that verify can call the hook and the setter can replace it. No lock
// guards it: set it while no verification is running.
std::function<void()>& after_verification_hook() {
  static std::function<void()> hook;
  return hook;
}

// The subject name of a certificate as CertGetNameStringW gives it for CERT_NAME_ATTR_TYPE.
std::wstring name_of(PCCERT_CONTEXT certificate) {
  // The size counts the terminator: a name of 5 characters gives 6, and a missing name gives 1,
  // which ends up as an empty string.
  const DWORD size = CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0, nullptr, nullptr, 0);
  std::wstring name(size, L'\0');
  CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0, nullptr, name.data(), size);
  if (!name.empty()) name.pop_back();  // the terminator
  return name;
}

// Whether the file's signature verifies; with `signer` or `signer_name`, also the certificate (or
// its name) that signed the very signature verified, taken from the verification's own state (a
// second read of the file or its signature could meet another one).
bool verify(const std::wstring& path, HANDLE opened, Certificate* signer = nullptr,
            std::wstring* signer_name = nullptr) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof(file);
  file.pcwszFilePath = path.c_str();
  // With a handle, WinVerifyTrust reads the file through it; with null it opens the path itself.
  // The path must be filled in either way.
  file.hFile = opened;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  // Keeps the provider state alive after the call, which the signer lookup below needs. It also
  // obliges a second call with the close action, whatever the result.
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG result = WinVerifyTrust(nullptr, &action, &data);
  if (after_verification_hook()) after_verification_hook()();
  struct Close {
    WINTRUST_DATA& data;
    GUID& action;
    // Runs on every return below and when parsing the certificate throws. The certificate context
    // belongs to this state, so the name and certificate must be copied out before it is closed.
    ~Close() {
      data.dwStateAction = WTD_STATEACTION_CLOSE;
      WinVerifyTrust(nullptr, &action, &data);
    }
  } close{data, action};
  // A caller that passes no output pointer needs just the verdict, so the signer lookup is
  // skipped.
  if (result != 0 || (signer == nullptr && signer_name == nullptr)) return result == 0;
  const CRYPT_PROVIDER_SGNR* first =
      WTHelperGetProvSignerFromChain(WTHelperProvDataFromStateData(data.hWVTStateData), 0, FALSE, 0);
  // A verified file whose signer cannot be found counts as a failure, so true means that the
  // requested outputs were filled. Entry 0 of the chain is the signer's own certificate, not an
  // issuer's.
  if (first == nullptr || first->csCertChain == 0 || first->pasCertChain[0].pCert == nullptr) return false;
  PCCERT_CONTEXT context = first->pasCertChain[0].pCert;
  if (signer_name != nullptr) *signer_name = name_of(context);
  if (signer != nullptr)
    *signer = ParseCertificate(context->dwCertEncodingType, context->pbCertEncoded, context->cbCertEncoded, nullptr,
                               nullptr);
  return true;
}

// The message is an argument and not the format, so a percent sign in a file path is not taken as
// a conversion at this step.
void log_line(int level, const std::string& message) {
  utils::log::write(level, __FILE__, __LINE__, "qorv::api::IsInternalClient",
                    utils::string::format("[%s] %s", "api_server", message.c_str()));
}

}  // namespace

void CertificateFree::operator()(x509_st* certificate) const { X509_free(certificate); }

bool VerifyFileSignature(const std::string& path) { return VerifyFileSignature(path, nullptr); }

bool VerifyFileSignature(const std::string& path, void* opened) { return verify(to_wide_or_throw(path), opened); }

Certificate GetSignerCertificate(const std::string& path) { return GetSignerCertificate(path, nullptr); }

// Null means that the signature did not verify or has no signer. A path that is not UTF-8 and a
// certificate that OpenSSL cannot parse throw instead.
Certificate GetSignerCertificate(const std::string& path, void* opened) {
  Certificate signer;
  if (!verify(to_wide_or_throw(path), opened, &signer)) return nullptr;
  return signer;
}

// Takes a wide path, so no UTF-8 check applies. An empty optional means no verified signer, while
// an empty string means a signer without such a name.
std::optional<std::wstring> GetSignerName(const std::wstring& path, void* opened) {
  std::wstring name;
  if (!verify(path, opened, nullptr, &name)) return std::nullopt;
  return name;
}

// An empty function turns the hook off, because verify tests it before calling.
void set_after_verification_hook_for_test(std::function<void()> hook) { after_verification_hook() = std::move(hook); }

bool IsInternalClient(const std::string& path) { return IsInternalClient(path, nullptr); }

bool IsInternalClient(const std::string& path, void* opened) {
  static std::mutex mutex;
  static bool settled = false;
  // Held by a pointer that is never deleted, so no destructor frees the certificate at exit while
  // another thread may still compare with it.
  static Certificate* own = new Certificate;  // lives to process exit
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!settled) {
      *own = GetSignerCertificate(util::process::get_executable_path());  // a throw leaves it for the next call
      // Set after the assignment, and also when the result is null: an unsigned program is looked
      // up once and then refuses its clients without another check. Once this is set, own is not
      // written again, so reading it below needs no lock.
      settled = true;
    }
  }
  if (!*own) {
    log_line(utils::log::info,
             utils::string::format("Signature check for %s failed because current executable signature is invalid!\n",
                                   path.c_str()));
    return false;
  }
  Certificate theirs = GetSignerCertificate(path, opened);
  // X509_cmp gives 0 just for the same certificate. A client signed with another certificate of
  // the same publisher, such as a renewed one, does not pass.
  if (!theirs || X509_cmp(theirs.get(), own->get()) != 0) {
    log_line(utils::log::warning, utils::string::format("Signature check for %s - FAILED\n", path.c_str()));
    return false;
  }
  log_line(utils::log::info, utils::string::format("Signature check for %s - PASSED\n", path.c_str()));
  return true;
}

}  // namespace qorv::api
