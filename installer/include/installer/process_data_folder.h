#pragma once
// The product's data folder (ProgramData\<product>) as an installer host's process holds it: the
// file layer's open_data_folder, its one memory of the process's data folders (a folder someone
// else made at the name is moved aside unread, the product's own made with exact bits), handed to
// every reader and writer of the process: the flag cache, the updater launch, the record.
// Thread-safe.

#include <memory>

#include "filesystem/no_follow.h"

namespace qorv::installer {

// The held folder, opened on the first call and again when the one held is no longer private
// (others may write to it: then refused while it holds anything, else moved aside as a foreign one
// would be) or no longer at its name. Null (logged) when no private folder can be had, a link on the way for one: the caller
// then reads and writes nothing there, and the next call tries again, as the first did.
std::shared_ptr<const filesystem::folder_handle> process_data_folder();

}  // namespace qorv::installer
