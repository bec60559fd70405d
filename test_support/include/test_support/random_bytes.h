#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qorv::test {

// `n` bytes drawn from a Mersenne twister seeded with `seed`, the low eight bits of one draw per
// byte: the same bytes for the same arguments on every build. Compiled with the library, at the
// build's level: test sources compile unoptimised, where a call of the generator per byte made a
// fixture of 144 MiB cost most of its test's processor time.
std::string random_bytes(std::size_t n, std::uint32_t seed);

}  // namespace qorv::test
