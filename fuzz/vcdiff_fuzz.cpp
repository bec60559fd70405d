// The VCDIFF decoder, fed a delta in pieces of the input's choosing against a small source taken
// from the input. Whatever the bytes, it decodes or refuses with its own error; its output never
// passes the limit, and what reaches the sink is exactly what it counts. Then the same bytes read
// as a recipe for a target (pieces of the source, runs, repeats of itself, literals): the delta the
// tests' own writer makes of it, in the form the input picks, decodes to exactly that target (under
// a limit of the target's size too, and is refused under one byte less), and against a damaged source, or with a literal byte of a window changed, it is refused or still
// gives exactly the target, never other bytes.

#include <cstring>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "fuzz_delta.h"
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
  const std::string source_bytes = cut.piece();
  memory_source source(source_bytes);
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

  const std::string target = qorv::fuzz::follow_recipe(source_bytes, delta);
  const auto options = qorv::fuzz::writer_options(static_cast<std::uint8_t>(piece - 1));
  const std::string made = qorv::test::vcdiff_encode(source_bytes, target, options);
  // A delta of the writer decoded against `from`: the bytes given out, and whether it was refused.
  const auto decode = [&](const std::string& from, bool& refused, const std::string& encoded,
                          std::optional<std::uint64_t> limit = std::nullopt) {
    memory_source src(from);
    std::string decoded;
    qorv::pipeline::vcdiff_decoder decoder(
        &src, [&](const std::uint8_t* p, std::size_t n) { decoded.append(reinterpret_cast<const char*>(p), n); },
        limit);
    refused = false;
    try {
      for (std::size_t at = 0; at < encoded.size(); at += piece)
        decoder.feed(reinterpret_cast<const std::uint8_t*>(encoded.data()) + at, std::min(piece, encoded.size() - at));
      decoder.finish();
    } catch (const qorv::pipeline::vcdiff_error&) {
      refused = true;
    }
    return decoded;
  };
  bool refused = false;
  QORV_FUZZ_CHECK(decode(source_bytes, refused, made) == target && !refused);
  // The limit at both edges: the target's size passes, one byte less is refused before that window
  // gives out anything.
  QORV_FUZZ_CHECK(decode(source_bytes, refused, made, target.size()) == target && !refused);
  if (!target.empty()) {
    const std::string cut_short = decode(source_bytes, refused, made, target.size() - 1);
    QORV_FUZZ_CHECK(refused && cut_short.size() < target.size() && target.compare(0, cut_short.size(), cut_short) == 0);
  }
  // A source with one byte changed (where the input says): with each window's Adler-32 stored, the
  // delta is refused at the window that copies the changed byte, or gives exactly the target when
  // none does; a refused window gives out nothing, so what came out is the target's beginning.
  if (options.adler32 && !source_bytes.empty()) {
    std::string damaged = source_bytes;
    damaged[(piece * 131 + delta.size()) % damaged.size()] ^= 0x5A;
    const std::string decoded = decode(damaged, refused, made);
    QORV_FUZZ_CHECK(refused ? target.compare(0, decoded.size(), decoded) == 0 : decoded == target);
  }
  // The same with a literal byte of a window changed in place of the source (where the windows
  // have no literal byte at that place, the delta is unchanged and decodes whole).
  if (options.adler32) {
    auto damaging = options;
    damaging.damage_data_at = static_cast<std::int64_t>((piece * 131 + delta.size()) % (target.size() + 1));
    const std::string damaged_delta = qorv::test::vcdiff_encode(source_bytes, target, damaging);
    const std::string from_damaged_window = decode(source_bytes, refused, damaged_delta);
    QORV_FUZZ_CHECK(refused ? target.compare(0, from_damaged_window.size(), from_damaged_window) == 0
                            : from_damaged_window == target);
  }
  return 0;
}
