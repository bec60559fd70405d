// A small ZIP archive writer and reader on zlib.
#include "qorv_logging/zip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include "filesystem/operations.h"
#include "filesystem/path.h"

namespace qorv::logging {
namespace {

// Builds ZIP archives in memory and extracts files from them, using zlib for deflate and CRC-32.
// ZipWriter gathers entries; Finish has CompressData append each one behind its local header, then
// adds the central directory and the end record. ZipReader works backwards: it finds the end
// record, loads the directory into a table by name, and UncompressData later inflates one entry
// and checks it against the directory. Failures travel as Error inside Expected, and a writer
// yields one archive because Finish takes its entry list away.
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
// The end record without its comment: signature 4, four 16-bit fields 8, two 32-bit fields 8,
// comment length 2.
constexpr size_t kEndRecordSize = 22;
// The comment's length is a 16-bit field, which bounds how far back the end record can start.
constexpr size_t kMaxCommentSize = 65535;
constexpr size_t kChunk = 512;

const char* const kWriterSpent = "Zip writer already created output stream!";

Error MakeError(std::string message) { return Error(std::move(message), 0); }

// zlib leaves msg null for some failures; zError then gives the general text for the code.
std::string ZlibText(const z_stream& stream, int code) {
  return stream.msg != nullptr ? std::string(stream.msg) : std::string(zError(code));
}

// Low byte first whatever the host's byte order, as ZIP requires: 0x1234 goes out as 34 12.
void Put16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void Put32(std::string& out, uint32_t value) {
  Put16(out, static_cast<uint16_t>(value & 0xFFFF));
  Put16(out, static_cast<uint16_t>(value >> 16));
}

// Overwrites four bytes in place and does not grow the string, so at + 3 must already lie inside
// it.
void Patch32(std::string& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The fields both headers carry, from "version needed" to the extra field's length.
void WriteCommonFields(std::string& out, const ZipEntry& entry) {
  Put16(out, entry.version_needed);
  Put16(out, entry.flags);
  // AddFile sets only name and data, so this is the value ZipEntry starts with. CompressData
  // always deflates, so it has to be 8 for a reader to inflate the data.
  Put16(out, entry.method);
  Put16(out, entry.mod_time);
  Put16(out, entry.mod_date);
  Put32(out, entry.crc32);
  Put32(out, entry.compressed_size);
  Put32(out, entry.uncompressed_size);
  // The cast keeps the full length because CompressData refuses names over 65535 bytes before
  // writing a header.
  Put16(out, static_cast<uint16_t>(entry.name.size()));
  Put16(out, 0);  // extra field length
}

void WriteLocalHeader(std::string& out, const ZipEntry& entry) {
  Put32(out, kLocalSignature);
  WriteCommonFields(out, entry);
  out += entry.name;
}

// Call it only after CompressData has run on the entry: that is what fills in the CRC, the sizes
// and the local header's offset.
void WriteCentralHeader(std::string& out, const ZipEntry& entry) {
  Put32(out, kCentralSignature);
  Put16(out, 0);  // version made by
  WriteCommonFields(out, entry);
  Put16(out, 0);  // comment length
  Put16(out, 0);  // disk number start
  Put16(out, 0);  // internal attributes
  Put32(out, 0);  // external attributes
  Put32(out, entry.local_header_offset);
  out += entry.name;
}

// Frees the deflate or inflate state on every way out.
struct DeflateGuard {
  z_stream* stream;
  ~DeflateGuard() { deflateEnd(stream); }
};
struct InflateGuard {
  z_stream* stream;
  ~InflateGuard() { inflateEnd(stream); }
};

// Appends the local header and the deflated data to `out` and records in `entry` what the central
// header needs. A failure can leave part of an entry in `out`, so the caller must discard it, as
// Finish does.
Expected<bool> CompressData(std::string& out, ZipEntry& entry) {
  if (entry.name.size() > std::numeric_limits<uint16_t>::max())
    return MakeError("CompressData: file name too long for a zip archive!");
  // Tested before the casts to 32 bits below, which would otherwise drop the high bits of the
  // offset and size.
  if (entry.data.size() > std::numeric_limits<uint32_t>::max() ||
      out.size() > std::numeric_limits<uint32_t>::max())
    return MakeError("CompressData: archive too large for the zip format!");

  z_stream stream{};
  // Negative window bits mean raw deflate, without zlib's own header and checksum, which is how
  // ZIP stores it. UncompressData passes the same -15.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return MakeError("CompressData: Failed to deflateInit2()!");
  // Set up only after a successful init, so that deflateEnd gets an initialised stream.
  DeflateGuard guard{&stream};

  // Taken before the header is appended: the directory must point at the header's first byte, and
  // the patches below count from it.
  entry.local_header_offset = static_cast<uint32_t>(out.size());
  WriteLocalHeader(out, entry);

  // The CRC covers the original bytes, not the deflated ones.
  entry.crc32 = static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(entry.data.data()), entry.data.size()));
  entry.uncompressed_size = static_cast<uint32_t>(entry.data.size());
  entry.compressed_size = 0;

