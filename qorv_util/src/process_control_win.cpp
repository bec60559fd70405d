// The named events that stop a process of the suite and keep it from starting.
#include "qorv_util/process_control_win.h"

#include <windows.h>

#include <functional>
#include <thread>

#include "object_security.h"
#include "qorv_util/platform_win.h"
#include "utils/log.h"

namespace qorv::util {
namespace {

// Handed over explicitly, because a function-name macro inside log() would yield the helper's own
// name.
constexpr const char* kFunction = "qorv::util::process_control::impl::initialize";

void log(int level, const char* message) { utils::log::write(level, __FILE__, __LINE__, kFunction, message); }

// Creates the event or opens the existing one asking only for what the control does with it (wait
// and signal), so that a descriptor granting no more still lets it in.
HANDLE open_or_create_event(SECURITY_ATTRIBUTES* security, bool manual, const std::wstring& name) {
  // No initial-set flag is passed, so a new event starts unsignaled, while an existing one keeps
  // its state. The last error must survive until the caller has read it, as it tells a new event
  // from an opened one.
  return CreateEventExW(security, name.c_str(), manual ? CREATE_EVENT_MANUAL_RESET : 0,
                        SYNCHRONIZE | EVENT_MODIFY_STATE);
}

// Nulling the handle makes a second close harmless and lets initialize() see which events are
// open.
void close_event(HANDLE& event) {
  if (event != nullptr) CloseHandle(event);
  event = nullptr;
}

}  // namespace

// Holds one private stop event and three named ones shared with other processes. Lockdown and
// shutdown lie in the Global namespace and reach across sessions; activate lies in Local, so the
// first instance is determined per session.
class process_control::impl {
 public:
  // The stop event is manual-reset: once set it stays set, so a worker that begins its wait late
  // still sees it.
  explicit impl(const std::string& process_name)
      : name(platform::to_wstring(process_name)), stop_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  virtual ~impl() {
    // The worker has to be finished before the handles it may wait on are closed, and destroying a
    // joinable std::thread would end the process.
    if (worker.joinable()) {
      SetEvent(stop_event);
      worker.join();
    }
    close_event(lockdown_event);
    close_event(activate_event);
    close_event(shutdown_event);
    close_event(stop_event);
  }

  // May run again, since each named event is closed before it is reopened. It stops at the first
  // event that fails, leaving those opened before it in place.
  bool initialize() {
    if (lockdown_event != nullptr) {
      log(utils::log::info, "Closing handle to global lockdown event...\n");
      close_event(lockdown_event);
    }
    // Not a null DACL: anyone could then signal a shutdown or a lockdown of the suite.
    detail::ObjectSecurity security(EVENT_ALL_ACCESS, SECURITY_WORLD_RID, true, SYNCHRONIZE);
    lockdown_event = open_or_create_event(security.attributes(), true, L"Global\\" + name + L"_lockdown");
    if (lockdown_event == nullptr) {
      log(utils::log::error, "Failed to create lockdown event...\n");
      return false;
    }
    // A zero timeout only polls. The event is manual-reset, so this look does not clear the
    // lockdown for other processes.
    if (WaitForSingleObject(lockdown_event, 0) == WAIT_OBJECT_0) {
      log(utils::log::info, "The lockdown event is signaled - we're under lockdown!\n");
      under_lockdown = true;
    } else {
      log(utils::log::info, "The lockdown event is not signaled.\n");
      under_lockdown = false;
    }
    // The old handle must go first: it would keep the event alive, and a repeated call would then
    // find its own event and report another instance.
    if (activate_event != nullptr) {
      log(utils::log::info, "Closing handle to local single instance event...\n");
      close_event(activate_event);
    }
    activate_event = open_or_create_event(security.attributes(), false, L"Local\\" + name + L"_activate");
    if (activate_event == nullptr) {
      log(utils::log::error, "Failed to create local instance event...\n");
      return false;
    }
    // Creation succeeds for a new and an existing event alike, so only the last error tells them
    // apart. A log line placed between the two could overwrite it.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
      log(utils::log::info, "The local instance event already exists. We're not the first rodeo.\n");
      first_instance = false;
    } else {
      log(utils::log::info, "The local instance event was never created. We're the first rodeo in town.\n");
      first_instance = true;
    }
    if (shutdown_event != nullptr) {
      log(utils::log::info, "Closing handle to local shutdown event...\n");
      close_event(shutdown_event);
    }
    shutdown_event = open_or_create_event(security.attributes(), false, L"Global\\" + name + L"_shutdown");
    if (shutdown_event == nullptr) {
      log(utils::log::error, "Failed to create local shutdown event...\n");
      return false;
    }
    return true;
  }

  std::wstring name;
  std::function<void()> on_activate;  // the listener side: nothing here sets these
  std::function<void()> on_shutdown;
  bool first_instance = false;
  bool under_lockdown = false;
  std::thread worker;
  HANDLE stop_event;
  HANDLE lockdown_event = nullptr;
  HANDLE activate_event = nullptr;
  HANDLE shutdown_event = nullptr;
};

std::unique_ptr<process_control> process_control::create(const std::string& process_name) {
  auto* implementation = new impl(process_name);
  // The control owns the implementation before initialize() runs, so an exception there still
  // frees it.
  std::unique_ptr<process_control> control(new process_control(implementation));
  implementation->initialize();
  return control;
}

process_control::process_control(impl* implementation) : impl_(implementation) {}

process_control::~process_control() { delete impl_; }

// The manual-reset event stays signaled while some process holds a handle to it, so processes
// started later find the lockdown in initialize(). False if the event is not open.
bool process_control::signal_lockdown() { return SetEvent(impl_->lockdown_event) != FALSE; }

// This event is auto-reset: one signal releases one waiter and is then used up.
bool process_control::signal_shutdown() { return SetEvent(impl_->shutdown_event) != FALSE; }

}  // namespace qorv::util
