// The parameter text of one request: its switch and the plug-in identifiers behind it.
#include "PlugInInstallLib/commandset.h"

#include <cstddef>
#include <cwctype>

#include "utils/log.h"

namespace {

constexpr std::size_t kGuidLength = 16;

}  // namespace

void CCommandSet::SetCommandLine(const std::wstring& text) {
  QORV_LOG_INFO("CCommandSet::SetCommandLine()\n");
  m_strCommandLine = text;
}

int CCommandSet::ProcessCommandSet() {
  QORV_LOG_INFO("CCommandSet::ProcessCommandSet()\n");
  struct SwitchEntry {
    const wchar_t* text;
    std::int32_t CCommandSet::*flag;
    std::size_t guid_offset;  // where the identifiers start; 0 for switches without identifiers
  };
  // "/ic" before "/i" and "/qnu" before "/q": the longer switch must not be taken for the shorter.
  static const SwitchEntry kSwitches[] = {
      {L"/ic", &CCommandSet::m_bImportCertsInstallAdobe, 4},
      {L"/i", &CCommandSet::m_bInstall, 3},
      {L"/au", &CCommandSet::m_bUnInstallAll, 0},
      {L"/p", &CCommandSet::m_bUpgrade, 0},
      {L"/r", &CCommandSet::m_bRestoreTrustedVars, 0},
      {L"/test1", &CCommandSet::m_bTestNotification, 0},
      {L"/qnu", &CCommandSet::m_bQueryUpgradeNeeded, 0},
      {L"/q", &CCommandSet::m_bCheckForAddins, 0},
      {L"/c", &CCommandSet::m_bImportCerts, 0},
      {L"/k", &CCommandSet::m_bUpgradeOtherAccts, 0},
      {L"/su", &CCommandSet::m_bSilentUpdate, 0},
  };
  for (const SwitchEntry& entry : kSwitches) {
    if (m_strCommandLine.find(entry.text) == std::wstring::npos) continue;
    this->*entry.flag = 1;
    if (entry.guid_offset == 0) return 0;
    // The identifiers are cut at a fixed place from the start: the text always begins with its switch.
    std::wstring guids;
    if (m_strCommandLine.size() > entry.guid_offset) guids = m_strCommandLine.substr(entry.guid_offset);
    return ExtractGuids(guids) == 0 ? 3 : 0;
  }
  return 1;
}

int CCommandSet::ExtractGuids(const std::wstring& text) {
  QORV_LOG_INFO("CCommandSet::ExtractGuids()\n");
  int appended = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && std::iswspace(static_cast<wint_t>(text[pos]))) ++pos;
    if (pos >= text.size()) break;
    std::size_t end = pos;
    while (end < text.size() && !std::iswspace(static_cast<wint_t>(text[end]))) ++end;
    const std::wstring token = text.substr(pos, end - pos);
    QORV_LOG_DEBUG("%ls\n", token.c_str());
    if (token.size() == kGuidLength) {
      m_vecGuids.push_back(token);
      ++appended;
    }
    pos = end;
  }
  return appended;
}

std::wstring CCommandSet::GetFirstGuid() {
  QORV_LOG_INFO("CCommandSet::GetFirstGuid()\n");
  m_nGuidIndex = 0;
  return GetNextGuid();
}

std::wstring CCommandSet::GetNextGuid() {
  QORV_LOG_INFO("CCommandSet::GetNextGuid()\n");
  if (m_nGuidIndex < 0 || static_cast<std::size_t>(m_nGuidIndex) >= m_vecGuids.size()) return {};
  return m_vecGuids[static_cast<std::size_t>(m_nGuidIndex++)];
}
