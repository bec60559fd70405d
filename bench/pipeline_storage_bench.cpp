// Cost of one depot state change of the pipeline storage on a depository of 50 depots (print,
// atomic write with fsync), beside a bare atomic write of the same bytes as the baseline.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "test_support/temp_machine_root.h"

namespace {

using qorv::protocol::updates::Depot;
using qorv::protocol::updates::Depository;

// The depository both benchmarks save, so that the state change and the bare write work on the
// same content. Every depot starts as ABSENT, which the first state change relies on.
Depository fifty_depots() {
  Depository depository;
  depository.set_build_id("build-1");
  depository.set_version("4.2.0");
  depository.set_region("DE");
  for (int i = 0; i < 50; ++i) {
    Depot* depot = depository.add_depots();
    depot->set_name("depot_" + std::to_string(i));
    depot->set_state(Depot::ABSENT);
    depot->set_url("https://cdn.example.test/depots/" + std::to_string(i) + ".capsule");
    depot->set_mac(std::string(64, 'a'));
    depot->set_size(123456789);
    depot->set_local_folder("C:\\ProgramData\\depots\\depot_" + std::to_string(i));
    depot->add_files("file.dll");
    depot->add_depends_on("depot_0");
  }
  return depository;
}

// The storage works below `folder`; the bare-write benchmark later looks for the stored file
// there. The host list holds just the one host.
std::shared_ptr<qorv::pipeline::pipeline_configuration> configuration(const std::string& folder) {
  auto config = std::make_shared<qorv::pipeline::pipeline_configuration>();
  config->data_folder = folder;
  config->channel_name = "public";
  config->pipeline_host = "https://updates.example.test";
  config->pipeline_hosts = {config->pipeline_host};
  return config;
}

void BM_SetDepotState50(benchmark::State& state) {
  // Declared before the storage, so the temporary root outlives it.
  qorv::test::TempMachineRoot root;
  qorv::pipeline::pipeline_file_storage storage(configuration((root.path() / "data").string()),
                                                [] { return std::string("DE"); });
  // The depository is saved as the next one and then promoted, so that the loop finds "build-1" as
  // the current build. Both steps come before the timing starts.
  storage.save_next_depository(fifty_depots());
  storage.promote_next_to_current();
  bool present = false;
  for (auto _ : state) {
    // The direction turns each iteration, ABSENT to PRESENT, then PRESENT to ABSENT, so `from`
    // matches what the previous iteration stored and each call has a real change to make.
    const auto from = present ? Depot::PRESENT : Depot::ABSENT;
    const auto to = present ? Depot::ABSENT : Depot::PRESENT;
    if (!storage.set_depot_state("build-1", "depot_25", from, to)) state.SkipWithError("not stored");
    present = !present;
  }
}
BENCHMARK(BM_SetDepotState50);
// Fixed counts, so that the system calls of one write are the difference of two runs under
// `strace -c -f` divided by 2,000.
BENCHMARK(BM_SetDepotState50)->Iterations(1);
// Both fixed runs do the same set-up once, so it cancels out in the difference, leaving 2,001 - 1
// = 2,000 state changes.
BENCHMARK(BM_SetDepotState50)->Iterations(2001);

void BM_WriteFileSameBytes(benchmark::State& state) {
  qorv::test::TempMachineRoot root;
  const std::string folder = (root.path() / "data").string();
  {
    // This storage serves only to produce the file and is gone before the loop starts.
    qorv::pipeline::pipeline_file_storage storage(configuration(folder), [] { return std::string("DE"); });
    storage.save_next_depository(fifty_depots());
    storage.promote_next_to_current();
  }
  const qorv::filesystem::path target = (std::filesystem::path(folder) / "current.json").string();
  // The result is dereferenced directly, so the promotion above must have left current.json in
  // place. Reading it once here keeps the read out of the timing.
  const std::string bytes = *qorv::filesystem::read_file(target);
  for (auto _ : state) {
    if (!qorv::filesystem::write_file(target, bytes)) state.SkipWithError("not written");
  }
}
BENCHMARK(BM_WriteFileSameBytes);

}  // namespace

BENCHMARK_MAIN();
