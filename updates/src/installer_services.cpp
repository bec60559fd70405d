// What the updates endpoint needs of the installer.
#include "updates/installer_services.h"

#include <mutex>

namespace qorv::updates {
namespace {

// One mutex guards both slots. As a function-local static it is built on first use, so callers
// that run during static initialization find it ready.
std::mutex& slots_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<installer_services>& installer_slot() {
  static std::shared_ptr<installer_services> slot;
  return slot;
}

std::shared_ptr<updater_launch_hook>& hook_slot() {
  static std::shared_ptr<updater_launch_hook> slot;
  return slot;
}

}  // namespace

// Returns a copy taken under the lock, so the caller's installer stays alive when another thread
// replaces the slot meanwhile. Empty until one is set.
std::shared_ptr<installer_services> installer_instance() {
  std::lock_guard lock(slots_mutex());
  return installer_slot();
}

void set_installer_instance(std::shared_ptr<installer_services> installer) {
  std::shared_ptr<installer_services> previous;
  {
    std::lock_guard lock(slots_mutex());
    previous = std::exchange(installer_slot(), std::move(installer));
  }
  // The previous installer may go here, outside the lock.
}

std::shared_ptr<updater_launch_hook> launch_hook_instance() {
  std::lock_guard lock(slots_mutex());
  return hook_slot();
}

void set_launch_hook_instance(std::shared_ptr<updater_launch_hook> hook) {
  // Declared outside the locked block, so the old hook is released after the unlock; its
  // destructor may then use these functions without deadlocking.
  std::shared_ptr<updater_launch_hook> previous;
  {
    std::lock_guard lock(slots_mutex());
    previous = std::exchange(hook_slot(), std::move(hook));
  }
}

}  // namespace qorv::updates
