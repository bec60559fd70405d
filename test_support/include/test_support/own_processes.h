#pragma once
// Runs a test where it sees only its own processes. Look-ups and kills by process name reach every
// process of the machine; a test that has to use a name the system fixes (the front end's
// "vazududeruzaz.exe") would otherwise find, and kill, processes of other tests and of other
// people's runs on the same machine.
//
// The test runs again in a child process that has a PID namespace of its own, inside a user
// namespace (no privilege needed), with a /proc mounted for it: there the process list holds the
// child and what it starts, nothing else. The parent records the child's result as the test's.
//
//   TEST_F(ProcessStop, TheFrontEndIsTerminatedByItsFileName) {
//     QORV_TEST_WITH_OWN_PROCESSES();
//     ...  // runs in the child only
//   }
//
// Where the kernel refuses the namespaces, the test is skipped with the reason: running it against
// the whole machine is exactly what must not happen.

#include <gtest/gtest.h>

#include <string>

namespace qorv::test {

enum class OwnProcesses {
  here,         // this process is the isolated run: go on with the test
  done,         // the isolated run has ended; its result is recorded
  unavailable,  // no namespaces here; the reason says why
};

// Called at the start of a test (on its thread, before it starts anything).
OwnProcesses run_with_own_processes(std::string& reason);

}  // namespace qorv::test

#define QORV_TEST_WITH_OWN_PROCESSES()                                                        \
  do {                                                                                        \
    std::string qorv_own_processes_reason;                                                    \
    switch (::qorv::test::run_with_own_processes(qorv_own_processes_reason)) {                \
      case ::qorv::test::OwnProcesses::here:                                                  \
        break;                                                                                \
      case ::qorv::test::OwnProcesses::done:                                                  \
        return;                                                                               \
      case ::qorv::test::OwnProcesses::unavailable:                                           \
        GTEST_SKIP() << "needs a PID namespace of its own: " << qorv_own_processes_reason;    \
    }                                                                                         \
  } while (false)
