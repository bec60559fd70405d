// The small logger: one process-wide logger set from the registry, writing where it is told.
#include "xlog/xlog.h"

#include <share.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "constants/secured_folder.h"
#include "descriptors/descriptor.h"
#include "filesystem/private_folder.h"
#include "log_buffer.h"
#include "xlog_internal.h"

namespace xlog {
namespace {

// Formats printf-style messages and sends them to standard output, the debugger and the message
// buffer, as the bits of g_loggingoutput tell. The first xlog_printf runs initialize, which reads
// the registry settings and, in file mode, opens the log file before other threads may log. Later
// calls weigh their level and tag against those settings, format the text once, then hand it to
// LogBuffer::insert and to the console outputs. output_to_file is the other end: it splits a
// stored message back into tag, function and text and writes the lines. One mutex guards the file
// and must not be held while logging, because a message may lead back to that file.
constexpr const char* kNamespace = "xlog";
constexpr int kLineBytes = 1024;
// Output 8 means buffered in memory only: 8 & 12 is set, while 8 & 3 (console) and 8 & 4 (file
// mode) are not.
constexpr int kDefaultEnabled = 1, kDefaultOutput = 8, kDefaultLevel = 1, kDefaultFileLevel = 4;

std::atomic<std::int32_t> g_logging{kDefaultEnabled};
// Up to this level a console message skips the tag filter; above it the tag must be let through.
std::atomic<std::int32_t> g_logginglevel{kDefaultLevel};
std::atomic<std::int32_t> g_loggingoutput{kDefaultOutput};
// Ceiling for the console: a message with a higher level is not shown there, whatever its tag.
std::atomic<std::int32_t> g_logTagLevel{3};
std::atomic<std::int32_t> g_fileLevel{kDefaultFileLevel};

std::atomic<bool> g_init_started{false};
std::atomic<bool> g_init_done{false};
// Lets the messages that initialize itself logs pass ensure_initialized; without it the
// initialising thread would wait for itself for ever.
thread_local bool t_in_init = false;

// Written only during the one-time initialisation. Never destroyed: messages may come from
// exit-time destructors.
struct TagFilter {
  // A name is in at most one of the two sets, since apply_log_tags erases it from one when it puts
  // it in the other.
  std::set<std::string> enabled;
  std::set<std::string> disabled;
  // When true, a tag has to be in enabled to pass; when false, it passes unless it is in disabled.
  bool restricted = true;
};
TagFilter& tag_filter() {
  static TagFilter* filter = new TagFilter;
  return *filter;
}

// The mutex covers each test, write, flush and close of the file. The object is leaked on purpose,
// so a message logged during process exit still finds a live mutex.
struct LogFile {
  std::mutex mutex;
  qorv::descriptors::c_stream file;
};
LogFile& log_file() {
  static LogFile* file = new LogFile;
  return *file;
}

// Taken when the log file is opened; empty until then.
struct Identity {
  std::uint32_t pid = 0;
  char module_path[300] = {};
  char name[20] = {};
};
Identity& identity() {
  static Identity* id = new Identity;
  return *id;
}

// The calling thread's id; the stand-in asks the system once per thread.
std::uint32_t thread_id() { return GetCurrentThreadId(); }

const char* level_name(unsigned level) {
  static const char* const names[] = {"ERROR", "WARNING", "INFO", "DEBUG", "VERBOSE"};
  return level < 5 ? names[level] : "VERBOSE";
}

// printf into kLineBytes with the logger's marks for failures and overlong text.
std::string vformat_rule(const char* format, va_list args) {
  // A result of 1023 characters is the longest that fits with its terminator; from 1024 on the
  // text is cut.
  char buffer[kLineBytes];
  // Gives strnlen a defined, empty text should vsnprintf fail before it writes a character.
  buffer[0] = '\0';
  const int written = std::vsnprintf(buffer, sizeof(buffer), format, args);
  std::string out;
  if (written < 0) {
    const std::size_t length = strnlen(buffer, sizeof(buffer));
    // Keeps at most 1004 characters; with the 19 of the mark that makes 1023, the same limit as
    // for ordinary text.
    out.assign(buffer, std::min<std::size_t>(length, kLineBytes - 20));
    out += " (vsnprintf error) ";
  } else if (written >= kLineBytes) {
    // Keeps 1010 characters, and the mark's 13 bring the result to 1023.
    out.assign(buffer, kLineBytes - 1 - 13);
    out += " (truncated) ";
  } else {
    return std::string(buffer, static_cast<std::size_t>(written));
  }
  const std::size_t format_length = std::strlen(format);
  // Cutting loses the newline the format ended with, so the mark's trailing space is turned into
  // one. Callers that build whole lines, such as output_to_file, rely on this to keep an overlong
  // line from running into the next.
  if (format_length > 0 && format[format_length - 1] == '\n') out.back() = '\n';
  return out;
}

std::string format_rule(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_rule(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = vformat_rule(format, args);
  va_end(args);
  return out;
}

// "-NAME- " at the start: the name and the length of the prefix, else 0.
std::size_t tag_prefix(std::string_view text, std::string_view& name) {
  // The shortest prefix, such as "-a- ", has four characters.
  if (text.size() < 4 || text[0] != '-') return 0;
  std::size_t end = 1;
  while (end < text.size() && text[end] != '-' && text[end] != ' ') ++end;
  // Refuses an empty name, a space inside the name and a missing closing dash or space. The size
  // test comes before the indexing because the loop may have stopped at the end of the text. For
  // "-net- up", end is 4, the name is "net" and the result is 6.
  if (end == 1 || end + 1 >= text.size() || text[end] != '-' || text[end + 1] != ' ') return 0;
  name = text.substr(1, end - 1);
  return end + 2;
}

// Reduces a full signature to the bare name: "void xlog::run(int)" becomes "void xlog::run", then
// "xlog::run", then "run".
std::string shown_function_name(std::string_view name) {
  if (!name.empty() && name.back() == ')') {
    int depth = 0;
    // Walks back from the last parenthesis and counts depth, so that the whole parameter list goes
    // even when it holds parentheses: "void f(void (*)(int))" is cut to "void f", not in the
    // middle of the list.
    for (std::size_t i = name.size(); i-- > 0;) {
      if (name[i] == ')') ++depth;
      if (name[i] == '(' && --depth == 0) {
        name = name.substr(0, i);
        break;
      }
    }
  }
  if (const auto cut = name.find_last_of(" *"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  if (name.substr(0, 6) == "xlog::") name.remove_prefix(6);
  return std::string(name);
}

// Drops only the part up to the first "::", so "A::B::c" gives "B::c"; a name without "::" is
// returned whole.
std::string_view short_function_name(std::string_view shown) {
  const auto colons = shown.find("::");
  return colons == std::string_view::npos ? shown : shown.substr(colons + 2);
}

// Removes the name and one following space, and leaves the text alone when it starts otherwise.
// The empty name is turned away first because it would match any text and cost it a leading space.
void cut_leading(std::string_view& text, std::string_view name) {
  if (name.empty() || text.substr(0, name.size()) != name) return;
  text.remove_prefix(name.size());
  if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
}

// Spares the reader a function name that the line shows already. With shown "LogBuffer::insert",
// both "insert full" and "LogBuffer::insert full" become "full". The result is a view into the
// caller's text and lives no longer than it.
std::string_view clean_text(std::string_view text, std::string_view shown) {
  cut_leading(text, short_function_name(shown));
  cut_leading(text, shown);
  return text;
}

std::string local_time(const char* format, std::time_t when) {
  std::tm tm {};
  localtime_r(&when, &tm);
  char buffer[128];
  // strftime returns 0 when the result does not fit, which gives an empty string here.
  const std::size_t n = std::strftime(buffer, sizeof(buffer), format, &tm);
  return std::string(buffer, n);
}

std::string anonymize_user_name(const std::string& text) {
  static std::mutex mutex;
  // Looked up once and kept for the process; after a failed lookup it stays empty and is not asked
  // for again.
  static std::string* user = nullptr;
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (user == nullptr) {
      user = new std::string;
      WCHAR buffer[257];
      // Room for the longest Windows user name, 256 characters, and its terminator.
      DWORD chars = 257;
      if (GetUserNameW(buffer, &chars)) {
        for (const wchar_t* p = buffer; *p; ++p) {  // to UTF-8
          const std::uint32_t c = static_cast<std::uint32_t>(*p);
          if (c < 0x80) {
            user->push_back(static_cast<char>(c));
          } else if (c < 0x800) {
            // Two bytes: for 0xE9 the upper bits give 0xC3 and the lower six 0xA9.
            user->push_back(static_cast<char>(0xC0 | (c >> 6)));
            user->push_back(static_cast<char>(0x80 | (c & 0x3F)));
          } else if (c < 0x10000) {
            user->push_back(static_cast<char>(0xE0 | (c >> 12)));
            user->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            user->push_back(static_cast<char>(0x80 | (c & 0x3F)));
          } else {
            // Reached only where wchar_t is wider than 16 bits.
            user->push_back(static_cast<char>(0xF0 | (c >> 18)));
            user->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            user->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            user->push_back(static_cast<char>(0x80 | (c & 0x3F)));
          }
        }
      }
    }
    name = *user;
  }
  // An empty name would be found at every position without moving from forward, and the loop below
  // would not end.
  if (name.empty()) return text;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(name, from)) != std::string::npos; from = at + name.size())
    out.append(text, from, at - from).append("<user>");
  return out.append(text, from, std::string::npos);
}

// Gives a log folder just made the secured folder's descriptor (only the system and administrators
// write in it). A process that may not give a folder to the administrators keeps it as made: its
// own and private all the same.
void secure_new_folder(const std::string& folder) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(qorv::constants::secured_folder::sddl, SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    return;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr, group = nullptr;
  if (GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) &&
      GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) &&
      GetSecurityDescriptorGroup(descriptor, &group, &defaulted)) {
    // A writable copy, since SetNamedSecurityInfoW takes a non-const name.
    std::wstring name = qorv::filesystem::path(folder).wstring();
    // The protected flag keeps the temporary folder's inheritable entries out of this folder's
    // access list. The result is ignored, as a folder that cannot be changed stays in use.
    SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                              PROTECTED_DACL_SECURITY_INFORMATION,
                          owner, group, dacl, nullptr);
  }
  // owner, group and dacl point into this block, so it may be freed only after they were applied.
  LocalFree(descriptor);
}

