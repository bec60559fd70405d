// The calling thread's last error number, kept as the platform keeps it.
#include "utils/last_error.h"

namespace utils {
namespace {
thread_local std::uint32_t t_last_error = 0;
}  // namespace

std::uint32_t last_error() noexcept { return t_last_error; }
void set_last_error(std::uint32_t error) noexcept { t_last_error = error; }

}  // namespace utils
