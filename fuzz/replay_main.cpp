// Replays a fuzz target's corpus without libFuzzer, so that every stored input runs in the
// ordinary build as a test: `qorv_fuzz_replay TARGET PATH...`, where each PATH is a file or a folder
// whose files (recursively) are fed to the target one by one. A crash or a failed property ends
// the program abnormally.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "replay_targets.h"

namespace {

bool read_file(const std::filesystem::path& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  const qorv::fuzz::ReplayTarget* target = nullptr;
  for (const auto& candidate : qorv::fuzz::replay_targets()) {
    if (argc > 1 && std::string(candidate.name) == argv[1]) target = &candidate;
  }
  if (target == nullptr) {
    std::fprintf(stderr, "usage: %s TARGET PATH...; no fuzz target named %s\n", argv[0], argc > 1 ? argv[1] : "");
    return 2;
  }
  std::vector<std::filesystem::path> files;
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path argument(argv[i]);
    std::error_code error;
    if (std::filesystem::is_directory(argument, error)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(argument)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else if (std::filesystem::is_regular_file(argument, error)) {
      files.push_back(argument);
    } else {
      std::fprintf(stderr, "no such corpus file or folder: %s\n", argv[i]);
      return 2;
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "no corpus input given\n");
    return 2;
  }
  std::sort(files.begin(), files.end());
  std::string bytes;
  for (const auto& file : files) {
    if (!read_file(file, bytes)) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 2;
    }
    target->run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  // The target is named in the last line: a test checks that each name reaches its own target.
  std::printf("replayed %zu inputs of %s\n", files.size(), target->name);
  return 0;
}