// The log folder: the file layer's private folder at its fixed name in the temporary folder
// (take_private_folder: nothing on its way followed, whatever another user put at the name first,
// a folder of theirs or a link, moved aside as it is, and the name taken in one rename however
// often she changes it). A folder found private there (another of this user's or root's
// processes made it) is used as it is; one made here is secured.
qorv::filesystem::folder_handle open_log_folder(const std::string& folder) {
  namespace fs = qorv::filesystem;
  // The error code and the name of a folder moved aside are not passed on; callers learn of a
  // failure from an empty handle alone.
  bool made = false;
  std::string aside;
  std::error_code ec;
  fs::folder_handle opened = fs::take_private_folder(fs::path(folder), ".untrusted-", made, aside, ec);
  if (opened && made) secure_new_folder(folder);
  return opened;
}

// "<temp>\xlog_quorvex\", made when missing, and the folder opened; empty when the temporary folder
// is unusable or no log folder of this process's own could be had.
std::string log_folder(qorv::filesystem::folder_handle* opened = nullptr) {
  char temp[300];
  const DWORD length = GetTempPathA(sizeof(temp), temp);
  // GetTempPathA returns 0 on failure and the needed size when the buffer is too small, so the
  // upper limit also catches a path that was not written.
  if (length == 0 || length > 289) return {};
  // GetTempPathA ends its path with a backslash, so the folder name can follow directly.
  std::string folder = std::string(temp, length) + "xlog_quorvex";
  qorv::filesystem::folder_handle handle = open_log_folder(folder);
  if (!handle) return {};
  // Moved out only when the caller wants to work through the opened folder; otherwise the handle
  // is let go on return and just the path remains.
  if (opened != nullptr) *opened = std::move(handle);
  return folder + "\\";
}

