// The two loaders of the feature-flag store: the list file and the JSON document.
#include <cstdint>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "filesystem/filesystem_error.h"
#include "filesystem/no_follow.h"
#include "filesystem/open_files.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "qorv_util/feature_flags_loader.h"
#include "qorv_util/file.h"
#include "qorv_util/platform_win.h"
#include "utils/log.h"

namespace qorv::util::feature_flags {

namespace fs = qorv::filesystem;

namespace {

enum class flag_file { absent, refused, read };

// A file of the process's own that is there and cannot be taken (feature_flags::features).
void note_unreadable() {
  if (auto* store = features::instance()) store->note_unreadable_file();
}

// A flag file is a list of names: this bounds what a process reads, and holds in memory, before
// it has decided anything.
constexpr std::uint64_t kFlagFileLimit = 1 << 20;

// Reads a flag file into `text`; only a file that root or this user alone can have written and
// named counts. Its bytes are never logged: the file may be anything the name was made to reach.
flag_file read_flag_file(const std::string& path, std::string& text) {
  std::string why;
  switch (qorv::filesystem::read_owned_file(fs::path(path), kFlagFileLimit, text, why)) {
    case qorv::filesystem::owned_file::absent:
      return flag_file::absent;
    case qorv::filesystem::owned_file::read:
      return flag_file::read;
    case qorv::filesystem::owned_file::untrusted:
      QORV_LOG_ERROR("Ignoring feature flag file '%s': %s", path.c_str(), why.c_str());
      return flag_file::refused;
    case qorv::filesystem::owned_file::failed:
      break;
  }
  note_unreadable();
  QORV_LOG_ERROR("Cannot read feature flag file '%s': %s", path.c_str(), why.c_str());
  return flag_file::refused;
}

// Why a file did not parse, without the library's own text: that quotes the bytes it last read.
std::string parse_failure(const nlohmann::json::exception& e) {
  if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e))
    return "not JSON (error " + std::to_string(e.id) + " at byte " + std::to_string(parse->byte) + ")";
  return "not JSON (error " + std::to_string(e.id) + ")";
}

// A short description of a JSON value that is not a flag name, without walking into it (an
// element may nest deeper than the stack allows).
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::array:
      return "an array of " + std::to_string(value.size()) + " elements";
    case nlohmann::json::value_t::object:
      return "an object of " + std::to_string(value.size()) + " members";
    case nlohmann::json::value_t::binary:
      return "binary data";
    default:
      return value.dump();  // a number, a boolean or null
  }
}

}  // namespace

