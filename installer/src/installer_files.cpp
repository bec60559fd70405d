// Host-application detection, regional variants and the file step of a depot installation (its
// work in file_step.cpp), with the installed-file and installed-folder records.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <system_error>
#include <vector>

#include "filesystem/filesystem_error.h"
#include "filesystem/name_rules.h"
#include "filesystem/no_follow.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "file_step.h"
#include "installer/installer.h"
#include "path_elements.h"
#include "qorv_util/application_path_win.h"
#include "qorv_util/paths.h"
#include "qorv_util/registry_win.h"
#include "qorv_util/sha256.h"
#include "utils/log.h"

namespace qorv::installer {

namespace fs = qorv::filesystem;
using detail::lexically_normal;

namespace {

// A name inside the depot folder: the rule of every name joined to a folder of ours.
bool is_depot_relative(const std::string& name) { return fs::is_contained_name(name); }

// The type of a place detection looks at, reached by its text alone. Detection never follows a
// link: a link on the way or at the place itself fails the installation, as a destination through
// a link does, since the value would lead the file step somewhere the text does not say.
fs::file_type detected_type(const fs::path& place, fs::path* spelt = nullptr) {
  std::error_code ec;
  const fs::file_type type = fs::type_no_follow(place, ec, spelt);
  // A link shows in two ways: as the type of the place itself, or as a reparse-point error when it
  // lies on the way there.
  if (type == fs::file_type::symlink || ec.value() == fs::kErrorReparsePointEncountered) {
    QORV_LOG_ERROR("Refusing the detected place %s: it passes through a link\n", place.string().c_str());
    // Thrown and not returned as "nothing there", because an absent place merely drops one tag
    // while a link has to stop the whole detection.
    throw fs::filesystem_error("Detection met a link", place,
                               qorv::filesystem::platform_error(fs::kErrorReparsePointEncountered));
  }
  // Any other error, such as a denied folder, becomes `none`, which resolve_against treats like a
  // missing place.
  return ec ? fs::file_type::none : type;
}

// `relative` resolved against `base` by the text alone ("." and ".." applied as Windows applies
// them) and spelt as on disk; empty when nothing is there or the result is not an absolute drive
// path.
std::string resolve_against(const std::string& base, const std::string& relative) {
  // An absolute `relative` replaces the base altogether. Otherwise base "C:\App" with "..\Data" is
  // joined to "C:\App\..\Data" and normalised to "C:\Data". An empty `relative` leaves the base as
  // it is, which is how a bare candidate is checked for existence.
  fs::path joined(relative);
  if (!joined.is_absolute()) {
    joined = fs::path(base);
    if (!relative.empty()) joined /= fs::path(relative);
  }
  const fs::path place = lexically_normal(joined);
  // Tested before the disk is touched, so a relative result is never looked up against the current
  // directory.
  if (!place.is_absolute()) return {};
  fs::path spelt;
  const fs::file_type type = detected_type(place, &spelt);
  if (type == fs::file_type::not_found || type == fs::file_type::none) return {};
  return spelt.string();
}

// The folder a relative landmark or appended path starts from: a "." (not "..") path from an
// executable starts in the executable's folder.
std::string base_for(const std::string& value, const std::string& relative) {
  // Any name starting with one dot counts, "./core.dll" as well as ".config". With the value
  // "C:\App\app.exe", "./core.dll" starts from "C:\App" and gives "C:\App\core.dll". "../core.dll"
  // needs no such step: joined to the executable's own path, its ".." takes off "app.exe" and
  // leads to the same file.
  const bool single_dot = !relative.empty() && relative[0] == '.' && relative.rfind("..", 0) != 0;
  if (single_dot) {
    const fs::path path(value);
    // Only a regular file gives way to its folder; a value that is itself a folder is already the
    // right start.
    if (path.is_absolute() && path.has_parent_path() && detected_type(path) == fs::file_type::regular) {
      return path.parent_path().string();
    }
  }
  return value;
}

}  // namespace

// Works through the rules in order, and each one sees what the earlier ones left in
// `placeholders`. A rule finds a candidate, tests its landmarks and applies its appended path;
// failing at any of these leaves the tag absent. A later rule with the same tag therefore acts as
// a fallback after a failure, but after a success it works on from the value already found.
void installer::_detect_applications(
    const google::protobuf::RepeatedPtrField<protocol::installer::Installer_Detection>& rules,
    placeholder_map& placeholders) const {
  using Detection = protocol::installer::Installer_Detection;
  for (const auto& rule : rules) {
    if (rule.tag().empty()) continue;
    const std::string key = "{" + rule.tag() + "}";
    // A tag that already has a value skips the search but not the steps below, so missing
    // landmarks remove even a value set beforehand.
    if (placeholders.find(key) == placeholders.end()) {
      std::string candidate;
      switch (rule.detectionType_case()) {
        case Detection::kFilePath:
          candidate = rule.file_path();
          break;
        case Detection::kAnotherTag: {
          const auto other = placeholders.find("{" + rule.another_tag() + "}");
          // Takes the other tag's finished value, its appended path included. A tag whose rule
          // comes later in the list isn't there yet and gives no candidate.
          if (!rule.another_tag().empty() && other != placeholders.end()) candidate = other->second;
          break;
        }
        case Detection::kRegistry: {
          const auto& registry = rule.registry();
          // Leaves the switch with an empty candidate, which ends this rule as not found.
          if (registry.registry_path().empty() || registry.registry_key().empty() || registry.executable().empty()) break;
          std::string key_path = registry.registry_path();
          std::string executable = registry.executable();
          // Manifests may write either slash, but the registry separates keys by backslashes only.
          std::replace(key_path.begin(), key_path.end(), '/', '\\');
          std::replace(executable.begin(), executable.end(), '/', '\\');
          candidate = util::application::make_application_path(key_path, registry.registry_key(), executable);
          break;
        }
        default:
          break;
      }
      const std::string found = candidate.empty() ? std::string() : resolve_against(candidate, "");
      if (found.empty()) continue;
      placeholders[key] = found;
    }
    // All landmarks have to exist; a rule without any passes.
    bool found = true;
    for (const auto& landmark : rule.landmark_files()) {
      if (resolve_against(base_for(placeholders[key], landmark), landmark).empty()) {
        found = false;
        break;
      }
    }
    if (!found) {
      placeholders.erase(key);
      continue;
    }
    // With no appended path this gives back the value itself, normalised and checked. With
    // "C:\App\bin\app.exe" and ".." the tag ends as "C:\App\bin".
    const std::string appended = resolve_against(base_for(placeholders[key], rule.path_append()), rule.path_append());
    if (appended.empty()) {
      placeholders.erase(key);
    } else {
      placeholders[key] = appended;
    }
  }
}

void installer::_install_regional_files(const protocol::updates::Depot& depot,
                                        const protocol::installer::Installer& section) {
  QORV_LOG_INFO("Starting processing regional files for %s...\n", depot.name().c_str());
  // Without a pipeline no variant can match below, so every variant with an acceptable name is
  // removed.
  const std::string region = pipeline_ ? pipeline_->get_current_depository().region() : std::string();
  const fs::path folder(depot.local_folder());
  for (const auto& regional : section.regional_files()) {
    for (const auto& variant : regional.region_variants()) {
      // Both names are checked before either is used, since the steps below replace and delete by
      // them. A refused pair is left untouched and the loop goes on.
      if (!is_depot_relative(regional.src()) || !is_depot_relative(variant.src())) {
        QORV_LOG_ERROR("Refusing regional file '%s' with variant '%s': not a name inside the depot\n",
                       regional.src().c_str(), variant.src().c_str());
        continue;
      }
      fs::path source = folder;
      source /= fs::path(variant.src());
      const bool met = pipeline_ && pipeline_->check_region_valid(region, variant.region());
      // There is no stop at the first match: the remaining variants are still visited, so that the
      // ones for other regions don't stay behind in the depot.
      if (met) {
        QORV_LOG_INFO("One of region condition is met for current region (%s). Substituting '%s' with '%s'.\n",
                      region.c_str(), regional.src().c_str(), variant.src().c_str());
        fs::path target = folder;
        target /= fs::path(regional.src());
        std::error_code ec;
        // A failure is logged and not thrown, so the installation goes on with the remaining
        // variants.
        fs::rename_no_follow(source, target, ec);
        if (ec) {
          QORV_LOG_ERROR(
              "Error occurred during moving region files (see details above). Error code: %d. Error message: '%s'.\n",
              ec.value(), fs::error_text(ec).c_str());
        }
      } else {
        std::error_code ec;
        // Removes a whole tree when the variant is a folder, without following links out of the
        // depot.
        fs::remove_all_no_follow(source, ec);
        if (ec) {
          QORV_LOG_ERROR("Cannot remove the unused regional file %s: %s\n", source.string().c_str(),
                         fs::error_text(ec).c_str());
        }
      }
    }
  }
  QORV_LOG_INFO("Finished processing regional files for %s...\n", depot.name().c_str());
}

std::set<std::string> installer::_install_files(const resolved_section& resolved) {
  // The step does the file work and reports back through these three callbacks, so the record of
  // installed files and folders is changed only by the adders below.
  detail::file_step step(*journal_, resolved.depot_folder(),
                         {[this](const std::string& path, bool register_library) {
                            _add_installed_file(path, register_library);
                          },
                          [this](const std::string& folder) { _add_installed_folder(folder); },
                          [this](const std::string& path) { return _holds_file(path); }});
  std::set<std::string> installed_groups;
  for (const detail::planned_file& planned : step.plan(resolved.files())) {
    const auto& file = *planned.file;
    // Comes before the selection test, so an incomplete entry is logged even if it wouldn't be
    // installed.
    if (file.source().empty() || file.destination().empty()) {
      QORV_LOG_ERROR("A file has no source and/or install destination\n");
      continue;
    }
    if (!planned.selected) continue;
    // Noted before the target is looked at: a group counts as installed once one of its files is
    // selected, even if that file has no target to be copied to.
    if (!file.file_group().empty()) installed_groups.insert(file.file_group());
    if (planned.target.empty()) continue;
    step.copy(planned);
    // The shared support folder, recognised by its source name, also gets its installed place
    // registered. This follows the copy, and a failure is only logged.
    if (file.source() == paths::get_shared_support_folder_name()) {
      const std::string excluded = planned.target + "\\" + paths::get_shared_support_folder_name();
      if (_set_excluded_devices_path(excluded, planned.target)) {
        QORV_LOG_INFO("Set Excluded Devices Folder Path %s\n", excluded.c_str());
      } else {
        QORV_LOG_ERROR("Failed to set Excluded Devices Folder Path %s\n", excluded.c_str());
      }
    }
  }
  return installed_groups;
}

// Called first by everything that uses the indexes. Sizes are the only test, so a change that
// leaves both counts as they were, such as a path replaced in place, goes unnoticed and needs
// _rebuild_record_indexes itself.
void installer::_index_record() {
  // The record changed outside the two adders (read, replayed or migrated): indexed again.
  if (indexed_files_ != installation_.get().files_size() || indexed_folders_ != installation_.get().folders_size()) {
    _rebuild_record_indexes();
  }
}

void installer::_rebuild_record_indexes() {
  const protocol::installer::Installation& record = installation_.get();
  file_index_.clear();
  folder_index_.clear();
  for (int i = 0; i < record.files_size(); ++i) {
    // An entry whose digest can't be read is left out of the index, so _holds_file doesn't find
    // it. Of two entries with the same digest the first keeps its place.
    digest_key key;
    if (_digest_key_of(record.files(i).sha256(), key)) file_index_.emplace(key, i);
  }
  for (const auto& folder : record.folders()) folder_index_.insert(folder.path());
  // Counts the whole record, skipped entries included; otherwise one unreadable digest would cause
  // a rebuild on each call.
  indexed_files_ = record.files_size();
  indexed_folders_ = record.folders_size();
}

void installer::_add_installed_file(const std::string& path, bool register_library) {
  _index_record();
  const digest_key& key = _path_key(path);
  // The position is the one the new entry is about to take: with three files recorded it is 3.
  // Index and record have to grow together, or later positions would point at the wrong entry.
  const auto [position, added] = file_index_.emplace(key, installation_.get().files_size());
  if (!added) {
    // A file installed again is no change of the record unless its registration is.
    if (installation_.get().files(position).register_library() != register_library)
      installation_.edit().mutable_files(position)->set_register_library(register_library);
    return;
  }
  auto* record = installation_.edit().add_files();
  record->set_path(path);
  // Stored as text so that _digest_key_of can rebuild the index without hashing the paths again.
  record->set_sha256(util::hex_of(key.bytes));
  record->set_register_library(register_library);
  // Keeps the count in step, so the next _index_record doesn't take this addition for an outside
  // change and rebuild everything.
  indexed_files_ = installation_.get().files_size();
}

bool installer::_holds_file(const std::string& path) {
  _index_record();
  return file_index_.find(_path_key(path)) >= 0;
}

// Remembers the last path only, which spares a second hash when _holds_file and
// _add_installed_file are called in turn for one file. The returned reference is to that memory:
// the next call with another path overwrites it.
const installer::digest_key& installer::_path_key(const std::string& path) {
  // The flag keeps an empty path from matching a memory that was never filled.
  if (!digest_known_ || digest_path_ != path) {
    digest_key_.bytes = util::sha256(path);
    digest_path_ = path;
    digest_known_ = true;
  }
  return digest_key_;
}

std::uint64_t installer::digest_index::spread(const digest_key& key) {
  // A SHA-256 is spread already: its first bytes choose the slot and tag it.
  std::uint64_t bits = 0;
  // Copied and not read through a cast pointer, since the bytes needn't be aligned for a 64-bit
  // integer.
  std::memcpy(&bits, key.bytes.data(), sizeof bits);
  return bits;
}

void installer::digest_index::clear() {
  slots_.clear();
  keys_.clear();
}

// Finds the key's slot or, if the key is absent, the free slot where it belongs. The table must
// not be empty, and it must have a free slot, or the search for an absent key would never end;
// find and emplace see to the first, the growth rule in emplace to the second.
std::size_t installer::digest_index::probe(const digest_key& key, bool& found) const {
  const std::uint64_t bits = spread(key);
  const std::size_t mask = slots_.size() - 1;
  // The low bits choose the slot and the high 32 form the tag, so keys that meet in one slot are
  // mostly told apart without reading the full digest. A matching tag is still confirmed by the
  // whole key.
  const auto tag = static_cast<std::uint32_t>(bits >> 32);
  // The mask works as a remainder because the size is a power of two. With 64 slots, low bits of
  // 127 start at 127 & 63 = 63, and if that slot is taken the search wraps round to 0.
  for (std::size_t at = static_cast<std::size_t>(bits) & mask;; at = (at + 1) & mask) {
    const slot& one = slots_[at];
    if (one.key < 0 || (one.tag == tag && keys_[static_cast<std::size_t>(one.key)].key == key)) {
      found = one.key >= 0;
      return at;
    }
  }
}

int installer::digest_index::find(const digest_key& key) const {
  // A table never filled has no slots, and the mask in probe would wrap below zero.
  if (slots_.empty()) return -1;
  bool found = false;
  const slot& one = slots_[probe(key, found)];
  return found ? keys_[static_cast<std::size_t>(one.key)].position : -1;
}

std::pair<int, bool> installer::digest_index::emplace(const digest_key& key, int position) {
  // Keeps at least half the slots free. With 64 slots the 32nd key still fits, as 2 * 32 is not
  // above 64; the 33rd gives 66 and doubles the table. It has to come before the probe, because
  // growing moves the slots.
  if (2 * (keys_.size() + 1) > slots_.size()) grow();
  bool found = false;
  slot& one = slots_[probe(key, found)];
  // A known key keeps its first position; the new one is ignored, and false tells the caller so.
  if (found) return {keys_[static_cast<std::size_t>(one.key)].position, false};
  one.tag = static_cast<std::uint32_t>(spread(key) >> 32);
  // The index the key gets from the push_back below, so it has to be taken first.
  one.key = static_cast<std::int32_t>(keys_.size());
  keys_.push_back({key, position});
  return {position, true};
}

void installer::digest_index::grow() {
  // Starts at 64 and doubles, which keeps the size a power of two as the mask requires. Old slots
  // are dropped and refilled from keys_, which holds everything needed.
  slots_.assign(std::max<std::size_t>(64, 2 * slots_.size()), slot{});
  const std::size_t mask = slots_.size() - 1;
  // The keys are known to differ, so the first free slot will do and nothing is compared.
  for (std::size_t k = 0; k < keys_.size(); ++k) {
    const std::uint64_t bits = spread(keys_[k].key);
    std::size_t at = static_cast<std::size_t>(bits) & mask;
    while (slots_[at].key >= 0) at = (at + 1) & mask;
    slots_[at] = {static_cast<std::uint32_t>(bits >> 32), static_cast<std::int32_t>(k)};
  }
}

namespace {

// The value of each lower-case hexadecimal digit, 16 for every other byte.
constexpr std::array<std::uint8_t, 256> kHexValues = [] {
  std::array<std::uint8_t, 256> values{};
  // 16 is the lowest bit that no digit value from 0 to 15 uses, so a single bit marks a wrong
  // character.
  for (auto& value : values) value = 16;
  for (int c = '0'; c <= '9'; ++c) values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
  return values;
}();

}  // namespace

// Reads exactly two lower-case digits a byte; upper-case letters are refused. On false the key may
// be partly overwritten, so the caller must not use it.
bool installer::_digest_key_of(const std::string& text, digest_key& key) {
  if (text.size() != 2 * key.bytes.size()) return false;
  // Read by a table, one test for the whole text: a record's digests are random, so a test a digit
  // would be guessed wrong half the time.
  unsigned bad = 0;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) {
    // The cast keeps characters above 127 from becoming negative indexes where char is signed.
    const std::uint8_t high = kHexValues[static_cast<unsigned char>(text[2 * i])];
    const std::uint8_t low = kHexValues[static_cast<unsigned char>(text[2 * i + 1])];
    // Collects the marker bit of every digit. A "g" gives 16, which stays in `bad` to the end
    // whatever follows.
    bad |= (high | low) & 16u;
    // "a7" gives 10 and 7, hence 10 << 4 | 7 = 167. The mask and the cast drop the marker bits, so
    // a wrong digit can't spill into its neighbour.
    key.bytes[i] = static_cast<std::uint8_t>(high << 4 | (low & 15u));
  }
  return bad == 0;
}

void installer::_add_installed_folder(const std::string& path) {
  _index_record();
  // A folder already recorded returns before edit() is called, so the record isn't touched for
  // nothing.
  if (!folder_index_.insert(path).second) return;
  installation_.edit().add_folders()->set_path(path);
  indexed_folders_ = installation_.get().folders_size();
}

}  // namespace qorv::installer
