#pragma once
// Shell link files (".lnk") in the published Shell Link binary format: the header, a LinkInfo
// with the local target path (ANSI and Unicode forms), Unicode string data and, for properties
// such as the application user model id, a property store extra data block. The link target ID
// list is not written (it is optional); when a file has one, it is skipped.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "winapi/com.h"

namespace qorv::winapi {

struct ShellLinkData {
  std::wstring target;  // Windows path; a drive path goes into the LinkInfo, anything else is a relative path
  std::wstring working_dir;
  std::wstring arguments;
  std::wstring description;
  std::wstring icon_location;
  int icon_index = 0;
  int show_command = SW_SHOWNORMAL;
  // Target details kept in the header.
  DWORD target_attributes = 0;
  DWORD target_size = 0;
  ULONGLONG creation_time = 0, access_time = 0, write_time = 0;  // FILETIME values
  DWORD volume_serial = 0;
  // String properties of the property store block, in order (only VT_LPWSTR values are kept).
  std::vector<std::pair<PROPERTYKEY, std::wstring>> properties;
};

std::string write_shell_link(const ShellLinkData& link);
// Nothing when the bytes are no well-formed shell link (a target holding a NUL included). Never
// reads outside `bytes`.
std::optional<ShellLinkData> read_shell_link(const std::string& bytes);

}  // namespace qorv::winapi
