#pragma once
// A machine root of the fuzzing process's own, in a fresh temporary folder, made once and removed
// at exit: a target that maps paths or writes files never touches the developer's root.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qorv::fuzz {

// Where the root is made. A libFuzzer program makes it in memory (/dev/shm) where it may: targets
// that write files for every input ran several times faster there than on a disk shared with other
// work. Replays (the corpus tests) keep to the temporary folder.
inline std::filesystem::path machine_root_base() {
#if defined(QORV_FUZZ_PROGRAM)
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
#endif
  return std::filesystem::temp_directory_path();
}

inline const std::filesystem::path& own_machine_root() {
  static const std::filesystem::path root = [] {
    std::string pattern = (machine_root_base() / "qorv_fuzz_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    setenv("QORV_MACHINE_ROOT", pattern.c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(std::getenv("QORV_MACHINE_ROOT"), ignored);
    });
    return std::filesystem::path(pattern);
  }();
  return root;
}

// Makes `folder` and every missing folder above it with mode 0755 whatever the umask (the product
// refuses a folder open to its group as another user's); folders that were there keep their modes.
inline void create_folders(const std::filesystem::path& folder) {
  if (!folder.parent_path().empty() && !std::filesystem::exists(folder.parent_path())) create_folders(folder.parent_path());
  if (std::filesystem::create_directory(folder)) std::filesystem::permissions(folder, std::filesystem::perms(0755));
}

// Writes a file of the target's own set-up, making its folders as create_folders does; the file
// is 0644 whatever the umask.
inline void write_file(const std::filesystem::path& file, const std::string& bytes) {
  create_folders(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::permissions(file, std::filesystem::perms(0644));
}

}  // namespace qorv::fuzz
