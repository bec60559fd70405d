// An offline update's "depots.zip", as a user may point the installer at any file: the archive
// itself (first byte even) or an "offline.json" packed by our zip writer (first byte odd). The
// version is read or nothing is; a version comes only from an archive that holds "offline.json",
// and for a packed document it is that document's "version" text as an independent JSON reader
// (nlohmann, without exceptions) finds it. The same for an archive of the input's own: where our zip
// reader takes an "offline.json" of at most 1 MiB out of it, the version is that document's, and
// none from a larger one.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "fuzz_logging.h"
#include "fuzz_machine_root.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "qorv_logging/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::format_and_drop_log_lines();
  qorv::fuzz::InputCutter input(data, size);
  const bool packed = input.byte() & 1;
  const std::string rest = input.rest();

  std::string archive = rest;
  if (packed) {
    qorv::logging::ZipWriter writer;
    if (!writer.AddFile("offline.json", rest).has_value()) return 0;
    const auto made = writer.Finish();
    QORV_FUZZ_CHECK(made.has_value());
    archive = made.value();
  }
  const std::filesystem::path folder = qorv::fuzz::own_machine_root() / "offline";
  qorv::fuzz::write_file(folder / "depots.zip", archive);
  const std::string version = qorv::pipeline::pipeline_file_storage::get_local_depots_version(folder.string());
  QORV_FUZZ_CHECK(version == qorv::pipeline::pipeline_file_storage::get_local_depots_version((folder / "depots.zip").string()));
  if (!version.empty()) QORV_FUZZ_CHECK(qorv::logging::ZipReader(archive).HasFile("offline.json").has_value());
  constexpr std::size_t kBound = 1024 * 1024;  // a larger document is refused unread
  const auto version_of = [](const std::string& text) {
    const auto document = nlohmann::json::parse(text, nullptr, false);
    const bool has_version = document.is_object() && document.contains("version") && document["version"].is_string();
    return has_version ? document["version"].get<std::string>() : std::string();
  };
  if (packed && rest.size() <= kBound) QORV_FUZZ_CHECK(version == version_of(rest));
  if (!packed) {
    const auto entry = qorv::logging::ZipReader(archive).ExtractFile("offline.json");
    if (entry.has_value()) QORV_FUZZ_CHECK(version == (entry.value().size() <= kBound ? version_of(entry.value()) : ""));
  }
  return 0;
}
