// Waits for a named event for the tests: prints "ready" once it holds the event, then exits 0 when
// the event is signalled within 20 seconds, 1 otherwise. With "lockdown" it only reports whether
// the event is signalled now (exit 0 when it is).
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::wstring name;
  for (const char* p = argv[1]; *p; ++p) name.push_back(static_cast<wchar_t>(*p));
  const bool manual = std::string(argv[2]) == "lockdown";
  HANDLE event = CreateEventW(nullptr, manual, FALSE, name.c_str());
  if (event == nullptr) return 3;
  if (manual) return WaitForSingleObject(event, 0) == WAIT_OBJECT_0 ? 0 : 1;
  std::puts("ready");
  std::fflush(stdout);
  return WaitForSingleObject(event, 20000) == WAIT_OBJECT_0 ? 0 : 1;
}