// Must run before a log file name is built and before purgeOldLogFiles, which both use the name
// taken here.
void take_identity() {
  Identity& id = identity();
  id.pid = GetCurrentProcessId();
  const DWORD n = GetModuleFileNameA(nullptr, id.module_path, sizeof(id.module_path));
  if (n == 0) id.module_path[0] = '\0';
  const char* file = std::strrchr(id.module_path, '\\');
  file = file != nullptr ? file + 1 : id.module_path;
  std::size_t out = 0;
  // Takes the file name up to its first dot, keeps ASCII letters and digits only, and stops at 19
  // characters: "my-app.exe" gives "myapp". Underscores are dropped too, which keeps the fields of
  // a log file name apart.
  for (const char* p = file; *p != '\0' && *p != '.' && out < sizeof(id.name) - 1; ++p) {
    const char c = *p;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) id.name[out++] = c;
  }
  id.name[out] = '\0';
}

// Writes the filter in the form that apply_log_tags reads, for example " -* +net -ui".
std::string tags_text() {
  const TagFilter& filter = tag_filter();
  std::string text = filter.restricted ? " -*" : "";
  for (const auto& name : filter.enabled) text += " +" + name;
  for (const auto& name : filter.disabled) text += " -" + name;
  return text;
}

void xlog_info() {
  const char* fn = "xlog::xlog_info";
  xlog_printf(kNamespace, 2, fn, "----------------------------------------");
  xlog_printf(kNamespace, 2, fn, "%s", local_time("%c %Z", std::time(nullptr)).c_str());
  // Both levels are set to 2 for the next two messages, so the settings appear even when the
  // configured levels would hold back level 2. The old values are printed and then put back.
  const int level = g_logginglevel.exchange(2), file_level = g_fileLevel.exchange(2);
  xlog_printf(kNamespace, 2, fn, "procname=%s namespace=%s logginglevel=%d loggingoutput=%d fileLevel=%d",
              identity().name, kNamespace, level, g_loggingoutput.load(), file_level);
  xlog_printf(kNamespace, 2, fn, "defaultEnabled=%d, defaultOutput=%d, defaultLevel=%d, defaultFileLevel=%d",
              kDefaultEnabled, kDefaultOutput, kDefaultLevel, kDefaultFileLevel);
  g_logginglevel.store(level);
  g_fileLevel.store(file_level);
  const Identity& id = identity();
  if (id.module_path[0] != '\0' && std::strcmp(id.module_path, id.name) != 0)
    xlog_printf(kNamespace, 2, fn, "exe=%s", id.module_path);
  FILETIME created{}, exited{}, kernel{}, user{};
  if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
    const std::uint64_t ticks = (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
    // File times count 100-nanosecond ticks from 1601, and the constant is the distance to 1970.
    // The test keeps the unsigned subtraction from wrapping; 50000000 ticks past the constant give
    // time_t 5.
    if (ticks > 116444736000000000ull) {
      const auto when = static_cast<std::time_t>((ticks - 116444736000000000ull) / 10000000ull);
      xlog_printf(kNamespace, 2, fn, "procstart=%s", local_time("%c %Z", when).c_str());
    }
  }
  xlog_printf(kNamespace, 2, fn, "tags=%s", tags_text().c_str());
}

