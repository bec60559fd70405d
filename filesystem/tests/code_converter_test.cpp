#include <string>

#include <gtest/gtest.h>

#include "filesystem/filesystem_code_converter.h"
#include "utils/last_error.h"

namespace {

namespace fs = qorv::filesystem;

TEST(CodeConverter, Utf8BothWays) {
  const fs::CodeConverterUtf utf;
  const std::string text = "C:\\Users\\Ren\xC3\xA9" "e\\\xF0\x9F\x98\x80";
  const std::wstring wide = L"C:\\Users\\Ren\u00e9e\\\U0001F600";
  EXPECT_EQ(utf.from_bytes(text), wide);
  EXPECT_EQ(utf.to_bytes(wide.data(), wide.size()), text);
  // The whole-string marker runs to the terminator, which is not kept.
  EXPECT_EQ(utf.from_bytes(text.c_str(), fs::kWholeString), wide);
  EXPECT_EQ(utf.to_bytes(wide.c_str(), fs::kWholeString), text);
  // A last byte of 0 is a terminator too; an earlier one is a character.
  EXPECT_EQ(utf.from_bytes(std::string("ab\0", 3)), L"ab");
  EXPECT_EQ(utf.from_bytes(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
}

TEST(CodeConverter, FailuresGiveEmptyTextAndLastError) {
  const fs::CodeConverterUtf utf;
  utils::set_last_error(0);
  EXPECT_EQ(utf.from_bytes(std::string("ok \xC3(", 5)), L"");
  EXPECT_NE(utils::last_error(), 0u);
  const wchar_t lone_surrogate[] = {L'a', static_cast<wchar_t>(0xD800), 0};
  utils::set_last_error(0);
  EXPECT_EQ(utf.to_bytes(lone_surrogate, 2), "");
  EXPECT_NE(utils::last_error(), 0u);
  EXPECT_EQ(utf.from_bytes(nullptr, 3), L"");
  EXPECT_EQ(utils::last_error(), 87u);
  utils::set_last_error(5);
  EXPECT_EQ(utf.from_bytes("x", 0), L"");
  EXPECT_EQ(utils::last_error(), 0u);
}

TEST(CodeConverter, CodePagesOfTheFamily) {
  // Code page 0 selects the file functions' code page, which is UTF-8 text on this platform.
  const fs::CodeConverterAcp acp;
  const fs::CodeConverterAcpToUtf acp_to_utf;
  EXPECT_EQ(acp.input_code_page(), fs::file_api_code_page());
  EXPECT_EQ(acp.output_code_page(), fs::file_api_code_page());
  EXPECT_EQ(acp_to_utf.output_code_page(), 65001);
  EXPECT_EQ(acp.from_bytes(std::string("Gr\xC3\xBC\xC3\x9F" "e")), L"Gr\u00fc\u00dfe");
  const fs::CodeConverterAcp latin1(1252);
  EXPECT_EQ(latin1.from_bytes(std::string("Gr\xFC\xDF" "e")), L"Gr\u00fc\u00dfe");
  const std::wstring wide = L"Gr\u00fc\u00dfe";
  EXPECT_EQ(latin1.to_bytes(wide.data(), wide.size()), "Gr\xFC\xDF" "e");
  // In one code page, out in another: each direction takes its own.
  const fs::CodeConverterAcpToUtf latin1_to_utf(1252);
  EXPECT_EQ(latin1_to_utf.from_bytes(std::string("Gr\xFC\xDF" "e")), wide);
  EXPECT_EQ(latin1_to_utf.to_bytes(wide.data(), wide.size()), "Gr\xC3\xBC\xC3\x9F" "e");

  const struct {
    int code_page;
    unsigned long flags;
  } flags[] = {{0, 0},         {50220, 0},     {57002, 0},     {57011, 0},     {65000, 0},
               {65001, 0x480}, {54936, 0x480}, {1252, 0x400},  {1, 0x400},     {57012, 0x400}};
  for (const auto& f : flags) EXPECT_EQ(fs::wide_to_multibyte_flags(f.code_page), f.flags) << f.code_page;
}

}  // namespace
