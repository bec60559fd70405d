/*
 * Lays out a pretend Windows machine under a root folder: a plug-in payload, registry keys, and
 * programs that are really shell scripts. Each script logs its call, waits if a hold file tells it
 * to, and exits with a configured code. The test steers and observes them through program_holds,
 * program_exit_codes and program_calls.log under the root, so a program need not be rewritten to
 * change how it behaves. Both constructors end in prepare(), which needs the root and its drive_c
 * folder to exist.
 */
#include "test_support/plugin_machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <windows.h>
#include <winreg.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "filesystem/no_follow.h"
#include "test_support/held_writes.h"
#include "test_support/temp_machine_root.h"
#include "winapi/path_mapping.h"

namespace qorv::test {
namespace {

// The disk is named as the cause only when it is nearly full (a write of the database needs a few
// pages and its journal).
std::string disk_full_note(const std::filesystem::path& root) {
  struct statvfs disk {};
  if (::statvfs(root.c_str(), &disk) != 0) return {};
  // f_bavail counts blocks of f_frsize bytes that an ordinary user may still take. With 4096-byte
  // blocks, 255 free ones make 1044480 bytes and give the note, while 256 make exactly 1 MiB and
  // do not. If statvfs fails, the message goes without a cause.
  const unsigned long long free_bytes = static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize;
  return free_bytes < (1ull << 20) ? ": the disk is full (" + std::to_string(free_bytes) + " bytes free)" : "";
}

constexpr const wchar_t* kRuntimeKey = kVstoRuntimeKey;

void set_string(HKEY root, const std::wstring& key_path, const wchar_t* name, const std::wstring& value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(root, key_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
    throw std::runtime_error("PluginMachine: cannot create a registry key");
  // The length of a REG_SZ value is in bytes and includes the closing null: a text of four
  // characters counts as 5 * sizeof(wchar_t).
  const LSTATUS rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                    static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  // Closed before the result is looked at, so the throw below does not leak the key.
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) throw std::runtime_error("PluginMachine: cannot set a registry value");
}

namespace qfs = qorv::filesystem;

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, const std::error_code& ec) {
  throw std::runtime_error("PluginMachine: cannot " + what + " " + path.string() + ": " +
                           (ec ? ec.message() : std::string("failed")));
}

}  // namespace

// root_ is initialised from temp_root_, so the class must declare temp_root_ first: members are
// initialised in order of declaration, whatever the order written here.
PluginMachine::PluginMachine(const std::string& payload_version)
    : temp_root_(std::make_unique<TempMachineRoot>()), root_(temp_root_->path()) {
  prepare(payload_version);
}

// Uses a folder that belongs to the caller: temp_root_ stays null, so the destructor leaves the
// folder in place. drive_c is made first because prepare() changes its mode, and the variable is
// set first so that all of prepare() runs with it.
PluginMachine::PluginMachine(const std::filesystem::path& root, const std::string& payload_version) : root_(root) {
  qorv::test::create_folders(root_ / "drive_c");
  setenv("QORV_MACHINE_ROOT", root_.c_str(), 1);
  prepare(payload_version);
}

// Defined here, where TempMachineRoot is a complete type, as unique_ptr needs for deleting it.
PluginMachine::~PluginMachine() = default;