  const auto* input = reinterpret_cast<const Bytef*>(entry.data.data());
  size_t remaining = entry.data.size();
  unsigned char buffer[kChunk];
  uint64_t compressed = 0;
  for (;;) {
    // Refills once zlib has used up the last slice; avail_in is a uInt, so a slice cannot exceed
    // that type's range.
    if (stream.avail_in == 0 && remaining > 0) {
      const size_t take = std::min<size_t>(remaining, std::numeric_limits<uInt>::max());
      stream.next_in = const_cast<Bytef*>(input);
      stream.avail_in = static_cast<uInt>(take);
      input += take;
      remaining -= take;
    }
    // Z_FINISH starts with the last slice and stays for the remaining calls, as deflate requires.
    // Empty data gets it at once and still produces a valid, short stream.
    const int flush = (remaining == 0) ? Z_FINISH : Z_NO_FLUSH;
    stream.next_out = buffer;
    stream.avail_out = kChunk;
    const int rc = deflate(&stream, flush);
    // Each call gets an empty output buffer, so a lack of progress is a real failure; going round
    // again would not help.
    if (rc == Z_STREAM_ERROR || rc == Z_BUF_ERROR)
      return MakeError("CompressData: " + ZlibText(stream, rc));
    const size_t produced = kChunk - stream.avail_out;
    out.append(reinterpret_cast<const char*>(buffer), produced);
    compressed += produced;
    if (rc == Z_STREAM_END) break;
  }
  // Checked again because deflate can enlarge data that does not compress, and earlier entries
  // already take up part of the range.
  if (compressed > std::numeric_limits<uint32_t>::max() ||
      out.size() > std::numeric_limits<uint32_t>::max())
    return MakeError("CompressData: archive too large for the zip format!");
  entry.compressed_size = static_cast<uint32_t>(compressed);

  // The header went out before the sizes were known; fill them in now.
  const size_t at = entry.local_header_offset;
  // Before the CRC come the signature (4) and five 16-bit fields (10), hence 14; the two sizes
  // follow at 18 and 22.
  Patch32(out, at + 14, entry.crc32);
  Patch32(out, at + 18, entry.compressed_size);
  Patch32(out, at + 22, entry.uncompressed_size);
  return true;
}

// A read position over the archive bytes that never leaves them.
class Cursor {
 public:
  // Keeps a reference, so the bytes must outlive the cursor. A start past the end is allowed;
  // reads from there fail.
  Cursor(const std::string& bytes, size_t pos) : bytes_(bytes), pos_(pos) {}

