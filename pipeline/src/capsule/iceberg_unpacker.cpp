// Reads a depot capsule into the depot's folder, or a single-file container into a stream.
#include "pipeline/capsule/iceberg_unpacker.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <system_error>

#include "filesystem/name_rules.h"
#include "filesystem/data_folder.h"
#include "filesystem/operations.h"
#include "filesystem/temporary_file.h"
#include "pipeline/capsule/capsule_exceptions.h"
#include "pipeline/capsule/decrypt_transfo.h"
#include "pipeline/capsule/file_handler.h"
#include "pipeline/capsule/xz_decompression.h"
#include "pipeline/pipeline_read_only_storage.h"

namespace qorv::pipeline {

namespace {

constexpr std::size_t kReaderBuffer = 1048576;
constexpr std::uint32_t kPiece = 8388608;
// Header and index are small JSON documents; anything larger is not a capsule we made.
constexpr std::uint32_t kMaxJsonBlock = 4u << 20;
constexpr std::size_t kMaxJsonDecoded = 16u << 20;

using json = nlohmann::json;

// A name that, joined to the depot folder, could only land inside it (the rule the installer
// applies to the same names).
void check_entry_name(const std::string& name) {
  if (!qorv::filesystem::is_contained_name(name, true)) {
    throw capsule_exception("Invalid file name in capsule: '" + name + "'");
  }
}

// True when `target` (normalised) lies strictly under `folder` (normalised).
bool lies_under(const qorv::filesystem::path& folder, const qorv::filesystem::path& target) {
  const auto f = folder.lexically_normal();
  const auto t = target.lexically_normal();
  auto fi = f.begin();
  auto ti = t.begin();
  for (; fi != f.end(); ++fi, ++ti) {
    if ((*fi).empty()) continue;  // a trailing separator of the folder
    if (ti == t.end() || (*fi).compare(*ti) != 0) return false;
  }
  for (; ti != t.end(); ++ti)
    if (!(*ti).empty()) return true;
  return false;
}

// The unpacked files: read and write for the owner, read for everyone, as the installer copies them.
constexpr qorv::filesystem::perms kFilePerms = qorv::filesystem::perms::owner_read |
                                              qorv::filesystem::perms::owner_write |
                                              qorv::filesystem::perms::group_read | qorv::filesystem::perms::others_read;

// The elements of an entry's name (either separator), empty ones left out.
std::vector<std::string> elements_of(const std::string& name) {
  std::vector<std::string> elements;
  std::size_t begin = 0;
  while (begin <= name.size()) {
    std::size_t end = name.find_first_of("/\\", begin);
    if (end == std::string::npos) end = name.size();
    if (end > begin && name.compare(begin, end - begin, ".") != 0) elements.push_back(name.substr(begin, end - begin));
    begin = end + 1;
  }
  return elements;
}

std::int32_t mode_value(json& mode) {
  if (mode.is_number_float()) {
    const double v = mode.get<double>();
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
  }
  return mode.get<std::int32_t>();  // integers, unsigned and booleans; type_error otherwise
}

}  // namespace

class iceberg_unpacker_impl {
 public:
  iceberg_unpacker_impl(const qorv::filesystem::path& capsule_path, std::shared_ptr<pipeline_read_only_storage> storage)
      : source_(std::make_shared<file_reader>(capsule_path, kReaderBuffer)), key_storage_(std::move(storage)) {}
  iceberg_unpacker_impl(qorv::filesystem::file_handle capsule, std::shared_ptr<pipeline_read_only_storage> storage)
      : source_(std::make_shared<file_reader>(std::move(capsule), kReaderBuffer)), key_storage_(std::move(storage)) {}

  const std::string& key_name() const { return key_.name(); }
  const std::string& wanted_key() const { return wanted_key_; }

  bool is_individual_file() {
    const std::uint32_t magic = read_magic();
    if (magic == iceberg_unpacker::kCapsuleV1Magic || magic == iceberg_unpacker::kCapsuleV2Magic)
      throw capsule_exception("Is a capsule, not an individual file");
    return magic == iceberg_unpacker::kSingleFileMagic;
  }

