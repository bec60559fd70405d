#pragma once
// Value types of the file-system operations: file types, permission bits, option sets.

#include <cstdint>

namespace qorv::filesystem {

enum class file_type : std::int32_t {
  none = 0,       // the status cannot be determined
  not_found = 1,
  regular = 2,
  directory = 3,
  symlink = 4,
  block = 5,
  character = 6,
  fifo = 7,
  socket = 8,
  unknown = 9,        // exists, but the type cannot be told
  reparse_file = 10,  // a reparse point that is neither a link nor a deduplicated file
  reparse_point = 11, // a path carrying the reparse-point attribute (here: a symbolic link)
};

enum class perms : std::uint32_t {
  none = 0,
  owner_read = 0400,
  owner_write = 0200,
  owner_exec = 0100,
  owner_all = 0700,
  group_read = 040,
  group_write = 020,
  group_exec = 010,
  group_all = 070,
  others_read = 04,
  others_write = 02,
  others_exec = 01,
  others_all = 07,
  all = 0777,
  set_uid = 04000,
  set_gid = 02000,
  sticky_bit = 01000,
  mask = 07777,
  unknown = 0xFFFF,
};

enum class perm_options : std::uint32_t { replace = 1, add = 2, remove = 4, nofollow = 8 };

enum class copy_options : std::uint32_t {
  none = 0,
  skip_existing = 1,
  overwrite_existing = 2,
  update_existing = 4,
  recursive = 8,
  copy_symlinks = 0x10,
  skip_symlinks = 0x20,
  directories_only = 0x40,
  create_symlinks = 0x80,
  create_hard_links = 0x100,
};

#define QORV_FS_BITMASK_OPS(T)                                                                            \
  constexpr T operator|(T a, T b) noexcept { return static_cast<T>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b)); } \
  constexpr T operator&(T a, T b) noexcept { return static_cast<T>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b)); } \
  constexpr T operator~(T a) noexcept { return static_cast<T>(~static_cast<std::uint32_t>(a)); }         \
  constexpr T& operator|=(T& a, T b) noexcept { return a = a | b; }                                        \
  constexpr T& operator&=(T& a, T b) noexcept { return a = a & b; }
QORV_FS_BITMASK_OPS(perms)
QORV_FS_BITMASK_OPS(perm_options)
QORV_FS_BITMASK_OPS(copy_options)
#undef QORV_FS_BITMASK_OPS

class file_status {
 public:
  file_status() = default;
  file_status(file_type type, perms permissions = perms::unknown) : type_(type), permissions_(permissions) {}

  file_type type() const noexcept { return type_; }
  perms permissions() const noexcept { return permissions_; }

 private:
  file_type type_ = file_type::none;
  perms permissions_ = perms::unknown;
};

}  // namespace qorv::filesystem