void open_logfile(const char* path) {
  const char* fn = "xlog::open_logfile";
  // Comes first because the generated name holds the process id and the cleaned executable name.
  take_identity();
  std::string name;
  if (path != nullptr) {
    name = path;
  } else {
    const std::string folder = log_folder();
    if (folder.empty()) {
      xlog_printf(kNamespace, 0, fn, "Could not get path for log files");
      return;
    }
    // For process 42 of myapp.exe the name is "xlog_", the local date and time, then
    // "_42_myapp_xlog.dblog"; purgeOldLogFiles recognises its files by this start and end.
    name = folder + format_rule("xlog_%s_%u_%s_%s.dblog", local_time("%Y%m%d_%H%M%S", std::time(nullptr)).c_str(),
                                identity().pid, identity().name, kNamespace);
  }
  bool already_open = false, opened = false;
  {
    // A path given by the caller is emptied if it exists ("w"), while a generated name must be new
    // ("x"). N keeps child processes from inheriting the file, and _SH_DENYNO lets others open it
    // while it is written.
    std::lock_guard<std::mutex> lock(log_file().mutex);
    if (log_file().file) {
      already_open = true;
    } else {
      // A new file: a link planted at the name is not written through.
      log_file().file =
          qorv::descriptors::c_stream(_fsopen(name.c_str(), path != nullptr ? "w+tN" : "w+txN", _SH_DENYNO));
      opened = static_cast<bool>(log_file().file);
    }
  }
  // The outcomes are logged only after the lock is gone: once the buffer is shut down, a message
  // is written on this very thread and would take the same mutex again.
  if (already_open) {
    xlog_printf(kNamespace, 0, fn, "Logfile already open, not reopening");
    return;
  }
  if (!opened) {
    xlog_printf(kNamespace, 0, fn, "Could not create log file %s", anonymize_user_name(name).c_str());
    return;
  }
  xlog_info();
  xlog_printf(kNamespace, 2, fn, "logfile=%s", anonymize_user_name(name).c_str());
}


