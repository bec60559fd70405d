// The switch parse: which flag a parameter text sets, what ProcessCommandSet answers and which
// identifiers it keeps.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PlugInInstallLib/commandset.h"

namespace {

using Flag = std::int32_t CCommandSet::*;

struct ParseCase {
  const wchar_t* text;
  int answer;
  Flag flag;  // the one flag set, or null for none
  std::vector<std::wstring> guids;
};

const Flag kAllFlags[] = {
    &CCommandSet::m_bInstall,           &CCommandSet::m_bUnInstallAll,       &CCommandSet::m_bUpgrade,
    &CCommandSet::m_bTestNotification,  &CCommandSet::m_bRestoreTrustedVars, &CCommandSet::m_bCheckForAddins,
    &CCommandSet::m_bUpgradeOtherAccts, &CCommandSet::m_bImportCerts,        &CCommandSet::m_bImportCertsInstallAdobe,
    &CCommandSet::m_bQueryUpgradeNeeded, &CCommandSet::m_bSilentUpdate,
};

const ParseCase kCases[] = {
    {L"/i 6318a727d31bc5d7 facafed1e789dace", 0, &CCommandSet::m_bInstall, {L"6318a727d31bc5d7", L"facafed1e789dace"}},
    {L"/ic 18f4ca02ad3f3a1b", 0, &CCommandSet::m_bImportCertsInstallAdobe, {L"18f4ca02ad3f3a1b"}},
    {L"/i short 0123456789abcdef0", 3, &CCommandSet::m_bInstall, {}},
    {L"/i", 3, &CCommandSet::m_bInstall, {}},
    {L"/i ", 3, &CCommandSet::m_bInstall, {}},
    {L"/ic", 3, &CCommandSet::m_bImportCertsInstallAdobe, {}},
    {L"/i\t6318a727d31bc5d7\n  f265758a5c0c92d3 ", 0, &CCommandSet::m_bInstall, {L"6318a727d31bc5d7", L"f265758a5c0c92d3"}},
    // Any 16 characters count as an identifier; the plug-in set decides later whether one matches.
    {L"/i !!!!????####zzzz", 0, &CCommandSet::m_bInstall, {L"!!!!????####zzzz"}},
    {L"/qnu", 0, &CCommandSet::m_bQueryUpgradeNeeded, {}},
    {L"/q", 0, &CCommandSet::m_bCheckForAddins, {}},
    {L"/au", 0, &CCommandSet::m_bUnInstallAll, {}},
    {L"/p", 0, &CCommandSet::m_bUpgrade, {}},
    {L"/r", 0, &CCommandSet::m_bRestoreTrustedVars, {}},
    {L"/test1", 0, &CCommandSet::m_bTestNotification, {}},
    {L"/c", 0, &CCommandSet::m_bImportCerts, {}},
    {L"/k", 0, &CCommandSet::m_bUpgradeOtherAccts, {}},
    {L"/su", 0, &CCommandSet::m_bSilentUpdate, {}},
    // "/p" is looked for before "/k", whatever the order in the text.
    {L"/k /p", 0, &CCommandSet::m_bUpgrade, {}},
    // A switch counts wherever it stands.
    {L"xx/qnuyy", 0, &CCommandSet::m_bQueryUpgradeNeeded, {}},
    {L"", 1, nullptr, {}},
    {L"/x", 1, nullptr, {}},
    {L"/I 6318a727d31bc5d7", 1, nullptr, {}},
    {L"/Q", 1, nullptr, {}},
};

TEST(CommandSetTest, ParseTable) {
  for (const ParseCase& c : kCases) {
    SCOPED_TRACE(std::string(c.text, c.text + std::wcslen(c.text)));
    CCommandSet set;
    set.SetCommandLine(c.text);
    EXPECT_EQ(set.ProcessCommandSet(), c.answer);
    for (Flag flag : kAllFlags) EXPECT_EQ(set.*flag, flag == c.flag ? 1 : 0);
    EXPECT_EQ(set.m_vecGuids, c.guids);
  }
}

TEST(CommandSetTest, IdentifiersAreCutAtAFixedPlace) {
  // The identifiers start four characters into the text for "/ic": a glued identifier loses its
  // first character and is no longer 16 long.
  CCommandSet set;
  set.SetCommandLine(L"/ic6318a727d31bc5d7");
  EXPECT_EQ(set.ProcessCommandSet(), 3);
  EXPECT_TRUE(set.m_vecGuids.empty());
}

TEST(CommandSetTest, ReadingTheIdentifiersVisitsEachOnceAndRestarts) {
  CCommandSet set;
  set.SetCommandLine(L"/i aaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbb");
  ASSERT_EQ(set.ProcessCommandSet(), 0);
  std::vector<std::wstring> seen;
  for (std::wstring g = set.GetFirstGuid(); !g.empty(); g = set.GetNextGuid()) seen.push_back(g);
  EXPECT_EQ(seen, (std::vector<std::wstring>{L"aaaaaaaaaaaaaaaa", L"bbbbbbbbbbbbbbbb"}));
  EXPECT_EQ(set.GetNextGuid(), L"");
  EXPECT_EQ(set.GetFirstGuid(), L"aaaaaaaaaaaaaaaa");
  set.m_nGuidIndex = -1;
  EXPECT_EQ(set.GetNextGuid(), L"");
}

TEST(CommandSetTest, ExtractGuidsAppendsWithoutEmptying) {
  CCommandSet set;
  EXPECT_EQ(set.ExtractGuids(L"aaaaaaaaaaaaaaaa"), 1);
  EXPECT_EQ(set.ExtractGuids(L"x bbbbbbbbbbbbbbbb cccccccccccccccc"), 2);
  EXPECT_EQ(set.m_vecGuids.size(), 3u);
}

}  // namespace