  size_t pos() const { return pos_; }
  bool Skip(size_t n) {
    // Clamping the position keeps the unsigned subtraction from wrapping when the cursor starts
    // past the end.
    if (n > bytes_.size() - std::min(pos_, bytes_.size())) return false;
    pos_ += n;
    return true;
  }
  bool Read16(uint16_t& value) {
    // A failed read leaves both the position and `value` as they were.
    if (!Fits(2)) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data() + pos_);
    // Read as unsigned, or bytes from 0x80 up would be sign-extended and spoil the result.
    value = static_cast<uint16_t>(p[0] | (p[1] << 8));
    pos_ += 2;
    return true;
  }
  bool Read32(uint32_t& value) {
    if (!Fits(4)) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data() + pos_);
    // Widened before shifting, since p[3] << 24 as an int could overflow.
    value = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
            (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    pos_ += 4;
    return true;
  }
  bool ReadBytes(size_t n, std::string& out) {
    if (!Fits(n)) return false;
    out.assign(bytes_.data() + pos_, n);
    pos_ += n;
    return true;
  }

 private:
  // The first test must come first: it keeps the subtraction from wrapping.
  bool Fits(size_t n) const { return pos_ <= bytes_.size() && n <= bytes_.size() - pos_; }

  const std::string& bytes_;
  size_t pos_;
};

// One local or central header into `entry`.
Expected<bool> ReadFromStream(Cursor& in, ZipEntry& entry, bool central) {
  const char* const truncated = "ReadFromStream : Truncated header";
  uint32_t signature = 0;
  if (!in.Read32(signature)) return MakeError(truncated);
  if (central && signature != kCentralSignature)
    return MakeError("ReadFromStream : Did not find global header signature");
  if (!central && signature != kLocalSignature)
    return MakeError("ReadFromStream : Did not find local header signature");

  // Sinks for fields that must be stepped over but are not used.
  uint16_t unused16 = 0;
  uint32_t unused32 = 0;
  if (central && !in.Read16(unused16)) return MakeError(truncated);  // version made by
  uint16_t name_length = 0, extra_length = 0, comment_length = 0;
  if (!in.Read16(entry.version_needed) || !in.Read16(entry.flags) || !in.Read16(entry.method) ||
      !in.Read16(entry.mod_time) || !in.Read16(entry.mod_date) || !in.Read32(entry.crc32) ||
      !in.Read32(entry.compressed_size) || !in.Read32(entry.uncompressed_size) ||
      !in.Read16(name_length) || !in.Read16(extra_length))
    return MakeError(truncated);
  if (central) {
    if (!in.Read16(comment_length) || !in.Read16(unused16) || !in.Read16(unused16) ||
        !in.Read32(unused32) || !in.Read32(entry.local_header_offset))
      return MakeError(truncated);
  }
  // The variable parts come in this order, after all their lengths. On success the cursor stands
  // at the entry's data for a local header, or at the next header in the directory.
  if (!in.ReadBytes(name_length, entry.name) || !in.Skip(extra_length) ||
      !in.Skip(central ? comment_length : 0))
    return MakeError(truncated);
  return true;
}

