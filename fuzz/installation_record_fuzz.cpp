// "installation.json" and a depot's "manifest.json" as the installer reads them. A record that
// loads saves to a text that loads back to the same record; one that does not load is moved
// aside whole (the file's bytes kept) and never left in place to be overwritten: text that is no
// JSON (as nlohmann reads it) is never left in place. A manifest
// loads or is empty, and the caller-placeholder check only lets through values under the
// allowed folders.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "fuzz_logging.h"
#include "fuzz_machine_root.h"
#include "installer/installation_records.h"
#include "installer/installer.h"

namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void check_installation(const std::string& text) {
  const auto folder = qorv::fuzz::own_machine_root() / "drive_c" / "records";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // Whatever the umask, a folder only this process may write to: a record in any other is refused.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  std::ofstream(folder / "installation.json", std::ios::binary) << text;
  // Whatever the umask, a record only this process may write: one others may write is refused.
  std::filesystem::permissions(folder / "installation.json", std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_write |
                                                             std::filesystem::perms::group_read |
                                                             std::filesystem::perms::others_read);
  const std::string path = "C:\\records\\installation.json";
  const auto record = qorv::installer::installer::load_installation(path);
  if (!text.empty() && nlohmann::json::parse(text, nullptr, false).is_discarded())
    QORV_FUZZ_CHECK(!std::filesystem::exists(folder / "installation.json"));
  if (std::filesystem::exists(folder / "installation.json")) {
    qorv::installer::installer::save_installation(record, path);
    const std::string saved = read_all(folder / "installation.json");
    const auto again = qorv::installer::installer::load_installation(path);
    QORV_FUZZ_CHECK(again.SerializeAsString() == record.SerializeAsString());
    QORV_FUZZ_CHECK(qorv::installer::installation_to_text(again) == saved);
  } else {
    QORV_FUZZ_CHECK(record.ByteSizeLong() == 0);
    int kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      ++kept;
      QORV_FUZZ_CHECK(read_all(entry.path()) == text);
    }
    QORV_FUZZ_CHECK(kept == 1);
  }
}

void check_manifest(const std::string& text) {
  const auto folder = qorv::fuzz::own_machine_root() / "drive_c" / "depot";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "manifest.json", std::ios::binary | std::ios::trunc) << text;
  qorv::protocol::updates::Depot depot;
  depot.set_state(qorv::protocol::updates::Depot::PRESENT);
  depot.set_local_folder("C:\\depot");
  depot.add_files("manifest.json");
  qorv::protocol::manifest::Manifest manifest;
  try {
    manifest = qorv::installer::load_depot_manifest(depot);
  } catch (const std::runtime_error&) {
    return;  // refused, as a damaged manifest must be
  }
  for (const auto& detection : manifest.installer().detection()) {
    const std::string value = detection.file_path();
    if (qorv::installer::is_allowed_caller_placeholder("{" + detection.tag() + "}", value, manifest.installer()) &&
        !value.empty()) {
      QORV_FUZZ_CHECK(value.find_first_of("{}") == std::string::npos);
      std::string element;
      for (const char c : value + "\\") {
        if (c == '\\' || c == '/') {
          QORV_FUZZ_CHECK(element != "." && element != "..");
          element.clear();
        } else {
          element += c;
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::format_and_drop_log_lines();
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    check_installation(text);
  } else {
    check_manifest(text);
  }
  return 0;
}
