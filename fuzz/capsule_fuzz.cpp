// The capsule unpacker on a hostile container: it unpacks or refuses with an exception of its
// kind, and nothing it writes lies outside the depot folder (a sibling folder stays empty). The
// unpacker has key storage, so that encrypted capsules naming a key are decrypted (a content key of
// 16 bytes, one of 8, one of version 2) and their decryption and authentication meet the input too.

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "filesystem/path.h"
#include "fuzz_check.h"
#include "fuzz_machine_root.h"
#include "test_support/pipeline/fake_key_storage.h"
#include "pipeline/capsule/iceberg_unpacker.h"

namespace fs = std::filesystem;

namespace {

std::shared_ptr<qorv::pipeline::fake_key_storage> key_storage() {
  static const auto storage = [] {
    auto keys = std::make_shared<qorv::pipeline::fake_key_storage>();
    auto add = [&](const std::string& name, int version, const std::string& base64) {
      qorv::protocol::updates::Key key;
      key.set_name(name);
      key.set_version(version);
      key.set_key(base64);
      keys->keys[name] = key;
    };
    add("content-key-1", 1, "MDEyMzQ1Njc4OWFiY2RlZg==");  // "0123456789abcdef"
    add("short", 1, "MDEyMzQ1Njc=");
    add("v2", 2, "MDEyMzQ1Njc4OWFiY2RlZg==");
    return keys;
  }();
  return storage;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& root = qorv::fuzz::own_machine_root();
  const fs::path work = root / "work";
  std::error_code ignored;
  fs::remove_all(work, ignored);
  fs::create_directories(work / "outer" / "depot");
  fs::create_directories(work / "outer" / "sibling");
  const fs::path capsule = work / "capsule.bin";
  {
    std::ofstream out(capsule, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // Refusals are the expected answer to most inputs; the checks below are what matters.
  try {
    qorv::pipeline::iceberg_unpacker unpacker(qorv::filesystem::path(capsule.string()), key_storage());
    unpacker.unpack_capsule(qorv::filesystem::path((work / "outer" / "depot").string()));
  } catch (const std::exception&) {
  }
  try {
    qorv::pipeline::iceberg_unpacker unpacker(qorv::filesystem::path(capsule.string()), key_storage());
    if (unpacker.is_individual_file()) {
      std::ostringstream content;
      unpacker.unpack_file(content);
    }
  } catch (const std::exception&) {
  }
  // Nothing beside the depot folder: the outer folder holds exactly depot/ and sibling/, and the
  // sibling and the work folder hold nothing new.
  std::size_t outer = 0;
  for (const auto& entry : fs::directory_iterator(work / "outer")) {
    (void)entry;
    ++outer;
  }
  QORV_FUZZ_CHECK(outer == 2);
  QORV_FUZZ_CHECK(fs::is_empty(work / "outer" / "sibling"));
  std::size_t top = 0;
  for (const auto& entry : fs::directory_iterator(work)) {
    (void)entry;
    ++top;
  }
  QORV_FUZZ_CHECK(top == 2);  // capsule.bin and outer/
  return 0;
}
