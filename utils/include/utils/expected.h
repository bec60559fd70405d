#pragma once
// The result of an operation that answers either a value or an error, without throwing.
// Callers test has_value() and then read the matching side.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace utils {

// The error side: a UTF-8 message and a code.
struct Error {
  Error(std::string message, std::int32_t code) : message(std::move(message)), code(code) {}

  std::string message;
  std::int32_t code;
};

// Holds a value of T (index 0) or an Error (index 1). Reading the side that is not held throws
// std::runtime_error and leaves the object unchanged.
template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(const T& value) : storage_(std::in_place_index<0>, value) {}
  Expected(T&& value) : storage_(std::in_place_index<0>, std::move(value)) {}
  // Anything T can be made from (a string literal for Expected<std::string>, ...).
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error> && !std::is_same_v<std::remove_cvref_t<U>, Expected>)
  Expected(U&& value) : storage_(std::in_place_index<0>, std::forward<U>(value)) {}
  Expected(const Error& error) : storage_(std::in_place_index<1>, error) {}
  Expected(Error&& error) : storage_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const noexcept { return storage_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(checked_value()); }
  const T& value() const& { return std::get<0>(const_cast<Expected*>(this)->checked_value()); }
  T&& value() && { return std::get<0>(std::move(checked_value())); }

  Error& error() & { return std::get<1>(checked_error()); }
  const Error& error() const& { return std::get<1>(const_cast<Expected*>(this)->checked_error()); }

 private:
  std::variant<T, Error>& checked_value() {
    if (storage_.index() != 0) throw std::runtime_error("Expected: Has no value.");
    return storage_;
  }
  std::variant<T, Error>& checked_error() {
    if (storage_.index() != 1) throw std::runtime_error("Expected: Has no error.");
    return storage_;
  }

  std::variant<T, Error> storage_;
};

}  // namespace utils

// The code base names these without a namespace.
using utils::Error;
using utils::Expected;
