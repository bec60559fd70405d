// Links planted in an installation's destination or carried by a depot: nothing outside is written
// or changed, and the installation fails where it would have gone through a link.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "depot_fixture.h"
#include "test_support/log_capture.h"

namespace qorv::installer::test {
namespace {

namespace sfs = std::filesystem;
using protocol::installer::Installer;

// Every item below `folder` (links not followed) with its type, mode and content.
std::map<std::string, std::string> snapshot(const sfs::path& folder) {
  std::map<std::string, std::string> items;
  for (const auto& entry : sfs::recursive_directory_iterator(folder)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    std::string state = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(entry.path(), std::ios::binary);
      state += ":" + std::string(std::istreambuf_iterator<char>(in), {});
    } else if (S_ISLNK(st.st_mode)) {
      state += "->" + sfs::read_symlink(entry.path()).string();
    }
    items[sfs::relative(entry.path(), folder).string()] = state;
  }
  return items;
}

class InstallerLinksTest : public DepotTest {
 protected:
  void SetUp() override {
    // A folder and a read-only file outside the machine's drive, where links will point.
    write(outside_ / "victim.dll", "victim");
    sfs::permissions(outside_ / "victim.dll", sfs::perms::owner_read | sfs::perms::group_read);
    sfs::create_directories(outside_ / "Plug-ins" / "Sub" / "bin" / "x");
    write(outside_ / "Plug-ins" / "Sub" / "bin" / "x" / "evil.dll", "old");
  }
  const sfs::path outside_ = root_.path() / "outside";
};

// A caller's plug-in folder below the users' folder, and each element of the destination below the
// user's own folder replaced by a link to a folder outside or to a file outside.
TEST_F(InstallerLinksTest, LinkAtAnyElementOfTheDestinationIsNotFollowed) {
  const std::string plugin = "C:\\Users\\ann\\AppData\\Host\\Plug-ins";
  Installer section;
  add_file(section, "bin", "{plugin_path}\\Sub");
  const std::vector<std::string> elements = {"AppData", "Host", "Plug-ins", "Sub", "bin", "x", "evil.dll"};
  for (std::size_t at = 0; at < elements.size(); ++at) {
    for (const bool to_folder : {true, false}) {
      SCOPED_TRACE(elements[at] + (to_folder ? " -> folder" : " -> file"));
      sfs::remove_all(host("C:\\Users"));
      sfs::path place = host("C:\\Users\\ann");
      for (std::size_t i = 0; i < at; ++i) place /= elements[i];
      sfs::create_directories(place);
      // The folder link leads where the rest of the destination already exists outside.
      sfs::path folder_target = outside_;
      if (at > 2) folder_target = outside_ / "Plug-ins";
      if (at > 3) folder_target /= "Sub";
      if (at > 4) folder_target /= "bin";
      sfs::create_symlink(to_folder ? folder_target : outside_ / "victim.dll", place / elements[at]);
      const auto before = snapshot(outside_);

      test_installer inst(depository_);
      const bool ok = inst.install_depot(make_depot("d", section, {{"bin/x/evil.dll", "evil"}}),
                                         {{"{plugin_path}", plugin}}, {}, false, nullptr);
      EXPECT_EQ(snapshot(outside_), before);
      if (at + 1 == elements.size()) {
        // A link in place of the file itself is replaced, not written through.
        EXPECT_TRUE(ok);
        EXPECT_EQ(read(host(plugin + "\\Sub\\bin\\x\\evil.dll")), "evil");
        EXPECT_FALSE(sfs::is_symlink(host(plugin + "\\Sub\\bin\\x\\evil.dll")));
      } else {
        EXPECT_FALSE(ok);
        EXPECT_TRUE(sfs::is_symlink(place / elements[at]));
        EXPECT_EQ(inst.installation().files_size(), 0);
      }
    }
  }
}

// Detection reads places by their text and never through a link: a host's plug-in folder that is a
// link to a system folder fails the installation, whether the host was found by a rule or named by
// a caller; a caller's value that a rule leads out of the allowed folders is dropped.
TEST_F(InstallerLinksTest, DetectionNeverFollowsALink) {
  const std::string paint = "C:\\Users\\ann\\AppData\\Paint";
  const auto system32 = host("C:\\Windows\\System32");
  write(host(paint + "\\paint.exe"), "exe");
  write(system32 / "kernel.dll", "kernel");
  std::filesystem::create_symlink(system32, host(paint + "\\Plug-ins"));
  struct Case {
    const char* name;
    std::string tag, file_path, another_tag, append;
    placeholder_map caller;
    bool installed;
  };
  const Case cases[] = {
      {"rule", "host_app", paint + "\\paint.exe", "", ".\\Plug-ins", {}, false},
      {"caller", "plugin_path", "", "", ".\\Plug-ins", {{"{plugin_path}", paint}}, false},
      {"link in the found path", "host_app", paint + "\\Plug-ins\\kernel.dll", "", "", {}, false},
      {"caller led outside", "plugin_path", "", "", "..\\..\\..\\..\\Windows\\System32", {{"{plugin_path}", paint}},
       true},
      {"derived from a caller", "host_app", "", "plugin_path", "..\\..\\..\\..\\Windows\\System32",
       {{"{plugin_path}", paint}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installer section;
    auto* rule = section.add_detection();
    rule->set_tag(c.tag);
    if (!c.file_path.empty()) rule->set_file_path(c.file_path);
    if (!c.another_tag.empty()) rule->set_another_tag(c.another_tag);
    rule->set_path_append(c.append);
    if (!c.another_tag.empty()) section.add_detection()->set_tag(c.another_tag);
    add_file(section, "plugin.dll", "{" + c.tag + "}");
    const auto before = snapshot(host("C:\\Windows"));
    qorv::test::LogCapture log;
    test_installer inst(depository_);
    EXPECT_EQ(inst.install_depot(make_depot("d", section, {{"plugin.dll", "plugin"}}), c.caller, {}, false, nullptr),
              c.installed);
    const auto lines = log.lines();
    const bool link_refused = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("it passes through a link") != std::string::npos;
    });
    EXPECT_EQ(link_refused, !c.installed);
    EXPECT_EQ(snapshot(host("C:\\Windows")), before);
    EXPECT_EQ(inst.installation().files_size(), 0);
  }
}

TEST_F(InstallerLinksTest, DepotLinkOutOfTheDepotIsRefusedAndOneInsideIsKept) {
  const std::string backend = "C:\\Program Files\\VazuDuderUzaz";
  Installer section;
  add_file(section, "bin", "{backend_root}");
  auto depot = make_depot("d", section, {{"bin/a.dll", "a"}});
  const auto bin = host("C:\\depots\\d\\bin");
  sfs::create_symlink("a.dll", bin / "inside.dll");
  const auto before = snapshot(outside_);
  {
    test_installer inst(depository_);
    ASSERT_TRUE(inst.install_depot(depot, {}, {}, false, nullptr));
    EXPECT_EQ(sfs::read_symlink(host(backend + "\\bin\\inside.dll")), "a.dll");
  }
  for (const sfs::path& target : {outside_ / "victim.dll", sfs::path("../../../../outside/victim.dll")}) {
    SCOPED_TRACE(target.string());
    sfs::remove(bin / "out.dll");
    sfs::create_symlink(target, bin / "out.dll");
    test_installer inst(depository_);
    EXPECT_FALSE(inst.install_depot(depot, {}, {}, false, nullptr));
    EXPECT_FALSE(sfs::exists(sfs::symlink_status(host(backend + "\\bin\\out.dll"))));
    EXPECT_EQ(snapshot(outside_), before);  // the read-only file stays read-only
  }
}

// A failed copy is logged with the platform's text for its error number.
TEST_F(InstallerLinksTest, CopyErrorsAreLoggedWithThePlatformsTexts) {
  Installer section;
  add_file(section, "a.txt", "{backend_root}\\sub");
  write(host("C:\\Program Files\\VazuDuderUzaz\\sub"), "a file where a folder goes");
  qorv::test::LogCapture log;
  test_installer inst(depository_);
  EXPECT_FALSE(inst.install_depot(make_depot("d", section, {{"a.txt", "a"}}), {}, {}, false, nullptr));
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[error] Copy error The system cannot find the path specified."),
            lines.end());
}

