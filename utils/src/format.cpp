// printf-style formatting into a std::string, the code base's one formatter.
#include "utils/string/format.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace utils::string {
namespace {

// Created once and never released: formatting may run during static destruction.
locale_t formatting_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

class scoped_locale {
 public:
  scoped_locale() {
    if (locale_t loc = formatting_locale()) previous_ = uselocale(loc);
  }
  ~scoped_locale() {
    if (previous_) uselocale(previous_);
  }
  scoped_locale(const scoped_locale&) = delete;
  scoped_locale& operator=(const scoped_locale&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

// A buffer per thread for texts longer than the stack buffer. glibc's vsnprintf is about fifty times
// slower per character once its buffer is full (and so is its measuring pass), so a long text is
// formatted into room that already fits it: the buffer keeps the largest size this thread needed,
// up to kMaxThreadBuffer; only a text longer than that pays a truncated first pass every time.
constexpr size_t kMaxThreadBuffer = size_t{1} << 20;

struct thread_buffer {
  char* data = nullptr;
  size_t size = 0;
  ~thread_buffer();
};
// Trivially destructible, so it can still be read while this thread's buffer is being destroyed
// (formatting may run during static destruction).
thread_local bool buffer_gone = false;
thread_local thread_buffer buffer;

thread_buffer::~thread_buffer() {
  std::free(data);
  data = nullptr;
  size = 0;
  buffer_gone = true;
}

// Formats into `room` of `size` bytes; the characters needed, or -1.
int format_into(char* room, size_t size, const char* fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(room, size, fmt, copy);
  va_end(copy);
  return needed;
}

}  // namespace

std::string vformat(const char* fmt, va_list args) {
  if (fmt == nullptr) return {};
  scoped_locale locale;
  char stack_buffer[4096];
  thread_buffer* own = buffer_gone ? nullptr : &buffer;
  char* room = stack_buffer;
  size_t size = sizeof stack_buffer;
  if (own != nullptr && own->size > size) {
    room = own->data;
    size = own->size;
  }
  const int needed = format_into(room, size, fmt, args);
  if (needed < 0) return {};
  if (static_cast<size_t>(needed) < size) return std::string(room, static_cast<size_t>(needed));
  const size_t want = static_cast<size_t>(needed) + 1;
  if (own != nullptr && want <= kMaxThreadBuffer) {
    if (char* grown = static_cast<char*>(std::realloc(own->data, want))) {
      own->data = grown;
      own->size = want;
      const int written = format_into(grown, want, fmt, args);
      if (written < 0) return {};
      return std::string(grown, static_cast<size_t>(written));
    }
  }
  std::string out(static_cast<size_t>(needed), '\0');
  const int written = format_into(out.data(), out.size() + 1, fmt, args);
  if (written < 0) return {};
  out.resize(static_cast<size_t>(written));
  return out;
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = vformat(fmt, args);
  va_end(args);
  return out;
}

}  // namespace utils::string
