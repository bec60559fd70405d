#pragma once
// A machine prepared for the plug-in installer: the payload folder
// "C:\ProgramData\Qorvshrd\VazuDuderUzaz\Plugins" with its version file, the Office add-in
// manifests, the CEP extension, the Lightroom module, the Illustrator plug-in file, the publisher
// certificate and the VSTO tools; and small scripts at the paths of the external programs
// (VSTOInstaller.exe, vstor_redist.exe, certmgr.exe, rundll32.exe) that append their arguments to
// a record file and exit with a code the test chooses. Helpers put the machine into the states
// the installer finds (runtime present, add-ins or extensions installed, Illustrator versions).
//
// Built on a fresh TempMachineRoot (which sets QORV_MACHINE_ROOT for the object's life) or on a
// given root folder (QORV_MACHINE_ROOT is then set to it and left set). One object per test, used
// on the test's thread.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qorv::filesystem {
class folder_handle;
}

namespace qorv::test {

// Where Windows keeps the per-user and machine uninstall entries the add-ins register.
inline constexpr const wchar_t* kUninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// Where the VSTO runtime's installer records the installed runtime (HKEY_LOCAL_MACHINE).
inline constexpr const wchar_t* kVstoRuntimeKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Microsoft Visual Studio 2010 Tools for Office Runtime (x64)";

// A text as one single-quoted shell word, for the stand-in programs' scripts.
std::string shell_quote(const std::string& text);

class TempMachineRoot;

// One run of an external program as its script recorded it.
struct ProgramCall {
  std::string program;            // its file name, e.g. "VSTOInstaller.exe"
  std::vector<std::string> args;  // its arguments, as the program received them

  bool operator==(const ProgramCall& other) const = default;
};

// The runs a record file holds: one line per run, the program's name and its arguments separated
// by tabs.
std::vector<ProgramCall> read_program_calls(const std::filesystem::path& log);

class PluginMachine {
 public:
  enum class Program { VstoInstaller, VstorRedist, CertMgr, Rundll32 };

  // Windows paths of the payload and its parts, as the installer names them.
  static constexpr const char* kDataFolder = "C:\\ProgramData\\Qorvshrd\\VazuDuderUzaz";
  static constexpr const char* kPayloadFolder = "C:\\ProgramData\\Qorvshrd\\VazuDuderUzaz\\Plugins";
  static constexpr const char* kCertificateFile = "VazuDuderUzazPublisher.cer";
  static constexpr const char* kAdobeExtensionFolder =
      "C:\\Program Files\\Common Files\\Adobe\\CEP\\extensions\\VazuDuderUzazAdobe";
  static constexpr const char* kLightroomClassicModule =
      "C:\\Program Files\\Adobe\\Adobe Lightroom Classic\\Modules\\VazuDuderUzazLrC.lrplugin";
  static constexpr const char* kLightroomClassicCcModule =
      "C:\\Program Files\\Adobe\\Adobe Lightroom Classic CC\\Modules\\VazuDuderUzazLrC.lrplugin";

  // A fresh temporary root holding the full payload of `payload_version` (e.g. "2.4.1187").
  explicit PluginMachine(const std::string& payload_version = "2.4.1187");
  // The same on a root folder the caller owns (created when missing, never removed).
  PluginMachine(const std::filesystem::path& root, const std::string& payload_version);
  ~PluginMachine();
  PluginMachine(const PluginMachine&) = delete;
  PluginMachine& operator=(const PluginMachine&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // The Linux path standing for a Windows path on drive C: ("C:\a\b" -> <root>/drive_c/a/b).
  std::filesystem::path linux_path(const std::string& windows_path) const;
  std::filesystem::path payload() const { return linux_path(kPayloadFolder); }

  // Writes a file of the machine (a Linux path below the root) whole, as the product writes below
  // folders others may write: every folder on the way below the root held open, none followed;
  // a folder missing, or not ours alone (another user's, a link, one others may write to, but a
  // sticky one of ours as ProgramData), is replaced by a fresh one of ours, what stood there moved
  // aside unread; the file made new (0644, or 0755 when `executable`) and renamed onto the name,
  // so a link there is replaced, never written through. Throws with the reason on failure.
  void write_file(const std::filesystem::path& path, const std::string& data, bool executable = false);
  // Renames the file `path` to `new_name` in its folder, held as write_file holds it.
  void rename_file(const std::filesystem::path& path, const std::string& new_name);

  // Rewrites "PlugInVersion.ini" with the first line "PlugInVersion=<version>" (CR LF ended).
  void write_version_file(const std::string& version);
  // Writes the whole payload again for `version`: version file, manifests, extension, module,
  // Illustrator file, certificate and the tool scripts.
  void write_payload(const std::string& version);

  // The external programs.
  std::filesystem::path program_path(Program program) const;
  static std::string program_name(Program program);
  // Shell lines that set `self` to the script's own place (its $0, or for a script started from
  // its opened file as /dev/fd/N the file that descriptor holds) and `root` for a script at
  // `script`: QORV_MACHINE_ROOT when set, else the folder its own place lies in, so that a copied
  // or moved root keeps to itself.
  std::string script_root_line(const std::filesystem::path& script) const;
  void set_exit_code(Program program, int code);
  void remove_program(Program program);
  // Each run of `program` waits, before it exits, until `file` holds `text` (at most 4 minutes):
  // an installation that lasts until something else has happened.
  void hold_until(Program program, const std::filesystem::path& file, const std::string& text);
  // Every recorded run, in order; clear_calls forgets them.
  std::vector<ProgramCall> calls() const;
  std::vector<ProgramCall> calls_of(Program program) const;
  void clear_calls();

  // Host applications and what the installer would have put there.
  void add_illustrator(int version);  // its Plug-ins folder
  std::filesystem::path illustrator_plugin_file(int version) const;
  void install_adobe_extension(const std::string& version);
  // variant 1 Lightroom Classic, 2 Lightroom Classic CC
  void install_lightroom_module(int variant, const std::string& major, const std::string& minor,
                                const std::string& build);

  // Registry states (through the Windows stand-in of the current root).
  // The VSTO runtime's uninstall entry with this DisplayVersion (empty removes it).
  void set_vsto_runtime_version(const std::wstring& display_version);
  // An Office add-in's uninstall entry in this user's hive: the name is its DisplayName
  // (e.g. L"VazuDuderUzazWordAddin"), the subkey a name of its own.
  void register_office_addin(const std::wstring& addin_name, const std::wstring& display_version);
  void unregister_office_addin(const std::wstring& addin_name);

  // Makes a payload file or folder writable by others, as an unsafe payload would be.
  void make_world_writable(const std::filesystem::path& linux_path);

 private:
  void prepare(const std::string& payload_version);
  void write_program(Program program);
  // The folder `folder` below the root, held as write_file says.
  qorv::filesystem::folder_handle hold(const std::filesystem::path& folder) const;

  std::unique_ptr<TempMachineRoot> temp_root_;
  std::filesystem::path root_;
};

}  // namespace qorv::test
