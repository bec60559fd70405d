#pragma once
// The machine root: the one folder under which everything that Windows keeps machine-wide lives
// (drives, registry, named objects, machine identity). QORV_MACHINE_ROOT when set, else
// $HOME/.local/state/qorv/machine. The variables are read on every call, so a test that points the
// variable at its own folder is seen at once; the folder itself is checked and created once for
// each value.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qorv::winapi {

// The machine root, created when missing the first time a value is seen. Throws std::runtime_error when neither
// QORV_MACHINE_ROOT nor HOME names a usable folder.
std::filesystem::path machine_root();

// Why the machine root cannot be used, as one line that also says how to fix it; empty when it can
// (the folder is made when missing). Programs ask once at start, before anything else touches it.
std::string machine_root_problem();

// <root>/<relative>, made as a folder when `create` is true: one opened folder at a time, what
// another user put on the way (below the shared ProgramData) moved aside, nothing followed.
std::filesystem::path machine_path(const std::string& relative, bool create = false);

// One account of the machine.
struct MachineUser {
  std::wstring name;        // account name, e.g. L"alice"
  std::wstring domain;      // the computer name for local accounts, L"NT AUTHORITY" for built-ins
  std::wstring sid;         // string form, e.g. L"S-1-5-21-1-2-3-1001"
  std::int64_t uid = -1;    // the Linux uid standing for it; -1 when the account has none
  std::wstring profile;     // Windows path of the profile folder, e.g. L"C:\\Users\\alice"
};

// The machine's identity, as machine.json holds it. Written with defaults on first use.
struct MachineInfo {
  std::wstring computer_name;
  std::uint32_t os_major = 10;
  std::uint32_t os_minor = 0;
  std::uint32_t os_build = 19045;
  std::uint32_t os_ubr = 0;         // update build revision: the fourth part of 10.0.19045.4317
  std::wstring os_product_name;     // e.g. L"Windows 10 Pro"
  std::uint32_t volume_serial = 0;  // of drive C:
  std::wstring region;              // ISO 3166 two-letter geo name, e.g. L"US"
  std::int32_t geo_id = 244;        // the platform's geo id of the region
  std::vector<MachineUser> users;
  // The session attached to the console (0xFFFFFFFF: none) and the user logged on to it (empty:
  // nobody logged on, so no session is active).
  std::uint32_t console_session = 1;
  std::wstring console_user;
  // The account this process runs under, and how.
  std::wstring process_user;
  std::uint32_t process_session = 1;
  bool elevated = true;
  bool service = false;

  const MachineUser* find_user_by_name(std::wstring_view name) const;  // case-insensitive
  const MachineUser* find_user_by_sid(std::wstring_view sid) const;
  const MachineUser* find_user_by_uid(std::int64_t uid) const;
  const MachineUser* process_account() const { return find_user_by_name(process_user); }
  const MachineUser* console_account() const { return find_user_by_name(console_user); }
};

// The defaults written on first use: SYSTEM and the Linux user running the process (with its
// uid and a fresh machine SID), the console session 1 with that user logged on, this process
// running elevated as that user.
MachineInfo default_machine_info();

// Reads <root>/machine.json, writing the defaults first when nothing stands at its name. Fields
// that the file leaves out keep their defaults. Throws std::runtime_error, leaving what stands
// there as it is, when it cannot be taken: a link, anything but a regular file, more than 1 MiB,
// not valid JSON.
MachineInfo load_machine_info();

// The text of <root>/machine.json as load_machine_info reads it (never through a link or from a
// FIFO, at most 1 MiB); throws std::runtime_error saying why it cannot be read.
std::string machine_json_text();

// Writes <root>/machine.json atomically (temporary file and rename).
void save_machine_info(const MachineInfo& info);

// The machine info of the current root, read again only when machine.json changed (its time or
// size), so the calls of the stand-in may ask on every call. Never null; throws as
// load_machine_info does.
std::shared_ptr<const MachineInfo> current_machine_info();

}  // namespace qorv::winapi
