/*
 * Yields n pseudo-random bytes, zeros included, that repeat exactly for a given seed.
 */
#include "test_support/random_bytes.h"

#include <random>

namespace qorv::test {

std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

}  // namespace qorv::test