// Expects `entry` to hold its directory record, with end_offset set, and leaves the extracted
// bytes in entry.data.
Expected<bool> UncompressData(const std::string& archive, ZipEntry& entry) {
  const char* const short_data = "UncompressData : Failed to read compressed data!";
  // Reading the local header overwrites the fields of `entry`, so the directory's values are kept
  // aside here.
  const ZipEntry central = entry;
  Cursor in(archive, entry.local_header_offset);
  if (entry.local_header_offset >= archive.size()) return MakeError(short_data);
  Expected<bool> header = ReadFromStream(in, entry, false);
  if (!header.has_value()) return header;
  // The directory chose this entry by its name: data filed under another name is not that file.
  if (entry.name != central.name)
    return MakeError("UncompressData : File name in directory and local header differ!");
  // Bit 0 marks encryption, and either header setting it is enough to refuse.
  if ((entry.flags | central.flags) & 0x0001)
    return MakeError("UncompressData : Encrypted entries are not supported!");
  // The local header only places the data. Its sizes and CRC may be left for a data descriptor or
  // a Zip64 field (0xFFFFFFFF) by a writer that streamed; the central directory has the real ones.
  entry.flags = central.flags;
  entry.method = central.method;
  entry.crc32 = central.crc32;
  entry.compressed_size = central.compressed_size;
  entry.uncompressed_size = central.uncompressed_size;
  // Refused on the declared size, before inflating anything; the loop below then holds the output
  // to that size.
  if (entry.uncompressed_size > ZipReader::kMaxEntrySize)
    return MakeError("UncompressData : Entry is too large!");

  // Data running into the next entry's header is shared with it: a small archive that inflates
  // many times over (as zipfile refuses it: "Overlapped entries").
  const uint64_t data_end = static_cast<uint64_t>(in.pos()) + entry.compressed_size;
  // A header at 0 with a 5-byte name and no extra field puts the data at 35; 10 compressed bytes
  // end at 45. The next header may start at 45 but not at 44. Data past the archive's end is left
  // to the short-data errors below.
  if (data_end <= archive.size() && data_end > central.end_offset)
    return MakeError("UncompressData : Entry overlaps the next one (possible zip bomb)!");

  entry.data.clear();
  if (entry.method == 8) {
    if (static_cast<uint64_t>(in.pos()) + entry.compressed_size > archive.size())
      return MakeError(short_data);
    z_stream stream{};
    int rc = inflateInit2(&stream, -15);
    if (rc != Z_OK) return MakeError("UncompressData: " + ZlibText(stream, rc));
    InflateGuard guard{&stream};

    const char* next = archive.data() + in.pos();
    uint32_t remaining = entry.compressed_size;
    unsigned char buffer[kChunk];
    for (;;) {
      if (stream.avail_in == 0) {
        if (remaining == 0)
          return MakeError("UncompressData : Compressed data ended before the deflate stream did!");
        const uint32_t take = std::min<uint32_t>(remaining, kChunk);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next));
        stream.avail_in = take;
        next += take;
        remaining -= take;
      }
      stream.next_out = buffer;
      stream.avail_out = kChunk;
      rc = inflate(&stream, Z_NO_FLUSH);
      if (rc == Z_MEM_ERROR || rc == Z_DATA_ERROR || rc == Z_NEED_DICT)
        return MakeError("UncompressData: " + ZlibText(stream, rc));
      if (rc == Z_STREAM_ERROR) return MakeError("UncompressData : Stream error!");
      const size_t produced = kChunk - stream.avail_out;
      // This test keeps data.size() within the declared size, so the subtraction cannot wrap. With
      // 1000 declared and 512 held, 488 more are allowed and a full 512-byte chunk is refused.
      if (produced > entry.uncompressed_size - entry.data.size())
        return MakeError("UncompressData : Entry inflates past its declared size!");
      entry.data.append(reinterpret_cast<const char*>(buffer), produced);
      if (rc == Z_STREAM_END) break;
      // With no input left, Z_BUF_ERROR only means that more is needed; with input still waiting,
      // the stream is stuck.
      if (rc == Z_BUF_ERROR && stream.avail_in != 0)
        return MakeError("UncompressData : Stream error!");
    }
  } else if (entry.method == 0) {
    // Stored data is a plain copy, so its two sizes must agree.
    if (entry.compressed_size != entry.uncompressed_size)
      return MakeError("UncompressData : Stored entry sizes differ!");
    // ReadBytes also does the bounds check that the deflate branch makes for itself.
    if (!in.ReadBytes(entry.uncompressed_size, entry.data)) return MakeError(short_data);
  } else {
    return MakeError("UncompressData : Unrecognized compression type!");
  }

  // Catches a stream that ends early; the loop only stops one that runs long.
  if (entry.data.size() != entry.uncompressed_size)
    return MakeError("UncompressData : Entry size does not match the archive's record!");
  const auto crc = static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(entry.data.data()), entry.data.size()));
  if (crc != entry.crc32) return MakeError("UncompressData : CRC mismatch!");
  return true;
}

}  // namespace

