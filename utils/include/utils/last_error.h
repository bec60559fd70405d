#pragma once
// The calling thread's last error number, kept as the platform keeps it (per thread, platform
// error numbers). The text converters report their failures here; the Windows stand-in's
// GetLastError/SetLastError read and write the same slot.

#include <cstdint>

namespace utils {

std::uint32_t last_error() noexcept;
void set_last_error(std::uint32_t error) noexcept;

}  // namespace utils
