// A process of the suite for tests: holds its shutdown event and either ends when the event is
// signalled (honour) or runs on until it is killed (ignore). Writes the ready file once it holds
// the event. Ends with its parent, so that a failed test leaves nothing running.
//   stand_in_process <event name> honour|ignore <ready file>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <windows.h>

#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::string name = argv[1];
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, std::wstring(name.begin(), name.end()).c_str());
  if (event == nullptr) return 3;
  std::ofstream(argv[3]) << ::getpid() << "\n";
  if (std::string(argv[2]) == "honour") return WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0 ? 0 : 4;
  for (;;) ::pause();
}
