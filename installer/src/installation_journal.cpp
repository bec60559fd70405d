// The steps of one installation that its record cannot show before it is saved.
#include "installation_journal.h"

#include "json_text.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "filesystem/filesystem_error.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "filesystem/temporary_file.h"
#include "path_elements.h"
#include "record_folder.h"
#include "utils/log.h"

namespace qorv::installer::detail {

namespace fs = qorv::filesystem;

namespace {

constexpr const char* kJournalName = "installation.journal";
constexpr const char* kFolder = "folder";
constexpr const char* kFile = "file";
constexpr const char* kStaged = "staged";
constexpr const char* kInPlace = "in_place";
constexpr const char* kStartMenuFolder = "start_menu_folder";
constexpr std::string_view kStagedMark = ".qorv-new-";
constexpr std::size_t kStagedDigits = 16;
constexpr std::size_t kEarlierStagedDigits = 8;

bool all_hex(std::string_view text) {
  for (const char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The staged names earlier builds gave: the mark and 16 hex digits, or a name, the mark and 8.
bool is_earlier_staged_name(std::string_view name) {
  if (name.size() == kStagedMark.size() + kStagedDigits && name.substr(0, kStagedMark.size()) == kStagedMark)
    return all_hex(name.substr(kStagedMark.size()));
  const std::size_t tail = kStagedMark.size() + kEarlierStagedDigits;
  return name.size() > tail && name.substr(name.size() - tail, kStagedMark.size()) == kStagedMark &&
         all_hex(name.substr(name.size() - kEarlierStagedDigits));
}

// A journalled path as its folder and its name, by their text.
std::pair<std::string, std::string> folder_and_name(const std::string& path) {
  const fs::path parsed(path);
  return {parsed.parent_path().string(), parsed.filename().string()};
}

// One JSON object a line, {"<kind>":"<path>"}: JSON escapes every control character, so each line
// holds one line end.
template <typename Paths, typename Text>
void append_lines(std::string& lines, const char* kind, const Paths& paths, const Text& text) {
  for (const auto& path : paths) {
    lines += "{\"";
    lines += kind;
    lines += "\":";
    append_json_string(lines, text(path), nlohmann::json::error_handler_t::replace);
    lines += "}\n";
  }
}

std::string lines_of(const char* kind, const std::vector<std::string>& paths) {
  std::string lines;
  append_lines(lines, kind, paths, [](const std::string& path) -> const std::string& { return path; });
  return lines;
}

// A journal that is there and cannot be taken: said in the log with its reason, as the record's
// refusals are, and thrown so that nothing is installed over it.
[[noreturn]] void refuse(const std::string& why) {
  QORV_LOG_ERROR("The installation journal %s\n", why.c_str());
  throw std::runtime_error("the installation journal " + why);
}

}  // namespace

std::string staged_name(const std::string& destination) {
  // A name after a backslash that follows a name is joined again by its text, as the path's
  // grammar would join it: no conversion a file.
  const std::size_t cut = last_separator(destination);
  if (cut != std::string::npos && cut > 2 && cut + 1 < destination.size() && destination[cut] == '\\' &&
      !is_separator(destination[cut - 1]) && destination[cut - 1] != ':') {
    std::string staged(destination, 0, cut + 1);
    staged += fs::temporary_file::draw_name(destination.substr(cut + 1));
    return staged;
  }
  const fs::path final_name(destination);
  return (final_name.parent_path() / fs::path(fs::temporary_file::draw_name(final_name.filename().string()))).string();
}

installation_journal::installation_journal(const fs::folder_handle& folder) : folder_(folder) {}

void installation_journal::note_folder(const std::string& folder) { append(lines_of(kFolder, {folder})); }

void installation_journal::note_start_menu_folder(const std::string& folder) {
  append(lines_of(kStartMenuFolder, {folder}));
}

void installation_journal::note_staged(const std::string& staged) { append(lines_of(kStaged, {staged})); }

void installation_journal::note_staged(const std::vector<std::string>& staged) { append(lines_of(kStaged, staged)); }

void installation_journal::note_ahead(const std::vector<std::string>& folders, const std::vector<std::string>& staged,
                                      const std::vector<std::string>& files) {
  append(lines_of(kFolder, folders) + lines_of(kStaged, staged) + lines_of(kFile, files));
}

void installation_journal::note_ahead(const std::vector<std::string>& folders,
                                      const std::vector<const std::string*>& staged,
                                      const std::vector<const std::string*>& files,
                                      const std::vector<const std::string*>& in_place) {
  const auto text = [](const std::string* path) -> const std::string& { return *path; };
  lines_.clear();
  append_lines(lines_, kFolder, folders, [](const std::string& path) -> const std::string& { return path; });
  append_lines(lines_, kStaged, staged, text);
  append_lines(lines_, kFile, files, text);
  append_lines(lines_, kInPlace, in_place, text);
  append(lines_);
}

void installation_journal::append(const std::string& lines) {
  if (lines.empty()) return;
  std::error_code ec;
  if (!file_) {
    file_ = folder_.open_append(kJournalName, ec);
    if (!file_) throw std::runtime_error("Cannot open the installation journal: " + fs::error_text(ec));
    // A line torn by an earlier kill is closed first, so that it cannot swallow the next one.
    size_ = file_.size();
    if (size_ > 0 && file_.last_byte() != '\n') {
      if (!file_.append("\n", false, ec))
        throw std::runtime_error("Cannot write the installation journal: " + fs::error_text(ec));
      ++size_;
    }
  }
  // Past its bound the next run would refuse the journal, and every installation after it.
  if (lines.size() > kReadLimit - std::min(size_, kReadLimit))
    throw std::runtime_error("The installation journal would grow past its bound");
  // Synced before the step it announces: a power loss must not keep the step and lose its line.
  if (!file_.append(lines, true, ec)) throw std::runtime_error("Cannot write the installation journal: " + fs::error_text(ec));
  size_ += lines.size();
}

std::vector<std::string> installation_journal::staged_copies(const steps& found) {
  std::unordered_map<std::string, std::vector<std::string>> files_by_folder;
  for (const std::string& file : found.files) {
    auto [folder, name] = folder_and_name(file);
    files_by_folder[folder].push_back(std::move(name));
  }
  std::vector<std::string> copies;
  for (const std::string& staged : found.staged) {
    const auto [folder, name] = folder_and_name(staged);
    bool copy = is_earlier_staged_name(name);
    const auto files = files_by_folder.find(folder);
    if (!copy && files != files_by_folder.end()) {
      copy = std::any_of(files->second.begin(), files->second.end(),
                         [&](const std::string& file) { return fs::is_temporary_name(file, name); });
    }
    if (copy) copies.push_back(staged);
  }
  return copies;
}

installation_journal::steps installation_journal::read() const {
  steps found;
  std::error_code ec;
  // What is not a journal this installer wrote (a link, a folder, a FIFO, one another uid made or
  // others may write) is refused and kept as the record is, never taken away or replayed.
  fs::file_type type = fs::file_type::none;
  if (const char* why = not_own_state_file(folder_, kJournalName, type, ec))
    refuse(ec ? std::string(why) + ": " + fs::error_text(ec) : std::string(why));
  if (type == fs::file_type::not_found) return found;
  bool whole = false;
  const std::string text = folder_.read_file(kJournalName, kReadLimit, whole, ec);
  if (ec) refuse("cannot be read: " + fs::error_text(ec));
  if (!whole) refuse("is larger than any installation writes");
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
    const nlohmann::json line = nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(start),
                                                      text.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    if (!line.is_object() || line.size() != 1 || !line.begin().value().is_string()) continue;
    const std::string& value = line.begin().value().get_ref<const std::string&>();
    const std::string& kind = line.begin().key();
    if (kind == kFolder) found.folders.push_back(value);
    if (kind == kFile) found.files.push_back(value);
    if (kind == kStaged) found.staged.push_back(value);
    if (kind == kInPlace) found.in_place.push_back(value);
    if (kind == kStartMenuFolder) found.start_menu_folders.push_back(value);
  }
  return found;  // what follows the last line end is a torn line
}

void installation_journal::clear() {
  file_ = fs::file_handle();
  std::error_code ec;
  folder_.sync(ec);
  folder_.remove_file(kJournalName, ec);
}

}  // namespace qorv::installer::detail
