#pragma once
// A certificate context handed out by the stand-in, freed by CertFreeCertificateContext.

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <cstdint>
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

// The largest file whose signature is checked: a program image's offsets are 32-bit.
constexpr std::uint64_t kSignedFileLimit = std::uint64_t{4} << 30;

// The content of the file open as `fd` for a signature's digest, a source the caller frees with
// BIO_free (`fd` stays the caller's, open for the source's life): the file's bytes from its start,
// no more than it held when the source was made, whatever is written to it meanwhile. BIO_reset
// reads it again from its start; BIO_eof answers 1 once all of it was read, else 0. Null unless
// `fd` is a regular file of at most `limit` bytes (a device or a pipe could be read for ever).
BIO* new_bounded_content(int fd, std::uint64_t limit = kSignedFileLimit);

}  // namespace qorv::winapi::detail
