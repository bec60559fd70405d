// The update-key files an administrator may put in <root>/trust/update-keys/ to replace an
// application's compiled-in signing key: the file is taken as it is (at most 64 KiB, else no key),
// the verifier takes a key only from a "PUBLIC KEY" PEM block of it, and with any key a signature
// that was not made for the digest (the input's own bytes) never verifies. The bound at both
// edges: the input's text filled out to exactly 64 KiB is taken whole, one byte more gives no key.

#include <filesystem>
#include <string>

#include "fuzz_check.h"
#include "fuzz_logging.h"
#include "fuzz_machine_root.h"
#include "pipeline/application_public_key.h"
#include "pipeline/depot_file/depot_verifier.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::format_and_drop_log_lines();
  qorv::fuzz::InputCutter input(data, size);
  const std::string signature = input.piece();
  const std::string pem = input.rest();

  const fs::path file = qorv::fuzz::own_machine_root() / "trust" / "update-keys" / "zolt.pem";
  constexpr std::size_t kBound = 64 * 1024;
  if (pem.size() <= kBound) {
    const std::string full = pem + std::string(kBound - pem.size(), '\n');
    qorv::fuzz::write_file(file, full);
    QORV_FUZZ_CHECK(qorv::pipeline::get_application_public_key("zolt") == full);
    qorv::fuzz::write_file(file, full + "\n");
    QORV_FUZZ_CHECK(qorv::pipeline::get_application_public_key("zolt").empty());
  }
  qorv::fuzz::write_file(file, pem);
  const std::string key = qorv::pipeline::get_application_public_key("zolt");
  QORV_FUZZ_CHECK(key == (pem.size() <= kBound ? pem : std::string()));
  qorv::pipeline::depot_verifier_rsa verifier;
  if (!verifier.set_public_key(key)) return 0;
  QORV_FUZZ_CHECK(key.find("-----BEGIN PUBLIC KEY-----") != std::string::npos);
  const std::string digest(32, '\x5a');
  QORV_FUZZ_CHECK(!verifier.verify_digest(digest, signature));
  return 0;
}
