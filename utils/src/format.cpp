#include "utils/string/format.h"

#include <clocale>
#include <cstdio>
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

}  // namespace

std::string vformat(const char* fmt, va_list args) {
  if (fmt == nullptr) return {};
  scoped_locale locale;
  // One pass for nearly every line: glibc's truncating pass (and its measuring pass with no
  // buffer) costs about 1.5 ns per character that does not fit, so the buffer is generous.
  char stack_buffer[4096];
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(stack_buffer, sizeof stack_buffer, fmt, copy);
  va_end(copy);
  if (needed < 0) return {};
  if (static_cast<size_t>(needed) < sizeof stack_buffer) return std::string(stack_buffer, needed);
  std::string out(static_cast<size_t>(needed), '\0');
  va_copy(copy, args);
  const int written = std::vsnprintf(out.data(), out.size() + 1, fmt, copy);
  va_end(copy);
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
