// Resources of PE images, and version resources, as the version and icon look-ups read them from
// any file on the machine. The first byte chooses the input's kind: 0 a whole PE image, anything
// else a bare VS_VERSIONINFO resource. Whatever the bytes, every view stays inside them, every
// value VerQueryValueW hands out lies inside its block, and icon images decode or are refused.

#include <windows.h>
#include <winver.h>

#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "winapi/pe_resources.h"

namespace {

namespace pe = qorv::winapi::pe;

bool inside(std::string_view outer, std::string_view part) {
  return part.empty() || (part.data() >= outer.data() && part.data() + part.size() <= outer.data() + outer.size());
}

void check_tree(const pe::VersionBlock& block, std::string_view resource) {
  QORV_FUZZ_CHECK(block.value_offset <= resource.size());
  QORV_FUZZ_CHECK(block.value_bytes <= resource.size() - block.value_offset);
  for (const auto& child : block.children) check_tree(child, resource);
}

void check_version(std::string_view resource) {
  const auto tree = pe::parse_version_info(resource);
  const std::string block = qorv::winapi::version_info_block(resource);
  QORV_FUZZ_CHECK(tree.has_value() == !block.empty());
  if (!tree) return;
  check_tree(*tree, resource);
  const wchar_t* paths[] = {L"\\", L"\\VarFileInfo\\Translation", L"\\StringFileInfo\\040904E4\\FileDescription",
                            L"\\StringFileInfo\\040904b0\\ProductVersion", L"\\StringFileInfo"};
  for (const wchar_t* path : paths) {
    LPVOID value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), path, &value, &length)) {
      QORV_FUZZ_CHECK(value == nullptr && length == 0);
      continue;
    }
    // Binary values lie in the block's copy of the resource, texts in its WCHAR area after it.
    const char* p = static_cast<const char*>(value);
    std::uint32_t raw_bytes = 0, texts_at = 0;
    std::memcpy(&raw_bytes, block.data() + 4, 4);
    std::memcpy(&texts_at, block.data() + 8, 4);
    QORV_FUZZ_CHECK(p >= block.data() + 16 && p <= block.data() + block.size());
    const std::size_t offset = static_cast<std::size_t>(p - block.data());
    if (offset >= texts_at) {
      QORV_FUZZ_CHECK(std::size_t{length} * sizeof(WCHAR) <= block.size() - offset);
      if (length > 0) QORV_FUZZ_CHECK(reinterpret_cast<const WCHAR*>(p)[length - 1] == L'\0');
    } else {
      QORV_FUZZ_CHECK(offset + length <= 16 + std::size_t{raw_bytes});
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A copy of exactly the input's length, so that a read past it is caught.
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] != 0) {
    check_version(input);
    return 0;
  }
  const auto resources = pe::list_resources(input);
  if (!resources) return 0;
  for (const auto& r : *resources) {
    QORV_FUZZ_CHECK(inside(input, r.data));
    if (!r.type_named && r.type == pe::kResourceIcon && !r.data.empty()) {
      HICON icon = CreateIconFromResourceEx(reinterpret_cast<const BYTE*>(r.data.data()),
                                            static_cast<DWORD>(r.data.size()), TRUE, 0x00030000, 0, 0, 0);
      if (icon != nullptr) QORV_FUZZ_CHECK(DestroyIcon(icon));
    }
  }
  if (const auto version = pe::version_resource(input)) {
    QORV_FUZZ_CHECK(inside(input, *version));
    check_version(*version);
  }
  return 0;
}
