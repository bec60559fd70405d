#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qorv::util {

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(const std::string& bytes);

// The SHA-256 digest of `bytes`, its 32 bytes.
std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// `digest` as 64 lower-case hexadecimal digits, as sha256_hex writes it.
std::string hex_of(const std::array<std::uint8_t, 32>& digest);

}  // namespace qorv::util
