#pragma once
#include <string>

namespace qorv::util {

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(const std::string& bytes);

}  // namespace qorv::util