void PluginMachine::prepare(const std::string& payload_version) {
  // The root and its drive readable by every user (the tests' second users among them).
  {
    // chmod ignores the umask, so the modes come out as written. The root is changed through its
    // descriptor's /proc link, which reaches the held folder itself even if its path has come to
    // name something else.
    const qfs::folder_handle root = hold(root_);
    if (::fchmodat(root.get(), "drive_c", 0755, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::chmod(("/proc/self/fd/" + std::to_string(root.get())).c_str(), 0755) != 0)
      fail("open to every user", root_, std::error_code(errno, std::generic_category()));
  }
  write_payload(payload_version);
  write_program(Program::Rundll32);
  // The suite's own key exists on a machine where the suite is installed.
  // A key that cannot be made (a full disk) fails the preparation rather than leaving a machine
  // without the suite.
  HKEY key = nullptr;
  const LSTATUS rc =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Quorvex", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS)
    throw std::runtime_error(rc == ERROR_REGISTRY_IO_FAILED
                                 ? "PluginMachine: the registry database " + (root_ / "registry.db").string() +
                                       " cannot be written" + disk_full_note(root_)
                                 : "PluginMachine: cannot create HKLM\\Software\\Quorvex (error " + std::to_string(rc) + ")");
  RegCloseKey(key);
}

std::filesystem::path PluginMachine::linux_path(const std::string& windows_path) const {
  return std::filesystem::path(qorv::winapi::to_linux_path(std::string_view(windows_path)));
}

qfs::folder_handle PluginMachine::hold(const std::filesystem::path& folder) const {
  return qorv::test::hold_folder(root_, folder);
}

void PluginMachine::write_file(const std::filesystem::path& path, const std::string& data, bool executable) {
  // Programs need the execute bit for every user, since a test may start them as a second user.
  qorv::test::write_held_file(root_, path, data, executable ? 0755 : 0644);
}

void PluginMachine::rename_file(const std::filesystem::path& path, const std::string& new_name) {
  // Old and new name are both resolved in this one held folder, so new_name is a bare name and the
  // file cannot move elsewhere.
  const qfs::folder_handle folder = hold(path.parent_path());
  std::error_code ec;
  folder.rename(path.filename().string(), folder, new_name, ec);
  if (ec) fail("rename", path, ec);
}

void PluginMachine::write_version_file(const std::string& version) {
  write_file(payload() / "PlugInVersion.ini", "PlugInVersion=" + version + "\r\n");
}

void PluginMachine::write_payload(const std::string& version) {
  const auto p = payload();
  write_version_file(version);
  for (const char* app : {"Excel", "PowerPoint", "Word"}) {
    const std::string name = std::string("VazuDuderUzaz") + app + "Addin";
    write_file(p / app / (name + ".vsto"), "<deployment name=\"" + name + "\" version=\"" + version + ".0\"/>\n");
  }
  write_file(p / "CEP" / "VazuDuderUzazAdobe" / "CSXS" / "manifest.xml",
             "<ExtensionManifest ExtensionBundleName=\"Qorv Ambit+ v" + version + ".0\" Version=\"7.0\"/>\n");
  write_file(p / "CEP" / "VazuDuderUzazAdobe" / "index.html", "<html></html>\n");
  std::string major = version, minor, build;
  if (auto dot = major.find('.'); dot != std::string::npos) {
    minor = major.substr(dot + 1);
    major.resize(dot);
    if (auto dot2 = minor.find('.'); dot2 != std::string::npos) {
      build = minor.substr(dot2 + 1);
      minor.resize(dot2);
    }
  }
  write_file(p / "LightroomClassic" / "VazuDuderUzazLrC.lrplugin" / "Info.lua",
             "return {\n  LrToolkitIdentifier = 'com.qorv.ambit',\n  VERSION = { major=" + major + ", minor=" + minor +
                 ", build=" + build + ", },\n}\n");
  write_file(p / "AIP" / "VazuDuderUzazAi2020.aip", "AIP plug-in " + version + "\n");
  write_file(p / kCertificateFile, "-----BEGIN CERTIFICATE-----\nVazuDuderUzaz publisher\n-----END CERTIFICATE-----\n");
  // Rundll32 is not among these because it lies in the Windows folder, not in the payload;
  // prepare() writes it.
  write_program(Program::VstoInstaller);
  write_program(Program::VstorRedist);
  write_program(Program::CertMgr);
}

// This name is the first field of a log line and also the file name in program_exit_codes and
// program_holds. It must differ between programs, or they would share settings and calls.
std::string PluginMachine::program_name(Program program) {
  switch (program) {
    case Program::VstoInstaller:
      return "VSTOInstaller.exe";
    case Program::VstorRedist:
      return "vstor_redist.exe";
    case Program::CertMgr:
      return "certmgr.exe";
    case Program::Rundll32:
      return "rundll32.exe";
  }
  return {};
}

std::filesystem::path PluginMachine::program_path(Program program) const {
  switch (program) {
    case Program::VstoInstaller:
      return payload() / "VSTO" / "64bit" / "10.0" / "VSTOInstaller.exe";
    case Program::VstorRedist:
      return payload() / "VSTO" / "vstor_redist.exe";
    case Program::CertMgr:
      return payload() / "64" / "certmgr.exe";
    case Program::Rundll32:
      return linux_path("C:\\Windows\\System32\\rundll32.exe");
  }
  return {};
}

// Returns shell lines that set $root for a script. QORV_MACHINE_ROOT wins when it is set and not
// empty; otherwise the script climbs from its own folder, which also works when it is started with
// a bare environment.
std::string PluginMachine::script_root_line(const std::filesystem::path& script) const {
  std::string up;
  // One step up for each folder between the root and the script: a script at a/b/x.exe below the
  // root gets /../.. as its way back.
  for (const auto& part : script.parent_path().lexically_relative(root_))
    if (!part.empty() && part != ".") up += "/..";
  // A program a privileged process starts runs from its opened file: a script then sees itself as
  // /dev/fd/N, and its own place is where that descriptor's file lies.
  return "self=\"$0\"; case \"$self\" in /dev/fd/*) self=\"$(readlink \"/proc/$$/fd/${self#/dev/fd/}\")\";; esac\n"
         "root=\"${QORV_MACHINE_ROOT:-$(cd \"$(dirname \"$self\")" + up + "\" && pwd)}\"\n";
}

// The order inside the script matters. The call is logged before the hold, so a test can see that
// a held program has started, and the exit code is read after the hold, so it can still be set
// while the program waits.
void PluginMachine::write_program(Program program) {
  const std::string name = program_name(program);
  const std::string log = "\"$root/program_calls.log\"";
  const std::string code_file = "\"$root/program_exit_codes/\"" + shell_quote(name);
  std::string script = "#!/bin/sh\n" + script_root_line(program_path(program));
  // Writes the name and then each argument after a tab, the form read_program_calls() splits
  // again. An argument must therefore hold no tab or newline. The braces put all the printf output
  // under one append to the log.
  script += "{ printf '%s' " + shell_quote(name) + "; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; printf '\\n'; } >> " +
            log + "\n";
  // A hold: the file to watch and the text to wait for, on two lines; at most four minutes.
  const std::string hold_file = "\"$root/program_holds/\"" + shell_quote(name);
  script += "if [ -f " + hold_file + " ]; then\n";
  script += "  { read watched; read text; } < " + hold_file + "\n";
  script += "  i=0\n";
  // 4800 rounds of 0.05 s make 240 s of sleep, after which the script goes on as if the text had
  // come. -F takes the text literally, -- allows it to begin with a dash, and a file that does not
  // exist yet counts as no match.
  script += "  until grep -qF -- \"$text\" \"$watched\" 2>/dev/null || [ $i -ge 4800 ]; do sleep 0.05; i=$((i+1)); done\n";
  script += "fi\n";
  script += "code=0\n";
  // Without a code file the program succeeds, since code was set to 0 above.
  script += "if [ -f " + code_file + " ]; then read code < " + code_file + "; fi\n";
  script += "exit \"$code\"\n";
  write_file(program_path(program), script, true);
}

// The code holds for every later run until it is set again. A Linux exit status keeps the low 8
// bits, so 3010 would reach the parent as 194.
void PluginMachine::set_exit_code(Program program, int code) {
  write_file(root_ / "program_exit_codes" / program_name(program), std::to_string(code) + "\n");
}

// The script reads the two values with one read each, so neither the path nor the text may contain
// a newline. The hold stays in force for later runs too.
void PluginMachine::hold_until(Program program, const std::filesystem::path& file, const std::string& text) {
  write_file(root_ / "program_holds" / program_name(program), file.string() + "\n" + text + "\n");
}

void PluginMachine::remove_program(Program program) {
  const auto path = program_path(program);
  std::error_code ec;
  qorv::test::open_held_folder(root_, path.parent_path()).remove_file(path.filename().string(), ec);
  if (ec) fail("remove", path, ec);
}

std::vector<ProgramCall> PluginMachine::calls() const { return read_program_calls(root_ / "program_calls.log"); }

// A line of certmgr.exe, tab, -add, tab, x.pem gives that program with the arguments -add and
// x.pem. Empty arguments survive, as two tabs in a row or a tab at the end of the line. A missing
// log gives no calls.
std::vector<ProgramCall> read_program_calls(const std::filesystem::path& log) {
  std::vector<ProgramCall> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    ProgramCall call;
    std::size_t start = 0;
    bool first = true;
    for (;;) {
      const std::size_t tab = line.find('\t', start);
      const std::string part = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
      if (first) call.program = part;
      else call.args.push_back(part);
      first = false;
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    out.push_back(std::move(call));
  }
  return out;
}

// Reads the whole log anew, so the result is a snapshot in order of logging and does not follow
// later calls.
std::vector<ProgramCall> PluginMachine::calls_of(Program program) const {
  std::vector<ProgramCall> out;
  for (auto& call : calls())
    if (call.program == program_name(program)) out.push_back(call);
  return out;
}

// Removing a file that does not exist is no error here, so this may come before any program has
// run.
void PluginMachine::clear_calls() { std::filesystem::remove(root_ / "program_calls.log"); }

void PluginMachine::add_illustrator(int version) {
  hold(linux_path("C:\\Program Files\\Adobe\\Adobe Illustrator " + std::to_string(version) + "\\Plug-ins"));
}

std::filesystem::path PluginMachine::illustrator_plugin_file(int version) const {
  return linux_path("C:\\Program Files\\Adobe\\Adobe Illustrator " + std::to_string(version) +
                    "\\Plug-ins\\VazuDuderUzazAi2020.aip");
}

void PluginMachine::install_adobe_extension(const std::string& version) {
  const auto folder = linux_path(kAdobeExtensionFolder);
  write_file(folder / "CSXS" / "manifest.xml",
             "<ExtensionManifest ExtensionBundleName=\"Qorv Ambit+ v" + version + ".0\" Version=\"7.0\"/>\n");
}

void PluginMachine::install_lightroom_module(int variant, const std::string& major, const std::string& minor,
                                             const std::string& build) {
  // Any variant other than 1 selects the second module folder.
  const auto folder = linux_path(variant == 1 ? kLightroomClassicModule : kLightroomClassicCcModule);
  write_file(folder / "Info.lua",
             "return {\n  VERSION = { major=" + major + ", minor=" + minor + ", build=" + build + ", },\n}\n");
}

void PluginMachine::set_vsto_runtime_version(const std::wstring& display_version) {
  // An empty version means a machine without the runtime. The results of the deletes are ignored,
  // so it does not matter if the key is already gone.
  if (display_version.empty()) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kRuntimeKey);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kRuntimeKey);
    return;
  }
  set_string(HKEY_LOCAL_MACHINE, kRuntimeKey, L"DisplayVersion", display_version);
}

