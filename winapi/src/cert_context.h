#pragma once
// A certificate context handed out by the stand-in, freed by CertFreeCertificateContext.

#include <openssl/x509.h>

#include <vector>

#include "winapi/authenticode.h"

namespace qorv::winapi::detail {

struct CertContext {
  CERT_CONTEXT context{};  // first: the handed-out pointer is the object's address
  std::vector<BYTE> der;
  X509* x509 = nullptr;
};

}  // namespace qorv::winapi::detail
