#include <clocale>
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

TEST(Format, WideArgumentsAreUtf8WhateverTheLocale) {
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(utils::string::format("[%ls]", L"Gr\u00fc\u00dfe \U0001F600"), "[Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80]");
  EXPECT_EQ(utils::string::format("%lc", static_cast<wint_t>(L'\u20AC')), "\xE2\x82\xAC");
}

}  // namespace
