#include "qorv_logging/logging_helper.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <system_error>
#include <unordered_set>

#include "filesystem/data_folder.h"
#include "filesystem/filesystem_error.h"
#include "filesystem/no_follow.h"
#include "filesystem/open_files.h"
#include "filesystem/operations.h"
#include "filesystem/private_folder.h"
#include "qorv_logging/zip.h"
#include "utils/log.h"

namespace qorv::logging {
namespace {

namespace fs = qorv::filesystem;

// A log folder is walked no deeper than this: a user who may write to it could nest folders until
// the walk runs out of descriptors.
constexpr int kMaxArchiveDepth = 32;
// Larger files are left out of an archive, which is built in memory (rotated logs are 10 MiB).
constexpr std::uint64_t kMaxArchivedFile = 256ull << 20;
constexpr fs::perms kArchivePerms =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool NotThere(const std::error_code& ec) { return ec.value() == 2 || ec.value() == 3; }

// The folder holding `p`, opened with nothing on its way followed, and the name of `p` in it.
fs::folder_handle OpenParent(const fs::path& p, std::string& name, std::error_code& ec) {
  name = p.filename().string();
  return fs::open_folder_no_follow(p.parent_path(), ec);
}

std::vector<std::string> SortedNames(const fs::folder_handle& folder) {
  std::error_code ec;
  std::vector<std::string> names = folder.names(ec);
  std::sort(names.begin(), names.end());
  return names;
}

// Fills a new file of `folder` under a random name and renames it onto `name`: whatever stood
// there, a planted link included, is replaced and never written through.
void ReplaceWith(const fs::folder_handle& folder, const std::string& name,
                 const std::function<void(const std::string& temporary, std::error_code&)>& fill,
                 std::error_code& ec) {
  if (!fs::is_single_name(name)) {
    ec = qorv::filesystem::platform_error(123);  // invalid name
    return;
  }
  const std::string temporary = name + "." + fs::unique_path("%%%%%%%%%%%%").string();
  fill(temporary, ec);
  if (!ec) folder.rename(temporary, folder, name, ec);
  if (ec) {
    std::error_code ignored;
    folder.remove_file(temporary, ignored);
  }
}

void CopyBetween(const fs::folder_handle& from, const std::string& from_name, const fs::folder_handle& to,
                 const std::string& to_name) {
  std::error_code ec;
  ReplaceWith(
      to, to_name,
      [&](const std::string& temporary, std::error_code& fill_ec) {
        from.copy_file(from_name, to, temporary, fs::perms::none, fill_ec);
      },
      ec);
  if (ec) QORV_LOG_ERROR("Failed to copy file! Error code: (%d) %s", ec.value(), fs::error_text(ec).c_str());
}

void WriteArchive(const fs::folder_handle& folder, const std::string& name, const std::string& data,
                  std::error_code& ec) {
  ReplaceWith(
      folder, name,
      [&](const std::string& temporary, std::error_code& fill_ec) {
        auto file = folder.create_file(temporary, kArchivePerms, fill_ec);
        if (file) file.append(data, true, fill_ec);
      },
      ec);
}

struct Archive {
  ZipWriter writer;
  std::unordered_set<std::string> taken;
};

// Every non-empty regular file below the opened folder, by descriptor: a link is never followed,
// since it could bring any file the process can read into the archive.
void AddFolder(Archive& archive, const fs::folder_handle& folder, const std::string& prefix, int depth) {
  for (const std::string& entry : SortedNames(folder)) {
    std::error_code ec;
    const fs::file_type type = folder.entry_type(entry, ec);
    const std::string name = prefix + entry;
    if (type == fs::file_type::directory) {
      if (depth >= kMaxArchiveDepth) continue;
      const fs::folder_handle inner = folder.open_folder(entry, ec);
      if (inner) AddFolder(archive, inner, name + "\\", depth + 1);
      continue;
    }
    if (type != fs::file_type::regular) continue;
    bool whole = false;
    const std::string data = folder.read_file(entry, kMaxArchivedFile, whole, ec);
    if (ec || !whole || data.empty()) continue;
    if (!archive.taken.insert(AsciiLower(name)).second) continue;
    Expected<bool> added = archive.writer.AddFile(name, data);
    if (!added.has_value()) {
      QORV_LOG_ERROR("Failed to add file '%s' to zip archive: %s", name.c_str(), added.error().message.c_str());
    }
  }
}

}  // namespace

bool LoggingHelper::ArchiveLogs(const std::vector<std::string>& folders, const std::string& archivePath) {
  Archive archive;
  for (const std::string& text : folders) {
    std::error_code ec;
    const fs::folder_handle folder = fs::open_folder_no_follow(fs::path(text), ec);
    if (folder) AddFolder(archive, folder, std::string(), 0);
  }
  Expected<std::string> bytes = archive.writer.Finish();
  if (!bytes.has_value()) {
    QORV_LOG_ERROR("Failed to create zip archive: %s", bytes.error().message.c_str());
    return false;
  }
  const fs::path target(archivePath);
  std::error_code ec;
  const fs::folder_handle folder = fs::create_directories_no_follow(target.parent_path(), fs::kDataFolderPerms, ec);
  if (folder) WriteArchive(folder, target.filename().string(), bytes.value(), ec);
  if (!folder || ec) {
    QORV_LOG_ERROR("Failed to write zip archive %s: %s", archivePath.c_str(), fs::error_text(ec).c_str());
    return false;
  }
  return true;
}

void LoggingHelper::CopyFileTo(const fs::path& source, const fs::path& target) {
  std::string from_name;
  std::string to_name;
  std::error_code ec;
  const fs::folder_handle from = OpenParent(source, from_name, ec);
  fs::folder_handle to;
  if (from) to = OpenParent(target, to_name, ec);
  if (!to) {
    QORV_LOG_ERROR("Failed to copy file! Error code: (%d) %s", ec.value(), fs::error_text(ec).c_str());
    return;
  }
  CopyBetween(from, from_name, to, to_name);
}

void LoggingHelper::CopyFilesTo(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  const fs::folder_handle from = fs::open_folder_no_follow(source, ec);
  if (!from) {
    QORV_LOG_ERROR("Source directory %s does not exist or is not a directory", source.string().c_str());
    return;
  }
  const fs::folder_handle to = fs::open_folder_no_follow(destination, ec);
  if (!to) {
    QORV_LOG_ERROR("Destination directory %s does not exist or is not a directory",
                   destination.string().c_str());
    return;
  }
  for (const std::string& name : SortedNames(from)) {
    if (from.entry_type(name, ec) == fs::file_type::regular) CopyBetween(from, name, to, name);
  }
}

void LoggingHelper::RemoveFSItem(const std::string& text) {
  std::string name;
  std::error_code ec;
  const fs::folder_handle parent = OpenParent(fs::path(text), name, ec);
  // A link goes itself, never what it points at; a link on the way refuses the removal.
  if (parent) parent.remove_all(name, ec);
  if (ec && !NotThere(ec))
    QORV_LOG_WARN("Unable to remove file. Error description: '%s'", fs::error_text(ec).c_str());
}

void LoggingHelper::ClearFolder(const std::string& text) { ClearFolder(text, {}); }

void LoggingHelper::ClearFolder(const std::string& text, const std::vector<fs::path>& keep) {
  const fs::path path(text);
  std::string name;
  std::error_code ec;
  const fs::folder_handle parent = OpenParent(path, name, ec);
  fs::file_type type = fs::file_type::not_found;
  if (parent) type = parent.entry_type(name, ec);
  if (ec && !NotThere(ec)) {
    QORV_LOG_WARN("Unable to remove file. Error description: '%s'", fs::error_text(ec).c_str());
    return;
  }
  if (type == fs::file_type::not_found) return;
  if (type == fs::file_type::symlink) {
    RemoveFSItem(text);
    return;
  }
  const fs::folder_handle folder = parent.open_folder(name, ec);
  if (!folder) throw fs::filesystem_error("Cannot clear the folder", path, ec);
  for (const std::string& entry : SortedNames(folder)) {
    if (std::find(keep.begin(), keep.end(), path / fs::path(entry)) != keep.end()) continue;
    folder.remove_all(entry, ec);
    if (ec) QORV_LOG_WARN("Unable to remove file. Error description: '%s'", fs::error_text(ec).c_str());
  }
}

}  // namespace qorv::logging
