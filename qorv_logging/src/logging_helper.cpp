// File operations of the logging library: zip archives of log folders, copies and removals.
#include "qorv_logging/logging_helper.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "filesystem/data_folder.h"
#include "filesystem/filesystem_error.h"
#include "filesystem/no_follow.h"
#include "filesystem/open_files.h"
#include "filesystem/operations.h"
#include "filesystem/private_folder.h"
#include "filesystem/read_stream.h"
#include "filesystem/temporary_file.h"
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
// Archives and copies alike: the logs are for whoever may read the folder.
constexpr fs::perms kFilePerms =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool NotThere(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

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

// Fills the file layer's temporary file of `name` in `folder` and keeps it: whatever stood at the
// name, a planted link included, is replaced and never written through; on any failure the name
// holds what it held and the temporary is gone.
void ReplaceWith(const fs::folder_handle& folder, const std::string& name,
                 const std::function<void(fs::file_handle& file, std::error_code&)>& fill, std::error_code& ec) {
  fs::temporary_file temporary = fs::temporary_file::make(folder, name, kFilePerms, ec);
  if (!temporary) return;
  fill(temporary.file(), ec);
  if (!ec) temporary.keep(ec);
}

// Copies the regular file `from_name` (never a link or a FIFO: open_file refuses them) onto
// `to_name`, in pieces, so a large log never sits in memory whole.
void CopyBetween(const fs::folder_handle& from, const std::string& from_name, const fs::folder_handle& to,
                 const std::string& to_name) {
  std::error_code ec;
  ReplaceWith(
      to, to_name,
      [&](fs::file_handle& out, std::error_code& fill_ec) {
        const fs::file_handle in = from.open_file(from_name, fill_ec);
        fs::read_stream stream;
        if (!in) return;
        if (!in.open_stream(stream)) {
          fill_ec = fs::platform_error(5);  // access denied
          return;
        }
        std::vector<char> piece(1 << 16);
        while (stream.read(piece.data(), static_cast<std::streamsize>(piece.size())) || stream.gcount() > 0) {
          if (!out.append(std::string_view(piece.data(), static_cast<std::size_t>(stream.gcount())), false, fill_ec))
            return;
        }
        if (stream.bad()) fill_ec = fs::platform_error(30);  // read fault
      },
      ec);
  if (ec) QORV_LOG_ERROR("Failed to copy file! Error code: (%d) %s", ec.value(), fs::error_text(ec).c_str());
}

void WriteArchive(const fs::folder_handle& folder, const std::string& name, const std::string& data,
                  std::error_code& ec) {
  ReplaceWith(
      folder, name, [&](fs::file_handle& file, std::error_code& fill_ec) { file.append(data, false, fill_ec); }, ec);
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
    // Anything but a regular file of the folder's own (a link, a FIFO, a device) is read_file's to
    // refuse, without following or waiting: one rule, in one place.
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
