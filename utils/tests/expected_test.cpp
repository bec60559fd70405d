/*
 * Checks a holder of either a value or an error: the side present can be read, while asking for
 * the other throws std::runtime_error with a fixed text and leaves the object unchanged. A helper
 * turns such a throw into a string for comparison. Other tests cover moving, copying, assignment
 * and conversion.
 */
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "utils/expected.h"

namespace {

// Exceptions of other types pass through and fail the test.
template <class F>
std::string thrown_text(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no exception";
}

TEST(Expected, ErrorSide) {
  Expected<int> e(Error("denied", 5));
  EXPECT_FALSE(e.has_value());
  EXPECT_FALSE(static_cast<bool>(e));
  EXPECT_EQ(thrown_text([&] { (void)e.value(); }), "Expected: Has no value.");
  EXPECT_EQ(e.error().message, "denied");
  EXPECT_EQ(e.error().code, 5);
  // The failed read left the object as it was.
  EXPECT_EQ(e.error().message, "denied");
}

TEST(Expected, ValueSide) {
  const Expected<std::string> e(std::string("ok"));
  EXPECT_TRUE(e.has_value());
  EXPECT_EQ(e.value(), "ok");
  EXPECT_EQ(thrown_text([&] { (void)e.error(); }), "Expected: Has no error.");
  EXPECT_EQ(e.value(), "ok");
}

TEST(Expected, MoveOnlyValueAndCopies) {
  Expected<std::unique_ptr<int>> e(std::make_unique<int>(3));
  // Must move the pointer out, as unique_ptr cannot be copied.
  std::unique_ptr<int> taken = std::move(e).value();
  EXPECT_EQ(*taken, 3);
  Expected<std::string> a(Error("x", 1));
  Expected<std::string> b = a;
  EXPECT_EQ(b.error().code, 1);
  // Assignment switches b from its error to a value.
  b = Expected<std::string>(std::string("v"));
  EXPECT_EQ(b.value(), "v");
}

// Compiles only if Expected takes the literal directly; going through std::string would need two
// user-defined conversions.
Expected<std::string> from_literal() { return "made from a literal"; }

TEST(Expected, ConvertsFromWhatTheValueTypeAccepts) {
  EXPECT_EQ(from_literal().value(), "made from a literal");
  const Expected<std::uint64_t> number = 7;
  EXPECT_EQ(number.value(), 7u);
}

TEST(Error, TakesTheMessageOver) {
  std::string message = "denied";
  const Error error(std::move(message), 5);
  EXPECT_TRUE(message.empty());
  EXPECT_EQ(error.message, "denied");
}

}  // namespace
