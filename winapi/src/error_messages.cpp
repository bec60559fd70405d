// The system's message texts for the error numbers this code base meets, as the platform words
// them (English), for FormatMessage with FORMAT_MESSAGE_FROM_SYSTEM.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

// Turns an error number into its English text for the two FormatMessage calls. Both pass the flags
// and number to text_of, which checks the flags and searches the table, and then hand the text to
// put, which adds the line end and writes it in the caller's character type. A result of 0 means
// failure, with the last error set by whichever helper refused; otherwise it is the number of
// characters written, without the NUL.
struct Message {
  DWORD code;
  const char* text;
};

// Lookup is a linear search, so the order of rows does not matter, but if a number were listed
// twice only the first row would be found. Texts must stay ASCII, since put converts them byte by
// byte, and carry no line end of their own.
constexpr Message kMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {12, "The access code is invalid."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {15, "The system cannot find the drive specified."},
    {17, "The system cannot move the file to a different disk drive."},
    {18, "There are no more files."},
    {21, "The device is not ready."},
    {32, "The process cannot access the file because it is being used by another process."},
    {38, "Reached the end of the file."},
    {50, "The request is not supported."},
    {53, "The network path was not found."},
    {67, "The network name cannot be found."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {112, "There is not enough space on the disk."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {145, "The directory is not empty."},
    {161, "The specified path is invalid."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
    {223, "The file size exceeds the limit allowed and cannot be saved."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1168, "Element not found."},
    {1460, "This operation returned because the timeout period expired."},
    {1920, "The file cannot be accessed by the system."},
    {1921, "The name of the file cannot be resolved by the system."},
    {4390, "The file or directory is not a reparse point."},
    {4395, "The object manager encountered a reparse point while retrieving an object."},
};

// The text with its line end, or null.
const char* text_of(DWORD flags, DWORD code) {
  // FROM_SYSTEM is required and IGNORE_INSERTS is the one other flag allowed. A flag such as
  // FORMAT_MESSAGE_ALLOCATE_BUFFER changes what the buffer argument means, so it has to be refused
  // before put writes there.
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & ~(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  for (const Message& m : kMessages)
    if (m.code == code) return m.text;
  SetLastError(ERROR_MR_MID_NOT_FOUND);
  return nullptr;
}

template <typename Char>
DWORD put(const char* text, Char* buffer, DWORD size) {
  const std::string line = std::string(text) + "\r\n";  // the table is ASCII
  // An equal size fails too, because the NUL needs a place: error 5 has 17 characters, 19 with the
  // line end, so size must be at least 20.
  if (buffer == nullptr || size <= line.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  for (std::size_t i = 0; i < line.size(); ++i) buffer[i] = static_cast<Char>(line[i]);
  buffer[line.size()] = Char{};
  return static_cast<DWORD>(line.size());
}

}  // namespace

DWORD WINAPI FormatMessageA(DWORD flags, LPCVOID, DWORD message_id, DWORD, LPSTR buffer, DWORD size, va_list*) {
  const char* text = text_of(flags, message_id);
  return text == nullptr ? 0 : put(text, buffer, size);
}

// Here size and the result count wide characters, not bytes.
DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID, DWORD message_id, DWORD, LPWSTR buffer, DWORD size, va_list*) {
  const char* text = text_of(flags, message_id);
  return text == nullptr ? 0 : put(text, buffer, size);
}