void PluginMachine::register_office_addin(const std::wstring& addin_name, const std::wstring& display_version) {
  // The key name is the add-in's name with a fixed ending, such as WordAddin.vsto|vstolocal.
  // unregister_office_addin() must build the same name, or it would leave the entry behind.
  const std::wstring key = std::wstring(kUninstallKey) + L"\\" + addin_name + L".vsto|vstolocal";
  // Registered for the current user, unlike the runtime version, which is set for the whole
  // machine. Registering again overwrites the values in place.
  set_string(HKEY_CURRENT_USER, key, L"DisplayName", addin_name);
  set_string(HKEY_CURRENT_USER, key, L"DisplayVersion", display_version);
}

void PluginMachine::unregister_office_addin(const std::wstring& addin_name) {
  const std::wstring key = std::wstring(kUninstallKey) + L"\\" + addin_name + L".vsto|vstolocal";
  // Here too the results are ignored, so an add-in that is not registered can be unregistered.
  RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
}

void PluginMachine::make_world_writable(const std::filesystem::path& linux_path) {
  // The entry itself, in its held folder: a link there is not followed.
  if (::fchmodat(qorv::test::open_held_folder(root_, linux_path.parent_path()).get(), linux_path.filename().c_str(),
                 0777, AT_SYMLINK_NOFOLLOW) != 0)
    fail("open to others", linux_path, std::error_code(errno, std::generic_category()));
}

// Inside single quotes the shell takes every character literally except the quote itself. That one
// closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'. An empty
// text gives '', which still counts as one word.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace qorv::test
