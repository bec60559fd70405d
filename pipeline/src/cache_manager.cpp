#include "pipeline/cache_manager.h"

#include <vector>

#include "filesystem/directory_iterator.h"
#include "filesystem/native_path.h"
#include "filesystem/open_files.h"
#include "temporary_files.h"
#include "utils/log.h"

namespace qorv::pipeline {

namespace {

using utils::threading::WriterLockGuard;

// A MAC in hex. Nothing shorter: the empty name would be the cache folder itself.
bool is_valid_name(const std::string& name) {
  if (name.size() != 64) return false;
  for (const char c : name) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool refuse_invalid(const std::string& name) {
  if (is_valid_name(name)) return false;
  QORV_LOG_ERROR("Invalid depot hash: %s\n", name.c_str());
  return true;
}

}  // namespace

simple_cache_manager::returned_ifstream::returned_ifstream(
    const std::string& linux_path, std::shared_ptr<utils::threading::ReferenceCounter> open_streams)
    : std::ifstream(linux_path, std::ios::binary), open_streams_(std::move(open_streams)) {
  open_streams_->increment();
}

simple_cache_manager::returned_ifstream::~returned_ifstream() {
  try {
    open_streams_->decrement();
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("Cache stream count: %s\n", e.what());
  }
}

simple_cache_manager::simple_cache_manager(const qorv::filesystem::path& folder, clock_function now)
    : open_streams_(std::make_shared<utils::threading::ReferenceCounter>()),
      now_(now ? std::move(now) : clock_function([] { return std::chrono::system_clock::now(); })) {
  set_cache_folder(folder);
}

void simple_cache_manager::set_cache_folder(const qorv::filesystem::path& folder) {
  WriterLockGuard guard(lock_);
  std::error_code ec;
  qorv::filesystem::create_directories(folder, ec);
  if (ec) {
    QORV_LOG_WARN("Failed to create cache folder %s. Error code: %d Error message: %s\n", folder.string().c_str(),
                  ec.value(), ec.message().c_str());
  }
  QORV_LOG_DEBUG("Cache folder is %s\n", folder.string().c_str());
  folder_ = folder;
  // An add cut short by the process's end leaves its temporary behind; it is never looked up (its
  // name is no MAC), and once no process can still be writing it, it goes.
  temporary_files::remove_stale(folder_, is_valid_name, now_());
}

qorv::filesystem::path simple_cache_manager::entry_path(const std::string& name) const {
  qorv::filesystem::path entry = folder_;
  entry /= name;
  return entry;
}

bool simple_cache_manager::add_entry(const std::string& name,
                                     const std::function<bool(const qorv::filesystem::path& entry)>& write) {
  if (refuse_invalid(name)) return false;
  WriterLockGuard guard(lock_);
  try {
    const auto entry = entry_path(name);
    if (qorv::filesystem::exists(entry)) {
      QORV_LOG_INFO("Cache entry %s already exists, not overwriting.\n", name.c_str());
      return false;
    }
    QORV_LOG_DEBUG("Adding entry %s to local cache.\n", entry.string().c_str());
    if (!write(entry)) {
      QORV_LOG_ERROR("Failed to add cache entry %s: %s\n", name.c_str(), "the content could not be written whole");
      return false;
    }
    return true;
  } catch (const std::runtime_error& e) {
    QORV_LOG_ERROR("Failed to add cache entry %s: %s\n", name.c_str(), e.what());
    return false;
  }
}

bool simple_cache_manager::add(const std::string& name, std::istream& content) {
  // Written beside the entry and renamed only when complete: a torn copy never carries the MAC.
  return add_entry(name, [&](const qorv::filesystem::path& entry) { return qorv::filesystem::write_file(entry, content); });
}

bool simple_cache_manager::add_file(const std::string& name, const qorv::filesystem::path& file) {
  return add_entry(name, [&](const qorv::filesystem::path& entry) {
    // Linked under a temporary name and renamed into place once the data is on disk.
    if (qorv::filesystem::link_opened_file(file, entry)) return true;
    std::ifstream content(qorv::filesystem::native_path(file), std::ios::binary);
    return content && qorv::filesystem::write_file(entry, content);
  });
}

std::unique_ptr<std::ifstream> simple_cache_manager::find(const std::string& name) {
  if (refuse_invalid(name)) return nullptr;
  WriterLockGuard guard(lock_);
  const auto entry = entry_path(name);
  std::error_code ec;
  if (!qorv::filesystem::is_regular_file(entry, ec)) {
    // A missing entry is the common case, not an error.
    if (ec && ec.value() != 2 && ec.value() != 3) {
      QORV_LOG_ERROR("Cannot retrieve entry %s from local cache: %d: %s\n", name.c_str(), ec.value(),
                     ec.message().c_str());
    }
    return nullptr;
  }
  QORV_LOG_DEBUG("Returning stream to %s from local cache.\n", entry.string().c_str());
  qorv::filesystem::last_write_time(entry, now_(), ec);
  if (ec) {
    QORV_LOG_ERROR(
        "Could not update last write time for entry %s, this will likely result in the cached file being "
        "prematurely deleted: %d: %s\n",
        name.c_str(), ec.value(), ec.message().c_str());
  }
  std::string linux_path;
  try {
    linux_path = qorv::filesystem::native_path(entry);
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("Cannot retrieve entry %s from local cache: %d: %s\n", name.c_str(), 0, e.what());
    return nullptr;
  }
  auto stream = std::make_unique<returned_ifstream>(linux_path, open_streams_);
  if (!stream->is_open()) {
    QORV_LOG_ERROR("Cannot retrieve entry %s from local cache: %d: %s\n", name.c_str(), 0, "cannot be opened");
    return nullptr;
  }
  return stream;
}

bool simple_cache_manager::remove(const std::string& name) {
  if (refuse_invalid(name)) return false;
  WriterLockGuard guard(lock_);
  const auto entry = entry_path(name);
  std::error_code ec;
  qorv::filesystem::remove_all(entry, ec);
  if (ec) {
    QORV_LOG_WARN("Failed to remove local cache file %s. Error code: %d Error message: %s", entry.string().c_str(),
                  ec.value(), ec.message().c_str());
    return false;
  }
  QORV_LOG_DEBUG("Manually removed file %s from local cache.", entry.string().c_str());
  return true;
}

bool simple_cache_manager::prune() {
  WriterLockGuard guard(lock_);
  if (!open_streams_->waitForZeroFor(kPruneWait)) {
    QORV_LOG_WARN("Files from the cache are still in use, cannot prune.\n");
    return false;
  }
  try {
    std::vector<qorv::filesystem::path> candidates;
    for (const auto& item : qorv::filesystem::recursive_directory_iterator(folder_)) {
      const auto file = item.path();
      if (!qorv::filesystem::is_regular_file(file)) continue;
      const auto written = qorv::filesystem::last_write_time(file);
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now_() - written).count();
      if (age > kMaxAgeSeconds) {
        QORV_LOG_DEBUG("Added file %s from local cache to candidates for pruning...\n", file.string().c_str());
        candidates.push_back(file);
      }
    }
    for (const auto& file : candidates) {
      std::error_code ec;
      qorv::filesystem::remove(file, ec);
      if (!ec) {
        QORV_LOG_DEBUG("Pruned file %s from local cache.\n", file.string().c_str());
      } else {
        QORV_LOG_WARN("Failed to remove old local cache file %s. Error code: %d Error message: %s\n",
                      file.string().c_str(), ec.value(), ec.message().c_str());
      }
    }
    QORV_LOG_DEBUG("Successfully pruned local cache.\n");
    return true;
  } catch (const std::exception& e) {
    QORV_LOG_WARN("Failed to prune local cache files: %s\n", e.what());
    return false;
  }
}

}  // namespace qorv::pipeline
