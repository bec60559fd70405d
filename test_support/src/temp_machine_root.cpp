#include "test_support/temp_machine_root.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "test_support/held_writes.h"

namespace qorv::test {
namespace {

std::filesystem::path make_temp_dir(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

TempMachineRoot::TempMachineRoot() : root_(make_temp_dir("qorv-root-")) {
  if (const char* old = std::getenv("QORV_MACHINE_ROOT")) {
    previous_ = old;
    had_previous_ = true;
  }
  setenv("QORV_MACHINE_ROOT", root_.c_str(), 1);
  create_folders(root_ / "drive_c");
  // C:\ProgramData as the stand-in makes it on first use, before a test plants anything there:
  // every user may make folders in it and none may change another's.
  create_folders(root_ / "drive_c" / "ProgramData");
  std::filesystem::permissions(root_ / "drive_c" / "ProgramData",
                               std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
}

TempMachineRoot::~TempMachineRoot() {
  if (had_previous_) setenv("QORV_MACHINE_ROOT", previous_.c_str(), 1);
  else unsetenv("QORV_MACHINE_ROOT");
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::filesystem::path TempMachineRoot::drive_c(const std::string& relative) const {
  return relative.empty() ? root_ / "drive_c" : root_ / "drive_c" / relative;
}

TempDir::TempDir() : path_(make_temp_dir("qorv-tmp-")) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void create_folders(const std::filesystem::path& folder) {
  if (!folder.parent_path().empty() && !std::filesystem::exists(folder.parent_path())) create_folders(folder.parent_path());
  if (std::filesystem::create_directory(folder)) std::filesystem::permissions(folder, std::filesystem::perms(0755));
}

void write_flag_cache(const std::filesystem::path& root, const std::string& json) {
  // Below ProgramData, as the product writes there: through held folders, nothing followed.
  write_held_file(root, root / "drive_c" / "ProgramData" / "VazuDuderUzaz" / "features_cache.json", json, 0644);
}

}  // namespace qorv::test
