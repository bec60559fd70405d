// The pipeline's state files as a hostile or damaged disk leaves them: the storage reads any of
// the six without a crash, answers every read with a value or an error of its kind, and never
// rewrites the file while only reading it.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "fuzz_check.h"
#include "fuzz_machine_root.h"
#include "pipeline/pipeline_configuration.h"
#include "pipeline/pipeline_file_storage.h"

namespace fs = std::filesystem;
using qorv::protocol::updates::Depot;

namespace {

const char* const kFiles[] = {"current.json", "next.json",     "groups.json",
                              "keys.json",    "pipeline.json", "periodic_check.json"};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename F>
void quietly(F&& read) {
  try {
    read();
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::InputCutter input(data, size);
  const char* name = kFiles[input.byte() % std::size(kFiles)];
  const std::string content = input.rest();

  const fs::path folder = qorv::fuzz::own_machine_root() / "data";
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(folder);
  {
    std::ofstream out(folder / name, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  auto configuration = std::make_shared<qorv::pipeline::pipeline_configuration>();
  configuration->data_folder = folder.string();
  configuration->product_id = "ambitplus4";
  configuration->channel_name = "public";
  configuration->pipeline_host = "https://updates.example.test";
  configuration->pipeline_hosts = {"https://updates.example.test", "https://cdn.example.test",
                                   "https://pipeline.example.test", "https://staging.example.test"};
  auto storage =
      std::make_shared<qorv::pipeline::pipeline_file_storage>(configuration, [] { return std::string("DE"); });

  quietly([&] { storage->prepare(); });
  for (const auto usage : {Depot::CURRENT, Depot::NEXT}) {
    quietly([&] { storage->get_depository_info(usage); });
    quietly([&] { storage->get_region(usage); });
    quietly([&] {
      const auto build_id = storage->get_build_id(usage);
      storage->get_depots_info(build_id, true);
      for (const auto& depot : storage->get_depots(build_id)) {
        storage->get_depot_state(build_id, depot.name());
        storage->get_depot_info(build_id, depot.name(), true);
      }
    });
  }
  quietly([&] { storage->get_channel_configuration(); });
  quietly([&] { storage->get_periodic_check_configuration(); });
  quietly([&] { storage->get_key("k"); });
  quietly([&] { storage->are_keys_json_missing(); });

  // Reading must not repair, normalise or truncate what it read.
  QORV_FUZZ_CHECK(read_all(folder / name) == content);
  return 0;
}
