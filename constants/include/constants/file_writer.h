#pragma once
// Suffixes of the synchronized file writer: new content goes to the ".temp" file, the previous
// content, when kept, to the ".backup" file. Each is appended to the whole file name.
// One definition of each for the whole program (inline: not a copy per including source file to
// build before main and destroy at exit), built before main and never written.

#include <string>

namespace qorv::constants::file_writer {

inline const std::string temp_suffix = ".temp";
inline const std::string backup_suffix = ".backup";

}  // namespace qorv::constants::file_writer
