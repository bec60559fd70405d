// One file of an installed depot named by a pipeline URI, read plain or decrypted.
#include "resource_access/depot_file.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <vector>

#include "filesystem/filesystem_error.h"
#include "filesystem/operations.h"
#include "pipeline/capsule/capsule_exceptions.h"
#include "pipeline/capsule/iceberg_unpacker.h"
#include "utils/log.h"

namespace qorv::resource_access {

namespace {

constexpr std::size_t kCopyChunk = 1024 * 1024;
// Longer texts are no file names; the regular expression engine recurses per character.
constexpr std::size_t kMaxUriLength = 1024;

// Whether something stands at `p`. What stands there and cannot be looked at (access denied, a loop
// of links) is an error that says why, never "not found"; a name too long to look up is in no folder.
bool stands_there(const qorv::filesystem::path& p, const std::string& name) {
  std::error_code ec;
  const bool found = qorv::filesystem::exists(p, ec);
  if (ec && ec.value() != static_cast<int>(ERROR_FILENAME_EXCED_RANGE)) {
    throw qorv::pipeline::io_exception("Cannot look at " + name + ": " + qorv::filesystem::error_text(ec));
  }
  return found;
}

}  // namespace

depot_file::depot_file(const std::string& uri,
                       std::shared_ptr<qorv::pipeline::pipeline_read_only_storage> key_storage,
                       const std::string& depot_folder)
    : uri_(uri), key_storage_(std::move(key_storage)), depot_folder_(depot_folder) {
  // The pipeline URI grammar: scheme, host and path of plain ASCII names, no parent steps.
  static const std::regex pattern(R"(([a-zA-Z0-9_-]+)://([a-zA-Z0-9_-]+)/([a-zA-Z0-9_/.-]*))");
  std::smatch match;
  if (uri.size() > kMaxUriLength || !std::regex_match(uri, match, pattern)) return;
  pipeline_id_ = match[2].str();
  path_ = match[3].str();
  valid_ = match[1].str() == "pipeline" && !pipeline_id_.empty() && path_.find("..") == std::string::npos;
}

qorv::filesystem::path depot_file::get_path() const {
  if (!valid_) throw qorv::pipeline::capsule_exception("Pipeline URI is not valid");
  const qorv::filesystem::path folder(depot_folder_);
  std::error_code ec;
  if (depot_folder_.empty() || !stands_there(folder, "the depot folder " + depot_folder_) ||
      !qorv::filesystem::is_directory(folder, ec)) {
    throw qorv::pipeline::capsule_exception("Depot folder not found");
  }
  // A path beginning with "/" would replace the folder's own path when joined.
  const auto relative = path_.find_first_not_of('/');
  qorv::filesystem::path file = folder;
  if (relative != std::string::npos) file /= qorv::filesystem::path(path_.substr(relative));
  if (relative == std::string::npos) throw qorv::pipeline::capsule_exception("File not found in depot");
  if (!stands_there(file, path_ + " in the depot")) throw qorv::pipeline::capsule_exception("File not found in depot");
  return file;
}

bool depot_file::exists() const {
  try {
    return !get_path().empty();
  } catch (const qorv::pipeline::capsule_exception&) {
    QORV_LOG_WARN("Uri does not exist %s", uri_.c_str());
    return false;
  }
}

bool depot_file::read(std::ostream& output) const {
  const auto file = get_path();
  std::error_code ec;
  const auto size = qorv::filesystem::file_size(file, ec);
  if (size == 0 || ec) throw qorv::pipeline::capsule_exception("File is empty " + path_);
  // Shorter than a container's magic number: plain content (a JSON "[]" is two bytes).
  if (size >= sizeof(std::uint32_t)) {
    qorv::pipeline::iceberg_unpacker unpacker(file, key_storage_);
    if (unpacker.is_individual_file()) {
      unpacker.unpack_file(output);
      return true;
    }
  }
  const qorv::filesystem::c_stream in = qorv::filesystem::open_file(file, "rb");
  if (!in) throw qorv::pipeline::io_exception("Failed to open file");
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (got > 0) output.write(buffer.data(), static_cast<std::streamsize>(got));
    if (got < buffer.size()) break;
  }
  if (std::ferror(in.get())) throw qorv::pipeline::io_exception("Failed to read file");
  return false;
}

}  // namespace qorv::resource_access