bool ends_with_no_case(const std::string& text, const std::string& end) {
  if (text.size() < end.size()) return false;
  for (std::size_t i = 0; i < end.size(); ++i) {
    // tolower is undefined for negative values, so bytes above 127 have to go through unsigned
    // char.
    const auto a = static_cast<unsigned char>(text[text.size() - end.size() + i]);
    const auto b = static_cast<unsigned char>(end[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

// Removes this executable's log files a week older than its newest, through the opened folder: a
// name is judged and removed in the folder that was checked, whatever the path names meanwhile.
void purgeOldLogFiles(const char* process_name, const char* name_space) {
  namespace fs = qorv::filesystem;
  const char* fn = "xlog::XLogPlatformSpecific::purgeOldLogFiles";
  fs::folder_handle opened;
  const std::string folder = log_folder(&opened);
  if (folder.empty()) return;
  // The leading underscore makes the whole process name count: "_app_xlog.dblog" does not match a
  // file of "myapp", as names from take_identity hold no underscore.
  const std::string prefix = "xlog_", suffix = std::string("_") + process_name + "_" + name_space + ".dblog";
  std::error_code ec;
  std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> files;
  std::chrono::system_clock::time_point newest{};
  for (const std::string& name : opened.names(ec)) {
    // The length test comes first so that prefix and suffix cannot share characters. The first
    // part of the name is as long as the prefix, which makes the ends-with test a full comparison
    // without case.
    if (name.size() < prefix.size() + suffix.size() || !ends_with_no_case(name.substr(0, prefix.size()), prefix) ||
        !ends_with_no_case(name, suffix))
      continue;
    const fs::entry_info info = opened.info(name, ec);
    // A folder, a link or an entry whose details cannot be read is left alone and has no say in
    // which file is newest.
    if (ec || info.type != fs::file_type::regular) continue;
    files.emplace_back(name, info.last_written);
    newest = std::max(newest, info.last_written);
  }
  std::sort(files.begin(), files.end());
  for (const auto& [file, written] : files) {
    // Age is measured against the newest file, not the clock, so a program that has not run for
    // months keeps its last logs. Hours are divided by 24 and rounded down: 167 hours are 6 days
    // and stay, 168 are 7 and go. The newest file itself has age 0.
    const int days = static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(newest - written).count() / 24);
    // Used for messages only; the removal takes the bare name through the opened folder.
    const std::string full = folder + file;
    if (days < 7) {
      xlog_printf("Untagged", 4, fn, "Keeping %d day old log file %s", days, anonymize_user_name(full).c_str());
      continue;
    }
    xlog_printf("Untagged", 4, fn, "Purging %d day old log file %s", days, anonymize_user_name(full).c_str());
    if (!opened.remove_file(file, ec) && ec)
      xlog_printf("Untagged", 1, fn, "DeleteFile failed on %s, err=%d", anonymize_user_name(full).c_str(), ec.value());
  }
}

// Leaves out untouched on failure, so a missing value or one that is not four bytes long keeps the
// default. The bits are taken as signed: 0xFFFFFFFF becomes -1, a level that no message is at or
// below.
bool read_dword(HKEY key, const wchar_t* name, std::int32_t& out) {
  DWORD value = 0, size = sizeof(value), type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) != ERROR_SUCCESS ||
      size != sizeof(value))
    return false;
  out = static_cast<std::int32_t>(value);
  return true;
}

// Applies the pieces from left to right, so a later piece beats an earlier one: "+net -ui" lets
// everything but ui pass, "-* +net" lets only net pass, and "+net -*" lets nothing pass.
void apply_log_tags(const std::string& text) {
  TagFilter& filter = tag_filter();
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(' ', from)) != std::string::npos; from = at + 1)
    pieces.push_back(text.substr(from, at - from));
  // The rest after the last space is added even when empty, so an empty text also lifts the
  // default restriction. Empty pieces from doubled spaces match no branch below.
  pieces.push_back(text.substr(from));
  if (!pieces.empty()) filter.restricted = false;
  for (const auto& piece : pieces) {
    if (piece == "-*") {
      filter.restricted = true;
      filter.enabled.clear();
      filter.disabled.clear();
    } else if (piece.size() > 1 && piece[0] == '+') {
      filter.enabled.insert(piece.substr(1));
      filter.disabled.erase(piece.substr(1));
    } else if (piece.size() > 1 && piece[0] == '-') {
      filter.disabled.insert(piece.substr(1));
      filter.enabled.erase(piece.substr(1));
    }
  }
}

