#pragma once
// What a depot installation leaves in the shell and the registry apart from files: the product's
// entry in the list of installed programs and the links of the manifest's shortcuts, plus the
// texts they are made of. Each call opens, writes and closes what it touches; any thread (COM is
// initialised per call).
//
//   uninstall_values values = make_uninstall_values(product, version, brand, icon, command);
//   write_uninstall_entry(product.guid(), values);
//   create_shortcut_links(shortcut, target, brand, /*desktop=*/true);

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common_protocol/installer.pb.h"

namespace qorv::installer {

inline constexpr const char* kUninstallKeyRoot =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr const char* kLinkAppUserModelId = "Qorv.AmbitPlus.App";
inline constexpr const char* kBrandPlaceholder = "{brand}";

// `executable` in double quotes, then each argument after one blank, quoted by the platform's
// rules where it needs it, so that the platform's splitters give the arguments back unchanged.
std::string quoted_command_line(const std::string& executable,
                                const google::protobuf::RepeatedPtrField<std::string>& arguments);

// The uninstaller's command: quoted_command_line of `executable` (already resolved) and the
// uninstaller's own arguments unresolved, then " --full --shadow".
std::string uninstall_command_text(const std::string& executable,
                                   const protocol::installer::CommandLine& uninstaller);

// Every "{brand}" replaced by `brand`, scanning on after each inserted text.
std::string replace_brand(const std::string& text, const std::string& brand);

// The string values of an uninstall entry, in the order they are written.
struct uninstall_values {
  std::string display_name;
  std::string display_version;
  std::string publisher;
  std::string display_icon;
  std::string url_info_about;
  std::string help_link;
  std::string uninstall_string;
};

uninstall_values make_uninstall_values(const protocol::installer::Product& product, const std::string& version,
                                       const std::string& brand, const std::string& resolved_icon,
                                       const std::string& uninstall_string);

// The values write_uninstall_entry sets, by name: the strings in the order of uninstall_values,
// then the numbers (each 1).
inline constexpr const char* kUninstallEntryStrings[] = {"DisplayName",  "DisplayVersion", "Publisher",
                                                         "DisplayIcon",  "URLInfoAbout",   "HelpLink",
                                                         "UninstallString"};
inline constexpr const char* kUninstallEntryNumbers[] = {"NoModify", "NoRepair"};

// What an uninstall entry holds of those values; a value it lacks is not in the maps.
struct uninstall_entry {
  std::map<std::string, std::string> strings;
  std::map<std::string, std::uint32_t> numbers;
  bool operator==(const uninstall_entry&) const = default;
};

// Creates kUninstallKeyRoot\`guid` and sets its seven strings and NoModify = NoRepair = 1; other
// values of the key are left alone. A guid that is not one plain key name (judged as a file name:
// no separator, no ':', not "..") is refused with a log line: the values would land on another
// program's key, on the list's parent or at the hive's root. Registry failures are logged; the answer is whether every value was written.
bool write_uninstall_entry(const std::string& guid, const uninstall_values& values);
// The values of kUninstallEntryStrings / kUninstallEntryNumbers the product's entry holds now
// (none for a guid that is not one key name, or an entry that is not there).
uninstall_entry read_uninstall_entry(const std::string& guid);
// Makes the product's entry hold `entry` again, as read_uninstall_entry read it: each value it held
// is written, each it lacked is deleted (no key is made for an entry that was not there and is
// not now). True when every value was written or deleted.
bool put_back_uninstall_entry(const std::string& guid, const uninstall_entry& entry);
// Sets DisplayVersion of the product's existing uninstall entry, the other values left alone; true
// when there is no entry (nothing to correct) or the value was written.
bool set_uninstall_display_version(const std::string& guid, const std::string& version);

// The link file's name: the shortcut's name with the brand, then ".lnk". Empty when that is not
// one plain file name as Windows keeps it: a separator, a drive colon or a "." / ".." element would
// put the link elsewhere; a character Windows refuses, a trailing dot or blank (dropped) or a
// device name (CON, LPT1, ...) would not make the file named.
std::string shortcut_link_name(const protocol::installer::Shortcut& shortcut, const std::string& brand);

// Links named after the shortcut to `target` (its path as the installation resolved it, taken as
// given): a public desktop link (only with `desktop_links` and the shortcut's on_desktop; the
// desktop folder is not created) and a common Start-menu link in "Programs\Qorv" (that folder is
// created; the file-system layer's error when it cannot be). Answers the links written (Windows
// paths); the folders it made, outermost first, are appended to `made_folders` when given. Each
// folder it is about to make is first handed to `before_making` when given; an exception from it
// ends the call before any folder is made.
std::vector<std::string> create_shortcut_links(
    const protocol::installer::Shortcut& shortcut, const std::string& target, const std::string& brand,
    bool desktop_links, std::vector<std::string>* made_folders = nullptr,
    const std::function<void(const std::string&)>& before_making = nullptr);

}  // namespace qorv::installer
