// The local cache of downloaded depot capsules.
#include "pipeline/cache_manager.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "filesystem/data_folder.h"
#include "filesystem/private_folder.h"
#include "filesystem/open_files.h"
#include "filesystem/temporary_file.h"
#include "shared/temporary_files.h"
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

// Entries are readable by all, as the capsules they keep were before.
constexpr qorv::filesystem::perms kEntryPerms = qorv::filesystem::perms::owner_read |
                                               qorv::filesystem::perms::owner_write |
                                               qorv::filesystem::perms::group_read | qorv::filesystem::perms::others_read;

bool refuse_invalid(const std::string& name) {
  if (is_valid_name(name)) return false;
  QORV_LOG_ERROR("Invalid depot hash: %s\n", name.c_str());
  return true;
}

// A stream over an entry's C stream, which it owns and closes; it seeks as a file stream does (a
// delta's source is read where its windows say), and counts as open while it lives. A read error
// is the stream's bad bit.
class entry_stream : public std::istream {
 public:
  entry_stream(qorv::filesystem::c_stream file, std::shared_ptr<utils::threading::ReferenceCounter> open_streams)
      : std::istream(nullptr), buffer_(std::move(file)), open_streams_(std::move(open_streams)) {
    rdbuf(&buffer_);
    open_streams_->increment();
  }
  ~entry_stream() override {
    try {
      open_streams_->decrement();
    } catch (const std::exception& e) {
      QORV_LOG_ERROR("Cache stream count: %s\n", e.what());
    }
  }

 private:
  class buffer : public std::streambuf {
   public:
    explicit buffer(qorv::filesystem::c_stream file) : owned_(std::move(file)), file_(owned_.get()) {}
    buffer(const buffer&) = delete;
    buffer& operator=(const buffer&) = delete;

   protected:
    int_type underflow() override {
      if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
      const std::size_t got = std::fread(bytes_.data(), 1, bytes_.size(), file_);
      if (got == 0) {
        if (std::ferror(file_)) throw std::runtime_error("cannot read a cache entry");
        return traits_type::eof();
      }
      setg(bytes_.data(), bytes_.data(), bytes_.data() + got);
      return traits_type::to_int_type(*gptr());
    }
    // A delta's large copies read the source straight into the target window: what the buffer
    // holds is handed out first, the rest read into the caller's memory without passing through it.
    std::streamsize xsgetn(char* out, std::streamsize n) override {
      std::streamsize done = std::min<std::streamsize>(n, egptr() - gptr());
      if (done > 0) {
        std::memcpy(out, gptr(), static_cast<std::size_t>(done));
        gbump(static_cast<int>(done));
      }
      if (n - done < static_cast<std::streamsize>(bytes_.size())) return done + std::streambuf::xsgetn(out + done, n - done);
      // The bytes the buffer held are now behind the file's place: none may be put back.
      setg(bytes_.data(), bytes_.data(), bytes_.data());
      const std::size_t got = std::fread(out + done, 1, static_cast<std::size_t>(n - done), file_);
      if (got < static_cast<std::size_t>(n - done) && std::ferror(file_)) throw std::runtime_error("cannot read a cache entry");
      return done + static_cast<std::streamsize>(got);
    }
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
      if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
      if (dir == std::ios_base::cur) off -= egptr() - gptr();
      const int whence = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
      setg(nullptr, nullptr, nullptr);
      if (std::fseek(file_, static_cast<long>(off), whence) != 0) return pos_type(off_type(-1));
      const long at = std::ftell(file_);
      return at < 0 ? pos_type(off_type(-1)) : pos_type(off_type(at));
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
      return seekoff(off_type(pos), std::ios_base::beg, which);
    }

   private:
    qorv::filesystem::c_stream owned_;
    std::FILE* file_;
    std::array<char, std::size_t{1} << 16> bytes_{};
  };
  buffer buffer_;
  std::shared_ptr<utils::threading::ReferenceCounter> open_streams_;
};

}  // namespace

simple_cache_manager::simple_cache_manager(std::shared_ptr<const qorv::filesystem::folder_handle> data,
                                           const qorv::filesystem::path& folder, clock_function now)
    : data_(std::move(data)),
      open_streams_(std::make_shared<utils::threading::ReferenceCounter>()),
      now_(now ? std::move(now) : clock_function([] { return std::chrono::system_clock::now(); })) {
  set_cache_folder(folder);
}

void simple_cache_manager::set_cache_folder(const qorv::filesystem::path& folder) {
  WriterLockGuard guard(lock_);
  // The cache is a folder of the product's data folder, reached only through the opened folders.
  std::error_code ec;
  bool made = false;
  if (!data_) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  opened_ = data_ ? data_->create_folder(folder.filename().string(), qorv::filesystem::kDataFolderPerms, made, ec)
                  : qorv::filesystem::folder_handle();
  if (!opened_) {
    QORV_LOG_WARN("Failed to create cache folder %s. Error code: %d Error message: %s\n", folder.string().c_str(),
                  ec.value(), ec.message().c_str());
  }
  QORV_LOG_DEBUG("Cache folder is %s\n", folder.string().c_str());
  folder_ = folder;
  // An add cut short by the process's end leaves its temporary behind; it is never looked up (its
  // name is no MAC), and once no process can still be writing it, it goes.
  if (opened_) temporary_files::remove_stale(opened_, is_valid_name, now_());
}

