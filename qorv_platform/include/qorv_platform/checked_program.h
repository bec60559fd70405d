#pragma once
// The one way this code base starts a program from a privileged process: the program is opened
// once, where nothing on its way may be changed by a user other than root, this process's user or
// the user it will run as (winapi/program_file.h); its signature is checked over that open file
// (its ".p7s" read from the folder it was opened in); and that open file is what Process starts.
// A folder swapped or a file put at the program's name after the open changes nothing of what
// runs. Any thread.
//
//   auto program = checked_program::open("C:\\Program Files\\Tool\\tool.exe", signature_rule::internal);
//   if (!program) return;  // refused, and logged
//   Process process(program);
//   process.spawn(true, {});

#include <functional>
#include <memory>
#include <string>

#include <windows.h>

namespace qorv::platform {

enum class signature_rule {
  none,      // a program of the system, judged only by where it lies
  trusted,   // signed, by a certificate of the machine's trusted roots
  internal,  // signed with the very certificate that signed the running program
};

// Why a program was refused.
enum class refusal {
  none,
  place,      // missing, or where another user may change it (or it)
  signature,  // its signature fails the rule
};

class checked_program {
 public:
  // Opens `path` (Windows form) for a start as the user of `token` (null: this process's user; a
  // program opened so may run as any user) and judges the opened file. Null, with a log line that
  // says why and `why` set when given, when it is missing, lies where another user may change it
  // or fails `rule`.
  static std::shared_ptr<const checked_program> open(const std::string& path, signature_rule rule,
                                                     HANDLE token = nullptr, refusal* why = nullptr);
  // Whether a program at `path` (Windows form) lies where open() would take it for this process's
  // user and leads nowhere else (its interpreter, loader and library folders), judged as it is now
  // and not kept open: what a link to it will start later, for any user. One not there yet passes when the folder that would hold it lets no user but root and
  // this process's add entries. False with the reason in `reason` when given.
  static bool place_is_trusted(const std::string& path, std::string* reason = nullptr);

  ~checked_program();
  checked_program(const checked_program&) = delete;
  checked_program& operator=(const checked_program&) = delete;

  // The path it was opened by (for the command line and the log only).
  const std::string& path() const { return path_; }
  // CreateProcessW (token null) or CreateProcessAsUserW for this opened file, the command line's
  // first word only its name; a program opened for one user starts as that user only.
  BOOL create_process(HANDLE token, LPWSTR command_line, BOOL inherit_handles, DWORD flags, LPVOID environment,
                      LPCWSTR current_directory, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info) const;

  // Tests only: called with the path of each checked program right before it is started, so that
  // a test can change the file system between the check and the start.
  static void set_before_start_hook_for_test(std::function<void(const std::string& path)> hook);

 private:
  checked_program(std::string path, HANDLE file) : path_(std::move(path)), file_(file) {}

  std::string path_;
  HANDLE file_;
};

}  // namespace qorv::platform
