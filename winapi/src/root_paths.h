#pragma once
// The machine root and the paths that every call of the stand-in looks at, made once for each root
// value rather than on every call. Internal to the stand-in.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace qorv::winapi::detail {

struct RootPaths {
  std::filesystem::path root;
  std::string machine_json;  // <root>/machine.json
  std::string registry_db;   // <root>/registry.db
};

// The paths of the root the environment names now (read on every call, as machine_root() reads
// it); the same object while it names the same root, so callers may compare pointers. Throws as
// machine_root() does.
std::shared_ptr<const RootPaths> current_root_paths();

// C:\ProgramData as the platform has it: every user may make folders in it, none may rename or
// remove another's (mode 01777, root's in the suite). Made, or its mode set, when missing or
// different and this process owns it; <root>/drive_c/ProgramData.
inline constexpr unsigned kProgramDataMode = 01777;
std::filesystem::path program_data_folder(const std::filesystem::path& root);

// <root>/<relative>, each missing folder on the way made with mode 0755 whatever the umask: the
// folders of named objects, pipes and services, where no other uid may add, rename or remove a
// name. Throws as machine_root() does.
std::filesystem::path shared_folder(const std::string& relative);

// Whether nothing at all stands at `file` (not even a link leading nowhere); anything else that
// cannot be looked at throws, never taken for "no file" and written over with the defaults.
bool nothing_at(const std::filesystem::path& file);

// The regular file `file` itself (never through a link, never waiting on a FIFO), up to `limit`
// bytes; what cannot be read whole throws with the reason.
std::string read_root_file(const std::filesystem::path& file, std::size_t limit);

}  // namespace qorv::winapi::detail
