// What a depot installation leaves in the shell and the registry apart from files.
#include "installer/shell_entries.h"

#include <knownfolders.h>

#include <iterator>


#include "filesystem/name_rules.h"
#include "filesystem/no_follow.h"
#include "filesystem/operations.h"
#include "filesystem/filesystem_error.h"
#include "filesystem/path.h"
#include "qorv_util/co_guard.h"
#include "qorv_util/registry_win.h"
#include "registry_values.h"
#include "utils/log.h"
#include "utils/string/string_utils.h"
#include "winapi/command_line.h"

namespace qorv::installer {

namespace registry = util::registry;

std::string quoted_command_line(const std::string& executable,
                                const google::protobuf::RepeatedPtrField<std::string>& arguments) {
  std::string text = "\"" + executable + "\"";
  for (const auto& argument : arguments) {
    text += " " + utils::string::to_utf8(winapi::quote_argument(utils::string::to_wstring(argument)));
  }
  return text;
}

std::string uninstall_command_text(const std::string& executable,
                                   const protocol::installer::CommandLine& uninstaller) {
  return quoted_command_line(executable, uninstaller.arguments()) + " --full --shadow";
}

std::string replace_brand(const std::string& text, const std::string& brand) {
  const std::string placeholder = kBrandPlaceholder;
  std::string result = text;
  for (auto at = result.find(placeholder); at != std::string::npos; at = result.find(placeholder, at)) {
    result.replace(at, placeholder.size(), brand);
    at += brand.size();
  }
  return result;
}

uninstall_values make_uninstall_values(const protocol::installer::Product& product, const std::string& version,
                                       const std::string& brand, const std::string& resolved_icon,
                                       const std::string& uninstall_string) {
  uninstall_values values;
  values.display_name = replace_brand(product.name(), brand);
  values.display_version = version;
  values.publisher = replace_brand(product.publisher(), brand);
  values.display_icon = resolved_icon;
  values.url_info_about = product.link_about();
  values.help_link = product.link_help();
  values.uninstall_string = uninstall_string;
  return values;
}

namespace {

// One plain key name below the list's root, as a file name is judged: a separator or ".." would
// put the values on another program's key or on the list's parent, and a name the path grammar
// reads as a drive ("C:x") would make its key at the hive's root.
bool is_entry_name(const std::string& guid) { return filesystem::is_plain_name(guid); }

}  // namespace

namespace detail {

value_changes uninstall_entry_changes(const std::string& guid, const uninstall_values& values) {
  if (!is_entry_name(guid)) {
    QORV_LOG_ERROR("The product's uninstall key name '%s' is not one key name; no uninstall entry written\n",
                   guid.c_str());
    return {};
  }
  const std::string key = std::string(kUninstallKeyRoot) + "\\" + guid;
  const std::string* const strings[] = {&values.display_name,    &values.display_version, &values.publisher,
                                        &values.display_icon,    &values.url_info_about,  &values.help_link,
                                        &values.uninstall_string};
  static_assert(std::size(strings) == std::size(kUninstallEntryStrings));
  value_changes changes;
  for (std::size_t i = 0; i < std::size(strings); ++i)
    changes.push_back({key, kUninstallEntryStrings[i], *strings[i], std::nullopt, true});
  for (const char* name : kUninstallEntryNumbers) changes.push_back({key, name, std::nullopt, 1u, true});
  return changes;
}

bool add_display_version_change(const std::string& guid, const std::string& version, value_changes& changes) {
  if (!is_entry_name(guid)) return false;
  const std::string key = std::string(kUninstallKeyRoot) + "\\" + guid;
  // Every entry written holds NoModify: without it there is no entry to correct.
  std::uint32_t no_modify = 0;
  if (registry::get_registry_dword(key, "NoModify", no_modify))
    changes.push_back({key, "DisplayVersion", version, std::nullopt, false});
  return true;
}

}  // namespace detail

// One transaction: a disk that fills part way leaves the entry as it was, never a mix of two builds.
bool write_uninstall_entry(const std::string& guid, const uninstall_values& values) {
  const detail::value_changes changes = detail::uninstall_entry_changes(guid, values);
  return !changes.empty() && detail::set_values_unless_held(changes);
}

uninstall_entry read_uninstall_entry(const std::string& guid) {
  uninstall_entry entry;
  if (!is_entry_name(guid)) return entry;
  std::string sub_key;
  const HKEY root = registry::get_root_key(std::string(kUninstallKeyRoot) + "\\" + guid, &sub_key);
  const std::wstring wide_key = utils::string::to_wstring(sub_key);
  for (const char* name : kUninstallEntryStrings) {
    std::wstring value;
    if (registry::read_string_value(root, wide_key, utils::string::to_wstring(name), 0, value).status == ERROR_SUCCESS)
      entry.strings[name] = utils::string::to_utf8(value);
  }
  for (const char* name : kUninstallEntryNumbers) {
    std::uint32_t value = 0;
    if (registry::read_dword_value(root, wide_key, utils::string::to_wstring(name), 0, value).status == ERROR_SUCCESS)
      entry.numbers[name] = value;
  }
  return entry;
}

bool put_back_uninstall_entry(const std::string& guid, const uninstall_entry& entry) {
  if (!is_entry_name(guid)) return false;
  const std::string key = std::string(kUninstallKeyRoot) + "\\" + guid;
  const uninstall_entry now = read_uninstall_entry(guid);
  if (now == entry) return true;  // nothing to put back (none then and none now makes no key)
  // A value the entry did not hold is deleted; one it held is written as it was; all in one
  // transaction.
  detail::value_changes changes;
  for (const char* name : kUninstallEntryStrings) {
    const auto was = entry.strings.find(name);
    if (was != entry.strings.end()) {
      changes.push_back({key, name, was->second, std::nullopt, true});
    } else if (now.strings.count(name) != 0) {
      changes.push_back({key, name, std::nullopt, std::nullopt, false});
    }
  }
  for (const char* name : kUninstallEntryNumbers) {
    const auto was = entry.numbers.find(name);
    if (was != entry.numbers.end()) {
      changes.push_back({key, name, std::nullopt, was->second, true});
    } else if (now.numbers.count(name) != 0) {
      changes.push_back({key, name, std::nullopt, std::nullopt, false});
    }
  }
  const bool done = detail::set_values_unless_held(changes);
  if (!done) QORV_LOG_ERROR("The uninstall entry %s could not be put back as it was\n", guid.c_str());
  return done;
}

bool set_uninstall_display_version(const std::string& guid, const std::string& version) {
  detail::value_changes changes;
  return detail::add_display_version_change(guid, version, changes) && detail::set_values_unless_held(changes);
}

std::string shortcut_link_name(const protocol::installer::Shortcut& shortcut, const std::string& brand) {
  const std::string name = replace_brand(shortcut.name(), brand);
  if (!filesystem::is_plain_name(name)) return std::string();
  return name + ".lnk";
}

std::vector<std::string> create_shortcut_links(const protocol::installer::Shortcut& shortcut,
                                               const std::string& target, const std::string& brand,
                                               bool desktop_links,
                                               std::vector<std::string>* made_folders,
                                               const std::function<void(const std::string&)>& before_making) {
  std::vector<std::string> written;
  const std::string link_name = shortcut_link_name(shortcut, brand);
  if (link_name.empty()) {
    QORV_LOG_ERROR("Shortcut name '%s' does not make one file name; no link created\n", shortcut.name().c_str());
    return written;
  }
  auto make = [&](const std::string& folder) {
    if (folder.empty()) return;  // the known folder's failure is logged where it is resolved
    const std::string link = (filesystem::path(folder) / link_name).string();
    if (util::platform::make_link(target, link, kLinkAppUserModelId)) written.push_back(link);
  };
  if (shortcut.on_desktop() && desktop_links) {
    make(util::platform::get_known_folder_path(FOLDERID_PublicDesktop));
  }
  if (shortcut.on_start_menu()) {
    const filesystem::path folder =
        filesystem::path(util::platform::get_known_folder_path(FOLDERID_CommonStartMenu)) / "Programs" / "Qorv";
    // Each folder is told to the caller before it is made and once made, from the outermost, for
    // the uninstaller; none on the way is followed, so a link planted in the product's place
    // cannot put the shortcut elsewhere.
    std::vector<filesystem::path> made;
    const std::function<void(const filesystem::path&)> note = [&](const filesystem::path& p) {
      if (before_making) before_making(p.string());
    };
    std::error_code ec;
    const filesystem::folder_handle opened = filesystem::create_directories_no_follow(
        folder,
        filesystem::perms::owner_all | filesystem::perms::group_read | filesystem::perms::group_exec |
            filesystem::perms::others_read | filesystem::perms::others_exec,
        ec, note, &made);
    if (made_folders != nullptr) {
      for (const auto& p : made) made_folders->push_back(p.string());
    }
    if (!opened) {
      QORV_LOG_ERROR("No Start-menu link in %s: %s\n", folder.string().c_str(), filesystem::error_text(ec).c_str());
      return written;
    }
    make(folder.string());
  }
  return written;
}

}  // namespace qorv::installer
