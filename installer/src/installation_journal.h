#pragma once
// The steps of one installation that its record cannot show before it is saved. Internal to the
// installer library.

#include <cstdio>
#include <string>
#include <vector>

namespace qorv::installer::detail {

// The folders an installation is about to make and the staged copies it is about to write, each
// appended as one line before it happens, so that the next run after a kill records those folders
// and removes those copies. Lines are appended whole and flushed one at a time; a torn last line (a
// kill inside the write) is ignored. Owned by the installer and used under its writer lock.
// Of the Start-menu folders a shortcut is about to make, the next run removes the empty ones (the
// shortcut step makes them again) and records the others.
// The name a new copy of `destination` is written under before it is renamed onto it, and whether
// a name is one (the journal names nothing else to remove).
std::string staged_name(const std::string& destination);
bool is_staged_name(const std::string& name);

class installation_journal {
 public:
  struct steps {
    std::vector<std::string> folders;
    std::vector<std::string> staged;
    std::vector<std::string> start_menu_folders;  // in the order made, outermost first
    bool empty() const { return folders.empty() && staged.empty() && start_menu_folders.empty(); }
  };

  explicit installation_journal(std::string path);
  ~installation_journal();
  installation_journal(const installation_journal&) = delete;
  installation_journal& operator=(const installation_journal&) = delete;

  // Throw std::runtime_error when the line is not written: the step must not happen unrecorded.
  void note_folder(const std::string& folder);
  void note_staged(const std::string& staged);
  void note_start_menu_folder(const std::string& folder);
  // Every whole line left by earlier runs; nothing when there is no journal.
  steps read() const;
  // Closes and removes the journal, once the record holds everything it named.
  void clear();
  // Several staged copies in one write (the same lines), before the first of them is made.
  void note_staged(const std::vector<std::string>& staged);

 private:
  void append(const char* kind, const std::string& path);
  void append(const char* kind, const std::vector<std::string>& paths);

  const std::string path_;
  std::FILE* file_ = nullptr;
};

}  // namespace qorv::installer::detail
