// The log calls of the patcher, for qorv_delta_apply alone: there is no logger, so no line is
// written; a failed patch reaches the tool as the exception it prints, whose text the error line
// repeats. Loading spdlog, its fmt and the rest of utils took a third of a small patch's run (the
// program is measured against xdelta3 starting cold).

#include <string>

#include "utils/log.h"

namespace utils::log {

Call::Call(int lvl) noexcept : level_(lvl) {}

void Call::write(const char*, int, const char*, const std::string&) noexcept {}

}  // namespace utils::log
