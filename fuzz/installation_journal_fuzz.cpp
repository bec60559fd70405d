// "installation.journal", which the installer reads back after a kill. Every step it reports comes
// from one whole line of the text (what follows the last line end is never taken: the text cut
// there reads the same); a journal written again from those steps reads back to the same steps;
// only staged copies' names pass the check the replay makes before it removes anything.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "filesystem/no_follow.h"
#include "fuzz_check.h"
#include "fuzz_machine_root.h"
#include "installation_journal.h"

namespace journal = qorv::installer::detail;

namespace {

// A folder of its own for each journal: the journal's name in its folder is fixed.
qorv::filesystem::folder_handle journal_folder(const std::filesystem::path& root, const char* name) {
  std::filesystem::create_directories(root / name);
  std::error_code ec;
  return qorv::filesystem::open_folder_no_follow(qorv::filesystem::path(std::string("C:\\journal\\") + name), ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto folder = qorv::fuzz::own_machine_root() / "drive_c" / "journal";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto fuzzed_folder = journal_folder(folder, "fuzzed");
  const auto again_folder = journal_folder(folder, "again");
  const auto batched_folder = journal_folder(folder, "batched");
  std::ofstream(folder / "fuzzed" / "installation.journal", std::ios::binary) << text;

  const journal::installation_journal fuzzed(fuzzed_folder);
  const journal::installation_journal::steps steps = fuzzed.read();
  const std::size_t whole_lines = text.empty() ? 0 : static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  QORV_FUZZ_CHECK(steps.folders.size() + steps.files.size() + steps.staged.size() + steps.start_menu_folders.size() <=
                  whole_lines);

  // A journal cut after its last line end reads the same: nothing comes from a torn last line,
  // also one that is a whole step without its line end.
  const auto cut_folder = journal_folder(folder, "cut");
  const std::size_t last_end = text.rfind('\n');
  std::ofstream(folder / "cut" / "installation.journal", std::ios::binary)
      << (last_end == std::string::npos ? std::string() : text.substr(0, last_end + 1));
  const journal::installation_journal::steps cut = journal::installation_journal(cut_folder).read();
  QORV_FUZZ_CHECK(cut.folders == steps.folders);
  QORV_FUZZ_CHECK(cut.files == steps.files);
  QORV_FUZZ_CHECK(cut.staged == steps.staged);
  QORV_FUZZ_CHECK(cut.start_menu_folders == steps.start_menu_folders);

  journal::installation_journal again(again_folder);
  for (const auto& f : steps.folders) again.note_folder(f);
  for (const auto& s : steps.staged) again.note_staged(s);
  for (const auto& f : steps.start_menu_folders) again.note_start_menu_folder(f);
  again.note_ahead({}, {}, steps.files);
  const journal::installation_journal::steps reread = again.read();
  QORV_FUZZ_CHECK(reread.folders == steps.folders);
  QORV_FUZZ_CHECK(reread.files == steps.files);
  QORV_FUZZ_CHECK(reread.staged == steps.staged);
  QORV_FUZZ_CHECK(reread.start_menu_folders == steps.start_menu_folders);

  // A replay removes only staged lines, never a name the journal gives as anything else.
  for (const auto& s : journal::installation_journal::staged_copies(steps)) {
    QORV_FUZZ_CHECK(std::find(steps.staged.begin(), steps.staged.end(), s) != steps.staged.end());
  }
  journal::installation_journal batched(batched_folder);
  batched.note_staged(steps.staged);  // in one write, as the installer writes them
  QORV_FUZZ_CHECK(batched.read().staged == steps.staged);

  journal::installation_journal::steps own;
  own.files = {"C:\\a\\b.txt"};
  own.staged = {journal::staged_name("C:\\a\\b.txt"), "C:\\a\\b.txt", "C:\\a\\other.txt"};
  QORV_FUZZ_CHECK(journal::installation_journal::staged_copies(own) == std::vector<std::string>{own.staged[0]});
  return 0;
}
