// The capsule unpacker, twice for every input.
// First on the input as a hostile container: it unpacks or refuses with an exception of its kind,
// and nothing it writes lies beside the depot folder, at any level up to the machine root.
// Then on a capsule that an independent writer (OpenSSL's AES-128-GCM and liblzma, following the
// format) makes from the input's recipe: a version 2 container of a few files or a single-file
// container, plain or xz-compressed, unkeyed or under one of the key storage's keys, its index
// listing a link first where the input says (no block, nothing written, answered as listed). With a usable
// key (or none) the files come out exactly; with a key of version 2, a short key, an unknown key
// or the wrong key bytes the capsule is refused and nothing is written.

#include <lzma.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "filesystem/path.h"
#include "fuzz_check.h"
#include "fuzz_logging.h"
#include "fuzz_machine_root.h"
#include "test_support/pipeline/fake_key_storage.h"
#include "pipeline/capsule/iceberg_unpacker.h"

namespace fs = std::filesystem;

namespace {

constexpr char kUsableKey[] = "0123456789abcdef";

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
    add("content-key-1", 1, "MDEyMzQ1Njc4OWFiY2RlZg==");  // kUsableKey
    add("short", 1, "MDEyMzQ1Njc=");                      // "01234567"
    add("v2", 2, "MDEyMzQ1Njc4OWFiY2RlZg==");
    add("other", 1, "ZmVkY2JhOTg3NjU0MzIxMA==");          // "fedcba9876543210"
    return keys;
  }();
  return storage;
}

// The keys a capsule may name, and the bytes its writer encrypts with.
struct writer_key {
  const char* name;  // empty: no key
  const char* bytes;
  bool usable;
};
constexpr writer_key kWriterKeys[] = {
    {"", "", true},
    {"content-key-1", kUsableKey, true},
    {"v2", kUsableKey, false},             // a key of another version
    {"short", "0123456700000000", false},  // the storage's key is too short for AES-128
    {"missing", kUsableKey, false},        // not in the storage
    {"other", kUsableKey, false},          // the storage holds other bytes under that name
};

// PBKDF2-HMAC-SHA512 of the block's password, salted with the key's name: the block's IV.
const std::string& block_iv(const std::string& password, const std::string& key_name) {
  static std::map<std::pair<std::string, std::string>, std::string> made;  // the rounds cost more than the rest
  auto& iv = made[{password, key_name}];
  if (iv.empty()) {
    iv.resize(32);
    QORV_FUZZ_CHECK(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                      reinterpret_cast<const unsigned char*>(key_name.data()),
                                      static_cast<int>(key_name.size()), 1000, EVP_sha512(), 32,
                                      reinterpret_cast<unsigned char*>(iv.data())) == 1);
  }
  return iv;
}

// AES-128-GCM without its tag, as the format carries it.
std::string encrypt(const std::string& plain, const writer_key& key, const std::string& password) {
  const std::string& iv = block_iv(password, key.name);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  QORV_FUZZ_CHECK(ctx != nullptr);
  std::string out(plain.size() + 16, '\0');
  int n = 0;
  QORV_FUZZ_CHECK(EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1);
  QORV_FUZZ_CHECK(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1);
  QORV_FUZZ_CHECK(EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.bytes),
                                     reinterpret_cast<const unsigned char*>(iv.data())) == 1);
  QORV_FUZZ_CHECK(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                                    reinterpret_cast<const unsigned char*>(plain.data()),
                                    static_cast<int>(plain.size())) == 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// An xz stream with a CRC64 check; a small dictionary, as the inputs are small.
std::string xz(const std::string& plain) {
  lzma_options_lzma lzma{};
  QORV_FUZZ_CHECK(!lzma_lzma_preset(&lzma, 0));
  lzma.dict_size = 1u << 16;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &lzma}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::string out(lzma_stream_buffer_bound(plain.size()), '\0');
  std::size_t used = 0;
  QORV_FUZZ_CHECK(lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC64, nullptr,
                                            reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(),
                                            reinterpret_cast<std::uint8_t*>(out.data()), &used, out.size()) == LZMA_OK);
  out.resize(used);
  return out;
}

