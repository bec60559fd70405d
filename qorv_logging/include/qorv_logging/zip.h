#pragma once
// A small ZIP archive writer and reader on zlib: one disk, no ZIP64, no data descriptors, no
// encryption, no comments or extra fields written. The writer always deflates; the reader takes
// deflated and stored entries, with the central directory's sizes and CRC as the authoritative ones
// (a streaming writer leaves the local header's to a data descriptor or a Zip64 field).
//
// The reader does not trust its input: every offset, length and count is checked against the
// archive's size before it is used, inflation stops at the entry's declared size (and at
// ZipReader::kMaxEntrySize), and the CRC-32 and size of every extracted entry are verified. A
// damaged or hostile archive gives an Error, never a crash or an out-of-bounds read.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "utils/expected.h"

namespace qorv::logging {

struct ZipEntry {
  uint16_t version_needed = 20;
  uint16_t flags = 0;
  uint16_t method = 8;
  uint16_t mod_time = 0;
  uint16_t mod_date = 0;
  uint32_t crc32 = 0;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
  std::string name;
  uint32_t local_header_offset = 0;
  // Read: where the next entry's local header (or the directory) starts; the data must end there.
  uint64_t end_offset = 0;
  std::string data;
};

// Packs named byte strings into an archive built wholly in memory. Open from construction until
// the first Finish, spent afterwards. One thread at a time.
class ZipWriter {
 public:
  ZipWriter();
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Queues a copy of `data` under `name` (byte-exact, case-sensitive). Nothing is compressed yet.
  Expected<bool> AddFile(const std::string& name, const std::string& data);
  // Builds the archive from every queued entry and spends the writer, whether it succeeds or not.
  Expected<std::string> Finish();

 private:
  std::unique_ptr<std::vector<ZipEntry>> entries_;
};

// Reads entries out of an archive held in memory. Lives for one extraction; one thread.
class ZipReader {
 public:
  // Largest entry the reader inflates, whatever the archive declares.
  static constexpr uint32_t kMaxEntrySize = 512u * 1024u * 1024u;

  explicit ZipReader(std::string archive);

  // Whether the archive's directory names `name`; an archive without any readable entry answers
  // "No files found in the ZIP archive.".
  Expected<bool> HasFile(const std::string& name) const;
  // The uncompressed bytes of `name`.
  Expected<std::string> ExtractFile(const std::string& name);

 private:
  Expected<bool> FindAndReadCentralHeader();

  std::string archive_;
  std::map<std::string, ZipEntry> entries_;
};

// Reads the archive file at `archive_path` (UTF-8) and returns the bytes of the entry `name`.
Expected<std::string> ExtractFileFromZip(const std::string& archive_path, const std::string& name);
// The same; the name under which the update pipeline's storage calls it.
Expected<std::string> read_zip_entry(const std::string& archive_path, const std::string& name);

}  // namespace qorv::logging
