// Shell link files (".lnk") in the published binary format.
#include "winapi/shell_link.h"

#include <cstring>

#include "text.h"

namespace qorv::winapi {
namespace {

// Turns ShellLinkData into the bytes of a link file and back. Both directions go through the same
// sequence: fixed header, optional LinkInfo, optional strings, then extra data blocks. Nothing in
// the file marks where a string begins, so the header flags and this order are what tell the
// reader what comes next, and a change to one side needs the same change to the other. The writer
// appends to a string and patches sizes in afterwards. The reader moves a bounded Reader along and
// steps over sized sections by their stated size, whether or not it understood their content.
constexpr DWORD kHeaderSize = 0x4C;
// Each of the header bits from here to kHasIconLocation announces one optional section. A link
// with just a description and arguments has the flags 0x80 + 0x4 + 0x20 = 0xA4.
constexpr DWORD kHasLinkTargetIdList = 0x1;
constexpr DWORD kHasLinkInfo = 0x2;
constexpr DWORD kHasName = 0x4;
constexpr DWORD kHasRelativePath = 0x8;
constexpr DWORD kHasWorkingDir = 0x10;
constexpr DWORD kHasArguments = 0x20;
constexpr DWORD kHasIconLocation = 0x40;
constexpr DWORD kIsUnicode = 0x80;
// This bit belongs to the flags inside the LinkInfo, not to those of the header, although it has
// the same value as one of them.
constexpr DWORD kVolumeIdAndLocalBasePath = 0x1;
constexpr DWORD kDriveFixed = 3;
constexpr DWORD kPropertyStoreSignature = 0xA0000009;
constexpr DWORD kStorageVersion = 0x53505331;  // "1SPS"
// The storage format whose properties are named by strings, not numbers.
constexpr GUID kStringNamedFormat = {0xD5CDD505, 0x2E9C, 0x101B, {0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE}};

void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, DWORD v) {
  for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
}
void put64(std::string& out, ULONGLONG v) {
  put32(out, static_cast<DWORD>(v & 0xFFFFFFFF));
  put32(out, static_cast<DWORD>(v >> 32));
}
// Overwrites four bytes that must already be there. It fills in a size that was written as 0 and
// became known once the block was complete.
void set32(std::string& out, size_t at, DWORD v) {
  for (int k = 0; k < 4; ++k) out[at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
}
// The first three fields are numbers and go out in little-endian order; the last eight bytes are
// copied in the order they have.
void put_guid(std::string& out, const GUID& g) {
  put32(out, g.Data1);
  put16(out, g.Data2);
  put16(out, g.Data3);
  out.append(reinterpret_cast<const char*>(g.Data4), 8);
}

// ANSI form of a path: the code page cannot be known here, so anything beyond ASCII is '?', as a
// conversion without a mapping writes it; the Unicode form beside it carries the real text.
std::string ansi(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += (c > 0 && c < 0x80) ? static_cast<char>(c) : '?';
  return out;
}

// A drive path goes into the LinkInfo, where it ends at its first NUL: a path holding one is kept
// whole as a relative path instead (which the reader then refuses), never cut into another path.
bool is_drive_path(const std::wstring& path) {
  // The length test comes first so that the indexing is valid. "C:\a" and "c:/a" pass, while "C:a"
  // fails because no separator follows the colon.
  return path.size() >= 3 && path.find(L'\0') == std::wstring::npos && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
         path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
}

// Builds the LinkInfo block, whose offsets all count from its own first byte. The target must have
// passed is_drive_path, as both copies of it end at a NUL.
std::string link_info(const ShellLinkData& link) {
  constexpr DWORD kInfoHeaderSize = 0x24;  // with the Unicode offsets
  std::string volume;
  put32(volume, 0);  // size, set below
  put32(volume, kDriveFixed);
  put32(volume, link.volume_serial);
  put32(volume, 0x10);  // label offset: right after these fields
  volume += '\0';       // no label
  set32(volume, 0, static_cast<DWORD>(volume.size()));

  std::wstring target = link.target;
  for (auto& c : target)
    if (c == L'/') c = L'\\';
  // The terminator is added after the conversion, because ansi would turn a NUL into '?'.
  const std::string local_ansi = ansi(target) + '\0';
  const std::string suffix_ansi(1, '\0');
  const std::string local_unicode = detail::to_utf16le(target) + std::string(2, '\0');
  const std::string suffix_unicode(2, '\0');

  // Each offset is the one before plus the length of the piece there. For "C:\a" the volume part
  // of 17 bytes starts at 36, the ANSI path at 53, its suffix at 58, the Unicode path at 59 and
  // its suffix at 69, for a total of 71.
  const DWORD volume_at = kInfoHeaderSize;
  const DWORD local_at = volume_at + static_cast<DWORD>(volume.size());
  const DWORD suffix_at = local_at + static_cast<DWORD>(local_ansi.size());
  const DWORD local_unicode_at = suffix_at + static_cast<DWORD>(suffix_ansi.size());
  const DWORD suffix_unicode_at = local_unicode_at + static_cast<DWORD>(local_unicode.size());
  const DWORD total = suffix_unicode_at + static_cast<DWORD>(suffix_unicode.size());

  std::string out;
  put32(out, total);
  put32(out, kInfoHeaderSize);
  put32(out, kVolumeIdAndLocalBasePath);
  put32(out, volume_at);
  put32(out, local_at);
  put32(out, 0);  // no network share
  put32(out, suffix_at);
  put32(out, local_unicode_at);
  put32(out, suffix_unicode_at);
  // The pieces must be joined in the order in which the offsets were computed.
  out += volume + local_ansi + suffix_ansi + local_unicode + suffix_unicode;
  return out;
}

// The count is in UTF-16 units, not bytes, and no terminator is written. It is taken from the
// converted text because one character can need two units.
void put_string(std::string& out, const std::wstring& text) {
  const std::string utf16 = detail::to_utf16le(text);
  put16(out, static_cast<unsigned>(utf16.size() / 2));
  out += utf16;
}

// The serialized property store: one storage per format id, in order of first use.
std::string property_store(const std::vector<std::pair<PROPERTYKEY, std::wstring>>& properties) {
  std::string out;
  std::vector<GUID> formats;
  for (const auto& [key, value] : properties) {
    bool seen = false;
    for (const auto& f : formats) seen = seen || f == key.fmtid;
    if (!seen) formats.push_back(key.fmtid);
  }
  for (const auto& format : formats) {
    std::string storage;
    put32(storage, 0);  // size, set below
    put32(storage, kStorageVersion);
    put_guid(storage, format);
    for (const auto& [key, value] : properties) {
      if (!(key.fmtid == format)) continue;
      std::string chars = detail::to_utf16le(value) + std::string(2, '\0');
      // The count includes the terminator but not the padding, so it is taken before the padding
      // is added. "ab" has a count of 3 and 6 bytes, padded to 8, which makes an entry of 17 + 8 =
      // 25 bytes.
      const DWORD count = static_cast<DWORD>(chars.size() / 2);
      while (chars.size() % 4 != 0) chars += '\0';
      std::string entry;
      put32(entry, 0);  // size, set below
      put32(entry, key.pid);
      entry += '\0';  // reserved
      put16(entry, VT_LPWSTR);
      put16(entry, 0);
      put32(entry, count);
      entry += chars;
      set32(entry, 0, static_cast<DWORD>(entry.size()));
      storage += entry;
    }
    put32(storage, 0);  // end of the values
    // Set after the closing zero has been added, so the storage size includes that zero.
    set32(storage, 0, static_cast<DWORD>(storage.size()));
    out += storage;
  }
  put32(out, 0);  // end of the storages
  return out;
}

// Bounds-checked reading of little-endian fields.
class Reader {
 public:
  Reader(const std::string& bytes, size_t begin, size_t end) : bytes_(&bytes), at_(begin), end_(end) {}
  // The position is compared first because the unsigned subtraction would wrap if it were past the
  // end.
  bool has(size_t n) const { return at_ <= end_ && end_ - at_ >= n; }
  size_t at() const { return at_; }
  size_t left() const { return at_ <= end_ ? end_ - at_ : 0; }
  bool skip(size_t n) {
    if (!has(n)) return false;
    at_ += n;
    return true;
  }
  bool u8(unsigned& v) {
    if (!has(1)) return false;
    v = static_cast<unsigned char>((*bytes_)[at_++]);
    return true;
  }
  bool u16(unsigned& v) {
    if (!has(2)) return false;
    v = byte(0) | (byte(1) << 8);
    at_ += 2;
    return true;
  }
  bool u32(DWORD& v) {
    if (!has(4)) return false;
    v = byte(0) | (byte(1) << 8) | (byte(2) << 16) | (static_cast<DWORD>(byte(3)) << 24);
    at_ += 4;
    return true;
  }
  bool u64(ULONGLONG& v) {
    DWORD lo = 0, hi = 0;
    if (!u32(lo) || !u32(hi)) return false;
    v = (static_cast<ULONGLONG>(hi) << 32) | lo;
    return true;
  }
  bool guid(GUID& g) {
    unsigned d2 = 0, d3 = 0;
    if (!u32(g.Data1) || !u16(d2) || !u16(d3) || !has(8)) return false;
    g.Data2 = static_cast<uint16_t>(d2);
    g.Data3 = static_cast<uint16_t>(d3);
    std::memcpy(g.Data4, bytes_->data() + at_, 8);
    at_ += 8;
    return true;
  }
  bool utf16(size_t chars, std::wstring& out) {
    // Dividing what is left, rather than doubling a count that comes from the file, keeps the test
    // free of overflow.
    if (chars > left() / 2) return false;
    out = detail::from_utf16le(std::string_view(*bytes_).substr(at_, chars * 2));
    at_ += chars * 2;
    return true;
  }

 private:
  // Does not check bounds; callers test has first.
  unsigned byte(size_t k) const { return static_cast<unsigned char>((*bytes_)[at_ + k]); }
  // A pointer rather than a reference keeps the class assignable, which the parsing loops need to
  // jump to the next block.
  const std::string* bytes_;
  size_t at_;
  size_t end_;
};

// A NUL-terminated text at `at` within [begin, end): ANSI bytes or UTF-16LE units.
bool terminated(const std::string& bytes, size_t at, size_t end, bool wide, std::wstring& out) {
  if (at >= end) return false;
  if (!wide) {
    const size_t nul = bytes.find('\0', at);
    if (nul == std::string::npos || nul >= end) return false;
    out = detail::from_utf8(std::string_view(bytes).substr(at, nul - at));
    return true;
  }
  // Steps by whole units from `at`, so two zero bytes that belong to neighbouring units, as in 41
  // 00 00 01, do not end the text.
  for (size_t k = at; k + 1 < end; k += 2) {
    if (bytes[k] == '\0' && bytes[k + 1] == '\0') {
      out = detail::from_utf16le(std::string_view(bytes).substr(at, k - at));
      return true;
    }
  }
  return false;
}

// Returns false for a malformed block. For a network target it returns true with `target`
// unchanged, and read_shell_link then falls back to the relative path.
bool read_link_info(const std::string& bytes, size_t begin, size_t end, std::wstring& target) {
  Reader r(bytes, begin, end);
  DWORD header = 0, flags = 0, volume = 0, local = 0, network = 0, suffix = 0, local_unicode = 0, suffix_unicode = 0;
  if (!r.skip(4) || !r.u32(header) || !r.u32(flags) || !r.u32(volume) || !r.u32(local) || !r.u32(network) ||
      !r.u32(suffix))
    return false;
  // The header size tells whether the Unicode offsets exist. With a shorter header they stay 0,
  // which selects the ANSI texts below.
  if (header >= 0x24 && (!r.u32(local_unicode) || !r.u32(suffix_unicode))) return false;
  if ((flags & kVolumeIdAndLocalBasePath) == 0) return true;  // a network target: not kept here
  std::wstring base, tail;
  // The Unicode path is preferred because the ANSI one may have lost characters to '?'. The stored
  // offsets are relative to the block, so `begin` is added.
  const bool ok = local_unicode != 0 ? terminated(bytes, begin + local_unicode, end, true, base)
                                     : terminated(bytes, begin + local, end, false, base);
  if (!ok) return false;
  // The suffix is optional: if it cannot be read, `tail` stays empty and the base alone is the
  // target.
  if (suffix_unicode != 0) terminated(bytes, begin + suffix_unicode, end, true, tail);
  else if (suffix != 0) terminated(bytes, begin + suffix, end, false, tail);
  target = base + tail;
  return true;
}

// Appends the string properties to the link and succeeds only on reaching the zero size that ends
// the storages. Properties added before a failure stay in `link`, which the caller then discards.
bool read_property_store(const std::string& bytes, size_t begin, size_t end, ShellLinkData& link) {
  Reader r(bytes, begin, end);
  for (;;) {
    const size_t storage_at = r.at();
    DWORD storage_size = 0, version = 0;
    if (!r.u32(storage_size)) return false;
    if (storage_size == 0) return true;
    // 24 bytes are the size, the version and the format id. The upper bound keeps the end of the
    // storage within the block.
    if (storage_size < 24 || storage_size > end - storage_at) return false;
    GUID format{};
    if (!r.u32(version) || version != kStorageVersion || !r.guid(format)) return false;
    const size_t storage_end = storage_at + storage_size;
    if (!(format == kStringNamedFormat)) {
      Reader values(bytes, r.at(), storage_end);
      for (;;) {
        const size_t value_at = values.at();
        DWORD value_size = 0, id = 0;
        unsigned reserved = 0, type = 0, padding = 0;
        if (!values.u32(value_size)) return false;
        if (value_size == 0) break;
        // 13 bytes are the fields in front of the value: 4 + 4 + 1 + 2 + 2. A smaller size would
        // put the next value inside this one.
        if (value_size < 13 || value_size > storage_end - value_at) return false;
        if (!values.u32(id) || !values.u8(reserved) || !values.u16(type) || !values.u16(padding)) return false;
        if (type == VT_LPWSTR) {
          DWORD count = 0;
          std::wstring text;
          // This reader ends with the value, so a count that is too large fails instead of reading
          // into the next entry.
          Reader value(bytes, values.at(), value_at + value_size);
          if (!value.u32(count) || count == 0 || !value.utf16(count, text)) return false;
          // The stored count normally includes the terminator, so one trailing NUL is taken off; a
          // text without one is kept as it is.
          if (!text.empty() && text.back() == L'\0') text.pop_back();
          link.properties.push_back({PROPERTYKEY{format, id}, text});
        }
        // Moves on by the stated size, which passes over padding and over values of other types
        // that were not read.
        values = Reader(bytes, value_at + value_size, storage_end);
      }
    }
    r = Reader(bytes, storage_end, end);
  }
}

}  // namespace

// The flags are settled before anything is written, since the header that holds them comes first.
// The sections must then follow in the order in which read_shell_link asks for them.
std::string write_shell_link(const ShellLinkData& link) {
  DWORD flags = kIsUnicode;
  const bool local = is_drive_path(link.target);
  if (local) flags |= kHasLinkInfo;
  if (!link.description.empty()) flags |= kHasName;
  // A target that is not a drive path, such as "..\a.exe", is stored as the relative path, so a
  // target goes to one place or the other, never both.
  if (!local && !link.target.empty()) flags |= kHasRelativePath;
  if (!link.working_dir.empty()) flags |= kHasWorkingDir;
  if (!link.arguments.empty()) flags |= kHasArguments;
  if (!link.icon_location.empty()) flags |= kHasIconLocation;

  std::string out;
  put32(out, kHeaderSize);
  put_guid(out, CLSID_ShellLink);
  put32(out, flags);
  put32(out, link.target_attributes);
  put64(out, link.creation_time);
  put64(out, link.access_time);
  put64(out, link.write_time);
  put32(out, link.target_size);
  // A negative index survives the round trip: -15 is written as 0xFFFFFFF1 and cast back to -15 by
  // the reader.
  put32(out, static_cast<DWORD>(link.icon_index));
  put32(out, static_cast<DWORD>(link.show_command));
  // These four fields take 12 bytes, which the reader skips as one piece, and bring the header to
  // its 76 bytes.
  put16(out, 0);  // hot key
  put16(out, 0);
  put32(out, 0);
  put32(out, 0);
  if (local) out += link_info(link);
  if (flags & kHasName) put_string(out, link.description);
  if (flags & kHasRelativePath) put_string(out, link.target);
  if (flags & kHasWorkingDir) put_string(out, link.working_dir);
  if (flags & kHasArguments) put_string(out, link.arguments);
  if (flags & kHasIconLocation) put_string(out, link.icon_location);
  if (!link.properties.empty()) {
    const std::string store = property_store(link.properties);
    // The block size includes the size field and the signature, hence the 8.
    put32(out, static_cast<DWORD>(8 + store.size()));
    put32(out, kPropertyStoreSignature);
    out += store;
  }
  put32(out, 0);  // terminal block
  return out;
}

// Gives nothing if the header does not match or a section is cut short or malformed; no partly
// filled link is returned.
std::optional<ShellLinkData> read_shell_link(const std::string& bytes) {
  Reader r(bytes, 0, bytes.size());
  DWORD header = 0, flags = 0, attributes = 0, size = 0, icon = 0, show = 0;
  GUID clsid{};
  ShellLinkData link;
  if (!r.u32(header) || header != kHeaderSize || !r.guid(clsid) || !(clsid == CLSID_ShellLink) || !r.u32(flags) ||
      !r.u32(attributes) || !r.u64(link.creation_time) || !r.u64(link.access_time) || !r.u64(link.write_time) ||
      !r.u32(size) || !r.u32(icon) || !r.u32(show) || !r.skip(12))
    return std::nullopt;
  link.target_attributes = attributes;
  link.target_size = size;
  link.icon_index = static_cast<int>(icon);
  link.show_command = static_cast<int>(show);
  if (flags & kHasLinkTargetIdList) {
    unsigned list_size = 0;
    // The list size does not count its own two bytes. The list is skipped unread, as the target is
    // taken from the LinkInfo or the relative path.
    if (!r.u16(list_size) || !r.skip(list_size)) return std::nullopt;
  }
  if (flags & kHasLinkInfo) {
    const size_t info_at = r.at();
    DWORD info_size = 0;
    // Here the size does include its own four bytes. 0x1C is the seven fields that read_link_info
    // reads whatever the header size.
    if (!r.u32(info_size) || info_size < 0x1C || info_size > bytes.size() - info_at) return std::nullopt;
    if (!read_link_info(bytes, info_at, info_at + info_size, link.target)) return std::nullopt;
    r = Reader(bytes, info_at + info_size, bytes.size());
  }
  const bool wide = (flags & kIsUnicode) != 0;
  // An absent string counts as success and leaves `out` empty. Each call moves `r`, so the calls
  // below must keep the order of the file. Without the Unicode flag the count is in bytes.
  auto read_string = [&](DWORD flag, std::wstring& out) {
    if ((flags & flag) == 0) return true;
    unsigned count = 0;
    if (!r.u16(count)) return false;
    if (wide) return r.utf16(count, out);
    if (count > r.left()) return false;
    out = detail::from_utf8(std::string_view(bytes).substr(r.at(), count));
    return r.skip(count);
  };
  std::wstring relative;
  if (!read_string(kHasName, link.description) || !read_string(kHasRelativePath, relative) ||
      !read_string(kHasWorkingDir, link.working_dir) || !read_string(kHasArguments, link.arguments) ||
      !read_string(kHasIconLocation, link.icon_location))
    return std::nullopt;
  // The LinkInfo target wins; the relative path is used when there was none.
  if (link.target.empty()) link.target = relative;
  if (link.target.find(L'\0') != std::wstring::npos) return std::nullopt;  // no path holds a NUL
  // Extra data blocks up to the terminal block; a file may end without one.
  while (r.has(4)) {
    const size_t block_at = r.at();
    DWORD block_size = 0, signature = 0;
    r.u32(block_size);
    if (block_size < 4) break;
    // Sizes below 4 have already ended the loop. One from 4 to 7 has no room for a signature and
    // is refused, while a block with another signature is stepped over.
    if (block_size < 8 || block_size > bytes.size() - block_at || !r.u32(signature)) return std::nullopt;
    if (signature == kPropertyStoreSignature &&
        !read_property_store(bytes, block_at + 8, block_at + block_size, link))
      return std::nullopt;
    r = Reader(bytes, block_at + block_size, bytes.size());
  }
  return link;
}

}  // namespace qorv::winapi
