// Version texts: two texts, split at the first newline. A malformed text is refused with
// std::invalid_argument (std::out_of_range for a component beyond 32 bits); a normalized text normalizes to itself and compares equal to the text it
// came from; comparison is antisymmetric and agrees with satisfies().

#include <stdexcept>
#include <string>

#include "fuzz_check.h"
#include "utils/version.h"

namespace version = utils::version;

namespace {

bool normalized(const std::string& text, std::string& out) {
  try {
    out = version::normalize(text);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  } catch (const std::out_of_range&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\n');
  const std::string a = input.substr(0, cut);
  const std::string b = cut == std::string::npos ? std::string("1.0") : input.substr(cut + 1);

  std::string na, nb;
  const bool a_ok = normalized(a, na);
  const bool b_ok = normalized(b, nb);
  if (a_ok) {
    std::string again;
    QORV_FUZZ_CHECK(normalized(na, again));
    QORV_FUZZ_CHECK(again == na);
    QORV_FUZZ_CHECK(version::compare(a, na) == 0);
    QORV_FUZZ_CHECK(version::compare(a, a) == 0);
  }
  if (a_ok && b_ok) {
    const int ab = version::compare(a, b);
    QORV_FUZZ_CHECK(ab >= -1 && ab <= 1);
    QORV_FUZZ_CHECK(version::compare(b, a) == -ab);
    QORV_FUZZ_CHECK((ab == 0) == (na == nb));
    QORV_FUZZ_CHECK(version::satisfies(a, version::AtLeast, b) == (ab >= 0));
  } else {
    bool threw = false;
    try {
      version::compare(a, b);
    } catch (const std::invalid_argument&) {
      threw = true;
    } catch (const std::out_of_range&) {
      threw = true;
    }
    QORV_FUZZ_CHECK(threw);
  }
  return 0;
}
