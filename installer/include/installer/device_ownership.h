#pragma once
// Which application serves each cross-supported device: per device model id, whether the suite's
// application owns it. Kept in memory and in "CrossSupportedDevices.json" (SharedSupportWin folder
// of the install folder), one JSON object of booleans that other programs of the maker read.
//
// One process-wide store, made on first use; any thread may call it. Callers set and then write
// in two calls; the store never writes by itself. Nothing here throws.
//
//   auto& store = qorv::installer::get_device_ownership();
//   store.load_from_disk(false);
//   store.set_device_owner("model-a", false);
//   if (!store.write_to_disk()) ...;

#include <string>

#include <nlohmann/json.hpp>

#include "utils/threading/util_rw_lock.h"

namespace qorv::installer {

class device_ownership_interface {
 public:
  virtual ~device_ownership_interface() = default;
  // Stores the value in memory. A document that is not an object (null at the start, or a file
  // that held an array or a number) becomes an empty object first.
  virtual void set_device_owner(const std::string& model_id, bool owned) = 0;
  // The stored boolean for the id; true when the id is unknown, empty or holds no boolean.
  virtual bool get_device_owner(const std::string& model_id) = 0;
  // Whether anything stands at the file's name (a link is not followed, and counts).
  virtual bool file_exists() = 0;
  // Reads the file unless already loaded (or `force`). False for a missing file, a file that is
  // not JSON or JSON that is not an object, and one that stands but cannot be read (a link, not a
  // regular file, not this user's to read, too long: logged as such); the document is then empty.
  virtual bool load_from_disk(bool force) = 0;
  // Replaces the file through a temporary file; writes of the same process are one at a time.
  // False with a classified log line when the file could not be written; a file that stands but
  // cannot be read is never written over (false, logged).
  virtual bool write_to_disk() = 0;
  // The next load reads the file again; the document stays in memory.
  virtual void reset() = 0;
};

// The one implementation. `path` is where the file lives; the process-wide store uses the
// product's path, tests make their own store on a path of theirs.
class device_ownership_impl : public device_ownership_interface {
 public:
  device_ownership_impl();
  explicit device_ownership_impl(std::string path);
  ~device_ownership_impl() override;

  void set_device_owner(const std::string& model_id, bool owned) override;
  bool get_device_owner(const std::string& model_id) override;
  bool file_exists() override;
  bool load_from_disk(bool force) override;
  bool write_to_disk() override;
  void reset() override;

 private:
  nlohmann::json _json_value(const std::string& key) const;

  std::string path_;
  util::rw_lock lock_;       // guards document_ and loaded_
  nlohmann::json document_;  // null until loaded or set
  bool loaded_ = false;
  util::rw_lock write_lock_;  // taken exclusively around a write: one temporary file at a time
};

// The process-wide store.
device_ownership_interface& get_device_ownership();

}  // namespace qorv::installer
