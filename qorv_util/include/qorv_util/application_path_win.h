#pragma once
// Desktop applications installed on the machine: the executable an installer record's registry
// detection names, the applications the current user can start from the desktop, the Start menu
// or the taskbar (shortcuts) or has installed as packages, and an application's display name,
// product version and icon (PNG bytes).
//
// The installer library reaches it through `make_application_path`, which makes the process-wide
// instance on its first call (no lock: make that call before any concurrent use). No operation
// keeps state of its own; discovery fills the packaged-applications table that `get_icon` and
// `get_display_name` read, so one discovery at a time and no look-ups during one.
//
//   std::string exe = make_application_path("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App",
//                                            "InstallDir", "bin\\app.exe");

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "qorv_util/bridge.h"
#include "utils/object_oriented/util_non_copyable.h"

struct IShellLinkW;

namespace qorv::util::application {

// Absolute executable paths, UTF-8 with ASCII letters lower-cased, ordered byte-wise.
using application_list = std::set<std::string>;

struct application_path : public qorv::util::bridge<application_path>, public qorv::util::non_copyable {
  virtual ~application_path() = default;

  // The executable `executable` (a relative path) below the folder that the registry value names
  // (a folder, or a file whose folder is taken), read from the default view and then from the
  // 32-bit view with its quotes removed. UTF-8, lower-cased; empty unless that file exists.
  virtual std::string search_by_registry(const std::string& registry_path, const std::string& value_name,
                                         const std::string& executable) = 0;
  // The application's icon as PNG: the logo of a packaged application, else the file's first
  // icon at 256 pixels. Empty when there is none.
  virtual std::string get_icon(const std::wstring& path) = 0;
  // The system's generic application icon as PNG, or empty.
  virtual std::string get_default_icon() = 0;
  // A packaged application's display name, else the file's version description, or empty.
  virtual std::string get_display_name(const std::string& path) = 0;
  // The App Paths entries of the machine, expanded and lower-cased, in registry order.
  virtual std::vector<std::string> get_app_paths() = 0;
  // The file's product version text, or empty.
  virtual std::string get_product_version(const std::string& path) = 0;
  // Desktop and packaged applications of the current user. `predicate` is asked before each entry
  // of a shortcut folder; true skips the rest of that folder. Changes the calling thread's COM
  // state for the call.
  virtual application_list get_installed_applications(std::function<bool()> predicate) = 0;
  // Whether the file or folder exists; other file-system errors throw.
  virtual bool path_exists(const std::string& path) = 0;
};

// The executable that an installer record's registry detection names (see search_by_registry).
std::string make_application_path(const std::string& registry_path, const std::string& value_name,
                                  const std::string& executable);

// Adds the targets of the current user's desktop, Start-menu and taskbar shortcuts (and the two
// applications found without one) to `applications`. COM must be initialised on this thread.
void add_win32_apps(application_list& applications, std::function<bool()> predicate);

// The shortcut folders a scan walks, in order (wide Windows paths).
std::vector<std::wstring> shortcut_folders();

}  // namespace qorv::util::application
