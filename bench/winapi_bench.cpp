// Cost of one registry call (each is one SQLite transaction) and of an uncontended named mutex,
// beside a plain std::mutex as the baseline.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <mutex>
#include <string>

#include "test_support/temp_machine_root.h"

namespace {

void BM_RegSetValueDword(benchmark::State& state) {
  qorv::test::TempMachineRoot root;
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Bench", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  DWORD value = 0;
  for (auto _ : state) {
    ++value;
    RegSetValueExW(key, L"Counter", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), sizeof(value));
  }
  RegCloseKey(key);
}
BENCHMARK(BM_RegSetValueDword);

void BM_RegQueryValueString(benchmark::State& state) {
  qorv::test::TempMachineRoot root;
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Bench", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  const std::wstring text(64, L'x');
  RegSetValueExW(key, L"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
  wchar_t buffer[128];
  for (auto _ : state) {
    DWORD bytes = sizeof(buffer);
    RegQueryValueExW(key, L"Text", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &bytes);
    benchmark::DoNotOptimize(buffer);
  }
  RegCloseKey(key);
}
BENCHMARK(BM_RegQueryValueString);

void BM_NamedMutexWaitRelease(benchmark::State& state) {
  qorv::test::TempMachineRoot root;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Global\\bench");
  for (auto _ : state) {
    WaitForSingleObject(mutex, INFINITE);
    ReleaseMutex(mutex);
  }
  CloseHandle(mutex);
}
BENCHMARK(BM_NamedMutexWaitRelease);

void BM_StdMutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
  }
}
BENCHMARK(BM_StdMutexLockUnlock);

}  // namespace

BENCHMARK_MAIN();