namespace list_loader {

void load(const std::string& file_name) {
  qorv::util::process::WinExecutablePathProvider provider;
  load_path(file_name, qorv::util::process::get_executable_directory(provider), true);
}

void load_path(const std::string& file_name, const std::string& folder_text, bool recurse) {
  // Iterative, so a deep folder cannot exhaust the stack; same order as one call per folder.
  fs::path folder(folder_text);
  for (;;) {
    if (!folder.is_absolute()) return;
    const fs::path file = folder / fs::path(file_name);
    std::string text;
    if (read_flag_file(file.string(), text) == flag_file::read) {
      std::istringstream lines(text);
      parse_lines(lines);
    }
    if (!recurse) return;
    const fs::path parent = folder.parent_path();
    // The root folder is read too; the search ends there (or where no parent is left), not one
    // step later: the root's parent names the root again ("C:" for "C:\").
    if (folder == folder.root_path() || parent == folder || parent.empty()) return;
    folder = parent;
  }
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// A line is "<name> = <value>" with optional blanks around both; a name is two or more characters
// of letters, digits, blanks, dots and underscores that starts and ends with a letter or digit; a
// value is one of the boolean words, in any case. Matched in one pass: a pattern engine recurses
// per character and a long line would exhaust the stack.
bool match_line(const std::string& line, std::string& name, std::string& value) {
  const size_t eq = line.find('=');
  if (eq == std::string::npos || line.find('=', eq + 1) != std::string::npos) return false;
  size_t name_end = eq;
  while (name_end > 0 && is_space(line[name_end - 1])) --name_end;
  if (name_end < 2 || !is_alnum(line[0]) || !is_alnum(line[name_end - 1])) return false;
  for (size_t i = 1; i + 1 < name_end; ++i) {
    const char c = line[i];
    if (!is_alnum(c) && c != ' ' && c != '.' && c != '_') return false;
  }
  size_t value_begin = eq + 1, value_end = line.size();
  while (value_begin < value_end && is_space(line[value_begin])) ++value_begin;
  while (value_end > value_begin && is_space(line[value_end - 1])) --value_end;
  std::string word = line.substr(value_begin, value_end - value_begin);
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const char* const words[] = {"0", "1", "false", "true", "off", "on", "yes", "no"};
  for (const char* w : words) {
    if (word == w) {
      name = line.substr(0, name_end);
      value = line.substr(value_begin, value_end - value_begin);
      return true;
    }
  }
  return false;
}

void parse_lines(std::istream& lines) {
  auto* store = features::instance();
  if (store == nullptr) return;
  std::string line, name, value;
  while (std::getline(lines, line, '\n')) {
    if (match_line(line, name, value)) store->set(name, parse_value(value));
  }
}

bool parse_value(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "true" || lower == "1" || lower == "yes" || lower == "on";
}

}  // namespace list_loader

namespace json_loader {
namespace {

// Switches on the names of the "featureFlags" array of `text`, the file `shown`.
void switch_on_listed(const std::string& text, const std::string& shown) {
  auto* store = features::instance();
  if (store == nullptr) return;
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text, nullptr, true, false);
  } catch (const nlohmann::json::exception& e) {
    store->note_unreadable_file();
    QORV_LOG_ERROR("Cannot parse feature flag file '%s' (%zu bytes): %s", shown.c_str(), text.size(),
                   parse_failure(e).c_str());
    return;
  }
  if (!document.is_object()) return;
  auto it = document.find("featureFlags");
  if (it == document.end() || !it->is_array()) return;
  for (const nlohmann::json& name : *it) {
    // An entry that is no string is skipped; the others still apply.
    if (!name.is_string()) {
      QORV_LOG_WARN("Skipping a feature flag entry that is not a string: %s", describe(name).c_str());
      continue;
    }
    store->set(name.get<std::string>(), true);
  }
}

}  // namespace

void load(const std::string& path) {
  std::string text;
  switch (read_flag_file(path, text)) {
    case flag_file::absent:
      QORV_LOG_ERROR("Cannot load json features flags! '%s' does not exist!\n", path.c_str());
      return;
    case flag_file::refused:
      return;
    case flag_file::read:
      break;
  }
  switch_on_listed(text, path);
}

void load(const fs::folder_handle& folder, const std::string& name, const std::string& shown) {
  std::error_code ec;
  bool whole = false;
  // A cache whose bytes another user could have written (root's file open to others, an older
  // build's bits) is the product's own, unread: its flags are unknown, never taken as none.
  const std::string text = folder.read_private_file(name, kFlagFileLimit, whole, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory)
      QORV_LOG_ERROR("Cannot load json features flags! '%s' does not exist!\n", shown.c_str());
    else if (ec == std::errc::permission_denied)
      QORV_LOG_ERROR("Ignoring feature flag file '%s': not a regular file with one name that only root or this "
                     "user may write; left as it is",
                     shown.c_str());
    else
      QORV_LOG_ERROR("Ignoring feature flag file '%s': %s", shown.c_str(), fs::error_text(ec).c_str());
    // Only root or this user can have put anything in the opened data folder: what stands at the
    // name and cannot be read is the product's own.
    if (ec != std::errc::no_such_file_or_directory) note_unreadable();
    return;
  }
  if (!whole) {
    note_unreadable();
    QORV_LOG_ERROR("Ignoring feature flag file '%s': larger than %llu bytes", shown.c_str(),
                   static_cast<unsigned long long>(kFlagFileLimit));
    return;
  }
  switch_on_listed(text, shown);
}

}  // namespace json_loader

}  // namespace qorv::util::feature_flags
