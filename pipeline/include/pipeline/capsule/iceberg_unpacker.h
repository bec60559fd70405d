#pragma once
// qorv::pipeline::iceberg_unpacker: reads a depot capsule (version 1 or 2) into the depot's folder,
// or decrypts a single-file container into a stream. Every block goes through a transform chain
// (decrypt with the content key named by the header, then xz) built per block.
//
// Capsules are only unpacked after their signature or MAC has been checked: the cipher carries no
// tag, so this is where the bytes' integrity comes from. Still, nothing in a capsule is trusted
// for memory or paths: lengths are bounded by the bytes left in the file, header and index by a
// few MiB, entry names must stay inside the depot folder, and each file is streamed to a
// temporary file beside its target and renamed into place.
//
// Usage:
//   iceberg_unpacker unpacker(capsule_path, storage);
//   for (const auto& entry : unpacker.unpack_capsule(depot_folder)) files.push_back(entry.name);
// or
//   if (unpacker.is_individual_file()) unpacker.unpack_file(out);
//
// Made for one container and one use, on one thread; it takes no lock of its own (the storage's
// get_key takes the storage's).

#include <cstdint>
#include <exception>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "filesystem/no_follow.h"
#include "filesystem/path.h"
#include "filesystem/private_folder.h"

namespace qorv::pipeline {

class pipeline_read_only_storage;
class iceberg_unpacker_impl;

// One index entry of a capsule, as the index gives it.
struct capsule_file_entry {
  std::string name;
  std::int32_t mode = 0;
  std::string link;  // non-empty: no file block, nothing written
  std::string sha;   // the block's password
};

class iceberg_unpacker {
 public:
  static constexpr std::uint32_t kCapsuleV1Magic = 0x20170110;
  static constexpr std::uint32_t kCapsuleV2Magic = 0x20210506;
  static constexpr std::uint32_t kSingleFileMagic = 0x20210521;

  // Opens the container; io_exception "Failed to open file". `key_storage` may be empty for
  // containers that name no key.
  iceberg_unpacker(const qorv::filesystem::path& capsule_path,
                   std::shared_ptr<pipeline_read_only_storage> key_storage);
  // The same for the opened container `capsule`, which the unpacker takes over.
  iceberg_unpacker(qorv::filesystem::file_handle capsule, std::shared_ptr<pipeline_read_only_storage> key_storage);
  ~iceberg_unpacker();
  iceberg_unpacker(const iceberg_unpacker&) = delete;
  iceberg_unpacker& operator=(const iceberg_unpacker&) = delete;

  // True for a single-file container, false for a file with no known magic; capsule_exception
  // "Is a capsule, not an individual file" for a capsule.
  bool is_individual_file();
  // Writes every file of the capsule under `depot_folder` and returns the index in order.
  // Throws capsule_exception, io_exception, key_not_found, the cipher's and the decoder's
  // exceptions, the JSON library's type errors and qorv::filesystem::filesystem_error.
  // The folder (and those on its way) is made when missing, nothing on the way followed.
  std::vector<capsule_file_entry> unpack_capsule(const qorv::filesystem::path& depot_folder);
  // The same into the opened `depot_folder`: every folder and file is made through the opened
  // folders, so nothing written lands outside it whatever stands at a name.
  std::vector<capsule_file_entry> unpack_capsule(const qorv::filesystem::folder_handle& depot_folder);
  // Reads the capsule's header and its index with the key the header names, and writes nothing:
  // whether a key opens a signed capsule. Throws as unpack_capsule does.
  std::vector<capsule_file_entry> read_index();
  // Writes the decrypted content of a single-file container to `output` as it is produced.
  void unpack_file(std::ostream& output);
  // The stored key the container's header named and that was found, empty before or without one.
  std::string key_name() const;
  // The key the container's header named, once the unpack looked it up: also when the store did
  // not hold it (key_not_found), so that what stands for that name can be forgotten.
  std::string wanted_key() const;
  // The key the container's header names ("key-id"), without looking it up: empty for a file that
  // is no keyed container (no capsule v2 or single-file magic, no header, no key named). Reads no
  // further than the header.
  std::string named_key();
  // Whether `failure` of an unpack says that the key named is not the publisher's: the key refused
  // by the cipher, the cipher's or the decoder's error, or a decrypted block that is no capsule's
  // content. A file that cannot be read or written (a full disk) or a folder that cannot be made
  // is not: those throw a plain io_exception or a filesystem error.
  static bool is_key_failure(const std::exception& failure);

 private:
  std::unique_ptr<iceberg_unpacker_impl> impl_;
};

}  // namespace qorv::pipeline
