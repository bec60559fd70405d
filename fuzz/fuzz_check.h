#pragma once
// What every fuzz target shares: the libFuzzer entry point's declaration and a check that stops
// the run with a message when a property of the parser does not hold. A plain assert would vanish
// in release builds; a property failure must stop the fuzzer there too.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

#define QORV_FUZZ_CHECK(condition)                                                           \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (false)

namespace qorv::fuzz {

// Cuts an input into parts: a leading byte or a length-prefixed piece at a time, the rest last.
// Running out of bytes gives zeros and empty pieces, never an error.
class InputCutter {
 public:
  InputCutter(const std::uint8_t* data, std::size_t size)
      : text_(reinterpret_cast<const char*>(data), size) {}

  std::uint8_t byte() {
    if (text_.empty()) return 0;
    const auto value = static_cast<std::uint8_t>(text_.front());
    text_.remove_prefix(1);
    return value;
  }
  // A piece whose length (0..255) is given by the next byte.
  std::string piece() {
    // The length byte is taken before the size is read: argument order is up to the compiler.
    const std::size_t announced = byte();
    const std::size_t length = std::min(announced, text_.size());
    std::string out(text_.substr(0, length));
    text_.remove_prefix(length);
    return out;
  }
  std::string rest() {
    std::string out(text_);
    text_ = {};
    return out;
  }
  bool empty() const { return text_.empty(); }

 private:
  std::string_view text_;
};

}  // namespace qorv::fuzz
