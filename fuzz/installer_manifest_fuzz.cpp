// The installer acting on a depot's "manifest.json": a small fixed depot whose manifest is the
// input, installed into this process's own machine root. Whatever the manifest says, the
// installation ends (true, false or a caught error, never a crash), and nothing on disk changes
// but below the manifest's resolved file destinations (or the folders on their way), the depot,
// the product's data folder and the shortcut folders: links planted on the way to the usual
// destinations point to a folder outside the drive, which must stay as it was. No byte from outside
// the depot (marker files beside it and outside the drive) ever reaches a destination.
//
// Only manifests whose every text stays on drive C are installed: a path on another drive, or an
// absolute Linux path, would send this fuzzer's writes to the real machine. Detection rules are
// dropped (their tags resolve against the machine's registry; the record target checks them) and
// launchables are never run.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include "common_protocol/manifest.pb.h"
#include "fuzz_check.h"
#include "fuzz_logging.h"
#include "fuzz_machine_root.h"
#include "installer/depository_source.h"
#include "installer/installer.h"
#include "installer/placeholders.h"
#include "qorv_util/paths.h"
#include "qorv_util/protobuf_utils.h"
#include "winapi/path_mapping.h"

namespace {

namespace sfs = std::filesystem;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

const char* const kDepotFolder = "C:\\depots\\d";
const char* const kMarker = "read from outside the depot";

class fixed_depository : public qorv::installer::depository_source {
 public:
  qorv::protocol::updates::Depository get_current_depository() override {
    qorv::protocol::updates::Depository depository;
    depository.set_version("2.3.4");
    depository.set_region("US");
    return depository;
  }
  bool check_region_valid(const std::string& region, const qorv::protocol::updates::RegionCondition& condition) override {
    bool listed = false;
    for (const auto& code : condition.codes()) listed = listed || code == region;
    return condition.type() == qorv::protocol::updates::RegionCondition::ALLOW ? listed : !listed;
  }
};

// A text that could name a place off drive C once mapped: another drive letter anywhere, or an
// absolute path without a drive (one leading separator, or a leading "//").
bool leaves_drive_c(const std::string& text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i)
    if (text[i + 1] == ':' && std::isalpha(static_cast<unsigned char>(text[i])) &&
        std::tolower(static_cast<unsigned char>(text[i])) != 'c')
      return true;
  const bool first = !text.empty() && (text[0] == '/' || text[0] == '\\');
  const bool unc = text.size() > 1 && text[0] == '\\' && text[1] == '\\';
  return first && !unc;
}

bool any_text_leaves_drive_c(const Message& message) {
  const Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    const bool repeated = field->is_repeated();
    const int count = repeated ? reflection->FieldSize(message, field) : 1;
    for (int i = 0; i < count; ++i) {
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        if (field->name() == "arguments") continue;  // switches ("/S"); commands are only recorded here
        std::string scratch;
        const std::string& text = repeated ? reflection->GetRepeatedStringReference(message, field, i, &scratch)
                                           : reflection->GetStringReference(message, field, &scratch);
        if (leaves_drive_c(text)) return true;
      } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        const Message& inner =
            repeated ? reflection->GetRepeatedMessage(message, field, i) : reflection->GetMessage(message, field);
        if (any_text_leaves_drive_c(inner)) return true;
      }
    }
  }
  return false;
}

std::string state_of(const sfs::path& item) {
  struct stat st {};
  if (::lstat(item.c_str(), &st) != 0) return "gone";
  std::string state = std::to_string(st.st_mode);
  if (S_ISREG(st.st_mode)) {
    std::ifstream in(item, std::ios::binary);
    state += ":" + std::string(std::istreambuf_iterator<char>(in), {});
  } else if (S_ISLNK(st.st_mode)) {
    state += "->" + sfs::read_symlink(item).string();
  }
  return state;
}

