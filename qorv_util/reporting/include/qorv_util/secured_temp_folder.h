#pragma once
// A new, randomly named folder under the system temporary folder that only Local System and
// Administrators may change and Everyone may read (for an uninstaller's files). Runs on the
// calling thread; failures are reported as crash-reporting events, not thrown.

#include <optional>
#include <string>

namespace qorv::util::platform::win_security {

// The full path of a new folder that exists, is empty and carries the access list; nothing when
// ten tries did not give one.
std::optional<std::wstring> CreateRandomSecuredTempDir();
// Gives the folder the temporary-folder access list (protected, nothing inherited).
bool secure_directory(const std::wstring& folder);

}  // namespace qorv::util::platform::win_security
