#pragma once
// Origin of a high-CPU crash report; the crash-dump operation adds the high-CPU log archive for it.
// One definition of each for the whole program (inline: not a copy per including source file to
// build before main and destroy at exit), built before main and never written.

#include <string>

namespace qorv::constants::crash_dump {

inline const std::string high_cpu_origin = "high_cpu";

}  // namespace qorv::constants::crash_dump