// Every item below `folder` (links not followed), by absolute path.
void snapshot(const sfs::path& folder, std::map<std::string, std::string>& items) {
  std::error_code ec;
  for (sfs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    items[it->path().string()] = state_of(it->path());
}

struct Machine {
  sfs::path root = qorv::fuzz::own_machine_root();
  sfs::path drive_c = root / "drive_c";
  sfs::path outside = root / "outside";
  sfs::path cwd = root / "cwd";

  Machine() {
    // The brand of link names and uninstall values is asked of a port nobody serves.
    ::setenv("QORV_BRAND_ENDPOINT", "http://127.0.0.1:9/brand", 1);
  }

  // The drive as every input finds it: the depot, and links towards `outside` where
  // installations usually write.
  void reset() {
    sfs::remove_all(drive_c);
    sfs::remove_all(outside);
    sfs::remove_all(cwd);
    sfs::create_directories(cwd);
    qorv::fuzz::write_file(outside / "victim.dll", "victim");
    // Files beside the depot and outside the drive that a source climbing out of the depot would
    // reach: their text must never reach a destination.
    for (const sfs::path& marker : {outside / "secret.txt", drive_c / "secret.txt", drive_c / "depots" / "secret.txt",
                                    drive_c / "depots" / "d.txt"})
      qorv::fuzz::write_file(marker, kMarker);
    qorv::fuzz::write_file(outside / "folder" / "kept.txt", "kept");
    const sfs::path depot = drive_c / "depots" / "d";
    qorv::fuzz::write_file(depot / "bin" / "a.dll", "a");
    qorv::fuzz::write_file(depot / "bin" / "sub" / "b.txt", "b");
    qorv::fuzz::write_file(depot / "readme.txt", "readme");
    qorv::fuzz::write_file(depot / "readme.de.txt", "liesmich");
    const sfs::path backend = drive_c / "Program Files" / "VazuDuderUzaz";
    sfs::create_directories(backend);
    sfs::create_symlink(outside / "folder", backend / "linked");
    sfs::create_symlink(outside / "victim.dll", backend / "victim.dll");
    // The machine's own folders, there on every machine; the stand-in makes them on first use.
    for (const char* folder : {"Windows/System32", "Program Files (x86)", "ProgramData"})
      sfs::create_directories(drive_c / folder);
    sfs::create_directories(drive_c / "Users");
    sfs::create_symlink(outside / "folder", drive_c / "Users" / "ann");
  }
};

// The installer's own placeholders as it resolves them; the time is cut off where it is used,
// so that everything from there on matches.
std::string resolved_prefix(const std::string& destination) {
  const std::string cut = destination.substr(0, destination.find("{install_curr_time}"));
  qorv::installer::placeholder_map map = qorv::paths::get_path_placeholders();
  map.emplace("{install_rs_installer_log}", qorv::paths::get_rs_installer_logs_folder());
  return qorv::installer::resolve_placeholders(cut, kDepotFolder, map);
}

bool under(const std::string& item, const std::string& prefix, bool as_text) {
  if (as_text) return item.rfind(prefix, 0) == 0;
  return item == prefix || item.rfind(prefix + "/", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::format_and_drop_log_lines();
  static Machine machine;
  qorv::protocol::manifest::Manifest manifest;
  if (!qorv::util::protobuf::proto_from_json_string(std::string(reinterpret_cast<const char*>(data), size), manifest,
                                                    true, false) ||
      !manifest.has_installer() || any_text_leaves_drive_c(manifest))
    return 0;
  manifest.mutable_installer()->clear_detection();

  machine.reset();
  qorv::fuzz::write_file(machine.drive_c / "depots" / "d" / "manifest.json",
                         qorv::util::protobuf::to_string(manifest, false, false));
  qorv::protocol::updates::Depot depot;
  depot.set_name("d");
  depot.set_state(qorv::protocol::updates::Depot::PRESENT);
  depot.set_local_folder(kDepotFolder);
  for (const char* file : {"bin/a.dll", "bin/sub/b.txt", "readme.txt", "readme.de.txt", "manifest.json"})
    depot.add_files(file);

  std::map<std::string, std::string> before;
  for (const sfs::path& folder : {machine.drive_c, machine.outside, machine.cwd}) snapshot(folder, before);
  {
    // During the installation the working folder is inside the root: a relative path that slipped
    // through lands there and is seen. The fuzzer's own folder is taken back after.
    const int own_folder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own_folder < 0 || ::chdir(machine.cwd.c_str()) != 0) std::abort();
    qorv::installer::installer installer(std::make_shared<fixed_depository>());
    installer.install_depot(depot, {}, {}, true, nullptr);
    if (::fchdir(own_folder) != 0) std::abort();
    ::close(own_folder);
  }
  std::map<std::string, std::string> after;
  for (const sfs::path& folder : {machine.drive_c, machine.outside, machine.cwd}) snapshot(folder, after);

  // Where writing is expected, as Linux paths; a destination cut at the time matches as text.
  struct Allowed {
    std::string path;
    bool as_text;
  };
  std::vector<Allowed> allowed;
  for (const std::string& windows :
       {std::string(kDepotFolder), qorv::paths::get_program_data_folder(), std::string("C:\\Users\\Public\\Desktop"),
        std::string("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Qorv")})
    allowed.push_back({qorv::winapi::to_linux_path(windows), false});
  for (const auto& file : manifest.installer().files()) {
    if (file.destination().empty()) continue;
    const bool timed = file.destination().find("{install_curr_time}") != std::string::npos;
    allowed.push_back({qorv::winapi::to_linux_path(resolved_prefix(file.destination())), timed});
  }
  const auto may_change = [&](const std::string& item, bool is_folder) {
    for (const Allowed& a : allowed) {
      if (a.path.empty()) continue;
      if (under(item, a.path, a.as_text)) return true;
      // Folders made on the way to a destination.
      if (is_folder && a.path.rfind(item + "/", 0) == 0) return true;
    }
    return false;
  };
  std::vector<std::string> stray;
  for (const auto& [item, state] : after) {
    const auto old = before.find(item);
    if (old != before.end() && old->second == state) continue;
    if (!may_change(item, sfs::is_directory(sfs::symlink_status(item)))) stray.push_back("written: " + item);
  }
  for (const auto& [item, state] : before)
    if (after.count(item) == 0 && !may_change(item, false)) stray.push_back("removed: " + item);
  // Whatever was written holds only the depot's bytes.
  for (const auto& [item, state] : after) {
    const auto old = before.find(item);
    if ((old == before.end() || old->second != state) && state.find(kMarker) != std::string::npos)
      stray.push_back("read from outside the depot into: " + item);
  }
  for (const std::string& item : stray) std::fprintf(stderr, "outside the destinations: %s\n", item.c_str());
  QORV_FUZZ_CHECK(stray.empty());
  for (const auto& [item, state] : before)
    if (item.rfind(machine.outside.string(), 0) == 0) QORV_FUZZ_CHECK(after.count(item) && after[item] == state);
  return 0;
}
