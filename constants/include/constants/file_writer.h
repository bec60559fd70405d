#pragma once
// Suffixes of the synchronized file writer: new content goes to the ".temp" file, the previous
// content, when kept, to the ".backup" file. Each is appended to the whole file name.
// Each including source file holds its own copy, built before main and never written.

#include <string>

namespace qorv::constants::file_writer {

const std::string temp_suffix = ".temp";
const std::string backup_suffix = ".backup";

}  // namespace qorv::constants::file_writer
