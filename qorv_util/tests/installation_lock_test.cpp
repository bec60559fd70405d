// The machine-wide installation lock: nobody but SYSTEM and Administrators may open its mutex, a
// try with no wait answers at once, and the thread that holds it may take it again.

#include "qorv_util/installation_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "constants/pipeline_names.h"
#include "test_support/kernel_object_security.h"
#include "test_support/temp_machine_root.h"
#include "qorv_util/named_mutex.h"

namespace qorv::util {
namespace {

using std::chrono::milliseconds;

constexpr const wchar_t* kAdministratorsOnly = L"D:(A;;0x1f0001;;;SY)(A;;0x1f0001;;;BA)";

TEST(InstallationLockTest, OrdinaryUsersCannotOpenItAndSoNeverHoldIt) {
  qorv::test::TempMachineRoot root;
  installation_lock service(milliseconds(0));
  ASSERT_TRUE(service.held());
  HANDLE reader = OpenMutexW(READ_CONTROL, FALSE, installation_lock::object_name().c_str());
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(qorv::test::kernel_object_dacl(reader), kAdministratorsOnly);
  CloseHandle(reader);

  qorv::test::become_standard_user();
  std::thread user([] {
    EXPECT_FALSE(installation_lock(milliseconds(0)).held());
    // Through the general named mutex too: the name alone decides.
    NamedMutex mutex(constants::pipeline_names::installation_mutex_name, 1, false);
    EXPECT_FALSE(mutex.lock());
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, installation_lock::object_name().c_str()), nullptr);
  });
  user.join();
}

// Nor can a user who comes first make the mutex (and own it from its creation): an ordinary user
// makes no object in the Global namespace, as on the platform; in the session's own it may.
TEST(InstallationLockTest, AnOrdinaryUserCannotMakeItFirst) {
  qorv::test::TempMachineRoot root;
  qorv::test::become_standard_user();
  EXPECT_FALSE(installation_lock(milliseconds(0)).held());
  NamedMutex mutex(constants::pipeline_names::installation_mutex_name, 1, false);
  EXPECT_FALSE(mutex.lock());
  EXPECT_EQ(CreateMutexW(nullptr, TRUE, L"Global\\Squatted"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  HANDLE own = CreateMutexW(nullptr, TRUE, L"Local\\Own");
  EXPECT_NE(own, nullptr);
  CloseHandle(own);
}

TEST(InstallationLockTest, NamedMutexOfTheInstallationGrantsUsersNothing) {
  qorv::test::TempMachineRoot root;
  NamedMutex mutex(constants::pipeline_names::installation_mutex_name, 1, false);
  HANDLE reader = OpenMutexW(READ_CONTROL, FALSE, installation_lock::object_name().c_str());
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(qorv::test::kernel_object_dacl(reader), kAdministratorsOnly);
  CloseHandle(reader);
}

TEST(InstallationLockTest, TryAnswersAtOnceAndTheHolderTakesItAgain) {
  qorv::test::TempMachineRoot root;
  installation_lock outer(milliseconds(0));
  ASSERT_TRUE(outer.held());
  {
    installation_lock inner(milliseconds(0));  // the same thread: at once
    EXPECT_TRUE(inner.held());
  }
  std::thread other([] {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(installation_lock(milliseconds(0)).held());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(installation_lock(milliseconds(50)).held());
  });
  other.join();
  // Still held after the inner one went: the count came back down to one.
  std::thread again([] { EXPECT_FALSE(installation_lock(milliseconds(0)).held()); });
  again.join();
}

}  // namespace
}  // namespace qorv::util