// A sparse depot file keeps its holes: a 64 MiB file with 8 KiB of data takes little room.
TEST_F(InstallerLinksTest, SparseFileKeepsItsHoles) {
  Installer section;
  add_file(section, "big.bin", "{backend_root}\\big");
  auto depot = make_depot("d", section, {{"big.bin", ""}});
  const auto source = host("C:\\depots\\d\\big.bin");
  constexpr off_t kSize = 64 << 20;
  {
    std::fstream out(source, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(kSize / 2);
    out << std::string(8192, 'd');
  }
  sfs::resize_file(source, kSize);
  struct stat st {};
  ASSERT_EQ(::stat(source.c_str(), &st), 0);
  if (st.st_blocks * 512 > (1 << 20)) GTEST_SKIP() << "the file system here keeps no holes";
  test_installer inst(depository_);
  ASSERT_TRUE(inst.install_depot(depot, {}, {}, false, nullptr));
  const auto installed = host("C:\\Program Files\\VazuDuderUzaz\\big\\big.bin");
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kSize);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
  EXPECT_EQ(read(installed), read(source));
}

// A depot file with set-user, set-group or sticky bits is installed with its ordinary bits only:
// the installer runs as the most privileged account and owns what it copies.
TEST_F(InstallerLinksTest, InstalledFilesCarryNoSetUserBits) {
  Installer section;
  add_file(section, "tools", "{backend_root}\\tools");
  auto depot = make_depot("d", section, {{"tools/su.exe", "a"}, {"tools/sg.exe", "b"}, {"tools/st.exe", "c"}});
  const std::map<std::string, unsigned> modes = {{"su.exe", 04755}, {"sg.exe", 02755}, {"st.exe", 01644}};
  for (const auto& [name, mode] : modes)
    ASSERT_EQ(::chmod(host("C:\\depots\\d\\tools\\" + name).c_str(), mode), 0);
  test_installer inst(depository_);
  ASSERT_TRUE(inst.install_depot(depot, {}, {}, false, nullptr));
  for (const auto& [name, mode] : modes) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(::stat(host("C:\\Program Files\\VazuDuderUzaz\\tools\\tools\\" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode & 0777) << std::oct << (st.st_mode & 07777);
  }
}

}  // namespace
}  // namespace qorv::installer::test
