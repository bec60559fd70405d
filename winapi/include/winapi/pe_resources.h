#pragma once
// Resources of a PE image (an executable or a DLL) read from its bytes, as the published PE/COFF
// format lays them out: the resource entry of the optional header's data directories, the section
// that holds it, and the resource tree of type, name and language below it. PE32 and PE32+ images.
//
// These readers take files from anywhere on the machine: every offset and size is checked against
// the bytes, nothing outside them is read, and a malformed image gives nothing (never a crash).
// The views returned point into `image`, which must outlive them. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorv::winapi::pe {

inline constexpr std::uint32_t kResourceIcon = 3;        // RT_ICON
inline constexpr std::uint32_t kResourceGroupIcon = 14;  // RT_GROUP_ICON
inline constexpr std::uint32_t kResourceVersion = 16;    // RT_VERSION

// One resource: a leaf of the tree. An element named by a string has `*_named` set, its text in
// `*_name` (UTF-16 code units) and id 0.
struct Resource {
  std::uint32_t type = 0;
  bool type_named = false;
  std::u16string type_name;
  std::uint32_t id = 0;
  bool id_named = false;
  std::u16string name;
  std::uint32_t language = 0;
  std::string_view data;
};

// Every resource in tree order (types, then names, then languages as the directories list them).
// An image without a resource directory has none; nothing when the bytes are no PE image or the
// tree is malformed. At most 65536 resources: more is taken as malformed (shared subdirectories
// could otherwise multiply without bound).
std::optional<std::vector<Resource>> list_resources(std::string_view image);

// The first resource of the numeric type with the numeric id (any language).
std::optional<std::string_view> find_resource(const std::vector<Resource>& resources, std::uint32_t type,
                                              std::uint32_t id);

// The image's version resource (VS_VERSIONINFO): id 1 when there is one, else the first of its type.
std::optional<std::string_view> version_resource(std::string_view image);

// One block of a version resource: a key, a value and the blocks below it.
struct VersionBlock {
  std::u16string key;
  bool text = false;          // wType 1: the value is UTF-16 text
  std::size_t value_offset = 0;  // from the start of the resource
  std::size_t value_bytes = 0;   // text: up to, not including, its terminator
  std::vector<VersionBlock> children;
};

// The tree of a VS_VERSIONINFO resource; nothing when it is malformed (lengths that leave the
// resource or their parent, more than 8 levels).
std::optional<VersionBlock> parse_version_info(std::string_view resource);

}  // namespace qorv::winapi::pe
