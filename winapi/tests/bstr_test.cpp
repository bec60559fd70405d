/*
 * Checks the memory layout of a BSTR, a byte count in the four bytes before the text and a
 * terminator after it, and how the allocation, length and free calls treat embedded NULs and null
 * pointers.
 */
#include <oleauto.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Bstr, LengthPrefixTextAndTerminator) {
  const struct {
    const wchar_t* text;
    // Counted in WCHARs, without the terminator; the last text has three characters, one WCHAR
    // each.
    UINT length;
  } cases[] = {{L"", 0}, {L"C:\\Temp\\a", 9}, {L"\u00e9\u4e2d\U0001F600", 3}};
  for (const auto& c : cases) {
    BSTR b = SysAllocString(c.text);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), c.length);
    EXPECT_EQ(SysStringByteLen(b), c.length * sizeof(WCHAR));
    std::uint32_t prefix = 0;
    std::memcpy(&prefix, reinterpret_cast<const unsigned char*>(b) - 4, 4);
    EXPECT_EQ(prefix, c.length * sizeof(WCHAR));
    EXPECT_EQ(b[c.length], L'\0');
    EXPECT_EQ(std::wstring(b), std::wstring(c.text));
    SysFreeString(b);
  }
}

TEST(Bstr, EmbeddedNulsNullsAndZeroFill) {
  const wchar_t text[] = {L'a', 0, L'b'};
  BSTR b = SysAllocStringLen(text, 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(std::wstring(b, SysStringLen(b)), std::wstring(text, 3));
  SysFreeString(b);

  BSTR zeros = SysAllocStringLen(nullptr, 4);
  ASSERT_NE(zeros, nullptr);
  // Index 4 is the terminator behind the four zeroed characters.
  for (UINT i = 0; i <= 4; ++i) EXPECT_EQ(zeros[i], 0);
  SysFreeString(zeros);

  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
}

}  // namespace
