#pragma once
// Walks over folder trees: directory iterators with their entries, the layer's own tree copy and
// its own recursive removal.
//
// Iterators are input iterators: copies share one enumeration, so advancing one advances all.
// They belong to one thread at a time. Entries carry the iterated folder's path joined with the
// entry's name (the caller's spelling of the folder is kept). An advance that fails throws the
// standard library's std::filesystem::filesystem_error, not this layer's error.

#include <cstdint>
#include <memory>
#include <system_error>

#include "filesystem/file_status.h"
#include "filesystem/path.h"

namespace qorv::filesystem {

class directory_entry {
 public:
  directory_entry();
  explicit directory_entry(const qorv::filesystem::path& p, file_type type = file_type::none);
  explicit directory_entry(qorv::filesystem::path&& p, file_type type = file_type::none);
  directory_entry(const directory_entry& other);
  directory_entry& operator=(const directory_entry& other);
  // Takes the other's path and type, leaving it this one's (never empty of its data).
  directory_entry& operator=(directory_entry&& other) noexcept;
  ~directory_entry();

  qorv::filesystem::path path() const;
  // The type seen while listing, without following links (none when the listing could not tell).
  file_type symlink_type() const noexcept;

 private:
  struct data;
  std::unique_ptr<data> data_;
};

enum class directory_options : std::uint32_t {
  none = 0,
  follow_directory_symlink = 1,
  skip_permission_denied = 2,
};

class directory_iterator {
 public:
  directory_iterator();  // the end iterator
  explicit directory_iterator(const path& p);  // throws filesystem_error
  directory_iterator(const path& p, std::error_code& ec);  // error: end iterator, code set
  directory_iterator(const path& p, directory_options options, std::error_code& ec);
  directory_iterator(const directory_iterator& other);
  directory_iterator& operator=(const directory_iterator& other);
  ~directory_iterator();

  const directory_entry& operator*();
  const directory_entry* operator->() { return &**this; }
  directory_iterator& operator++();
  bool operator!=(const directory_iterator& other) const;
  bool operator==(const directory_iterator& other) const { return !(*this != other); }

  struct state;

 private:
  std::shared_ptr<state> state_;
  std::unique_ptr<directory_entry> entry_;
};

directory_iterator begin(const directory_iterator& it);
directory_iterator end(const directory_iterator& it);

// Descends into every subfolder it meets, but not through folder links.
class recursive_directory_iterator {
 public:
  recursive_directory_iterator();
  explicit recursive_directory_iterator(const path& p);
  recursive_directory_iterator(const path& p, std::error_code& ec);
  recursive_directory_iterator(const recursive_directory_iterator& other);
  recursive_directory_iterator& operator=(const recursive_directory_iterator& other);
  ~recursive_directory_iterator();

  const directory_entry& operator*();
  const directory_entry* operator->() { return &**this; }
  recursive_directory_iterator& operator++();
  bool operator!=(const recursive_directory_iterator& other) const;
  bool operator==(const recursive_directory_iterator& other) const { return !(*this != other); }
  int depth() const;

  struct state;

 private:
  std::shared_ptr<state> state_;
  std::unique_ptr<directory_entry> entry_;
};

recursive_directory_iterator begin(const recursive_directory_iterator& it);
recursive_directory_iterator end(const recursive_directory_iterator& it);

// Copies the item at `from` to `to`, folders recursively. With copy_links, links are copied as
// links (same target text); without, a link to a file is left out and a link to a folder is
// copied as a real folder. An existing destination file stops the copy with 80. The first error
// is returned; what was copied stays.
std::error_code copy_directory(const path& from, const path& to, bool copy_links);

// Removes the item at `p` and, for a folder, everything under it, working relative to open folder
// handles: a link (to a file or a folder, inside or outside the tree) is removed itself and never
// followed. Read-only items are removed too. Returns the number of items removed; a missing path
// removes nothing and is no error.
std::uintmax_t remove_all(const path& p);  // throws filesystem_error "qorv::filesystem::remove_all"
std::uintmax_t remove_all(const path& p, std::error_code& ec);  // failure: all bits set, code set

}  // namespace qorv::filesystem
