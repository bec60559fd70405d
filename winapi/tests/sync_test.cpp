/*
 * Exercises mutexes, events, handles, the process heap and the wait calls, often from two
 * processes or two threads at once. A forked child reports through its return value, 0 for success
 * and another number for the step that failed, which the parent reads with wait_child. The parent
 * creates the shared object first and keeps its handle open, so the child finds an existing object
 * under that name. Where the parent must not go on too early, the child tells it through a pipe.
 * The last error is read before the next Windows call can change it. Tests that use names set up a
 * TempMachineRoot first.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <windows.h>

#include <string>
#include <thread>

#include "child_process.h"
#include "test_support/kernel_object_security.h"
#include "test_support/temp_machine_root.h"

namespace {

using qorv::winapi::test::fork_child;
using qorv::winapi::test::wait_child;

// A pipe the child writes one byte into once it reached a point.
struct ReadySignal {
  // fds[0] is the read end and fds[1] the write end. The object has to exist before the fork, so
  // that parent and child hold ends of the same pipe.
  int fds[2];
  ReadySignal() { EXPECT_EQ(::pipe(fds), 0); }
  ~ReadySignal() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // The `!` uses the result of write, since a cast to void alone does not quiet the compiler's
  // unused-result warning everywhere.
  void notify() { (void)!::write(fds[1], "x", 1); }
  // Blocks until the byte arrives; end of file or a read error counts as the point not being
  // reached.
  bool wait() {
    char c;
    return ::read(fds[0], &c, 1) == 1;
  }
};

TEST(NamedMutex, SecondProcessTimesOutWhileTheFirstHoldsIt) {
  qorv::test::TempMachineRoot root;
  const wchar_t* name = L"Global\\priv-admin_vazududeruzaz_plugin_installer";
  // With flags 0 the mutex is created without an owner. SYNCHRONIZE is the only right asked for,
  // and it is enough for both the wait and the later ReleaseMutex.
  HANDLE mutex = CreateMutexExW(nullptr, name, 0, SYNCHRONIZE);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  ASSERT_EQ(WaitForSingleObjectEx(mutex, 0, FALSE), WAIT_OBJECT_0);
  // The child's creation call must find the existing mutex and still give a handle. Having a
  // handle is not owning it: the 200 ms wait has to run out because the parent took the mutex just
  // before.
  pid_t child = fork_child([name] {
    HANDLE m = CreateMutexExW(nullptr, name, 0, SYNCHRONIZE);
    if (m == nullptr || GetLastError() != ERROR_ALREADY_EXISTS) return 1;
    if (WaitForSingleObject(m, 200) != WAIT_TIMEOUT) return 2;
    return 0;
  });
  EXPECT_EQ(wait_child(child), 0);
  // Released, the next process gets it.
  ASSERT_TRUE(ReleaseMutex(mutex));
  child = fork_child([name] {
    // Opening by name works because the parent's handle is still open and keeps the object alive.
    // The 5 seconds are an upper bound; a free mutex is granted at once.
    HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, name);
    if (m == nullptr) return 1;
    return WaitForSingleObject(m, 5000) == WAIT_OBJECT_0 ? 0 : 2;
  });
  EXPECT_EQ(wait_child(child), 0);
  CloseHandle(mutex);
}

TEST(NamedMutex, KilledHolderLeavesItAbandonedToTheNextWaiterAtOnce) {
  qorv::test::TempMachineRoot root;
  const wchar_t* name = L"Global\\held-by-child";
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
  ASSERT_NE(mutex, nullptr);
  ReadySignal ready;
  // The child signals only once it owns the mutex, then pauses for good. SIGKILL is thus what ends
  // it, and no code of its own can release the mutex on the way out.
  pid_t child = fork_child([&] {
    HANDLE m = CreateMutexW(nullptr, FALSE, name);
    if (WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) return 1;
    ready.notify();
    for (;;) ::pause();
  });
  ASSERT_TRUE(ready.wait());
  // Shows that the child really holds the mutex before it is killed; otherwise the outcome after
  // the kill would prove nothing.
  EXPECT_EQ(WaitForSingleObject(mutex, 50), WAIT_TIMEOUT);
  ::kill(child, SIGKILL);
  // The child is collected first, so the holder is certainly gone when the wait with timeout 0
  // below is made. The -1 is the answer for a child that was killed rather than one that returned
  // a code.
  EXPECT_EQ(wait_child(child), -1);
  // No wait needed: the holder is gone, so the mutex is free now.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED);
  // WAIT_ABANDONED still hands over ownership, which is why this release succeeds. It also clears
  // the abandoned state, so the next wait gives a plain WAIT_OBJECT_0.
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // released properly, no longer abandoned
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
}

// Ownership is counted per thread. Creation with TRUE gives level 1 and the wait level 2, so two
// releases bring it back to 0 and a third one fails.
TEST(NamedMutex, OwnedByAThreadRecursivelyAndReleasedOnlyByIt) {
  qorv::test::TempMachineRoot root;
  HANDLE mutex = CreateMutexW(nullptr, TRUE, L"Local\\recursive");
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // second level
  DWORD other_wait = 0;
  BOOL other_release = TRUE;
  DWORD other_error = 0;
  // Another thread of the same process is no owner: its wait runs out and its release is refused.
  // The last error belongs to a thread, so it is read in here and carried out in a variable.
  std::thread([&] {
    other_wait = WaitForSingleObject(mutex, 30);
    other_release = ReleaseMutex(mutex);
    other_error = GetLastError();
  }).join();
  EXPECT_EQ(other_wait, WAIT_TIMEOUT);
  EXPECT_FALSE(other_release);
  EXPECT_EQ(other_error, ERROR_NOT_OWNER);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_FALSE(ReleaseMutex(mutex));
  // Succeeds only now that both levels are released; a single release would have left the mutex
  // with the main thread.
  std::thread([&] { other_wait = WaitForSingleObject(mutex, 0); }).join();
  EXPECT_EQ(other_wait, WAIT_OBJECT_0);
  CloseHandle(mutex);
}

TEST(NamedEvent, SetInOneProcessWakesAWaiterInAnother) {
  qorv::test::TempMachineRoot root;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, L"Global\\Pindrel_shutdown");
  ASSERT_NE(event, nullptr);
  ReadySignal ready;
  pid_t child = fork_child([&] {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, L"Global\\Pindrel_shutdown");
    if (GetLastError() != ERROR_ALREADY_EXISTS) return 1;
    // Sent before the wait begins, which is early enough: an auto-reset event that is set stays
    // set until a wait takes the signal, so the parent's SetEvent cannot be lost.
    ready.notify();
    // The 20 seconds only bound a failing run; the wait ends as soon as the parent sets the event.
    if (WaitForSingleObject(e, 20000) != WAIT_OBJECT_0) return 2;
    // Auto-reset: the signal was taken by this wait.
    return WaitForSingleObject(e, 0) == WAIT_TIMEOUT ? 0 : 3;
  });
  ASSERT_TRUE(ready.wait());
  EXPECT_TRUE(SetEvent(event));
  EXPECT_EQ(wait_child(child), 0);
  CloseHandle(event);
}

TEST(NamedEvent, ManualResetStaysSetForLaterOpenersWhileAHandleLives) {
  qorv::test::TempMachineRoot root;
  const wchar_t* name = L"Global\\Pindrel_lockdown";
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name);
  ASSERT_NE(event, nullptr);
  ASSERT_TRUE(SetEvent(event));
  pid_t child = fork_child([name] {
    // The creator's arguments do not matter for an existing object.
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, name);
    if (GetLastError() != ERROR_ALREADY_EXISTS) return 1;
    // Two waits with timeout 0 in a row tell the kinds apart. An auto-reset event would give up
    // its signal to the first and fail the second, so success in both shows that the FALSE passed
    // above did not change the object.
    if (WaitForSingleObject(e, 0) != WAIT_OBJECT_0) return 2;
    return WaitForSingleObject(e, 0) == WAIT_OBJECT_0 ? 0 : 3;  // manual: still set
  });
  // The child has to be gone before the close below, because its handle would otherwise keep the
  // object and its set state alive.
  EXPECT_EQ(wait_child(child), 0);
  ASSERT_TRUE(CloseHandle(event));
  // The last handle went: the name makes a new object.
  event = CreateEventW(nullptr, TRUE, FALSE, name);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // The earlier object was left set; the new one starts unset, as its arguments say, so no state
  // is carried over by the name.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"Global\\nobody_made_this"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The narrow call reaches the object made through the wide one, so both spell a name the same
  // way.
  HANDLE narrow = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Global\\Pindrel_lockdown");
  ASSERT_NE(narrow, nullptr);
  CloseHandle(narrow);
  EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, FALSE, "Global\\QDeviceManagerGlobal-{78DE2BD8}"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  CloseHandle(event);
}

TEST(NamedEvent, OpenToEveryoneThroughANullDacl) {
  qorv::test::TempMachineRoot root;
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  // A DACL that is present but null grants everyone full access. An empty DACL would do the
  // opposite and grant nobody anything.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
  // sizeof(sa) may stand in sa's own initializer because it needs only the type, not the value.
  SECURITY_ATTRIBUTES sa{sizeof(sa), &sd, FALSE};
  HANDLE lockdown = CreateEventW(&sa, TRUE, FALSE, L"Global\\Pindrel_lockdown");
  ASSERT_NE(lockdown, nullptr);
  HANDLE activate = CreateEventW(&sa, FALSE, FALSE, L"Local\\Pindrel_activate");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Opens the same event a second time, so `activate` and `again` are two handles to one object.
  HANDLE again = CreateEventW(&sa, FALSE, FALSE, L"Local\\Pindrel_activate");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The revision is checked: SECURITY_DESCRIPTOR_REVISION is 1, and 2 is refused.
  EXPECT_FALSE(InitializeSecurityDescriptor(&sd, 2));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_REVISION);
  // Signalling twice before anyone waits leaves one signal.
  ASSERT_TRUE(SetEvent(activate));
  ASSERT_TRUE(SetEvent(activate));
  // An event is a flag, not a counter. The wait through `again` takes the one signal and the wait
  // through `activate` finds none, which also shows that both handles share their state.
  EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(activate, 0), WAIT_TIMEOUT);
  for (HANDLE h : {lockdown, activate, again}) CloseHandle(h);
}

// The creator's descriptor is kept and read back, and decides what a later opener may ask for.
TEST(NamedObjects, DescriptorIsKeptAndChecksWhatOpenersAskFor) {
  qorv::test::TempMachineRoot root;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // SYSTEM and Administrators get everything, everyone else 0x100002, which is SYNCHRONIZE
  // (0x100000) together with EVENT_MODIFY_STATE (0x2).
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100002;;;WD)",
                                                                   SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  HANDLE event = CreateEventW(&sa, TRUE, FALSE, L"Global\\Kept_event");
  HANDLE mutex = CreateMutexW(&sa, FALSE, L"Global\\Kept_mutex");
  ASSERT_NE(event, nullptr);
  ASSERT_NE(mutex, nullptr);
  // Freed before the descriptors are read back, so what is answered below has to come from the
  // objects' own copy.
  LocalFree(sd);
  EXPECT_EQ(qorv::test::kernel_object_dacl(event), L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100002;;;WD)");
  EXPECT_EQ(qorv::test::kernel_object_dacl(mutex), L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100002;;;WD)");
  // An object created without one answers none; an unnamed one keeps nothing.
  HANDLE plain = CreateEventW(nullptr, FALSE, FALSE, L"Plain_event");
  EXPECT_EQ(qorv::test::kernel_object_dacl(plain), L" (no DACL)");
  HANDLE unnamed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(qorv::test::kernel_object_dacl(unnamed), L"error 50");

  // The order matters: the objects are made before the switch, and the opens after it are checked
  // as a standard user, who is left with the entry for everyone. Handles opened earlier keep the
  // access they were given.
  qorv::test::become_standard_user();
  struct Case {
    const char* what;
    HANDLE handle;
    bool opened;
    // Members are initialized in order of declaration, so this default runs right after the
    // handle's call and catches the error of that row. It has to stay behind `handle`, and rows
    // must not give a value for it.
    DWORD error = GetLastError();  // of the call just made
  };
  // CreateEventW and CreateMutexW have no access argument and ask for full access, while the Ex
  // and Open calls name what they want. One right beyond those granted refuses the whole request,
  // so only rows that stay within 0x100002 open. Plain_event has no descriptor and refuses
  // nothing.
  const Case cases[] = {
      {"event, all access by the creation call", CreateEventW(nullptr, TRUE, FALSE, L"Global\\Kept_event"), false},
      {"event, all access by the open call", OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Global\\Kept_event"), false},
      {"event, read control", OpenEventW(READ_CONTROL, FALSE, L"Global\\Kept_event"), false},
      {"event, wait and signal", CreateEventExW(nullptr, L"Global\\Kept_event", CREATE_EVENT_MANUAL_RESET,
                                                SYNCHRONIZE | EVENT_MODIFY_STATE), true},
      {"event, generic execute (read control in it)", OpenEventW(GENERIC_EXECUTE, FALSE, L"Global\\Kept_event"), false},
      {"mutex, all access", CreateMutexW(nullptr, FALSE, L"Global\\Kept_mutex"), false},
      {"mutex, wait", CreateMutexExW(nullptr, L"Global\\Kept_mutex", 0, SYNCHRONIZE), true},
      {"mutex, wait by the open call", OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\Kept_mutex"), true},
      {"no descriptor, all access", CreateEventW(nullptr, FALSE, FALSE, L"Plain_event"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.handle != nullptr, c.opened) << c.what;
    // For an opened row the error is compared with itself and so passes; only refusals are really
    // checked, for ERROR_ACCESS_DENIED.
    EXPECT_EQ(c.error, c.opened ? c.error : ERROR_ACCESS_DENIED) << c.what;
  }
  // What was granted is what the handle may do: no READ_CONTROL, no descriptor.
  EXPECT_EQ(qorv::test::kernel_object_dacl(cases[3].handle), L"error 5");
  // cases[3] is the "event, wait and signal" row, so a row inserted before it shifts the index.
  // Its EVENT_MODIFY_STATE allows SetEvent, and the creator's handle sees the signal.
  ASSERT_TRUE(SetEvent(cases[3].handle));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  for (const auto& c : cases)
    if (c.handle != nullptr) CloseHandle(c.handle);
  for (HANDLE h : {event, mutex, plain, unnamed}) CloseHandle(h);
}

TEST(Handles, CountFollowsOpenAndClose) {
  qorv::test::TempMachineRoot root;
  DWORD before = 0, during = 0, after = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE named = CreateEventW(nullptr, FALSE, FALSE, L"Counted");
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &during));
  // Only the difference is compared, since the process may hold other handles already. A named and
  // an unnamed event count one each.
  EXPECT_EQ(during, before + 2);
  CloseHandle(event);
  CloseHandle(named);
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
  EXPECT_EQ(after, before);
  EXPECT_FALSE(GetProcessHandleCount(GetCurrentProcess(), nullptr));
}

// Only the process heap is allocated from, compacted or freed into: any other handle (an event's
// among them) is refused with ERROR_INVALID_HANDLE and touches nothing.
TEST(Heap, OnlyTheProcessHeapIsUsed) {
  qorv::test::TempMachineRoot root;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  void* block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 64);
  ASSERT_NE(block, nullptr);
  // The last of the 64 bytes is looked at, so zeroing that stops short would show.
  EXPECT_EQ(static_cast<unsigned char*>(block)[63], 0);
  // Besides null and the invalid value, the list has a real handle of the wrong kind and a number
  // that no call here returned.
  for (HANDLE other : {HANDLE(nullptr), INVALID_HANDLE_VALUE, event, reinterpret_cast<HANDLE>(0x1234)}) {
    SCOPED_TRACE(reinterpret_cast<std::uintptr_t>(other));
    EXPECT_EQ(HeapAlloc(other, 0, 16), nullptr);
    // Cleared before the call, so that a code left by an earlier one cannot pass for its result.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(HeapCompact(other, 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(HeapFree(other, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  SetLastError(ERROR_SUCCESS);
  // The returned size is not checked, as it depends on the heap's state. Success is read from the
  // last error, which is why it was cleared first.
  HeapCompact(GetProcessHeap(), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  // The block is still valid after the refused calls, so the process heap takes it back.
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, block));
  CloseHandle(event);
}

TEST(NamedObjects, NamespacesAndCaseKeepNamesApart) {
  qorv::test::TempMachineRoot root;
  // This is the one event created set. The waits below use that to tell the objects apart: `a` is
  // signalled, while `b` and `d` are not and must therefore be other objects.
  HANDLE a = CreateEventW(nullptr, TRUE, TRUE, L"Global\\name");
  HANDLE b = CreateEventW(nullptr, TRUE, FALSE, L"Local\\name");
  HANDLE c = CreateEventW(nullptr, TRUE, FALSE, L"name");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);  // bare names are Local
  HANDLE d = CreateEventW(nullptr, TRUE, FALSE, L"Global\\NAME");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // object names are case-sensitive
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(d, 0), WAIT_TIMEOUT);
  // There is no backslash in this string, so it has no namespace prefix; a colon and a forward
  // slash are accepted as ordinary characters of a name.
  HANDLE slashes = CreateMutexA(nullptr, FALSE, "qorv.hpp:Global/AmbitPlus_A7D4B139");
  EXPECT_NE(slashes, nullptr);
  for (HANDLE h : {a, b, c, d, slashes}) CloseHandle(h);
}

// A mutex and an event cannot share a name, in one process or across two; once the first is
// gone the name is free for either kind.
TEST(NamedObjects, MutexAndEventNeverShareAName) {
  qorv::test::TempMachineRoot root;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Global\\shared");
  ASSERT_NE(mutex, nullptr);
  // A creation call for an existing name of the same kind would give a handle and
  // ERROR_ALREADY_EXISTS. A different kind gives no handle at all, and ERROR_INVALID_HANDLE.
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, L"Global\\shared"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"Global\\shared"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Another process sees the same.
  const pid_t child = fork_child([] {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Global\\shared");
    return event == nullptr && GetLastError() == ERROR_INVALID_HANDLE ? 0 : 1;
  });
  EXPECT_EQ(wait_child(child), 0);
  // This was the last handle: the failed calls gave none and the child held none. The name is free
  // from here, and the same clash is then tried the other way round, with the event first.
  CloseHandle(mutex);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Global\\shared");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, L"Global\\shared"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\shared"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(event);
}

TEST(NamedObjects, BadInputGetsTheWindowsErrorCode) {
  qorv::test::TempMachineRoot root;
  // For the open calls a null and an empty name are equally invalid, as there is nothing to look
  // up. The creation call further down takes an empty name as a wish for no name.
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The 300 characters behind the prefix exceed MAX_PATH, which is 260.
  const std::wstring too_long = L"Global\\" + std::wstring(300, L'n');
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, too_long.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  // Only the namespace prefix may end in a backslash; a further one inside the name is refused as
  // a path that does not exist.
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, L"Global\\a\\b"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // An empty name makes an unnamed object.
  HANDLE unnamed = CreateMutexW(nullptr, FALSE, L"");
  ASSERT_NE(unnamed, nullptr);
  // Wrong kinds and dead handles.
  EXPECT_FALSE(SetEvent(unnamed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_FALSE(ReleaseMutex(event));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(event));
  // Nothing was opened since the first close, so the value cannot have been given to a new object
  // and has to be dead.
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(0x7), 0), WAIT_FAILED);
  EXPECT_FALSE(CloseHandle(nullptr));
  // GetCurrentProcess gives a fixed value that holds no resource, so closing it succeeds and
  // releases nothing.
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));  // a pseudo handle
  CloseHandle(unnamed);
}

TEST(Wait, MultipleObjectsAnswersTheFirstSignalled) {
  // All three are manual-reset, so a wait does not take their signal. That is why events[2],
  // already waited on once, still counts in the wait for all of them below.
  HANDLE events[3] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr),
                      CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 10), WAIT_TIMEOUT);
  std::thread setter([&] { SetEvent(events[2]); });
  // The answer is WAIT_OBJECT_0 plus the index of the signalled handle, here 2. Waiting without
  // limit is fine because the setter thread is already on its way.
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, INFINITE), WAIT_OBJECT_0 + 2);
  setter.join();
  SetEvent(events[0]);
  SetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 0), WAIT_OBJECT_0);
  // A count of zero is an error, not a wait that is fulfilled at once.
  EXPECT_EQ(WaitForMultipleObjects(0, events, FALSE, 0), WAIT_FAILED);
  for (HANDLE h : events) CloseHandle(h);
}

}  // namespace

namespace {

// A wait for all takes everything or nothing. The mutex and `ready` are available but `never`
// stays unset, so after 10 ms the call has to give up without owning the mutex or using up the
// signal of `ready`.
TEST(Wait, AllObjectsTimingOutTakesNoneOfThem) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE ready = CreateEventW(nullptr, FALSE, TRUE, nullptr);  // automatic, signalled
  HANDLE never = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE handles[3] = {mutex, ready, never};
  EXPECT_EQ(WaitForMultipleObjects(3, handles, TRUE, 10), WAIT_TIMEOUT);
  // Nothing was taken: the signal is still there and another thread gets the mutex at once.
  DWORD other = WAIT_FAILED;
  // Asked from another thread because a mutex is recursive: this thread would get it even if the
  // failed wait had left it as the owner. The other thread releases what it got before it ends.
  std::thread([&] {
    other = WaitForSingleObject(mutex, 0);
    if (other == WAIT_OBJECT_0) ReleaseMutex(mutex);
  }).join();
  EXPECT_EQ(other, WAIT_OBJECT_0);
  // The same point from the other side: this thread does not own the mutex, so its release is
  // refused.
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(WaitForSingleObject(ready, 0), WAIT_OBJECT_0);
  for (HANDLE h : handles) CloseHandle(h);
}

}  // namespace
