#pragma once
// PE images with resources for the tests, built by mingw-w64's windres and ld (PE32+), and what
// Python's pefile, the independent reader, finds in them.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qorv::test {

// True when windres, ld and pefile are there.
bool have_pe_tools();

// Links the resources of the resource script `rc_script` into the image `output`. `files` (name,
// bytes), such as the icons the script names, are written into a work folder beside `output`
// first. Throws std::runtime_error with the tools' output on failure.
void build_pe(const std::filesystem::path& output, const std::string& rc_script,
              const std::vector<std::pair<std::string, std::string>>& files = {});

// The version resource as pefile reads it:
//   {"file_version": [ms, ls], "product_version": [ms, ls],
//    "strings": {"040904E4": {"FileDescription": "..."}},
//    "translation_bytes": 8, "translations": [[0x407, 1200]]}   (pefile keeps the last pair only)
// null when pefile finds no version resource. Throws std::runtime_error when pefile fails.
nlohmann::json pefile_version_info(const std::filesystem::path& image);

// The icon resources as pefile reads them: [{"group": id, "entries": [{"id", "width", "bits"}]}].
nlohmann::json pefile_icon_groups(const std::filesystem::path& image);

}  // namespace qorv::test