struct capsule_recipe {
  bool single = false;
  bool compressed = false;
  const writer_key* key = &kWriterKeys[0];
  std::string header_password;
  std::vector<std::pair<std::string, std::string>> files;  // name, content (the first alone for a single file)
  std::vector<std::string> passwords;
  bool link = false;  // the index lists a link before the files

  capsule_recipe(const std::uint8_t* data, std::size_t size) {
    qorv::fuzz::InputCutter cut(data, size);
    const std::uint8_t choice = cut.byte();
    single = choice & 1;
    compressed = choice & 2;
    key = &kWriterKeys[(choice >> 2) % std::size(kWriterKeys)];
    const char* const names[] = {"a.txt", "dir/b.bin", "dir/sub/c", "d e.dat"};
    const char* const password_texts[] = {"", "pw", "other password"};
    const std::uint8_t header_choice = cut.byte();
    header_password = password_texts[header_choice % 3];
    link = !single && (header_choice & 0x80);
    const std::size_t count = single ? 1 : 1 + cut.byte() % std::size(names);
    for (std::size_t i = 0; i < count; ++i) {
      files.emplace_back(names[i], cut.piece());
      passwords.push_back(password_texts[cut.byte() % 3]);
    }
  }

  std::string transform(const std::string& plain, const std::string& password) const {
    std::string out = compressed ? xz(plain) : plain;
    return *key->name ? encrypt(out, *key, password) : out;
  }

  std::string write() const {
    const auto put_u32 = [](std::string& out, std::uint32_t v) {
      for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>(v >> shift);
    };
    std::string out;
    put_u32(out, single ? qorv::pipeline::iceberg_unpacker::kSingleFileMagic
                        : qorv::pipeline::iceberg_unpacker::kCapsuleV2Magic);
    const auto block = [&](const std::string& bytes) {
      put_u32(out, static_cast<std::uint32_t>(bytes.size()));
      out += bytes;
    };
    nlohmann::json header = nlohmann::json::object();
    if (*key->name) {
      header["key-id"] = key->name;
      header[single ? "file-sha" : "header-sha"] = single ? passwords[0] : header_password;
    }
    if (compressed) header["compression"] = "xz";
    block(header.dump());
    if (single) {
      block(transform(files[0].second, passwords[0]));
      return out;
    }
    nlohmann::json index = {{"files", nlohmann::json::array()}};
    if (link) index["files"].push_back({{"name", "link.txt"}, {"mode", 420}, {"link", files[0].first}});
    for (std::size_t i = 0; i < files.size(); ++i)
      index["files"].push_back({{"name", files[i].first}, {"mode", 420}, {"sha", passwords[i]}});
    block(transform(index.dump(), header_password));
    for (std::size_t i = 0; i < files.size(); ++i) block(transform(files[i].second, passwords[i]));
    return out;
  }

  // A wrong key can only be told where something the reader parses is encrypted under it: the
  // container's index, or a compressed file's xz framing.
  bool refusal_expected() const {
    if (key->usable) return false;
    return std::string(key->name) != "other" || !single || compressed;
  }
};

// The names under every folder from `folder` up to the machine root.
std::map<fs::path, std::set<std::string>> levels_up_to_root(fs::path folder) {
  const fs::path& root = qorv::fuzz::own_machine_root();
  std::map<fs::path, std::set<std::string>> levels;
  for (;; folder = folder.parent_path()) {
    auto& names = levels[folder];
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    if (folder == root || folder == folder.parent_path()) break;
  }
  return levels;
}

// Every regular file below `folder` with its content, by relative path.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[fs::relative(entry.path(), folder).string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

