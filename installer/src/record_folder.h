#pragma once
// The product's data folder as the installer reaches the installation record and its journal in
// it: opened once per installation, without following anything on its way, and checked private
// before the record is read; every read, write, rename and removal acts on the opened folder.
// Internal to the installer library.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "common_protocol/installer.pb.h"
#include "filesystem/no_follow.h"
#include "installer/tracked_installation.h"

namespace qorv::installer::detail {

// Owned by the installer for one installation (under its writer lock and the machine-wide
// installation lock); one thread at a time.
class record_folder {
 public:
  // The folder of the record `record_path`, made when missing. One that is there but not private
  // (someone else owns it or may write to it: on the platform users may make folders below
  // ProgramData before the product does), or a link in its place, is moved aside unopened and made
  // anew. Throws std::runtime_error when no private folder can be had (a link on the way to it).
  // With `data_folder`, the folder of the record as the process opened it at its start, that folder
  // is the one used and nothing is found by path.
  explicit record_folder(const std::string& record_path,
                         std::shared_ptr<const filesystem::folder_handle> data_folder = nullptr);

  // The record, read without making, moving or writing anything: only from a folder that is
  // private already, by read_installation_at; nothing when there is none (or no record in it) or
  // the record is refused, never an empty record in its place.
  static std::optional<protocol::installer::Installation> read_only(const std::string& record_path);

  const filesystem::folder_handle& handle() const { return *folder_; }
  const std::string& record_path() const { return record_path_; }
  const std::string& record_name() const { return record_name_; }

  // The record; empty when there is none or it is empty. One that cannot be taken (it does not
  // parse, is larger than kRecordReadLimit, is a link, cannot be read) throws std::runtime_error
  // and stays as it is: the installed build's files are in it, and an installation over a record
  // started afresh would leave them to nobody.
  protocol::installer::Installation load() const;
  // Writes the record's text whole (a kill or a power loss leaves the old or the new one). The
  // record as this folder last wrote it is not written again (nor read back) until
  // forget_saved(): only for as long as nobody else may write the record (the installation lock).
  bool save(const protocol::installer::Installation& installation) const;
  // save() of the record in memory, which it skips (nothing printed, compared or written) while
  // the record has not changed since this folder last wrote it.
  bool save(const tracked_installation& installation) const;
  // The next save compares with the file again, as after the lock was let go.
  void forget_saved() const {
    saved_.reset();
    saved_changes_.reset();
  }
  // Removes the temporaries that record saves cut short by a kill left behind.
  void remove_unfinished_saves() const;

 private:
  std::string record_path_;
  std::string record_name_;
  std::shared_ptr<const filesystem::folder_handle> folder_;
  // The record as this folder's last save wrote it (serialized).
  mutable std::optional<std::string> saved_;
  // The change count of the tracked record at this folder's last save of it.
  mutable std::optional<std::uint64_t> saved_changes_;
};

// Why the entry `name` of the record's private folder is none of the installer's own state files
// (the record, its journal), which it writes only as regular files of one name that nobody else
// may write: "is a link", "is no regular file ...", "is not this installer's own ..." or "cannot
// be looked at" (`ec` says why); nullptr when it is one or nothing stands there, `type` says which.
// Whatever stands there is the caller's to refuse and keep, never to take away or take as nothing:
// only root could have put it in the private folder, and it may be the real file moved behind it.
const char* not_own_state_file(const filesystem::folder_handle& folder, const std::string& name,
                               filesystem::file_type& type, std::error_code& ec);

// A record larger than this is not one an installation wrote.
inline constexpr std::uint64_t kRecordReadLimit = std::uint64_t{256} << 20;

// The record from its text; false (logged, `installation` cleared) when it does not parse.
bool installation_from_text(const std::string& text, protocol::installer::Installation& installation);

// The record `name` of the opened `folder` (`shown` in log lines) into `installation`: true when it
// is there and parses (or is missing or empty: `installation` empty), false (logged, cleared) when
// it does not parse or is larger than kRecordReadLimit. Throws std::runtime_error (logged) when it
// cannot be read or is none of the installer's own state files (not_own_state_file: a link, no
// regular file, another uid's, one its group or others may write, with a second name).
bool read_installation_at(const filesystem::folder_handle& folder, const std::string& name, const std::string& shown,
                          protocol::installer::Installation& installation);
// read_installation_at for a reader outside an installation: a record that cannot be taken is moved
// aside as "installation.json.unreadable-<time>-<random>" (logged) and an empty record results.
protocol::installer::Installation load_installation_at(const filesystem::folder_handle& folder, const std::string& name,
                                                       const std::string& shown);
// Writes the record `installation`, whose serialized form is `state`, unless the last save of this
// process at `shown` wrote the same.
bool save_installation_at(const filesystem::folder_handle& folder, const std::string& name, const std::string& shown,
                          const protocol::installer::Installation& installation, std::string state);

}  // namespace qorv::installer::detail
