#pragma once
// Writing the tests' machine below a root as the product writes below folders others may write
// (ProgramData is open to every user): every folder on the way below the root held open, none
// followed; a folder missing, or not ours alone (another user's, a link, a file, one others may
// write to, but a sticky one of ours or root's as ProgramData), replaced by a fresh one of ours
// whose name is taken in one rename, what stood there moved aside unread; a file made new with
// exact bits and renamed onto its name, so a link there is replaced, never written through.

#include <filesystem>
#include <string>

namespace qorv::filesystem {
class folder_handle;
}

namespace qorv::test {

// The folder `folder` (`root` itself or a folder below it), held as above. Throws with the reason.
qorv::filesystem::folder_handle hold_folder(const std::filesystem::path& root, const std::filesystem::path& folder);

// The existing folder `folder` (`root` itself or a folder below it), each folder below the root
// opened without following and taken as it is, for acting on a name in it (removing, changing its
// bits). Throws with the reason: a link on the way, a folder missing.
qorv::filesystem::folder_handle open_held_folder(const std::filesystem::path& root,
                                                 const std::filesystem::path& folder);

// Writes `data` whole to `file` below `root` with exactly the bits `mode`. Throws with the reason.
void write_held_file(const std::filesystem::path& root, const std::filesystem::path& file, const std::string& data,
                     unsigned mode);

}  // namespace qorv::test
