// Sleeping on a word of memory until another thread changes it and wakes it.
#include "winapi/wait_on_address.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

// Maps address waits onto the Linux futex calls for threads of one process. The kernel compares
// the word with the expected value and goes to sleep as one step, so a wake sent after the word
// changed is not lost. The wakers only name the address: they must store the new value first, and
// then wake one sleeper or all of them.
std::uint32_t* word_of(volatile void* address) {
  return const_cast<std::uint32_t*>(static_cast<volatile std::uint32_t*>(address));
}

}  // namespace

BOOL WINAPI WaitOnAddress(volatile void* address, PVOID compare, SIZE_T size, DWORD milliseconds) {
  // A futex word is 32 bits wide, so other operand sizes are refused.
  if (address == nullptr || compare == nullptr || size != sizeof(std::uint32_t)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::uint32_t expected = 0;
  std::memcpy(&expected, compare, sizeof expected);
  // 1500 ms becomes 1 s and 500000000 ns.
  timespec relative{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  const long r = ::syscall(SYS_futex, word_of(address), FUTEX_WAIT_PRIVATE, expected,
                           milliseconds == INFINITE ? nullptr : &relative, nullptr, 0);
  // Only a time-out is reported as failure. A wake, a word that already differed and an
  // interrupting signal all return TRUE, so the caller must check the word again and loop.
  if (r != 0 && errno == ETIMEDOUT) {
    SetLastError(ERROR_TIMEOUT);
    return FALSE;
  }
  return TRUE;
}

void WINAPI WakeByAddressSingle(PVOID address) {
  ::syscall(SYS_futex, word_of(address), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void WINAPI WakeByAddressAll(PVOID address) {
  ::syscall(SYS_futex, word_of(address), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}
