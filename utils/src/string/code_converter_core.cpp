// The bodies shared by every code-converter family.
#include "utils/string/code_converter_core.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cwchar>
#include <new>
#include <stdexcept>
#include <string_view>

#include "utils/string/unicode.h"

namespace utils::string::unicode {
namespace {

// Validates pointer and length as the platform call does and resolves the whole-string marker.
// Returns false (with the last error set) when the call must not go ahead.
template <class Char>
bool prepare(const Char* text, std::size_t& length, LastErrorSetter set_last_error) {
  // Tested before the length, so a null pointer with length 0 is reported as an invalid parameter
  // and not as success.
  if (text == nullptr) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  if (length == 0) {
    // Empty input is a success with nothing to convert; false makes the callers return their empty
    // string at once.
    set_last_error(kErrorSuccess);
    return false;
  }
  // The + 1 counts the terminator: "abc" becomes length 4. The callers rely on it, as they look at
  // text[length - 1] to decide whether to drop a terminator from the result. `length` is a
  // reference, so they see the resolved value.
  if (length == kWholeString) {
    if constexpr (sizeof(Char) == 1) length = std::strlen(text) + 1;
    else length = std::wcslen(text) + 1;
  }
  if (length > static_cast<std::size_t>(INT_MAX)) {  // the platform counts in 32 bits
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  return true;
}

// Runs one conversion, mapping allocation failures to the platform's error numbers.
template <class Out, class Convert>
Out guarded(Convert&& convert, LastErrorSetter set_last_error) {
  // On success the last error is left as it was. On a failure code or an exception a new empty Out
  // is returned, so a partly filled result never reaches the caller.
  Out out;
  try {
    const std::uint32_t rc = convert(out);
    if (rc != kErrorSuccess) {
      set_last_error(rc);
      return Out();
    }
  } catch (const std::length_error&) {
    set_last_error(kErrorInvalidParameter);
    return Out();
  } catch (const std::bad_alloc&) {
    set_last_error(kErrorNotEnoughMemory);
    return Out();
  } catch (...) {
    set_last_error(kErrorUnidentifiedError);
    return Out();
  }
  return out;
}

template <class From, class To>
bool check_range(const From* from, const From* from_end, const To* to, const To* to_end,
                 LastErrorSetter set_last_error) {
  // Null is tested first, so an empty range given as two null pointers is an error, while an empty
  // range at a real address passes.
  if (from == nullptr || to == nullptr) {
    set_last_error(kErrorInvalidAddress);
    return false;
  }
  if (from_end < from || to_end < to) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  return true;
}

// A facet member: the whole range converted in one step, or nothing consumed.
template <class Out, class From, class To, class Convert>
std::codecvt_base::result convert_range(const From* from, const From* from_end, const From*& from_next, To* to,
                                        To* to_end, To*& to_next, LastErrorSetter set_last_error, Convert&& convert) {
  // Set before the first check so that every early return reports nothing consumed and nothing
  // written.
  from_next = from;
  to_next = to;
  if (!check_range(from, from_end, to, to_end, set_last_error)) return std::codecvt_base::error;
  // Must come before the conversion, because an empty result is treated as an error further down.
  if (from == from_end) return std::codecvt_base::ok;
  // guarded() returns only the text, so the lambda records a failure code here. An exception skips
  // that assignment and leaves this false; the empty result then gives it away.
  bool failed = false;
  const Out out = guarded<Out>(
      [&](Out& o) {
        const std::uint32_t rc =
            convert(std::basic_string_view<From>(from, static_cast<std::size_t>(from_end - from)), o);
        failed = rc != kErrorSuccess;
        return rc;
      },
      set_last_error);
  if (failed || out.empty()) return std::codecvt_base::error;
  // With 5 characters of output and room for 3, nothing is copied and from_next stays at the
  // start. The caller has to repeat the whole range with more room; the last error is not set for
  // this case.
  if (out.size() > static_cast<std::size_t>(to_end - to)) return std::codecvt_base::partial;
  std::copy(out.begin(), out.end(), to);
  from_next = from_end;
  to_next = to + out.size();
  return std::codecvt_base::ok;
}

}  // namespace

std::wstring convert_from_bytes(int code_page, const char* text, std::size_t length, LastErrorSetter set_last_error) {
  if (!prepare(text, length, set_last_error)) return {};
  std::wstring out = guarded<std::wstring>(
      [&](std::wstring& o) {
        return multibyte_to_wide(static_cast<unsigned>(code_page), kMbErrInvalidChars, std::string_view(text, length), o);
      },
      set_last_error);
  // The input decides, not the output: "abc" passed with length 4 loses its converted terminator,
  // with length 3 it loses nothing. Only one is dropped, so further trailing nulls stay in the
  // text. The empty test covers a failed conversion, where there is nothing to pop.
  if (!out.empty() && text[length - 1] == '\0') out.pop_back();  // the terminator is not kept
  return out;
}

// The mirror of convert_from_bytes, except that the caller chooses the flags; the other direction
// always passes kMbErrInvalidChars.
std::string convert_to_bytes(int code_page, std::uint32_t flags, const wchar_t* text, std::size_t length,
                             LastErrorSetter set_last_error) {
  if (!prepare(text, length, set_last_error)) return {};
  std::string out = guarded<std::string>(
      [&](std::string& o) {
        return wide_to_multibyte(static_cast<unsigned>(code_page), flags, std::wstring_view(text, length), o);
      },
      set_last_error);
  if (!out.empty() && text[length - 1] == L'\0') out.pop_back();
  return out;
}

std::codecvt_base::result convert_in(int code_page, const char* from, const char* from_end, const char*& from_next,
                                     wchar_t* to, wchar_t* to_end, wchar_t*& to_next,
                                     LastErrorSetter set_last_error) {
  // Only the output string type is spelt out, as it cannot be deduced; it is the temporary that
  // holds the full result before the size check.
  return convert_range<std::wstring>(
      from, from_end, from_next, to, to_end, to_next, set_last_error, [&](std::string_view in, std::wstring& out) {
        return multibyte_to_wide(static_cast<unsigned>(code_page), kMbErrInvalidChars, in, out);
      });
}

std::codecvt_base::result convert_out(int code_page, std::uint32_t flags, const wchar_t* from, const wchar_t* from_end,
                                      const wchar_t*& from_next, char* to, char* to_end, char*& to_next,
                                      LastErrorSetter set_last_error) {
  return convert_range<std::string>(
      from, from_end, from_next, to, to_end, to_next, set_last_error, [&](std::wstring_view in, std::string& out) {
        return wide_to_multibyte(static_cast<unsigned>(code_page), flags, in, out);
      });
}

int convert_length(int code_page, const char* from, const char* from_end, std::size_t max,
                   LastErrorSetter set_last_error) {
  // Both failures return 0, the same as an empty range or a `max` of 0; only the last error tells
  // them apart.
  if (from == nullptr) {
    set_last_error(kErrorInvalidAddress);
    return 0;
  }
  if (from_end < from) {
    set_last_error(kErrorInvalidParameter);
    return 0;
  }
  const std::string_view all(from, static_cast<std::size_t>(from_end - from));
  std::size_t used = 0;
  // Walks character by character until `max` is reached or the input ends. With steps of 1, 2 and
  // 1 bytes and a `max` of 2, the result is 3.
  for (std::size_t chars = 0; chars < max && used < all.size(); ++chars) {
    const std::size_t step = first_character_length(static_cast<unsigned>(code_page), all.substr(used));
    // A step of 0 would never advance `used`, so the walk ends and the bytes counted so far are
    // returned, without setting an error.
    if (step == 0) break;
    used += step;
  }
  // The facet interface returns int, so a larger count is capped instead of wrapping to a negative
  // number.
  return static_cast<int>(used > static_cast<std::size_t>(INT_MAX) ? INT_MAX : used);
}

}  // namespace utils::string::unicode
