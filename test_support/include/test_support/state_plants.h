#pragma once
// What a reader of a small state file may meet at the file's name, planted for one case of a table:
// a link to a good file or to nothing, a FIFO, a folder, good text padded to one byte past the
// reader's bound or to exactly the bound.
//
//   for (const auto what : {state_plant::fifo, state_plant::past_bound}) {
//     plant_state(file, what, outside, R"({"a": 1})", kReadLimit);
//     ... the load and the write refuse, and nothing at `file` changes ...
//   }

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "test_support/command.h"

namespace qorv::test {

enum class state_plant { link_to_good, dangling_link, fifo, folder, past_bound, at_bound };

// Plants `what` at `at` (whose folder exists and where nothing stands). `good` is made outside
// holding `text`, what a link leads to; the padded forms are `text` followed by spaces. False when
// the plant could not be made.
inline bool plant_state(const std::filesystem::path& at, state_plant what, const std::filesystem::path& good,
                        const std::string& text, std::size_t bound) {
  std::error_code ec;
  write_file(good.string(), text);
  switch (what) {
    case state_plant::link_to_good: std::filesystem::create_symlink(good, at, ec); break;
    case state_plant::dangling_link: std::filesystem::create_symlink(good.string() + ".none", at, ec); break;
    case state_plant::fifo: return ::mkfifo(at.c_str(), 0644) == 0;
    case state_plant::folder: std::filesystem::create_directory(at, ec); break;
    case state_plant::past_bound: write_file(at.string(), text + std::string(bound + 1 - text.size(), ' ')); break;
    case state_plant::at_bound: write_file(at.string(), text + std::string(bound - text.size(), ' ')); break;
  }
  return !ec;
}

// Plants a link at `at`'s folder (whose own folder is made) leading to `elsewhere`, which holds a
// file of `at`'s name with `text`. False when the plant could not be made.
inline bool plant_link_on_the_way(const std::filesystem::path& at, const std::filesystem::path& elsewhere,
                                  const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(elsewhere, ec);
  if (!ec) std::filesystem::create_directories(at.parent_path().parent_path(), ec);
  if (!ec) std::filesystem::create_directory_symlink(elsewhere, at.parent_path(), ec);
  if (!ec) write_file((elsewhere / at.filename()).string(), text);
  return !ec;
}

}  // namespace qorv::test
