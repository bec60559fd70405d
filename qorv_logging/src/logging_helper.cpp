#include "qorv_logging/logging_helper.h"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "filesystem/directory_iterator.h"
#include "filesystem/operations.h"
#include "qorv_logging/zip.h"
#include "utils/log.h"

namespace qorv::logging {
namespace {

namespace fs = qorv::filesystem;

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool IsLink(const fs::path& path) { return fs::is_symlink(path) || fs::is_reparse_point(path); }

}  // namespace

bool LoggingHelper::ArchiveLogs(const std::vector<std::string>& folders, const std::string& archivePath) {
  ZipWriter writer;
  std::unordered_set<std::string> taken;
  for (const std::string& text : folders) {
    const fs::path folder(text);
    if (!fs::exists(folder) || !fs::is_directory(folder) || IsLink(folder)) continue;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
      const fs::path file = (*it).path();
      // A link is never followed: it could bring any file the process can read into the archive.
      if (IsLink(file) || !fs::is_regular_file(file)) continue;
      std::optional<std::string> data = fs::read_file(file);
      if (!data || data->empty()) continue;
      const std::string name = file.lexically_relative(folder).string();
      if (!taken.insert(AsciiLower(name)).second) continue;
      Expected<bool> added = writer.AddFile(name, *data);
      if (!added.has_value()) {
        QORV_LOG_ERROR("Failed to add file '%s' to zip archive: %s", name.c_str(),
                       added.error().message.c_str());
      }
    }
  }
  Expected<std::string> archive = writer.Finish();
  if (!archive.has_value()) {
    QORV_LOG_ERROR("Failed to create zip archive: %s", archive.error().message.c_str());
    return false;
  }
  return fs::write_file(fs::path(archivePath), archive.value());
}

void LoggingHelper::CopyFileTo(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) QORV_LOG_ERROR("Failed to copy file! Error code: (%d) %s", ec.value(), ec.message().c_str());
}

void LoggingHelper::CopyFilesTo(const fs::path& source, const fs::path& destination) {
  if (!fs::exists(source) || !fs::is_directory(source)) {
    QORV_LOG_ERROR("Source directory %s does not exist or is not a directory", source.string().c_str());
    return;
  }
  if (!fs::exists(destination) || !fs::is_directory(destination)) {
    QORV_LOG_ERROR("Destination directory %s does not exist or is not a directory",
                   destination.string().c_str());
    return;
  }
  for (fs::directory_iterator it(source), end; it != end; ++it) {
    const fs::path entry = (*it).path();
    if (fs::is_regular_file(entry)) CopyFileTo(entry, destination / entry.filename());
  }
}

void LoggingHelper::RemoveFSItem(const std::string& text) {
  const fs::path path(text);
  std::error_code ec;
  // A dangling link does not "exist" but is still removed.
  const bool link = fs::is_symlink(path) || fs::is_reparse_point(path);
  if (!link && !fs::exists(path, ec)) return;
  if (link) {
    fs::remove(path, ec);
  } else {
    fs::remove_all(path, ec);
  }
  if (ec) QORV_LOG_WARN("Unable to remove file. Error description: '%s'", ec.message().c_str());
}

void LoggingHelper::ClearFolder(const std::string& text) { ClearFolder(text, {}); }

void LoggingHelper::ClearFolder(const std::string& text, const std::vector<fs::path>& keep) {
  const fs::path path(text);
  if (IsLink(path)) {
    RemoveFSItem(text);
    return;
  }
  if (!fs::exists(path)) return;
  std::vector<std::string> entries;
  for (fs::directory_iterator it(path), end; it != end; ++it) {
    const fs::path entry = (*it).path();
    if (std::find(keep.begin(), keep.end(), entry) == keep.end()) entries.push_back(entry.string());
  }
  for (const std::string& entry : entries) RemoveFSItem(entry);
}

}  // namespace qorv::logging
