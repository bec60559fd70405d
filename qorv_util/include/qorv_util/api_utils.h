#pragma once
// Signature checks of executable files: whether a file carries a valid, trusted signature, and
// whether it was signed with exactly the certificate that signed the running executable (read
// from the running program's own signature once per process). Revocation is not checked.
// Any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

struct x509_st;

namespace qorv::api {

struct CertificateFree {
  void operator()(x509_st* certificate) const;
};
using Certificate = std::unique_ptr<x509_st, CertificateFree>;

// True when the file's signature verifies against the machine's trusted roots.
bool VerifyFileSignature(const std::string& path);
// True when the file's signer certificate equals the running executable's (whole certificates
// compared, not publisher names). False, and a log line, when the running executable is unsigned.
bool IsInternalClient(const std::string& path);
// The certificate that signed a verified file, or null. Throws when the path is not valid UTF-8
// or the certificate cannot be decoded.
Certificate GetSignerCertificate(const std::string& path);

// The same checks over a file opened before (a HANDLE of CreateFileW with GENERIC_READ): the bytes
// verified are read through `opened`, so what was checked is what that handle holds even when the
// path names another file by now; `path` names the file in the log and its signature. A null
// handle checks the file at `path`.
bool VerifyFileSignature(const std::string& path, void* opened);
bool IsInternalClient(const std::string& path, void* opened);
Certificate GetSignerCertificate(const std::string& path, void* opened);
// The subject name of the certificate that signed the verified bytes (as CertGetNameStringW gives
// it), or nothing when the signature does not verify. Read as above: through `opened` when given.
std::optional<std::wstring> GetSignerName(const std::wstring& path, void* opened);

// Tests only: called right after each verification, before its signer is taken.
void set_after_verification_hook_for_test(std::function<void()> hook);

}  // namespace qorv::api
