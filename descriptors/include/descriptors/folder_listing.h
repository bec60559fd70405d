#pragma once
// The owner of a folder's listing (a DIR stream and the descriptor under it), beside descriptor.h's
// owners of descriptors and streams: only the platform's own code lists folders this way.

#include <dirent.h>

#include "descriptors/descriptor.h"

namespace qorv::descriptors {

class folder_listing {
 public:
  folder_listing() = default;
  // Takes `dir` over (null: nothing).
  explicit folder_listing(DIR* dir) noexcept : dir_(dir) {}
  // Lists the folder open as `folder`, which the listing then owns; when no listing can be made,
  // none is held, the descriptor is closed and errno says why.
  explicit folder_listing(descriptor folder) noexcept;
  ~folder_listing();
  folder_listing(folder_listing&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }
  folder_listing& operator=(folder_listing&& other) noexcept;
  folder_listing(const folder_listing&) = delete;
  folder_listing& operator=(const folder_listing&) = delete;

  DIR* get() const noexcept { return dir_; }
  explicit operator bool() const noexcept { return dir_ != nullptr; }

 private:
  DIR* dir_ = nullptr;
};

}  // namespace qorv::descriptors
