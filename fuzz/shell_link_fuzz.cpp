// Shell link files (".lnk"), which discovery loads from the desktop, the Start menu and the
// taskbar. A file the reader accepts is written back; that written form reads again and writes
// back the very same bytes (a fixed point), so nothing read is lost or invented on the way;
// the texts read come back as they were (a drive target with its separators made "\").

#include <string>

#include "fuzz_check.h"
#include "winapi/shell_link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto link = qorv::winapi::read_shell_link(input);
  if (!link) return 0;
  const std::string written = qorv::winapi::write_shell_link(*link);
  const auto again = qorv::winapi::read_shell_link(written);
  QORV_FUZZ_CHECK(again.has_value());
  QORV_FUZZ_CHECK(qorv::winapi::write_shell_link(*again) == written);
  // A drive target is written with "\\" separators only.
  auto separators = [](std::wstring text) {
    for (auto& c : text)
      if (c == L'/') c = L'\\';
    return text;
  };
  QORV_FUZZ_CHECK(separators(again->target) == separators(link->target));
  QORV_FUZZ_CHECK(again->arguments == link->arguments && again->working_dir == link->working_dir &&
                  again->description == link->description && again->icon_location == link->icon_location);
  return 0;
}
