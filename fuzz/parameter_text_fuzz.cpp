// The utility's parameter text. Any text gives 0, 1 or 3; exactly one switch is taken when the
// answer is 0 or 3 and none when it is 1; every identifier is a 16-character token of the text
// without blanks, and reading them back gives each once, in order, then nothing.

#include <cwctype>
#include <string>

#include "PlugInInstallLib/commandset.h"
#include "fuzz_check.h"
#include "fuzz_logging.h"
#include "utils/string/unicode.h"

namespace unicode = utils::string::unicode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::format_and_drop_log_lines();
  std::wstring text;
  unicode::multibyte_to_wide(unicode::kCodePageUtf8, 0,
                             std::string_view(reinterpret_cast<const char*>(data), size), text);

  CCommandSet commands;
  commands.SetCommandLine(text);
  QORV_FUZZ_CHECK(commands.m_strCommandLine == text);
  const int answer = commands.ProcessCommandSet();
  QORV_FUZZ_CHECK(answer == 0 || answer == 1 || answer == 3);

  const int switches = commands.m_bInstall + commands.m_bUnInstallAll + commands.m_bUpgrade +
                       commands.m_bTestNotification + commands.m_bRestoreTrustedVars + commands.m_bCheckForAddins +
                       commands.m_bUpgradeOtherAccts + commands.m_bImportCerts + commands.m_bImportCertsInstallAdobe +
                       commands.m_bQueryUpgradeNeeded + commands.m_bSilentUpdate;
  QORV_FUZZ_CHECK(switches == (answer == 1 ? 0 : 1));
  const bool takes_identifiers = commands.m_bInstall || commands.m_bImportCertsInstallAdobe;
  QORV_FUZZ_CHECK(answer != 3 || (takes_identifiers && commands.m_vecGuids.empty()));
  if (!takes_identifiers) QORV_FUZZ_CHECK(commands.m_vecGuids.empty());

  std::size_t index = 0;
  for (std::wstring guid = commands.GetFirstGuid(); !guid.empty(); guid = commands.GetNextGuid()) {
    QORV_FUZZ_CHECK(index < commands.m_vecGuids.size());
    QORV_FUZZ_CHECK(guid == commands.m_vecGuids[index++]);
    QORV_FUZZ_CHECK(guid.size() == 16);
    for (wchar_t c : guid) QORV_FUZZ_CHECK(!std::iswspace(static_cast<wint_t>(c)));
    QORV_FUZZ_CHECK(text.find(guid) != std::wstring::npos);
  }
  QORV_FUZZ_CHECK(index == commands.m_vecGuids.size());
  QORV_FUZZ_CHECK(commands.GetNextGuid().empty());
  return 0;
}
