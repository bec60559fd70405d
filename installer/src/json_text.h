#pragma once
// JSON text of the installer's own files written by hand where a list grows with the product (one
// entry or line a file): the runtime's JSON printer builds a value per entry, which costs more
// than the rest of the step. Internal to the installer library.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace qorv::installer::detail {

// Appends `text` as a JSON string, as nlohmann's printer writes it (not ASCII-only). Text of
// printable ASCII is escaped here; any other goes through the printer, whose rule for bytes that
// are no UTF-8 (`invalid`: strict throws, replace writes U+FFFD) then holds.
inline void append_json_string(std::string& out, const std::string& text,
                               nlohmann::json::error_handler_t invalid = nlohmann::json::error_handler_t::strict) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) {
      out += nlohmann::json(text).dump(-1, ' ', false, invalid);
      return;
    }
  }
  // Whole runs between the characters escaped: a file's path seldom has any.
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"' && text[i] != '\\') continue;
    out.append(text, run, i - run);
    out += '\\';
    run = i;
  }
  out.append(text, run, std::string::npos);
  out += '"';
}

}  // namespace qorv::installer::detail
