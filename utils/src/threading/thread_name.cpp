// Names the calling thread.
#include "utils/threading/thread_name.h"

#include <pthread.h>

#include "utils/string/unicode.h"

namespace utils::threading {
namespace {

constexpr std::size_t kSystemNameBytes = 15;

thread_local std::string t_full_name;

// The longest prefix of at most `limit` bytes that does not cut a UTF-8 sequence.
std::string utf8_prefix(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

void set_thread_name(const std::string& name) {
  try {
    // An embedded NUL would cut the system name short; such a name is as invalid as bad UTF-8.
    const bool valid = string::unicode::is_valid_utf8(name) && name.find('\0') == std::string::npos;
    t_full_name = valid ? name : std::string();
    pthread_setname_np(pthread_self(), utf8_prefix(t_full_name, kSystemNameBytes).c_str());
  } catch (...) {
  }
}

const std::string& thread_name() { return t_full_name; }

std::string system_thread_name() {
  char buffer[kSystemNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

}  // namespace utils::threading
