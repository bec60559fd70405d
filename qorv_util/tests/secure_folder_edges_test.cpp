// Secured folders at the edge of their input: a descriptor that does not parse is refused before
// anything at the name is looked at, so nothing there is moved aside or made for nothing.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support/command.h"
#include "test_support/temp_machine_root.h"
#include "qorv_util/windows_filesystem_utils.h"

namespace secure_folder_edges {

namespace sfs = std::filesystem;

std::vector<std::string> names_in(const sfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : sfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(SecureFolderEdges, AnInvalidDescriptorTouchesNothingAtTheName) {
  qorv::test::TempMachineRoot root;
  const sfs::path program_data = root.drive_c("ProgramData");
  // What a folder taken by the name would move aside: one open to all, with a file in it.
  sfs::create_directories(program_data / "Planted");
  ASSERT_EQ(::chmod((program_data / "Planted").c_str(), 0777), 0);
  qorv::test::write_file((program_data / "Planted" / "theirs").string(), "x");
  EXPECT_FALSE(qorv::util::platform::win_security::create_folder_with_sddl(L"C:\\ProgramData\\Planted",
                                                                         L"D:(X;;FA;;;SY)"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(names_in(program_data), std::vector<std::string>{"Planted"});
  EXPECT_EQ(names_in(program_data / "Planted"), std::vector<std::string>{"theirs"});
  struct stat st {};
  ASSERT_EQ(::stat((program_data / "Planted").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}

}  // namespace secure_folder_edges