void write_bytes(const fs::path& file, const char* data, std::size_t size) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(data, static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::format_and_drop_log_lines();
  const fs::path& root = qorv::fuzz::own_machine_root();
  const fs::path work = root / "work";
  const fs::path depot = work / "outer" / "depot";
  const fs::path capsule = work / "capsule.bin";
  std::error_code ignored;
  fs::remove_all(work, ignored);
  fs::create_directories(depot);
  fs::create_directories(work / "outer" / "sibling");
  write_bytes(capsule, reinterpret_cast<const char*>(data), size);

  // The input itself: refusals are the expected answer to most inputs; where it writes is checked.
  const auto before = levels_up_to_root(work / "outer");
  try {
    qorv::pipeline::iceberg_unpacker unpacker(qorv::filesystem::path(capsule.string()), key_storage());
    unpacker.unpack_capsule(qorv::filesystem::path(depot.string()));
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
  // The index alone (what tries a key on a capsule) writes nothing at all.
  fs::remove_all(depot, ignored);
  fs::create_directories(depot);
  try {
    qorv::pipeline::iceberg_unpacker unpacker(qorv::filesystem::path(capsule.string()), key_storage());
    unpacker.read_index();
  } catch (const std::exception&) {
  }
  QORV_FUZZ_CHECK(fs::is_empty(depot));
  QORV_FUZZ_CHECK(levels_up_to_root(work / "outer") == before);

  // The independent writer's capsule of the input's recipe.
  const capsule_recipe recipe(data, size);
  const std::string made = recipe.write();
  fs::remove_all(depot, ignored);
  fs::create_directories(depot);
  write_bytes(capsule, made.data(), made.size());
  bool refused = false;
  std::ostringstream content;
  std::vector<qorv::pipeline::capsule_file_entry> entries;
  try {
    qorv::pipeline::iceberg_unpacker unpacker(qorv::filesystem::path(capsule.string()), key_storage());
    if (recipe.single) {
      QORV_FUZZ_CHECK(unpacker.is_individual_file());
      unpacker.unpack_file(content);
    } else {
      entries = unpacker.unpack_capsule(qorv::filesystem::path(depot.string()));
    }
  } catch (const std::exception&) {
    refused = true;
  }
  QORV_FUZZ_CHECK(levels_up_to_root(work / "outer") == before);
  // A capsule that unpacked gives the same index read alone.
  if (!recipe.single && !refused) {
    qorv::pipeline::iceberg_unpacker unpacker(qorv::filesystem::path(capsule.string()), key_storage());
    const auto index = unpacker.read_index();
    QORV_FUZZ_CHECK(index.size() == entries.size());
    for (std::size_t i = 0; i < index.size() && i < entries.size(); ++i)
      QORV_FUZZ_CHECK(index[i].name == entries[i].name && index[i].link == entries[i].link &&
                      index[i].sha == entries[i].sha && index[i].mode == entries[i].mode);
  }
  if (recipe.key->usable) {
    QORV_FUZZ_CHECK(!refused);
    if (recipe.single) {
      QORV_FUZZ_CHECK(content.str() == recipe.files[0].second);
    } else {
      const std::map<std::string, std::string> expected(recipe.files.begin(), recipe.files.end());
      QORV_FUZZ_CHECK(files_below(depot) == expected);
      QORV_FUZZ_CHECK(entries.size() == recipe.files.size() + recipe.link);
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const bool is_link = recipe.link && i == 0;
        QORV_FUZZ_CHECK(entries[i].name == (is_link ? "link.txt" : recipe.files[i - recipe.link].first));
        QORV_FUZZ_CHECK(entries[i].link == (is_link ? recipe.files[0].first : ""));
        QORV_FUZZ_CHECK(entries[i].mode == 420);
        QORV_FUZZ_CHECK(entries[i].sha == (is_link ? "" : recipe.passwords[i - recipe.link]));
      }
    }
  } else if (recipe.refusal_expected()) {
    QORV_FUZZ_CHECK(refused);
    QORV_FUZZ_CHECK(content.str().empty() && fs::is_empty(depot));
  }
  return 0;
}
