#pragma once
// The user's eleven choices of optional features made during installation, kept as one
// qorv::protocol::app_permissions::Permissions record in "app_permissions.json" of the install
// folder, where the suite's other programs read them. A choice never recorded reads as granted.
//
// One process-wide store, made on first use; any thread may call it. Getters and writes take the
// lock shared, setters, loads and reset exclusively; nothing is held between calls. Setters change
// memory only; `write_to_disk` stores the record. Nothing here throws.
//
//   auto& store = qorv::app_permissions::get_app_permissions();
//   store.load_from_disk(false);   // keep the choices already on disk
//   store.set_analytics(false);
//   store.write_to_disk();

#include <string>

#include "protocol/app_permissions.pb.h"
#include "utils/threading/util_rw_lock.h"

namespace qorv::app_permissions {

class app_permissions_readonly_interface {
 public:
  virtual ~app_permissions_readonly_interface() = default;
  virtual bool get_analytics() = 0;
  virtual bool get_travio() = 0;
  virtual bool get_sso() = 0;
  virtual bool get_backlight() = 0;
  virtual bool get_update() = 0;
  virtual bool get_qorvvoice() = 0;
  virtual bool get_vextor() = 0;
  virtual bool get_device_recommendation() = 0;
  virtual bool get_dfu() = 0;
  virtual bool get_zimbro() = 0;
  virtual bool get_orbelle() = 0;
  // Reads the file unless already loaded (or `force`). Members the schema does not know are
  // skipped; a file that is not a Permissions object (or a member of the wrong type) fails the
  // load and leaves the record empty. False as well for a missing file, and for one that stands
  // but cannot be read (a link, not a regular file, not this user's to read, longer than the
  // writer's kReadLimit), which is logged and reported as such.
  virtual bool load_from_disk(bool force) = 0;
  // Whether anything stands at the file's name (a link is not followed, and counts).
  virtual bool file_exists() = 0;
  // The next load reads the file again; the record stays in memory.
  virtual void reset() = 0;
};

class app_permissions_interface : public app_permissions_readonly_interface {
 public:
  virtual void set_analytics(bool value) = 0;
  virtual void set_travio(bool value) = 0;
  virtual void set_sso(bool value) = 0;
  virtual void set_update(bool value) = 0;
  virtual void set_dfu(bool value) = 0;
  virtual void set_backlight(bool value) = 0;
  virtual void set_qorvvoice(bool value) = 0;
  virtual void set_vextor(bool value) = 0;
  virtual void set_device_recommendation(bool value) = 0;
  virtual void set_zimbro(bool value) = 0;
  virtual void set_orbelle(bool value) = 0;
  // Writes the record through a temporary file, first taking in the choices the file holds that
  // this process has not set (a choice made earlier is never dropped). Writes of the same process
  // are one at a time. False with a classified log line and report when it could not be written;
  // a file that stands but cannot be read is never written over (false, logged and reported): it
  // may hold choices this process never saw.
  virtual bool write_to_disk() = 0;
};

class app_permissions_impl : public app_permissions_interface {
 public:
  app_permissions_impl();
  // A store on a file of the caller's (tests).
  explicit app_permissions_impl(std::string path);
  ~app_permissions_impl() override;

  bool get_analytics() override;
  bool get_travio() override;
  bool get_sso() override;
  bool get_backlight() override;
  bool get_update() override;
  bool get_qorvvoice() override;
  bool get_vextor() override;
  bool get_device_recommendation() override;
  bool get_dfu() override;
  bool get_zimbro() override;
  bool get_orbelle() override;
  bool load_from_disk(bool force) override;
  bool file_exists() override;
  void reset() override;
  void set_analytics(bool value) override;
  void set_travio(bool value) override;
  void set_sso(bool value) override;
  void set_update(bool value) override;
  void set_dfu(bool value) override;
  void set_backlight(bool value) override;
  void set_qorvvoice(bool value) override;
  void set_vextor(bool value) override;
  void set_device_recommendation(bool value) override;
  void set_zimbro(bool value) override;
  void set_orbelle(bool value) override;
  bool write_to_disk() override;

 private:
  using field = protocol::util::BoolValue* (protocol::app_permissions::Permissions::*)();
  bool get(bool (protocol::app_permissions::Permissions::*has)() const,
           const protocol::util::BoolValue& (protocol::app_permissions::Permissions::*value)() const);
  void set(field mutable_field, bool value);

  std::string path_;
  util::rw_lock lock_;  // guards record_ and loaded_
  protocol::app_permissions::Permissions record_;
  bool loaded_ = false;
  util::rw_lock write_lock_;  // taken exclusively around a write: one temporary file at a time
};

// The process-wide store, as the read-write interface.
app_permissions_interface& get_app_permissions();

}  // namespace qorv::app_permissions
