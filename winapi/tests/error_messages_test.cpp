/*
 * Checks the system texts FormatMessage returns for error numbers, the character count it reports,
 * and the last error it leaves when it fails.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FormatMessage, SystemTextsOfErrorNumbers) {
  constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  char text[256];
  struct Case {
    DWORD code;
    const char* text;
  } cases[] = {{ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
               {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified.\r\n"},
               {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
               {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists.\r\n"}};
  for (const auto& c : cases) {
    // The return value counts characters without the terminating NUL, so it equals the length of
    // the text, its closing line break included.
    EXPECT_EQ(FormatMessageA(kFlags, nullptr, c.code, 0, text, sizeof(text), nullptr), std::string(c.text).size());
    EXPECT_STREQ(text, c.text);
  }
  wchar_t wide[256];
  // The wide call takes its size in characters, not bytes: 74 characters of sentence plus the line
  // break make 76.
  EXPECT_EQ(FormatMessageW(kFlags, nullptr, ERROR_REPARSE_POINT_ENCOUNTERED, 0, wide, 256, nullptr), 76u);
  EXPECT_STREQ(wide, L"The object manager encountered a reparse point while retrieving an object.\r\n");

  EXPECT_EQ(FormatMessageA(kFlags, nullptr, 123456, 0, text, sizeof(text), nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
  // The text is 17 characters plus the line break.
  EXPECT_EQ(FormatMessageA(kFlags, nullptr, ERROR_ACCESS_DENIED, 0, text, 19, nullptr), 0u);  // 19 + NUL needed
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(FormatMessageA(kFlags, nullptr, ERROR_ACCESS_DENIED, 0, text, 20, nullptr), 19u);
}

}  // namespace
