#pragma once
// The steps of one installation that its record cannot show before it is saved. Internal to the
// installer library.

#include <cstdint>
#include <string>
#include <vector>

#include "filesystem/private_folder.h"

namespace qorv::installer::detail {

// The name a new copy of `destination` is written under, beside it, before it is renamed onto it:
// the file layer's temporary name of the destination's name (temporary_file::draw_name), drawn
// here so that the journal holds it before the copy exists.
std::string staged_name(const std::string& destination);

// Every name an installation may leave behind, appended as lines to "installation.journal" in the
// record's private folder before the name is made, and synced to the disk before the step goes
// on: the folders it makes, the files it copies and their staged copies, the files it writes in
// place under their names (in folders it made), the Start-menu folders a shortcut is about to make.
// The next installation (of any build) records the folders and files that are there, removes the
// staged copies, the files written in place that the record does not hold (a kill may have cut
// one short) and the empty Start-menu folders (the shortcut step makes them again), records the
// others, and drops the journal once the record holds them. A torn last line (a kill inside the
// write) is ignored.
//
// Owned by the installer and used under its writer lock and the machine-wide installation lock;
// the record's folder it writes in is opened (and stays open) with the installer's record_folder.
class installation_journal {
 public:
  // No journal grows past this: a line that would take it past is not written (its step is not
  // taken), and a journal found larger is not one an installation wrote and is refused whole.
  static constexpr std::uint64_t kReadLimit = std::uint64_t{64} << 20;

  struct steps {
    std::vector<std::string> folders;
    std::vector<std::string> files;
    std::vector<std::string> staged;
    std::vector<std::string> in_place;
    std::vector<std::string> start_menu_folders;  // in the order made, outermost first
    bool empty() const {
      return folders.empty() && files.empty() && staged.empty() && in_place.empty() && start_menu_folders.empty();
    }
  };

  // `folder`: the record's folder, opened private.
  explicit installation_journal(const filesystem::folder_handle& folder);
  installation_journal(const installation_journal&) = delete;
  installation_journal& operator=(const installation_journal&) = delete;

  // Throw std::runtime_error when the lines are not written and synced (also when they would take
  // the journal past kReadLimit): the step must not happen unrecorded.
  void note_folder(const std::string& folder);
  void note_start_menu_folder(const std::string& folder);
  void note_staged(const std::string& staged);
  // Several staged copies in one write, before the first of them is made.
  void note_staged(const std::vector<std::string>& staged);
  // The names the next files of a copy may leave: the folders missing on their way (outermost
  // first), their staged copies and the files themselves, in one write and one sync, before the
  // first of them is made.
  void note_ahead(const std::vector<std::string>& folders, const std::vector<std::string>& staged,
                  const std::vector<std::string>& files);
  // The same, the names held by the caller, with the files written in place.
  void note_ahead(const std::vector<std::string>& folders, const std::vector<const std::string*>& staged,
                  const std::vector<const std::string*>& files, const std::vector<const std::string*>& in_place = {});

  // The staged copies of `found` that a replay removes: each a temporary name (the file layer's
  // is_temporary_name) of a file the journal names in the same folder, or a staged name of an
  // earlier build (".qorv-new-" and 16 hex digits, or a name, that mark and 8 hex digits). A
  // journal names nothing else to remove.
  static std::vector<std::string> staged_copies(const steps& found);

  // Every whole line left by earlier runs; nothing when there is no journal. One larger than
  // kReadLimit, that cannot be read, or that is none of the installer's own state files
  // (not_own_state_file: a link, a folder, a FIFO, another uid's, open to others, with a second
  // name) throws std::runtime_error (logged with its reason) and stays as it is: the steps it names
  // past any point are as much the installed build's as those before it, and a replay of its start
  // would drop them for good.
  steps read() const;
  // Syncs the record's folder (the record saved last is on the disk), then removes the journal,
  // once the record holds everything it named.
  void clear();

 private:
  void append(const std::string& lines);

  const filesystem::folder_handle& folder_;  // the record folder's, which outlives the journal
  filesystem::file_handle file_;
  std::uint64_t size_ = 0;  // of the journal as this run's writes left it
  std::string lines_;       // the lines of one write, kept for the next
};

}  // namespace qorv::installer::detail
