// The delta patcher as the depot download job runs it (`patch_cached_depository`: the downloaded
// delta file, the cached source stream, the depot's expected size), with a delta from the input
// (the source in memory and as a mapped file, with the same outcome) and then with the tests' own
// writer's delta of a target the input describes. A patch either gives a new file of exactly the
// expected size in the depot temporaries' folder and removes the delta, or fails with a standard
// exception, leaves nothing there but the delta; progress only grows and never passes the output.
// The writer's delta gives back exactly its target.

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "filesystem/data_folder.h"
#include "filesystem/path.h"
#include "fuzz_check.h"
#include "fuzz_delta.h"
#include "fuzz_logging.h"
#include "fuzz_machine_root.h"
#include "pipeline/capsule/depot_decompression.h"

namespace fs = std::filesystem;

namespace {

const std::shared_ptr<const qorv::pipeline::depot_temporaries>& temporaries() {
  static const auto opened = [] {
    std::error_code ec;
    const auto data = (qorv::fuzz::own_machine_root() / "data").string();
    auto temps = qorv::pipeline::depot_temporaries::open(qorv::filesystem::open_data_folder(data, ec), data, ec);
    if (!temps) std::abort();
    return temps;
  }();
  return opened;
}

fs::path temp_folder() { return qorv::fuzz::own_machine_root() / "data" / qorv::pipeline::depot_temporaries::folder_name; }

// The names in the temporaries' folder.
std::size_t files_in(const fs::path& p) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(p), fs::directory_iterator()));
}

// Patches `delta` onto `source`, held in memory or in a file (which the patcher maps); the patched
// bytes, or nothing when the patch was refused.
std::optional<std::string> patch(const std::string& source, const std::string& delta, std::uint64_t expected,
                                 bool from_file) {
  const fs::path delta_path = temp_folder() / "depot.delta";
  qorv::fuzz::write_file(delta_path, delta);
  const fs::path source_path = qorv::fuzz::own_machine_root() / "cached.depot";
  if (from_file) qorv::fuzz::write_file(source_path, source);
  std::istringstream in_memory(source);
  std::ifstream in_file;
  if (from_file) in_file.open(source_path, std::ios::binary);
  std::istream& src = from_file ? static_cast<std::istream&>(in_file) : in_memory;
  std::uint64_t last_progress = 0;
  std::string out;
  try {
    out = qorv::pipeline::patch_cached_depository(src, qorv::pipeline::depot_temporary_file(temporaries(), "depot.delta"),
                                                  expected,
                                                  [&](std::uint64_t done) {
                                                    QORV_FUZZ_CHECK(done >= last_progress && done <= expected);
                                                    last_progress = done;
                                                  })
              .name();
  } catch (const std::exception&) {
    QORV_FUZZ_CHECK(files_in(temp_folder()) == 1);
    QORV_FUZZ_CHECK(fs::exists(delta_path));
    return std::nullopt;
  }
  const fs::path linux_out = temp_folder() / out;
  QORV_FUZZ_CHECK(files_in(temp_folder()) == 1);
  QORV_FUZZ_CHECK(fs::file_size(linux_out) == expected);
  QORV_FUZZ_CHECK(!fs::exists(delta_path));
  std::ifstream in(linux_out, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  fs::remove(linux_out);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::format_and_drop_log_lines();
  temporaries();
  qorv::fuzz::InputCutter cut(data, size);
  const std::uint8_t choice = cut.byte();
  const std::uint64_t expected = cut.byte() * 97u;
  const std::string source = cut.piece();
  const std::string rest = cut.rest();

  // The mapped file and the block cache read the same bytes.
  QORV_FUZZ_CHECK(patch(source, rest, expected, false) == patch(source, rest, expected, true));

  const std::string target = qorv::fuzz::follow_recipe(source, rest);
  const auto patched = patch(source, qorv::test::vcdiff_encode(source, target, qorv::fuzz::writer_options(choice)),
                             target.size(), choice & 1);
  QORV_FUZZ_CHECK(patched && *patched == target);
  return 0;
}
