#pragma once
// What the delta targets share: a target built from a source by the input's recipe, and the
// writer's options picked by one byte.

#include <algorithm>
#include <cstdint>
#include <string>

#include "test_support/vcdiff_writer.h"

namespace qorv::fuzz {

// A target made of the source and itself as `recipe` says, two bytes a step: pieces of the source,
// runs of one byte, repeats of its own earlier bytes (overlapping ones too), literals.
inline std::string follow_recipe(const std::string& source, const std::string& recipe) {
  std::string target;
  for (std::size_t i = 0; i + 1 < recipe.size(); i += 2) {
    const auto op = static_cast<std::uint8_t>(recipe[i]);
    const auto arg = static_cast<std::uint8_t>(recipe[i + 1]);
    const std::size_t count = (op & 0x3F) + 1u;
    if (op < 0x40 && !source.empty()) {
      target += source.substr(arg * 251u % source.size(), count);
    } else if (op >= 0x40 && op < 0x80) {
      target.append(count, static_cast<char>(arg));
    } else if (op >= 0x80 && op < 0xC0 && !target.empty()) {
      const std::size_t back = std::min<std::size_t>(target.size(), arg + 1u);
      for (std::size_t k = 0; k < count; ++k) target += target[target.size() - back];
    } else {
      target += static_cast<char>(arg);
    }
  }
  return target;
}

inline qorv::test::vcdiff_writer_options writer_options(std::uint8_t choice) {
  qorv::test::vcdiff_writer_options options;
  options.window = (choice + 1u) * 37;
  options.adler32 = choice & 1;
  options.lzma = choice & 2;
  options.app_header = choice & 4 ? "target//source/" : "";
  options.seed = choice;
  return options;
}

}  // namespace qorv::fuzz
