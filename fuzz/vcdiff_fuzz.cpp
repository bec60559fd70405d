// The VCDIFF decoder, fed a delta in pieces of the input's choosing against a small source taken
// from the input. Whatever the bytes, it decodes or refuses with its own error; its output never
// passes the limit, and what reaches the sink is exactly what it counts.

#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "pipeline/capsule/vcdiff_decoder.h"

namespace {

class memory_source : public qorv::pipeline::vcdiff_source {
 public:
  explicit memory_source(std::string bytes) : bytes_(std::move(bytes)) {}
  void read(std::uint64_t offset, std::uint8_t* out, std::size_t size) override {
    if (offset > bytes_.size() || size > bytes_.size() - offset)
      throw qorv::pipeline::vcdiff_error(qorv::pipeline::vcdiff_error::source_error, "short source");
    std::memcpy(out, bytes_.data() + offset, size);
  }

 private:
  std::string bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::InputCutter cut(data, size);
  const std::size_t piece = cut.byte() + 1;
  memory_source source(cut.piece());
  const std::string delta = cut.rest();
  constexpr std::uint64_t kLimit = 1 << 20;
  std::uint64_t received = 0;
  qorv::pipeline::vcdiff_decoder decoder(
      &source, [&](const std::uint8_t*, std::size_t n) { received += n; }, kLimit);
  try {
    for (std::size_t at = 0; at < delta.size(); at += piece)
      decoder.feed(reinterpret_cast<const std::uint8_t*>(delta.data()) + at, std::min(piece, delta.size() - at));
    decoder.finish();
  } catch (const qorv::pipeline::vcdiff_error&) {
  }
  QORV_FUZZ_CHECK(received == decoder.total_out());
  QORV_FUZZ_CHECK(received <= kLimit);
  return 0;
}
