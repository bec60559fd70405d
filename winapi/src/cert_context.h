#pragma once
// A certificate context handed out by the stand-in, freed by CertFreeCertificateContext.

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <vector>

#include "winapi/authenticode.h"

namespace qorv::winapi::detail {

struct CertContext {
  CERT_CONTEXT context{};  // first: the handed-out pointer is the object's address
  std::vector<BYTE> der;
  X509* x509 = nullptr;
};

// A signature is small; one larger than this is no signature.
constexpr long kSignatureLimit = 1 << 20;

// The regular file `name` of the opened `folder` (not followed), or at the path `name` when
// `folder` is AT_FDCWD, up to kSignatureLimit bytes; nothing for anything else (a pipe, a device,
// a larger file), so that a file planted beside a program can neither hold nor swell its check.
std::optional<std::string> read_signature_file(int folder, const std::string& name);

}  // namespace qorv::winapi::detail
