// Shell link files (".lnk"), which discovery loads from the desktop, the Start menu and the
// taskbar. A file the reader accepts is written back; that written form reads again and writes
// back the very same bytes (a fixed point), so nothing read is lost or invented on the way.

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
  QORV_FUZZ_CHECK(again->target == link->target && again->arguments == link->arguments &&
                  again->working_dir == link->working_dir && again->description == link->description);
  return 0;
}
