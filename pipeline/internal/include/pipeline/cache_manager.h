#pragma once
// The local cache of downloaded depot capsules: files named by the depot's MAC (64 hex digits) in
// one folder. The pipeline adds a capsule after a verified download, asks for it before
// downloading, removes entries it no longer wants and prunes entries unused for seven days.
//
// Owned by the pipeline (made in its constructor with "<data folder>\cache", a folder of the
// process's one opened data folder; every entry is reached through the opened cache folder, never
// by its path); any thread. Every operation takes the cache's lock as writer, so they run one at
// a time. Streams handed out by `find` may outlive the call and the cache; while one is alive,
// `prune` refuses to run.

#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <string>

#include "filesystem/no_follow.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "utils/threading/reference_counter.h"
#include "utils/threading/rw_lock.h"

namespace qorv::pipeline {

class cache_manager {
 public:
  virtual ~cache_manager() = default;
  // True when the entry was written; an existing entry is never overwritten.
  virtual bool add(const std::string& name, std::istream& content) = 0;
  // The entry opened for reading (it seeks), or null when there is none.
  virtual std::unique_ptr<std::istream> find(const std::string& name) = 0;
  // True when the entry is gone afterwards (also when it never existed).
  virtual bool remove(const std::string& name) = 0;
  // Removes entries older than the maximum age; false when it could not run.
  virtual bool prune() = 0;
  // As `add` with the content of the file `file` of the opened `folder`, which stays where it is.
  virtual bool add_file(const std::string& name, const qorv::filesystem::folder_handle& folder,
                        const std::string& file) = 0;
};

class simple_cache_manager : public cache_manager {
 public:
  using clock_function = std::function<qorv::filesystem::file_time()>;

  static constexpr std::int64_t kMaxAgeSeconds = 604800;  // seven days
  static constexpr std::chrono::milliseconds kPruneWait{500};

  // The cache in `folder`, a folder of the opened data folder `data` (filesystem/data_folder.h) that
  // the path names in log lines; `now` reads the current time for the age of entries (the system
  // clock unless a test sets it).
  simple_cache_manager(std::shared_ptr<const qorv::filesystem::folder_handle> data,
                       const qorv::filesystem::path& folder, clock_function now = {});

  // Creates `folder` in the data folder by its file name (a failure, or no data folder, is logged,
  // the folder is kept anyway) and removes the temporaries of adds cut short ("<mac>.XXXXXX") not
  // written to for an hour: the folder may be shared with another process adding an entry right now.
  void set_cache_folder(const qorv::filesystem::path& folder);

  // An entry name is exactly 64 hexadecimal digits (a MAC); anything else is refused with a log
  // line. The content is written under a temporary name and renamed into place only when complete.
  bool add(const std::string& name, std::istream& content) override;
  // Sets the entry's last write time to now, so its age counts from this use.
  // The stream reads the entry opened (never a link, a FIFO or a device) and counts as open until
  // destroyed, on whichever thread drops it.
  std::unique_ptr<std::istream> find(const std::string& name) override;
  bool remove(const std::string& name) override;
  // Waits up to 500 ms for open streams to close; entries whose age in whole seconds exceeds
  // seven days are removed (an entry exactly seven days old stays).
  bool prune() override;
  // The entry becomes a second link to the file's bytes when both are on one file system (a copy
  // of a capsule costs as much as unpacking it); otherwise the file is copied as `add` copies.
  // The file is opened in its folder without following a link, and its data is on disk before the
  // entry takes its name; a file that is not there adds nothing.
  bool add_file(const std::string& name, const qorv::filesystem::folder_handle& folder,
                const std::string& file) override;

 private:
  // `add`'s checks and logs around `write`, which makes the entry's file in opened_.
  bool add_entry(const std::string& name, const std::function<bool(const std::string& entry)>& write);
  // Writes `content` to a new file of opened_ and renames it onto `name` once whole and synced.
  bool write_entry(const std::string& name, std::istream& content);

  utils::threading::RWLock lock_;
  const std::shared_ptr<const qorv::filesystem::folder_handle> data_;  // the folder the cache is in
  qorv::filesystem::path folder_;            // guarded by lock_; for log lines
  qorv::filesystem::folder_handle opened_;  // guarded by lock_
  std::shared_ptr<utils::threading::ReferenceCounter> open_streams_;
  clock_function now_;
};

}  // namespace qorv::pipeline
