// The ZIP reader on hostile archives, and the writer and reader together. The reader is asked for
// every name the archive's central directory appears to hold (found by a plain scan of the bytes,
// independent of the reader) and for a name it does not hold: an entry it gives is never larger
// than its limit, and a name it does not list is never extracted. Entries cut from the input and
// packed by the writer come back byte for byte. The reader works in memory only, so there is no
// extraction folder to escape.

#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "qorv_logging/zip.h"

using qorv::logging::ZipReader;
using qorv::logging::ZipWriter;

namespace {

std::vector<std::string> scanned_names(const std::string& archive) {
  std::vector<std::string> names;
  static const std::string kCentralHeader("PK\x01\x02", 4);
  for (auto at = archive.find(kCentralHeader); at != std::string::npos && names.size() < 64;
       at = archive.find(kCentralHeader, at + 1)) {
    if (at + 46 > archive.size()) break;
    const std::size_t length = static_cast<std::uint8_t>(archive[at + 28]) |
                               (static_cast<std::size_t>(static_cast<std::uint8_t>(archive[at + 29])) << 8);
    if (at + 46 + length > archive.size()) continue;
    names.push_back(archive.substr(at + 46, length));
  }
  return names;
}

void read_hostile(const std::string& archive) {
  ZipReader reader(archive);
  auto names = scanned_names(archive);
  names.push_back(std::string("\x01not-in-any-archive", 19));
  for (const std::string& name : names) {
    auto has = reader.HasFile(name);
    auto extracted = reader.ExtractFile(name);
    if (extracted.has_value()) {
      QORV_FUZZ_CHECK(has.has_value() && has.value());
      QORV_FUZZ_CHECK(extracted.value().size() <= ZipReader::kMaxEntrySize);
    }
    if (has.has_value() && !has.value()) QORV_FUZZ_CHECK(!extracted.has_value());
  }
}

void round_trip(qorv::fuzz::InputCutter& cutter) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::set<std::string> seen;
  const int count = cutter.byte() % 5;
  for (int i = 0; i < count; ++i) {
    std::string name = cutter.piece();
    std::string bytes = cutter.piece();
    if (name.empty() || !seen.insert(name).second) continue;
    entries.emplace_back(std::move(name), std::move(bytes));
  }
  if (entries.empty()) return;
  ZipWriter writer;
  for (const auto& [name, bytes] : entries) QORV_FUZZ_CHECK(writer.AddFile(name, bytes).has_value());
  auto archive = writer.Finish();
  QORV_FUZZ_CHECK(archive.has_value());
  ZipReader reader(archive.value());
  for (const auto& [name, bytes] : entries) {
    auto has = reader.HasFile(name);
    QORV_FUZZ_CHECK(has.has_value() && has.value());
    auto extracted = reader.ExtractFile(name);
    QORV_FUZZ_CHECK(extracted.has_value());
    QORV_FUZZ_CHECK(extracted.value() == bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses: a hostile archive, or entries for the writer.
  if (data[0] & 1) {
    qorv::fuzz::InputCutter cutter(data + 1, size - 1);
    round_trip(cutter);
  } else {
    read_hostile(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  }
  return 0;
}