bool simple_cache_manager::add_entry(const std::string& name, const std::function<bool(const std::string& entry)>& write) {
  if (refuse_invalid(name)) return false;
  WriterLockGuard guard(lock_);
  try {
    std::error_code ec;
    if (!opened_) throw std::runtime_error("no cache folder");
    if (opened_.entry_type(name, ec) != qorv::filesystem::file_type::not_found) {
      QORV_LOG_INFO("Cache entry %s already exists, not overwriting.\n", name.c_str());
      return false;
    }
    QORV_LOG_DEBUG("Adding entry %s to local cache.\n", (folder_ / name).string().c_str());
    if (!write(name)) {
      QORV_LOG_ERROR("Failed to add cache entry %s: %s\n", name.c_str(), "the content could not be written whole");
      return false;
    }
    return true;
  } catch (const std::runtime_error& e) {
    QORV_LOG_ERROR("Failed to add cache entry %s: %s\n", name.c_str(), e.what());
    return false;
  }
}

bool simple_cache_manager::write_entry(const std::string& name, std::istream& content) {
  // Written beside the entry and renamed only when complete: a torn copy never carries the MAC.
  std::error_code ec;
  auto temp = qorv::filesystem::temporary_file::make(opened_, name, kEntryPerms, ec);
  if (!temp) return false;
  bool ok = true;
  std::vector<char> buffer(1 << 16);
  while (ok && content) {
    content.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(content.gcount());
    ok = temp.file().append(std::string_view(buffer.data(), got), false, ec);
  }
  return ok && content.eof() && temp.keep(ec);
}

bool simple_cache_manager::add(const std::string& name, std::istream& content) {
  return add_entry(name, [&](const std::string& entry) { return write_entry(entry, content); });
}

bool simple_cache_manager::add_file(const std::string& name, const qorv::filesystem::folder_handle& folder,
                                    const std::string& file) {
  return add_entry(name, [&](const std::string& entry) {
    // The file itself becomes the entry's second name where both share a file system.
    std::error_code ec;
    if (opened_.link_file(folder, file, entry, ec)) return true;
    if (ec) return false;
    qorv::filesystem::file_handle source(folder.open_file(file, ec));
    qorv::filesystem::c_stream stream = source ? std::move(source).into_stream("rb") : qorv::filesystem::c_stream();
    if (!stream) return false;
    entry_stream content(std::move(stream), open_streams_);
    return write_entry(entry, content);
  });
}

std::unique_ptr<std::istream> simple_cache_manager::find(const std::string& name) {
  if (refuse_invalid(name)) return nullptr;
  WriterLockGuard guard(lock_);
  if (!opened_) return nullptr;
  std::error_code ec;
  // Never a link, a FIFO or a device in the entry's place.
  qorv::filesystem::file_handle entry(opened_.open_file(name, ec));
  if (!entry) {
    // A missing entry is the common case, not an error.
    if (ec != std::errc::no_such_file_or_directory) {
      QORV_LOG_ERROR("Cannot retrieve entry %s from local cache: %d: %s\n", name.c_str(), ec.value(),
                     ec.message().c_str());
    }
    return nullptr;
  }
  QORV_LOG_DEBUG("Returning stream to %s from local cache.\n", (folder_ / name).string().c_str());
  opened_.last_write_time(name, now_(), ec);
  if (ec) {
    QORV_LOG_ERROR(
        "Could not update last write time for entry %s, this will likely result in the cached file being "
        "prematurely deleted: %d: %s\n",
        name.c_str(), ec.value(), ec.message().c_str());
  }
  // The stream reads the file already opened, whatever its name points to by now.
  qorv::filesystem::c_stream stream = std::move(entry).into_stream("rb");
  if (!stream) {
    QORV_LOG_ERROR("Cannot retrieve entry %s from local cache: %d: %s\n", name.c_str(), 0, "cannot be opened");
    return nullptr;
  }
  return std::make_unique<entry_stream>(std::move(stream), open_streams_);
}

bool simple_cache_manager::remove(const std::string& name) {
  if (refuse_invalid(name)) return false;
  WriterLockGuard guard(lock_);
  std::error_code ec;
  if (opened_) opened_.remove_all(name, ec);
  if (!opened_ || ec) {
    QORV_LOG_WARN("Failed to remove local cache file %s. Error code: %d Error message: %s",
                  (folder_ / name).string().c_str(), ec.value(), ec.message().c_str());
    return false;
  }
  QORV_LOG_DEBUG("Manually removed file %s from local cache.", (folder_ / name).string().c_str());
  return true;
}

bool simple_cache_manager::prune() {
  WriterLockGuard guard(lock_);
  if (!open_streams_->waitForZeroFor(kPruneWait)) {
    QORV_LOG_WARN("Files from the cache are still in use, cannot prune.\n");
    return false;
  }
  if (!opened_) {
    QORV_LOG_WARN("Failed to prune local cache files: %s\n", "no cache folder");
    return false;
  }
  std::error_code ec;
  std::vector<std::string> candidates;
  for (const std::string& name : opened_.names(ec)) {
    std::error_code look;
    if (opened_.entry_type(name, look) != qorv::filesystem::file_type::regular) continue;
    const auto written = opened_.last_write_time(name, look);
    if (look) continue;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now_() - written).count();
    if (age > kMaxAgeSeconds) {
      QORV_LOG_DEBUG("Added file %s from local cache to candidates for pruning...\n", name.c_str());
      candidates.push_back(name);
    }
  }
  if (ec) {
    QORV_LOG_WARN("Failed to prune local cache files: %s\n", ec.message().c_str());
    return false;
  }
  for (const auto& name : candidates) {
    std::error_code removed;
    opened_.remove_file(name, removed);
    if (!removed) {
      QORV_LOG_DEBUG("Pruned file %s from local cache.\n", name.c_str());
    } else {
      QORV_LOG_WARN("Failed to remove old local cache file %s. Error code: %d Error message: %s\n", name.c_str(),
                    removed.value(), removed.message().c_str());
    }
  }
  QORV_LOG_DEBUG("Successfully pruned local cache.\n");
  return true;
}

}  // namespace qorv::pipeline
