#include "installation_journal.h"

#include <cctype>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "filesystem/operations.h"
#include "filesystem/path.h"

namespace qorv::installer::detail {

namespace fs = qorv::filesystem;

namespace {

constexpr const char* kFolder = "folder";
constexpr const char* kStaged = "staged";
constexpr const char* kStartMenuFolder = "start_menu_folder";
constexpr std::string_view kStagedMark = ".qorv-new-";
constexpr std::size_t kStagedDigits = 8;

}  // namespace

std::string staged_name(const std::string& destination) {
  return destination + std::string(kStagedMark) + fs::unique_path("%%%%%%%%").string();
}

bool is_staged_name(const std::string& name) {
  const std::size_t tail = kStagedMark.size() + kStagedDigits;
  if (name.size() <= tail || name.compare(name.size() - tail, kStagedMark.size(), kStagedMark) != 0) return false;
  for (std::size_t i = name.size() - kStagedDigits; i < name.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

installation_journal::installation_journal(std::string path) : path_(std::move(path)) {}

installation_journal::~installation_journal() {
  if (file_ != nullptr) std::fclose(file_);
}

void installation_journal::note_folder(const std::string& folder) { append(kFolder, folder); }

void installation_journal::note_staged(const std::string& staged) { append(kStaged, staged); }

void installation_journal::note_start_menu_folder(const std::string& folder) { append(kStartMenuFolder, folder); }

void installation_journal::append(const char* kind, const std::string& path) {
  append(kind, std::vector<std::string>{path});
}

void installation_journal::append(const char* kind, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  if (file_ == nullptr) {
    const fs::path journal(path_);
    std::error_code ec;
    fs::create_directories(journal.parent_path(), ec);
    file_ = fs::open_file(journal, "ab+");
    if (file_ == nullptr) throw std::runtime_error("Cannot open the installation journal " + path_);
    // A line torn by an earlier kill is closed first, so that it cannot swallow the next one.
    const bool torn = std::fseek(file_, -1, SEEK_END) == 0 && std::fgetc(file_) != '\n';
    std::fseek(file_, 0, SEEK_END);
    if (torn) std::fputc('\n', file_);
  }
  // The lines go out in one write: JSON escapes every control character, so each holds one line end.
  std::string lines;
  for (const auto& path : paths)
    lines += nlohmann::json{{kind, path}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (std::fwrite(lines.data(), 1, lines.size(), file_) != lines.size() || std::fflush(file_) != 0) {
    throw std::runtime_error("Cannot write the installation journal " + path_);
  }
}

installation_journal::steps installation_journal::read() const {
  steps found;
  const std::optional<std::string> text = fs::read_file(fs::path(path_));
  if (!text) return found;
  std::size_t start = 0;
  for (std::size_t end = text->find('\n'); end != std::string::npos; start = end + 1, end = text->find('\n', start)) {
    const nlohmann::json line = nlohmann::json::parse(text->begin() + static_cast<std::ptrdiff_t>(start),
                                                      text->begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    if (!line.is_object() || line.size() != 1 || !line.begin().value().is_string()) continue;
    const std::string& value = line.begin().value().get_ref<const std::string&>();
    if (line.begin().key() == kFolder) found.folders.push_back(value);
    if (line.begin().key() == kStaged) found.staged.push_back(value);
    if (line.begin().key() == kStartMenuFolder) found.start_menu_folders.push_back(value);
  }
  return found;  // what follows the last line end is a torn line
}

void installation_journal::clear() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  std::error_code ec;
  fs::remove(fs::path(path_), ec);
}

void installation_journal::note_staged(const std::vector<std::string>& staged) { append(kStaged, staged); }

}  // namespace qorv::installer::detail
