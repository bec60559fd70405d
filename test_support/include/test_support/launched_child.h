#pragma once
// Finds a process that another program started, which a test knows only by its parent and name:
// a launcher's background child, say.
//
//   const std::uint32_t child = qorv::test::wait_for_launched_child(GetProcessId(launcher), L"explorer.exe");
//   ASSERT_NE(child, 0u);

#include <cstdint>
#include <string>

namespace qorv::test {

// Until a snapshot of the machine's processes shows one named `name` whose parent is `parent`:
// its id, 0 only when none came within hung_bound() (command.h), as only a hung start takes.
std::uint32_t wait_for_launched_child(std::uint32_t parent, const std::wstring& name);

}  // namespace qorv::test
