#pragma once
// JSON text of the installer's own files written by hand where a list grows with the product (one
// entry or line a file): the runtime's JSON printer builds a value per entry, which costs more
// than the rest of the step. Internal to the installer library.

#include <array>
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace qorv::installer::detail {

// How append_json_string takes each byte: as it is (0), after a backslash (1: '"' and '\\'), or
// through the printer (2: control characters and every byte past printable ASCII).
inline constexpr std::array<unsigned char, 256> kJsonByteKinds = [] {
  std::array<unsigned char, 256> kinds{};
  for (std::size_t c = 0; c < kinds.size(); ++c) kinds[c] = c < 0x20 || c >= 0x7F ? 2 : 0;
  kinds['"'] = kinds['\\'] = 1;
  return kinds;
}();

// Appends `text` as a JSON string, as nlohmann's printer writes it (not ASCII-only). Text of
// printable ASCII is escaped here, in one pass; any other goes through the printer, whose rule for
// bytes that are no UTF-8 (`invalid`: strict throws, replace writes U+FFFD) then holds.
inline void append_json_string(std::string& out, const std::string& text,
                               nlohmann::json::error_handler_t invalid = nlohmann::json::error_handler_t::strict) {
  const std::size_t start = out.size();
  // Room for the worst case (every byte escaped), written through a pointer and cut to size after.
  out.resize(start + 2 * text.size() + 2);
  char* to = out.data() + start;
  *to++ = '"';
  for (const char c : text) {
    const unsigned char kind = kJsonByteKinds[static_cast<unsigned char>(c)];
    if (kind == 2) {
      out.resize(start);
      out += nlohmann::json(text).dump(-1, ' ', false, invalid);
      return;
    }
    if (kind == 1) *to++ = '\\';
    *to++ = c;
  }
  *to++ = '"';
  out.resize(static_cast<std::size_t>(to - out.data()));
}

}  // namespace qorv::installer::detail
