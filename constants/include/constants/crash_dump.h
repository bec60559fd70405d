#pragma once
// Origin of a high-CPU crash report; the crash-dump operation adds the high-CPU log archive for it.
// Each including source file holds its own copy, built before main and never written.

#include <string>

namespace qorv::constants::crash_dump {

const std::string high_cpu_origin = "high_cpu";

}  // namespace qorv::constants::crash_dump
