#pragma once
// The small logger: one process-wide logger whose settings come from the registry, per
// executable (HKEY_CURRENT_USER\SOFTWARE\Quorvex\xLog\xlog\<exe name>: "logging",
// "logginglevel", "loggingoutput", "logTagLevel", "LogTags"), read once at the first message.
// Output bits: 1 standard output, 2 debugger output, 4 a ".dblog" file in the temporary folder
// (written by a low-priority log thread), 8 the in-memory buffer only. Levels: 0 error,
// 1 warning, 2 info, 3 debug, 4 verbose. Any thread; never throws, never stops the program.
//
//   if (xlog::xlog_enabled())
//     xlog::xlog_printf("Untagged", 2, __PRETTY_FUNCTION__, "acquired %s", name);

namespace xlog {

// The "logging" setting: true until the first message has read the registry and found it 0.
bool xlog_enabled();

// False only when the message buffer refused a message meant for it (full, or no buffer could
// be made); true otherwise, also when disabled or filtered out. A format starting with
// "-TAG- " names the shown tag.
bool xlog_printf(const char* tag, unsigned level, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// When `condition` is false: logs "<file>(<line>): ASSERT FAILURE! Expression: <expression>"
// (level 0) and answers true; the program goes on. Answers false when the condition holds.
bool xAssert(bool condition, const char* expression, const char* file, int line);

}  // namespace xlog
