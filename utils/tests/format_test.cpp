#include <clocale>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "utils/string/format.h"

namespace {

TEST(Format, PrintfConversions) {
  EXPECT_EQ(utils::string::format("%d-%s-%05.1f-%llx", 42, "ab", 3.14159, 0xdeadbeefcafeULL),
            "42-ab-003.1-deadbeefcafe");
  EXPECT_EQ(utils::string::format("%s", ""), "");
}

// Long texts go through a buffer each thread keeps at the largest size it needed (up to 1 MiB): every
// size, growing and shrinking again, past that cap, and on threads that end, gives the whole text.
TEST(Format, LongOutputPastStackBuffer) {
  auto check_sizes = [] {
    for (size_t n : {5000u, 100u, 10000u, 4095u, 4096u, 9000u, (1u << 20) - 2, (1u << 20) + 10, 20000u, 10u}) {
      std::string big(n, 'x');
      big[n / 2] = 'y';
      const std::string got = utils::string::format("<%s>", big.c_str());
      if (got != "<" + big + ">") ADD_FAILURE() << "size " << n << " came back as " << got.size() << " characters";
    }
  };
  check_sizes();
  for (int i = 0; i < 3; ++i) std::thread(check_sizes).join();
  EXPECT_EQ(utils::string::format("%s|%d", std::string(70000, 'a').c_str(), 7), std::string(70000, 'a').append("|7"));
}

// Texts whose length meets each room exactly: the 4 KiB on the stack, the thread's buffer at the
// size the previous text left it, and the 1 MiB cap past which no buffer is kept. A text that
// fills its room to the last byte has no room left for the terminator and must be formatted again.
TEST(Format, TextsAtEachBufferEdge) {
  constexpr size_t kStack = 4096;
  constexpr size_t kCap = size_t{1} << 20;
  const size_t lengths[] = {kStack - 1, kStack, kStack + 1, kCap - 1, kCap, kCap + 1};
  const auto text_of = [](size_t length) {
    std::string text(length, 'a');
    text.back() = 'z';  // a terminator written over the last character shows
    return text;
  };
  const auto check = [&](size_t length, const char* when) {
    const std::string expected = text_of(length);
    const std::string got = utils::string::format("%s", expected.c_str());
    if (got != expected)
      ADD_FAILURE() << when << ": a text of " << length << " characters came back as " << got.size()
                    << " ending in code " << (got.empty() ? -1 : static_cast<int>(static_cast<unsigned char>(got.back())));
  };
  // Each length on a thread of its own, whose buffer is still empty.
  for (size_t length : lengths) std::thread([&] { check(length, "fresh thread"); }).join();
  // In rising order, twice each, on one thread: every text meets a buffer sized by the one before
  // (n + 1 bytes for a text of n), and then one sized for itself.
  std::thread([&] {
    for (size_t length : lengths) {
      check(length, "rising, first");
      check(length, "rising, again");
    }
    for (size_t i = std::size(lengths); i-- > 0;) check(lengths[i], "falling");
  }).join();
}

TEST(Format, WideArgumentsAreUtf8WhateverTheLocale) {
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(utils::string::format("[%ls]", L"Gr\u00fc\u00dfe \U0001F600"), "[Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80]");
  EXPECT_EQ(utils::string::format("%lc", static_cast<wint_t>(L'\u20AC')), "\xE2\x82\xAC");
}

}  // namespace