void initialize() {
  WCHAR module[300] = {};
  const DWORD n = GetModuleFileNameW(nullptr, module, 300);
  // On a path too long for the buffer the call returns 300, and the cut to 299 leaves out the last
  // position.
  std::wstring exe(module, std::min<DWORD>(n, 299));
  if (const auto slash = exe.find_last_of(L'\\'); slash != std::wstring::npos) exe.erase(0, slash + 1);
  const std::wstring path = L"SOFTWARE\\Quorvex\\xLog\\xlog\\" + exe;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) key = nullptr;
  std::string log_tags;
  bool have_tags = false;
  if (key != nullptr) {
    std::int32_t value = 0;
    // Any value but 0 counts as on.
    if (read_dword(key, L"logging", value)) g_logging.store(value == 0 ? 0 : 1);
    if (read_dword(key, L"logginglevel", value)) g_logginglevel.store(value);
    if (read_dword(key, L"loggingoutput", value)) g_loggingoutput.store(value);
    if (g_logging.load() != 0) {
      if (read_dword(key, L"logTagLevel", value)) g_logTagLevel.store(value);
      // At most 1024 bytes of UTF-16 text, so 512 characters.
      WCHAR tags[512] = {};
      DWORD size = sizeof(tags);
      DWORD type = 0;
      if (RegQueryValueExW(key, L"LogTags", nullptr, &type, reinterpret_cast<LPBYTE>(tags), &size) == ERROR_SUCCESS &&
          (type == REG_SZ || type == REG_EXPAND_SZ)) {
        have_tags = true;
        // Registry text need not end in a zero, hence the bound; the zero-filled array ends a
        // shorter one. Characters outside ASCII become '?'. A value too big for the array fails
        // the query and is ignored as a whole.
        for (std::size_t i = 0; i < 512 && tags[i] != L'\0'; ++i)
          log_tags.push_back(tags[i] < 0x80 ? static_cast<char>(tags[i]) : '?');
      }
    }
    RegCloseKey(key);
  }
  // ensure_initialized still marks the work as done after this return, which lets waiting threads
  // go on.
  if (g_logging.load() == 0) return;
  if (have_tags) apply_log_tags(log_tags);
  const bool file_mode = (g_loggingoutput.load() & 4) != 0;
  LogBuffer::set_file_mode(file_mode);
  // Other threads log from here on, once the log file is open: what the log thread takes from the
  // buffers before that would have nowhere to go.
  if (file_mode) open_logfile(nullptr);
  // Set before the old files are purged, so other threads do not wait for a folder scan.
  g_init_done.store(true, std::memory_order_release);
  if (file_mode) {
    purgeOldLogFiles(identity().name, kNamespace);
  } else {
    xlog_info();
  }
}

void ensure_initialized() {
  if (g_init_done.load(std::memory_order_acquire) || t_in_init) return;
  // The exchange lets exactly one thread through to initialize.
  if (g_init_started.exchange(true)) {
    // Another thread reads the settings: wait for them rather than log with half of them.
    while (!g_init_done.load(std::memory_order_acquire)) std::this_thread::yield();
    return;
  }
  t_in_init = true;
  initialize();
  t_in_init = false;
  // Needed for the early return when logging is off, where initialize does not set the flag;
  // otherwise the waiting threads would spin for ever.
  g_init_done.store(true, std::memory_order_release);
}

}  // namespace

