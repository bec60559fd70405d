// "installation.journal", which the installer reads back after a kill. Every step it reports comes
// from one whole line of the text (what follows the last line end is never taken); a journal
// written again from those steps reads back to the same steps; only staged copies' names pass the
// check the replay makes before it removes anything.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "fuzz_machine_root.h"
#include "installation_journal.h"

namespace journal = qorv::installer::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto folder = qorv::fuzz::own_machine_root() / "drive_c" / "journal";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "fuzzed.journal", std::ios::binary) << text;

  const journal::installation_journal fuzzed("C:\\journal\\fuzzed.journal");
  const journal::installation_journal::steps steps = fuzzed.read();
  const std::size_t whole_lines = text.empty() ? 0 : static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  QORV_FUZZ_CHECK(steps.folders.size() + steps.staged.size() + steps.start_menu_folders.size() <= whole_lines);

  journal::installation_journal again("C:\\journal\\again.journal");
  for (const auto& f : steps.folders) again.note_folder(f);
  for (const auto& s : steps.staged) again.note_staged(s);
  for (const auto& f : steps.start_menu_folders) again.note_start_menu_folder(f);
  const journal::installation_journal::steps reread = again.read();
  QORV_FUZZ_CHECK(reread.folders == steps.folders);
  QORV_FUZZ_CHECK(reread.staged == steps.staged);
  QORV_FUZZ_CHECK(reread.start_menu_folders == steps.start_menu_folders);

  for (const auto& s : steps.staged) {
    if (journal::is_staged_name(s)) QORV_FUZZ_CHECK(s.find(".qorv-new-") != std::string::npos);
  }
  journal::installation_journal batched("C:\\journal\\batched.journal");
  batched.note_staged(steps.staged);  // in one write, as the installer writes them
  QORV_FUZZ_CHECK(batched.read().staged == steps.staged);

  QORV_FUZZ_CHECK(journal::is_staged_name(journal::staged_name("C:\\a\\b.txt")));
  QORV_FUZZ_CHECK(!journal::is_staged_name("C:\\a\\b.txt"));
  return 0;
}
