#pragma once
// A machine root of the test's own in a fresh temporary folder. Sets QORV_MACHINE_ROOT for the
// life of the object (tests run one per process under CTest) and removes the folder afterwards.

#include <filesystem>
#include <string>

namespace qorv::test {

class TempMachineRoot {
 public:
  TempMachineRoot();
  ~TempMachineRoot();
  TempMachineRoot(const TempMachineRoot&) = delete;
  TempMachineRoot& operator=(const TempMachineRoot&) = delete;

  const std::filesystem::path& path() const { return root_; }
  // <root>/drive_c/<relative>, e.g. drive_c("ProgramData/Qorvshrd").
  std::filesystem::path drive_c(const std::string& relative = {}) const;

 private:
  std::filesystem::path root_;
  std::string previous_;
  bool had_previous_ = false;
};

// Writes `json` as the product's flag cache under the machine root `root`, with the bits the
// product takes whatever the test's umask: its data folder 0755, the file 0644 (one open to the
// group is refused as another user's).
void write_flag_cache(const std::filesystem::path& root, const std::string& json);

// Makes `folder` and every missing folder above it with mode 0755 whatever the test's umask (the
// product refuses a folder open to its group as another user's); folders that were there keep
// their modes (C:\ProgramData stays open to all). Throws what making a folder throws.
void create_folders(const std::filesystem::path& folder);

// A temporary folder removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qorv::test