bool xlog_enabled() { return g_logging.load() != 0; }

// Returns false only when the buffer refuses the message; one that is filtered out counts as
// handled. tag and function must not be null for a message that gets past the filters.
bool xlog_printf(const char* tag, unsigned level, const char* function, const char* format, ...) {
  ensure_initialized();
  if (g_logging.load() == 0) return true;
  LARGE_INTEGER counter{}, frequency{};
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  const std::uint64_t nanoseconds =
      static_cast<std::uint64_t>(counter.QuadPart) * (1000000000ull / static_cast<std::uint64_t>(frequency.QuadPart));
  const std::uint64_t monotonic_us = nanoseconds / 1000;
  const std::uint64_t wall_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const std::int32_t output = g_loggingoutput.load();
  // Bits 1 and 2 choose standard output and the debugger; 4 and 8 choose the buffer. The level is
  // widened so that a negative setting compares as negative instead of turning into a huge
  // unsigned number.
  bool console = (output & 3) != 0 && static_cast<std::int64_t>(level) <= g_logTagLevel.load();
  const bool buffered = (output & 12) != 0 && static_cast<std::int64_t>(level) <= g_fileLevel.load();
  std::string_view prefix_name;
  // Looked for in the format, not the finished text, so a filtered message costs no formatting.
  const std::size_t prefix = console ? tag_prefix(format, prefix_name) : 0;
  if (console) {
    const std::string_view shown_tag = prefix != 0 ? prefix_name : std::string_view(tag);
    // With the defaults, level 1 is shown whatever its tag, level 2 needs its tag enabled, and
    // level 4 was already stopped by the ceiling of 3. A message with an empty tag is not
    // filtered.
    if (!shown_tag.empty() && static_cast<std::int64_t>(level) > g_logginglevel.load()) {
      const TagFilter& filter = tag_filter();
      const std::string name(shown_tag);
      if (filter.disabled.count(name) || (filter.restricted && !filter.enabled.count(name))) console = false;
    }
  }
  if (!console && !buffered) return true;
  va_list args;
  va_start(args, format);
  const std::string text = vformat_rule(format, args);
  va_end(args);
  // The buffer comes first: when it refuses, the message does not reach the console either.
  if (buffered &&
      !LogBuffer::insert(monotonic_us, wall_us, thread_id(), level, tag, function, text.data(), text.size()))
    return false;
  if (console) {
    const std::string shown = shown_function_name(function);
    // The finished text can be shorter than the prefix found in the format: "-%s- x" has a prefix
    // of 5, but with an empty argument gives "-- x", 4 long. Without the limit substr would throw.
    const std::string_view body = clean_text(std::string_view(text).substr(std::min(prefix, text.size())), shown);
    const std::string line =
        prefix != 0 ? format_rule("%s - %.*s -%.*s- %.*s\n", level_name(level), static_cast<int>(shown.size()),
                                  shown.data(), static_cast<int>(prefix_name.size()), prefix_name.data(),
                                  static_cast<int>(body.size()), body.data())
                    : format_rule("%s - %.*s %.*s\n", level_name(level), static_cast<int>(shown.size()), shown.data(),
                                  static_cast<int>(body.size()), body.data());
    if (output & 1) {
      std::fputs(line.c_str(), stdout);
      // After the shut-down the process is on its way out, so the line is not left waiting in the
      // stream's buffer.
      if (LogBuffer::is_shut_down()) std::fflush(stdout);
    }
    if (output & 2) OutputDebugStringA(line.c_str());
  }
  return true;
}

// Returns true when the assertion failed, so a caller can branch on the failure.
bool xAssert(bool condition, const char* expression, const char* file, int line) {
  if (condition) return false;
  if (xlog_enabled())
    xlog_printf(kNamespace, 0, "xlog::xAssert", "%s(%d): ASSERT FAILURE! Expression: %s\n", file, line, expression);
  return true;
}