  std::vector<capsule_file_entry> unpack_capsule(const qorv::filesystem::folder_handle& depot_folder) {
    const std::string password = read_capsule_header();
    json index = read_json_block(password);
    std::vector<capsule_file_entry> entries = read_index(index);
    // Every name is checked before anything is written.
    std::vector<std::vector<std::string>> targets;
    const qorv::filesystem::path root("C:\\depot");
    for (const auto& entry : entries) {
      check_entry_name(entry.name);
      if (!lies_under(root, root / qorv::filesystem::path(entry.name)))
        throw capsule_exception("Invalid file name in capsule: '" + entry.name + "'");
      targets.push_back(elements_of(entry.name));
      if (targets.back().empty()) throw capsule_exception("Invalid file name in capsule: '" + entry.name + "'");
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Each folder on the way is made or opened inside the one above it, never through a link.
      std::vector<qorv::filesystem::folder_handle> opened;
      const qorv::filesystem::folder_handle* folder = &depot_folder;
      for (std::size_t e = 0; e + 1 < targets[i].size(); ++e) {
        std::error_code ec;
        bool made = false;
        opened.push_back(folder->create_folder(targets[i][e], qorv::filesystem::kDataFolderPerms, made, ec));
        // Not the capsule's fault (a full disk, a name taken): the key that opened it stays.
        if (!opened.back())
          throw io_exception("Failed to create folder for '" + entries[i].name + "' (" + ec.message() + ")");
        folder = &opened.back();
      }
      if (entries[i].link.empty()) extract_next_file(*folder, targets[i].back(), entries[i].sha);
    }
    return entries;
  }

  std::vector<capsule_file_entry> read_index_only() {
    const std::string password = read_capsule_header();
    json index = read_json_block(password);
    return read_index(index);
  }

  void unpack_file(std::ostream& output) {
    const std::string password = read_file_header();
    std::uint32_t remaining = read_length();
    auto head = make_transform_chain(password);
    auto sink = [&] {
      while (head->next()) {
        output.write(reinterpret_cast<const char*>(head->data()), static_cast<std::streamsize>(head->size()));
        if (!output) throw io_exception("Write error:" + std::to_string(EIO));
      }
    };
    pump(remaining, *head, sink);
  }

 private:
  std::uint32_t read_magic() {
    if (!magic_) magic_ = source_->read_size();
    return *magic_;
  }

  // A length that must fit in what is left of the file: a short block is an error, not a short file.
  std::uint32_t read_length() {
    const std::uint32_t length = source_->read_size();
    if (length > source_->remaining()) throw capsule_exception("Block length runs past the end of the capsule");
    return length;
  }

  std::string read_capsule_header() {
    const std::uint32_t magic = read_magic();
    if (magic == iceberg_unpacker::kCapsuleV1Magic) return std::string();
    if (magic == iceberg_unpacker::kCapsuleV2Magic) return read_json_header("header-sha");
    throw capsule_exception("Capsule magic header mismatch!");
  }

  std::string read_file_header() {
    if (!is_individual_file()) throw capsule_exception("File magic header mismatch!");
    return read_json_header("file-sha");
  }

  // The plain JSON block after a keyed container's magic, read once.
  const json& header() {
    if (!header_) header_ = read_json_block(std::string());
    return *header_;
  }

 public:
  std::string named_key() {
    const std::uint32_t magic = read_magic();
    if (magic != iceberg_unpacker::kSingleFileMagic && magic != iceberg_unpacker::kCapsuleV2Magic) return {};
    const json& h = header();
    if (!h.is_object() || !h.contains("key-id") || !h["key-id"].is_string()) return {};
    return h["key-id"].get<std::string>();
  }

 private:
  std::string read_json_header(const std::string& password_key) {
    if (header_password_) return *header_password_;
    const json& header = this->header();
    std::string password;
    if (header.is_object()) {
      if (header.contains("key-id")) {
        const std::string key_id = header["key-id"].get<std::string>();
        if (!key_storage_) throw capsule_exception("Null key storage");
        wanted_key_ = key_id;
        key_ = key_storage_->get_key(key_id);
        if (!header.contains(password_key)) throw capsule_exception("Missing " + password_key + " in header");
        password = header[password_key].get<std::string>();
      }
      if (header.contains("compression")) compression_ = header["compression"].get<std::string>();
    }
    header_password_ = password;
    return password;
  }

  json read_json_block(const std::string& password) {
    const std::uint32_t length = read_length();
    if (length > kMaxJsonBlock) throw capsule_exception("Header block too large");
    auto head = make_transform_chain(password);
    std::string text;
    auto collect = [&] {
      while (head->next()) {
        text.append(reinterpret_cast<const char*>(head->data()), head->size());
        if (text.size() > kMaxJsonDecoded) throw capsule_exception("Header block too large");
      }
    };
    source_->read(length);
    collect();
    head->end_of_input();
    collect();
    try {
      return json::parse(text, nullptr, true, false);
    } catch (const std::exception&) {
      throw capsule_exception("Failed to parse header!");
    }
  }

  std::vector<capsule_file_entry> read_index(json& index) {
    if (index.is_object() && !index.contains("files")) throw capsule_exception("Index has no files");
    json& files = index["files"];  // a non-object index fails here with the library's type error
    if (!files.is_array()) throw capsule_exception("Index files is not a list");
    std::vector<capsule_file_entry> entries;
    entries.reserve(files.size());
    for (json& item : files) {
      capsule_file_entry entry;
      entry.name = item["name"].get<std::string>();
      entry.mode = mode_value(item["mode"]);
      if (item.contains("link")) entry.link = item["link"].get<std::string>();
      if (item.contains("sha")) entry.sha = item["sha"].get<std::string>();
      entries.push_back(std::move(entry));
    }
    return entries;
  }

