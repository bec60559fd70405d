// The folders one file step works in, each opened once and handed down.
#include "opened_folders.h"

#include <windows.h>

#include <algorithm>

#include "filesystem/filesystem_error.h"
#include "installation_roots.h"
#include "path_elements.h"
#include "utils/log.h"

namespace qorv::installer::detail {

namespace fs = qorv::filesystem;

namespace {

// The names below the root of `folder`, as the file layer walks them.
std::vector<std::string> names_below_root(const fs::path& folder) {
  std::vector<std::string> names;
  const std::string rest = folder.relative_path().string();
  for (std::size_t begin = 0; begin < rest.size();) {
    std::size_t end = rest.find_first_of("\\/", begin);
    if (end == std::string::npos) end = rest.size();
    if (end > begin) names.push_back(rest.substr(begin, end - begin));
    begin = end + 1;
  }
  return names;
}

// Where a walk starts: the root of `folder` spelt with the preferred separator, so that a path
// written with "/" finds the folders held for one written with a backslash.
fs::path walk_start(const fs::path& folder) {
  fs::path root = folder.root_path();
  root.make_preferred();
  return root;
}

// The text of `file` before its name: from its last separator on, nothing is kept.
std::string_view folder_text(const std::string& file) {
  const std::size_t cut = last_separator(file);
  return std::string_view(file).substr(0, cut == std::string::npos ? 0 : cut);
}

// `name` as the platform's look-up folds it, for a name of plain ASCII (its letters upper-cased);
// false for any other.
bool fold_ascii(const std::string& name, std::string& folded) {
  folded = name;
  for (char& c : folded) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return true;
}

}  // namespace

void opened_folders::note_made(const std::string& key, const fs::folder_handle& folder, bool fresh) {
  if (!fresh && made_.empty()) return;
  std::string folded;
  if (!fold_ascii(key, folded)) return;
  if (fresh) {
    const auto [names, first] = made_.try_emplace(folded, made_names{key, {}, true});  // empty as made
    // Made a second time at a spelling of its path (the first gone meanwhile): what either holds is
    // no longer known from here.
    if (!first) names->second.all_known = false;
    made_held_[folder.get()] = &names->second;
    return;
  }
  const auto found = made_.find(folded);
  if (found == made_.end()) return;
  if (found->second.key == key) {
    made_held_[folder.get()] = &found->second;  // held again after it was let go
  } else {
    // Another spelling of it, or another folder of that name in another case: names may be put
    // there that the made one's set would not hold.
    found->second.all_known = false;
  }
}

bool opened_folders::known_free(const fs::folder_handle& folder, const std::string& name) const {
  const auto found = made_held_.find(folder.get());
  std::string folded;
  return found != made_held_.end() && found->second->all_known && fold_ascii(name, folded) &&
         found->second->folded.count(folded) == 0;
}

void opened_folders::placed(const fs::folder_handle& folder, const std::string& name) {
  const auto found = made_held_.find(folder.get());
  if (found == made_held_.end()) return;
  std::string folded;
  if (fold_ascii(name, folded)) {
    found->second->folded.insert(std::move(folded));
  } else {
    found->second->all_known = false;
  }
}

opened_folders::held_folder* opened_folders::at(const std::string& key, held_folder* parent, const std::string& name,
                                                std::size_t entry, std::error_code& ec) {
  auto found = held_.find(key);
  if (found == held_.end()) {
    fs::folder_handle opened =
        parent == nullptr ? fs::open_folder_no_follow(fs::path(key), ec) : parent->handle.open_folder(name, ec);
    if (!opened || !trusted(key, opened, ec)) return nullptr;
    note_made(key, opened, false);
    found = held_.emplace(key, held_folder{std::move(opened), entry}).first;
  }
  found->second.needed_until = std::max(found->second.needed_until, entry);
  if (walked_ != nullptr) walked_->push_back(&found->second);
  return &found->second;
}

void opened_folders::last_walk::reached(std::size_t entry) const {
  for (held_folder* one : through) one->needed_until = std::max(one->needed_until, entry);
}

const fs::folder_handle* opened_folders::open_folder_of(const std::string& file, std::size_t entry, maker* make,
                                                        std::error_code& ec) {
  const std::string_view folder = folder_text(file);
  if (opened_.matches(folder)) {
    opened_.reached(entry);
    return &opened_.through.back()->handle;
  }
  opened_.valid = false;
  opened_.through.clear();
  walked_ = &opened_.through;
  const fs::folder_handle* found = open(fs::path(file).parent_path(), entry, make, ec);
  walked_ = nullptr;
  if (found != nullptr && !opened_.through.empty() && &opened_.through.back()->handle == found) {
    opened_.key.assign(folder);
    opened_.valid = true;
  }
  return found;
}

bool opened_folders::missing_on_way_of(const std::string& file, std::size_t entry,
                                       const std::unordered_set<std::string>& announced,
                                       std::vector<std::string>& missing) {
  const std::string_view folder = folder_text(file);
  if (looked_.matches(folder)) {
    looked_.reached(entry);
    for (const std::string& one : looked_.missing)
      if (announced.count(one) == 0) missing.push_back(one);
    return true;
  }
  looked_.valid = false;
  looked_.through.clear();
  const std::size_t before = missing.size();
  walked_ = &looked_.through;
  const bool walked = walk_missing(fs::path(file).parent_path(), entry, announced, missing);
  walked_ = nullptr;
  if (walked) {
    looked_.missing.assign(missing.begin() + static_cast<std::ptrdiff_t>(before), missing.end());
    looked_.key.assign(folder);
    looked_.valid = true;
  }
  return walked;
}

const fs::folder_handle* opened_folders::open(const fs::path& folder, std::size_t entry, maker* make,
                                              std::error_code& ec) {
  fs::path walked = walk_start(folder);
  held_folder* current = at(walked.string(), nullptr, std::string(), entry, ec);
  for (const std::string& name : names_below_root(folder)) {
    if (current == nullptr) return nullptr;
    walked /= fs::path(name);
    const std::string key = walked.string();
    held_folder* next = at(key, current, name, entry, ec);
    if (next == nullptr && make != nullptr && ec.value() == static_cast<int>(ERROR_FILE_NOT_FOUND)) {
      if (make->before) make->before(walked);
      bool fresh = false;
      fs::folder_handle made = current->handle.create_folder(name, make->prms, fresh, ec);
      // One found there meanwhile is judged as any folder found.
      if (!made || (!fresh && !trusted(key, made, ec))) return nullptr;
      if (fresh) {
        make->made.push_back(walked);
        placed(current->handle, name);
      }
      note_made(key, made, fresh);
      next = &held_.emplace(key, held_folder{std::move(made), entry}).first->second;
      if (walked_ != nullptr) walked_->push_back(next);
    }
    current = next;
  }
  return current == nullptr ? nullptr : &current->handle;
}

bool opened_folders::missing_on_way(const fs::path& folder, std::size_t entry,
                                    const std::unordered_set<std::string>& announced,
                                    std::vector<std::string>& missing, std::error_code* stopped) {
  return walk_missing(folder, entry, announced, missing, stopped);
}

bool opened_folders::walk_missing(const fs::path& folder, std::size_t entry,
                                  const std::unordered_set<std::string>& announced,
                                  std::vector<std::string>& missing, std::error_code* stopped) {
  fs::path walked = walk_start(folder);
  std::error_code ec;
  held_folder* current = at(walked.string(), nullptr, std::string(), entry, ec);
  if (current == nullptr && ec.value() == fs::kErrorReparsePointEncountered) {
    if (stopped != nullptr) *stopped = ec;
    return false;
  }
  if (current == nullptr) return true;
  std::vector<std::string> found;
  for (const std::string& name : names_below_root(folder)) {
    walked /= fs::path(name);
    const std::string key = walked.string();
    if (current != nullptr && announced.count(key) == 0) {
      current = at(key, current, name, entry, ec);
      if (current != nullptr) continue;
      // A folder named that is never made is never recorded either: only a link or a refused folder
      // stops the walk (the copy then fails on it), neither is ever announced as one to make.
      if (ec.value() == fs::kErrorReparsePointEncountered || ec.value() == static_cast<int>(ERROR_ACCESS_DENIED)) {
        if (stopped != nullptr) *stopped = ec;
        return false;
      }
    }
    current = nullptr;  // below a missing folder every folder is missing
    if (announced.count(key) == 0) found.push_back(key);
  }
  missing.insert(missing.end(), found.begin(), found.end());
  return true;
}

bool opened_folders::trusted(const std::string& key, const fs::folder_handle& folder, std::error_code& ec) const {
  if (is_trusted_folder(key, folder, guarded_roots_)) return true;
  QORV_LOG_ERROR("Refusing the folder %s: another user owns it or may write to it\n", key.c_str());
  ec = fs::platform_error(ERROR_ACCESS_DENIED);
  return false;
}

void opened_folders::release_unneeded(std::size_t entry) {
  if (held_.size() <= kHeldFolders) return;
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->second.needed_until < entry) {
      opened_.valid = looked_.valid = false;  // what they went through may be closed here
      made_held_.erase(it->second.handle.get());  // its descriptor may be another folder's next
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace qorv::installer::detail