ZipWriter::ZipWriter() : entries_(std::make_unique<std::vector<ZipEntry>>()) {}
ZipWriter::~ZipWriter() = default;

// Size and name-length limits are not tested here but in Finish. Duplicates are refused because a
// reader's table holds one entry per name. The search is linear, so adding many files costs
// quadratic time.
Expected<bool> ZipWriter::AddFile(const std::string& name, const std::string& data) {
  if (!entries_) return MakeError(kWriterSpent);
  for (const ZipEntry& entry : *entries_) {
    if (entry.name == name) return MakeError("ZipWriter: cannot add the same file twice!");
  }
  ZipEntry entry;
  entry.name = name;
  entry.data = data;
  entries_->push_back(std::move(entry));
  return true;
}

Expected<std::string> ZipWriter::Finish() {
  if (!entries_) return MakeError(kWriterSpent);
  // Leaves entries_ null, which marks the writer as spent even if a later step fails.
  std::unique_ptr<std::vector<ZipEntry>> entries = std::move(entries_);
  // The end record counts entries in 16 bits.
  if (entries->size() > std::numeric_limits<uint16_t>::max())
    return MakeError("ZipWriter: too many files for a zip archive!");

  std::string out;
  for (ZipEntry& entry : *entries) {
    Expected<bool> written = CompressData(out, entry);
    if (!written.has_value()) return std::move(written.error());
    // Frees each original once it is compressed, to hold down peak memory; the name, CRC, sizes
    // and offset stay for the directory.
    entry.data.clear();
    entry.data.shrink_to_fit();
  }
  const uint64_t directory_offset = out.size();
  for (const ZipEntry& entry : *entries) WriteCentralHeader(out, entry);
  const uint64_t directory_size = out.size() - directory_offset;
  // The directory's offset and size are both parts of this total, so one test covers the casts
  // below.
  if (out.size() > std::numeric_limits<uint32_t>::max())
    return MakeError("ZipWriter: archive too large for the zip format!");

  const auto count = static_cast<uint16_t>(entries->size());
  Put32(out, kEndSignature);
  Put16(out, 0);
  Put16(out, 0);
  // Entries on this disk, then entries in all; the reader insists that they match.
  Put16(out, count);
  Put16(out, count);
  Put32(out, static_cast<uint32_t>(directory_size));
  Put32(out, static_cast<uint32_t>(directory_offset));
  Put16(out, 0);
  return out;
}

ZipReader::ZipReader(std::string archive) : archive_(std::move(archive)) {
  // A failure leaves the table with what could be read; extraction reports an empty table.
  (void)FindAndReadCentralHeader();
}

