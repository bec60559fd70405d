// Depot verification of a 256 MiB file (the MAC check and one signature check, each reading the
// file once) beside sha256sum of the same file, run as a whole process, in the same run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "pipeline/depot_file/depot_verifier.h"
#include "pipeline/validators/depot_validators.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"
#include "utils/string/string_utils.h"

namespace {

// The input both benchmarks share: a file of pseudo-random bytes and the context that describes
// it, signed with a key made for this run. `dir` is declared first because the initializer of
// `file` reads it.
struct Depot {
  qorv::test::TempDir dir;
  std::filesystem::path file = dir.path() / "depot.bin";
  std::string public_key;
  qorv::protocol::updates::Depot_DownloadContext context;

  Depot() {
    {
      // The inner scope closes the stream, so that all bytes are handed over before openssl opens
      // the file below.
      std::ofstream out(file, std::ios::binary);
      std::mt19937_64 random(7);
      std::string chunk(1 << 20, '\0');
      for (int mib = 0; mib < 256; ++mib) {
        // Replacing eight bytes with eight keeps the chunk at 1 MiB, filled by 131,072 draws.
        for (size_t i = 0; i < chunk.size(); i += 8) {
          const auto v = random();
          chunk.replace(i, 8, reinterpret_cast<const char*>(&v), 8);
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      }
    }
    const auto key = (dir.path() / "key.pem").string();
    const auto digest = (dir.path() / "digest").string();
    const auto sig = (dir.path() / "sig").string();
    qorv::test::run_command({"openssl", "genpkey", "-algorithm", "RSA", "-out", key});
    public_key = qorv::test::run_command({"openssl", "pkey", "-in", key, "-pubout"}).out;
    qorv::test::run_command({"openssl", "dgst", "-sha256", "-binary", "-out", digest, file.string()});
    // openssl hashes its input again here: the signature covers the SHA-256 of the 32 raw digest
    // bytes, not of the file itself.
    qorv::test::run_command({"openssl", "dgst", "-sha256", "-sign", key, "-out", sig, digest});
    context.set_depot_name("bench");
    context.set_downloaded_temp_file_path(file.string());
    context.set_mac(utils::string::to_hex(qorv::test::read_file(digest)));
    context.set_usage(qorv::protocol::updates::Depot_Usage_CURRENT);
    context.mutable_signatures()->add_signatures()->set_signature(utils::string::to_hex(qorv::test::read_file(sig)));
  }
};

// Built on the first call and kept until exit. Both benchmarks call it ahead of their loop, so the
// set-up stays out of the timings whichever runs first.
Depot& depot() {
  static Depot instance;
  return instance;
}

void BM_CheckMacAndSignature256MiB(benchmark::State& state) {
  auto& d = depot();
  for (auto _ : state) {
    // Each check reads the file, as two callers that do not share a digest would.
    qorv::pipeline::depot_validators::check_mac(d.context, qorv::pipeline::depot_verifier_rsa::calc_digest(d.file.string()),
                                                nullptr);
    qorv::pipeline::depot_validators::check_signature_with_key(
        d.public_key, d.context, nullptr, qorv::pipeline::depot_verifier_rsa::calc_digest(d.file.string()));
  }
}
// One iteration hashes 512 MiB, the file twice, against 256 MiB in the reference: equal speed
// shows as about double its time.
BENCHMARK(BM_CheckMacAndSignature256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Sha256sum256MiB(benchmark::State& state) {
  auto& d = depot();
  for (auto _ : state) {
    auto result = qorv::test::run_command({"sha256sum", d.file.string()});
    if (result.exit_code != 0) state.SkipWithError("sha256sum failed");
  }
}
// Wall time matters here, because the hashing is done in a child process, whose CPU time is not
// counted as this one's.
BENCHMARK(BM_Sha256sum256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
