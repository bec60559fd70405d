#include <clocale>
#include <string>

#include <gtest/gtest.h>

#include "utils/string/format.h"

namespace {

TEST(Format, PrintfConversions) {
  EXPECT_EQ(utils::string::format("%d-%s-%05.1f-%llx", 42, "ab", 3.14159, 0xdeadbeefcafeULL),
            "42-ab-003.1-deadbeefcafe");
  EXPECT_EQ(utils::string::format("%s", ""), "");
}

TEST(Format, LongOutputPastStackBuffer) {
  const std::string big(5000, 'x');
  EXPECT_EQ(utils::string::format("<%s>", big.c_str()), "<" + big + ">");
}

TEST(Format, WideArgumentsAreUtf8WhateverTheLocale) {
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(utils::string::format("[%ls]", L"Gr\u00fc\u00dfe \U0001F600"), "[Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80]");
  EXPECT_EQ(utils::string::format("%lc", static_cast<wint_t>(L'\u20AC')), "\xE2\x82\xAC");
}

}  // namespace