// Entries reach the table only in the last loop, after all headers have been read, so a failure
// before it leaves the table empty.
Expected<bool> ZipReader::FindAndReadCentralHeader() {
  const size_t size = archive_.size();
  if (size == 0) return MakeError("FindAndReadCentralHeader: Invalid read buffer size");
  if (size < kEndRecordSize) return MakeError("FindAndReadCentralHeader: Failed to find zip header");

  // The last end record whose comment fits in the file is the real one: the signature bytes may
  // also occur inside compressed data or a comment before it.
  const size_t window = std::min(size, kEndRecordSize + kMaxCommentSize);
  const size_t lowest = size - window;
  size_t found = std::string::npos;
  // The comparison happens before the decrement, so `lowest` itself is tried and zero does not
  // wrap into another pass. For 100 bytes, i runs from 78 down to 0.
  for (size_t i = size - kEndRecordSize + 1; i-- > lowest;) {
    Cursor probe(archive_, i);
    uint32_t signature = 0;
    uint16_t comment = 0;
    if (!probe.Read32(signature) || signature != kEndSignature) continue;
    // The comment length sits at offset 20 of the record. Bytes after the comment are tolerated; a
    // comment running past the end is not.
    Cursor comment_at(archive_, i + 20);
    if (!comment_at.Read16(comment) || i + kEndRecordSize + comment > size) continue;
    found = i;
    break;
  }
  if (found == std::string::npos)
    return MakeError("FindAndReadCentralHeader: Failed to find zip header");

  // Skips the signature. The search made sure all 22 bytes are present, so the reads below cannot
  // fail and their results are ignored.
  Cursor in(archive_, found + 4);
  uint16_t this_disk = 0, directory_disk = 0, disk_entries = 0, total_entries = 0;
  uint32_t directory_size = 0, directory_offset = 0;
  in.Read16(this_disk);
  in.Read16(directory_disk);
  if (this_disk != directory_disk || this_disk != 0)
    return MakeError("FindAndReadCentralHeader: Multiple disk zip files are not supported");
  in.Read16(disk_entries);
  in.Read16(total_entries);
  if (disk_entries != total_entries)
    return MakeError("FindAndReadCentralHeader: Multi disk zip files are not supported");
  in.Read32(directory_size);
  in.Read32(directory_offset);
  // Added in 64 bits, as two 32-bit values could wrap; the directory must end no later than the
  // end record starts.
  if (static_cast<uint64_t>(directory_offset) + directory_size > found)
    return MakeError("FindAndReadCentralHeader: Central directory out of bounds");

  // Headers are read only from the directory's own bytes.
  const std::string directory = archive_.substr(directory_offset, directory_size);
  Cursor headers(directory, 0);
  std::vector<ZipEntry> read_entries;
  std::map<uint64_t, int> starts{{directory_offset, 0}};  // each header's offset: how many entries name it
  for (uint16_t i = 0; i < disk_entries; ++i) {
    ZipEntry entry;
    Expected<bool> read = ReadFromStream(headers, entry, true);
    if (!read.has_value()) return read;
    // All offsets are gathered before any end is worked out, since directory order need not follow
    // the order in the file.
    ++starts[entry.local_header_offset];
    read_entries.push_back(std::move(entry));
  }
  for (ZipEntry& entry : read_entries) {
    // An entry at or past the directory's start, or sharing its header with another, has no room.
    const uint64_t at = entry.local_header_offset;
    // With headers at 0 and 100 and the directory at 250, the ends are 100 and 250. Two entries
    // both at 100 get end 100, so UncompressData refuses them. The directory's own key in `starts`
    // means upper_bound finds something here.
    entry.end_offset = at >= directory_offset || starts[at] > 1 ? at : starts.upper_bound(at)->first;
    std::string key = entry.name;
    // When a name occurs twice, the later header replaces the earlier one.
    entries_[key] = std::move(entry);
  }
  return true;
}

// An empty table is an error rather than false, so a failed directory read is not mistaken for a
// missing file.
Expected<bool> ZipReader::HasFile(const std::string& name) const {
  if (entries_.empty()) return MakeError("No files found in the ZIP archive.");
  return entries_.count(name) != 0;
}

Expected<std::string> ZipReader::ExtractFile(const std::string& name) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return MakeError("Cannot extract unknown file!");
  // Works on a copy, so the table keeps the directory's values and the same file can be extracted
  // again.
  ZipEntry entry = it->second;
  Expected<bool> done = UncompressData(archive_, entry);
  if (!done.has_value()) return std::move(done.error());
  return std::move(entry.data);
}

Expected<std::string> ExtractFileFromZip(const std::string& archive_path, const std::string& name) {
  std::optional<std::string> bytes = qorv::filesystem::read_file(qorv::filesystem::path(archive_path));
  if (!bytes) return MakeError("Failed to read zip archive: " + archive_path);
  ZipReader reader(std::move(*bytes));
  Expected<bool> has = reader.HasFile(name);
  // The constructor cannot report a bad archive, so it shows up here; a name that is merely absent
  // fails in ExtractFile instead.
  if (!has.has_value()) return std::move(has.error());
  return reader.ExtractFile(name);
}

Expected<std::string> read_zip_entry(const std::string& archive_path, const std::string& name) {
  return ExtractFileFromZip(archive_path, name);
}

}  // namespace qorv::logging
