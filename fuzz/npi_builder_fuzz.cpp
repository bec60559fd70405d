// A depot's root file of split JSON documents, as a downloaded depot may hold it: the builder
// answers a document or a status, never a crash, and never reads a file outside the depot folder
// (a file beside the folder carries a marker that must not reach the result).

#include <filesystem>
#include <string>

#include "fuzz_check.h"
#include "fuzz_logging.h"
#include "fuzz_machine_root.h"
#include "resource_access/npi_builder.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::format_and_drop_log_lines();
  const std::string root_text(reinterpret_cast<const char*>(data), size);
  const fs::path base = qorv::fuzz::own_machine_root() / "depots";
  const fs::path depot = base / "vazududeruzaz";
  static const bool prepared = [&] {
    qorv::fuzz::write_file(depot / "data" / "a.json", R"({"devices": [{"name": "a"}], "version": 1})");
    qorv::fuzz::write_file(depot / "data" / "b.json", R"({"devices": [{"name": "b"}], "version": null, "extra": {"x": [1, 2]}})");
    qorv::fuzz::write_file(base / "outside.json", R"({"marker": "read-from-outside-the-depot"})");
    qorv::fuzz::write_file(base / "vazududeruzaz2" / "data" / "a.json", R"({"marker": "read-from-outside-the-depot"})");
    return true;
  }();
  (void)prepared;
  qorv::fuzz::write_file(depot / "data" / "root.json", root_text);

  qorv::resource_access::npi_data_builder builder(nullptr, depot.string());
  if (builder.proto_from_root_json_file("pipeline://vazududeruzaz/data/root.json")) {
    QORV_FUZZ_CHECK(builder.get_result_string().find("read-from-outside-the-depot") == std::string::npos);
  }
  return 0;
}