  std::shared_ptr<buffered_stream> make_transform_chain(const std::string& password) {
    std::shared_ptr<buffered_stream> head = source_;
    if (!key_.name().empty()) head = std::make_shared<decrypt_transfo>(key_, password, head);
    if (!compression_.empty()) head = std::make_shared<decompression_transfo>(compression_, head);
    return head;
  }

  // Feeds `remaining` bytes of the container through `head` in pieces, calling `drain` after each
  // piece and once more after the end of the input.
  template <typename Drain>
  void pump(std::uint32_t remaining, buffered_stream& head, Drain& drain) {
    while (remaining != 0) {
      const std::uint32_t n = std::min(remaining, kPiece);
      source_->read(n);
      if (source_->size() != n) throw capsule_exception("Block length runs past the end of the capsule");
      drain();
      remaining -= n;
    }
    head.end_of_input();
    drain();
  }

  // Streams one file block into the file layer's temporary file beside the target (made
  // exclusively in the opened folder), kept onto the target when whole; removed on every other way
  // out, so a failed unpack leaves no part of a file behind.
  void extract_next_file(const qorv::filesystem::folder_handle& folder, const std::string& target,
                         const std::string& password) {
    const std::uint32_t remaining = read_length();
    auto head = make_transform_chain(password);
    std::error_code ec;
    auto temp = qorv::filesystem::temporary_file::make(folder, target, kFilePerms, ec);
    if (!temp) throw io_exception("Failed to open file: " + ec.message());
    file_writer writer(temp);
    // A block stored as it is goes from file to file inside the kernel where it can.
    const bool stored = head == source_ && writer.copy_from(*source_, remaining);
    if (!stored) {
      auto drain = [&] {
        while (head->next()) writer.write(head->data(), head->size());
      };
      pump(remaining, *head, drain);
    }
    writer.close();
    if (!temp.keep(ec)) throw io_exception("Failed to write '" + target + "' (" + ec.message() + ")");
  }

  std::shared_ptr<file_reader> source_;
  qorv::protocol::updates::Key key_;
  std::string wanted_key_;  // the header's key-id, once it is looked up
  std::string compression_;
  std::shared_ptr<pipeline_read_only_storage> key_storage_;
  std::optional<std::uint32_t> magic_;
  std::optional<std::string> header_password_;
  std::optional<json> header_;
};

iceberg_unpacker::iceberg_unpacker(const qorv::filesystem::path& capsule_path,
                                   std::shared_ptr<pipeline_read_only_storage> key_storage)
    : impl_(std::make_unique<iceberg_unpacker_impl>(capsule_path, std::move(key_storage))) {}

iceberg_unpacker::iceberg_unpacker(qorv::filesystem::file_handle capsule,
                                   std::shared_ptr<pipeline_read_only_storage> key_storage)
    : impl_(std::make_unique<iceberg_unpacker_impl>(std::move(capsule), std::move(key_storage))) {}

iceberg_unpacker::~iceberg_unpacker() = default;

bool iceberg_unpacker::is_individual_file() { return impl_->is_individual_file(); }

std::vector<capsule_file_entry> iceberg_unpacker::unpack_capsule(const qorv::filesystem::path& depot_folder) {
  std::error_code ec;
  const qorv::filesystem::folder_handle folder =
      qorv::filesystem::create_directories_no_follow(depot_folder, qorv::filesystem::kDataFolderPerms, ec);
  if (!folder)
    throw io_exception("Failed to create depot directory '" + depot_folder.string() + "' (" + ec.message() + ")");
  return impl_->unpack_capsule(folder);
}

std::vector<capsule_file_entry> iceberg_unpacker::unpack_capsule(const qorv::filesystem::folder_handle& depot_folder) {
  return impl_->unpack_capsule(depot_folder);
}

std::vector<capsule_file_entry> iceberg_unpacker::read_index() { return impl_->read_index_only(); }

void iceberg_unpacker::unpack_file(std::ostream& output) { impl_->unpack_file(output); }

std::string iceberg_unpacker::key_name() const { return impl_->key_name(); }

std::string iceberg_unpacker::wanted_key() const { return impl_->wanted_key(); }

std::string iceberg_unpacker::named_key() { return impl_->named_key(); }

bool iceberg_unpacker::is_key_failure(const std::exception& failure) {
  return dynamic_cast<const capsule_exception*>(&failure) != nullptr ||
         dynamic_cast<const evp_exception*>(&failure) != nullptr ||
         dynamic_cast<const xz_exception*>(&failure) != nullptr ||
         dynamic_cast<const nlohmann::json::exception*>(&failure) != nullptr;
}

}  // namespace qorv::pipeline
