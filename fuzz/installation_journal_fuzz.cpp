// "installation.journal", which the installer reads back after a kill. Every step it reports comes
// from one whole line of the text that is a one-member object of its kind, as the oracle reads the
// text itself (what follows the last line end is never taken: the text cut there reads the same);
// a journal written again from those steps reads back to the same steps; only staged copies'
// names pass the check the replay makes before it removes anything.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "filesystem/no_follow.h"
#include "filesystem/path.h"
#include "fuzz_check.h"
#include "fuzz_machine_root.h"
#include "installation_journal.h"

namespace journal = qorv::installer::detail;

namespace {

// A folder of its own for each journal: the journal's name in its folder is fixed.
qorv::filesystem::folder_handle journal_folder(const std::filesystem::path& root, const char* name) {
  qorv::fuzz::create_folders(root / name);
  std::error_code ec;
  return qorv::filesystem::open_folder_no_follow(qorv::filesystem::path(std::string("C:\\journal\\") + name), ec);
}

// The oracle's own reading of the steps, by kind: each line a line end closes that is a JSON object
// of exactly one member with a text value (a line of two members is no step of either kind).
std::map<std::string, std::vector<std::string>> steps_by_text(const std::string& text) {
  std::map<std::string, std::vector<std::string>> by_kind;
  std::size_t start = 0;
  for (std::size_t end = 0; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const auto line = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
    if (line.is_object() && line.size() == 1 && line.begin()->is_string())
      by_kind[line.begin().key()].push_back(line.begin()->get<std::string>());
  }
  return by_kind;
}

// The oracle's own reading, by text, of which staged line a replay may remove: a name with an
// earlier build's mark, or "<the name of a file journalled in the same folder, maybe cut
// short>.<12 hex digits>", or that whole name and 6 letters or digits (an earlier save's form).
bool removable_by_text(const std::string& staged, const std::vector<std::string>& files) {
  const qorv::filesystem::path staged_path(staged);
  const std::string name = staged_path.filename().string();
  if (name.find(".qorv-new-") != std::string::npos) return true;
  const auto suffix_of = [&](std::size_t digits, bool hex) {
    if (name.size() < digits + 2 || name[name.size() - digits - 1] != '.') return false;
    return std::all_of(name.end() - static_cast<std::ptrdiff_t>(digits), name.end(), [&](unsigned char c) {
      return (hex ? std::isxdigit(c) : std::isalnum(c)) != 0;
    });
  };
  return std::any_of(files.begin(), files.end(), [&](const std::string& file) {
    const qorv::filesystem::path file_path(file);
    if (file_path.parent_path().string() != staged_path.parent_path().string()) return false;
    const std::string target = file_path.filename().string();
    if (suffix_of(12, true) && name.size() - 13 <= target.size() &&
        target.compare(0, name.size() - 13, name, 0, name.size() - 13) == 0)
      return true;
    return suffix_of(6, false) && name.size() - 7 == target.size() && name.compare(0, target.size(), target) == 0;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto folder = qorv::fuzz::own_machine_root() / "drive_c" / "journal";
  std::filesystem::remove_all(folder);
  qorv::fuzz::create_folders(folder);
  const auto fuzzed_folder = journal_folder(folder, "fuzzed");
  const auto again_folder = journal_folder(folder, "again");
  const auto batched_folder = journal_folder(folder, "batched");
  qorv::fuzz::write_file(folder / "fuzzed" / "installation.journal", text);

  const journal::installation_journal fuzzed(fuzzed_folder);
  const journal::installation_journal::steps steps = fuzzed.read();
  const std::size_t whole_lines = text.empty() ? 0 : static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  QORV_FUZZ_CHECK(steps.folders.size() + steps.files.size() + steps.staged.size() + steps.start_menu_folders.size() <=
                  whole_lines);

  auto by_text = steps_by_text(text);
  QORV_FUZZ_CHECK(steps.folders == by_text["folder"]);
  QORV_FUZZ_CHECK(steps.files == by_text["file"]);
  QORV_FUZZ_CHECK(steps.staged == by_text["staged"]);
  QORV_FUZZ_CHECK(steps.start_menu_folders == by_text["start_menu_folder"]);

  // A journal cut after its last line end reads the same: nothing comes from a torn last line,
  // also one that is a whole step without its line end.
  const auto cut_folder = journal_folder(folder, "cut");
  const std::size_t last_end = text.rfind('\n');
  qorv::fuzz::write_file(folder / "cut" / "installation.journal",
                         last_end == std::string::npos ? std::string() : text.substr(0, last_end + 1));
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

  // A replay removes only staged lines, never a name the journal gives as anything else, and of
  // those only an earlier build's (its mark in the name) or a temporary of a file the journal names
  // in the same folder, judged here by text alone: "<that file's name, maybe cut short>.<12 hex>".
  for (const auto& s : journal::installation_journal::staged_copies(steps)) {
    QORV_FUZZ_CHECK(std::find(steps.staged.begin(), steps.staged.end(), s) != steps.staged.end());
    QORV_FUZZ_CHECK(removable_by_text(s, steps.files));
  }
  journal::installation_journal batched(batched_folder);
  batched.note_staged(steps.staged);  // in one write, as the installer writes them
  QORV_FUZZ_CHECK(batched.read().staged == steps.staged);

  // The names each form of staged copy allows, and those one character off it.
  journal::installation_journal::steps own;
  own.files = {"C:\\a\\b.txt", "C:\\a\\sub\\e.txt"};
  own.staged = {journal::staged_name("C:\\a\\b.txt"),
                "C:\\a\\.qorv-new-0123456789abcdef",
                "C:\\a\\f.txt.qorv-new-89abcdef",
                "C:\\a\\b.txt",
                "C:\\a\\other.txt",
                "C:\\a\\e.txt.0123456789ab",          // its file is in another folder
                "C:\\a\\.qorv-new-0123456789abcdef0",  // a digit too many
                "C:\\a\\.qorv-new-0123456789abcdeg",
                "C:\\a\\x.qorv-new0123456789abcdef",   // no mark
                "C:\\a\\.qorv-new-89abcdef",           // the older form without a name
                "C:\\a\\f.txt.qorv-new-89abcdeg",
                "C:\\a\\f.txt.qorv-old-89abcdef"};
  QORV_FUZZ_CHECK(journal::installation_journal::staged_copies(own) ==
                  std::vector<std::string>(own.staged.begin(), own.staged.begin() + 3));
  return 0;
}
