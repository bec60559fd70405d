#pragma once
// The named events that tell a process of the suite to stop and keep it from starting again while
// an installation runs: "Global\<name>_lockdown" (manual reset), "Local\<name>_activate" and
// "Global\<name>_shutdown" (automatic reset). SYSTEM and Administrators have full access, everyone
// else may only wait on them. The events stay open for the object's life: a lockdown signalled
// through it holds until the object is destroyed. One thread at a time.
//
//   auto control = qorv::util::process_control::create("AmbitPlusAgent");
//   control->signal_lockdown();
//   control->signal_shutdown();   // keep `control` until the installation ends

#include <memory>
#include <string>

namespace qorv::util {

class process_control {
 public:
  class impl;
  // Opens or creates the three events; returned also when some could not be had.
  static std::unique_ptr<process_control> create(const std::string& process_name);
  virtual ~process_control();
  process_control(const process_control&) = delete;
  process_control& operator=(const process_control&) = delete;

  bool signal_lockdown();
  bool signal_shutdown();

 private:
  explicit process_control(impl* implementation);
  impl* impl_;
};

}  // namespace qorv::util