// stored holds three zero-terminated strings in a row: tag, function and message. Each start is
// found by stepping over the one before, so all three must be there even when empty.
void output_to_file(std::uint64_t monotonic_us, std::uint64_t wall_us, std::uint32_t thread_id, unsigned level,
                    const char* stored) {
  std::string_view tag_field(stored);
  const char* function = stored + tag_field.size() + 1;
  std::string_view message(function + std::strlen(function) + 1);
  std::string prefixed_tag;
  std::string_view prefix_name;
  if (const std::size_t prefix = tag_prefix(message, prefix_name); prefix != 0) {
    // tag_field becomes a view of this string, which is why it is declared outside the block and
    // lasts until the lines are written.
    prefixed_tag = "-" + std::string(prefix_name) + "-";
    tag_field = prefixed_tag;
    message.remove_prefix(prefix);
  }
  const std::string shown = shown_function_name(function);
  message = clean_text(message, shown);

  // The zero padding matters: 5000042 microseconds give "5.000042", not "5.42".
  const std::string monotonic = format_rule("%llu.%06u", static_cast<unsigned long long>(monotonic_us / 1000000),
                                            static_cast<unsigned>(monotonic_us % 1000000));
  const std::string wall = local_time("%Y/%m/%d %H:%M:%S", static_cast<std::time_t>(wall_us / 1000000)) +
                           format_rule(".%03u", static_cast<unsigned>((wall_us / 1000) % 1000));
  const Identity& id = identity();
  bool first = true;
  std::size_t from = 0;
  bool failed = false;
  // Runs at least once, so an empty message still gets a line. "a\nb\n" gives two lines, the
  // second with ">" in place of the function; a final newline adds no empty line.
  do {
    std::size_t end = message.find('\n', from);
    const std::string_view text = message.substr(from, end == std::string_view::npos ? end : end - from);
    from = end == std::string_view::npos ? message.size() : end + 1;
    const std::string_view name = first ? std::string_view(shown) : std::string_view(">");
    first = false;
    const std::string line =
        format_rule("%s\t%s\t%d\t<%05d>.%s.%s\t%d\t%-20.*s\t%.*s %.*s\n", monotonic.c_str(), wall.c_str(),
                    static_cast<int>(id.pid), static_cast<int>(thread_id), kNamespace, id.name, static_cast<int>(level),
                    static_cast<int>(tag_field.size()), tag_field.data(), static_cast<int>(name.size()), name.data(),
                    static_cast<int>(text.size()), text.data());
    // Held for one line at a time, so lines of different messages may mix but a single line stays
    // whole. Without an open file the line is dropped.
    std::lock_guard<std::mutex> lock(log_file().mutex);
    if (log_file().file && std::fputs(line.c_str(), log_file().file.get()) < 0) failed = true;
    if (failed) break;
  } while (from < message.size());
  // Called after the loop, when the lock has been released, because it takes the same mutex.
  if (failed) LogFpErrorAndClose("fputs", "output_to_file");
}

void flush_logfile(const char* function) {
  bool failed = false;
  {
    std::lock_guard<std::mutex> lock(log_file().mutex);
    if (log_file().file && std::fflush(log_file().file.get()) != 0) failed = true;
  }
  if (failed) LogFpErrorAndClose("fflush", function);
}

void LogFpErrorAndClose(const char* operation, const char* function) {
  // Saved before anything else can change it; errno is then cleared so that the later value
  // belongs to the close alone.
  const int saved = errno;
  errno = 0;
  bool close_failed = false;
  int close_errno = 0;
  {
    std::lock_guard<std::mutex> lock(log_file().mutex);
    if (log_file().file) {
      close_failed = !log_file().file.close();
      close_errno = errno;
    }
  }
  // Reported with the mutex released, since this message may itself be written through
  // output_to_file.
  xlog_printf(kNamespace, 0, "xlog::LogFpErrorAndClose", "%s failed in %s, errno=%d", operation, function, saved);
  if (close_failed)
    xlog_printf(kNamespace, 0, "xlog::LogFpErrorAndClose", "fclose failed after %s failure in %s, errno=%d", operation,
                function, close_errno);
}

// Gives code outside this file's unnamed namespace the same folder handling that log_folder uses;
// the handle is empty when no folder could be had.
qorv::filesystem::folder_handle take_log_folder(const std::string& folder) { return open_log_folder(folder); }

}  // namespace xlog
