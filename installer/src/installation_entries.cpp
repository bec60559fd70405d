#include "installer/installation_entries.h"

#include <google/protobuf/util/message_differencer.h>

#include <algorithm>

namespace qorv::installer {

using google::protobuf::util::MessageDifferencer;

namespace {

template <typename List, typename Message>
bool append_unless_recorded(List* list, const Message& entry) {
  const bool recorded = std::any_of(list->begin(), list->end(), [&](const Message& existing) {
    return MessageDifferencer::Equals(existing, entry);
  });
  if (recorded) return false;
  *list->Add() = entry;
  return true;
}

}  // namespace

bool record_shortcut(protocol::installer::Installation& installation, const protocol::installer::Shortcut& shortcut) {
  return append_unless_recorded(installation.mutable_shortcuts(), shortcut);
}

bool record_driver_package(protocol::installer::Installation& installation,
                           const protocol::installer::DriverPackage& package) {
  return append_unless_recorded(installation.mutable_drivers(), package);
}

void record_process_control(protocol::installer::Installation& installation,
                            const protocol::installer::Installer& section) {
  if (section.has_process_control()) {
    auto* identifiers = installation.mutable_process_control()->mutable_identifiers();
    for (const auto& identifier : section.process_control().identifiers()) {
      if (std::find(identifiers->begin(), identifiers->end(), identifier) == identifiers->end()) {
        *identifiers->Add() = identifier;
      }
    }
  }
  if (section.has_process_control_ex()) {
    auto* identifiers = installation.mutable_process_control_ex()->mutable_process_identifiers();
    for (const auto& identifier : section.process_control_ex().process_identifiers()) {
      append_unless_recorded(identifiers, identifier);
    }
  }
}

bool record_service(protocol::installer::Installation& installation,
                    const protocol::installer::Installation_Service& service) {
  for (auto& existing : *installation.mutable_services()) {
    if (existing.service() == service.service()) {
      existing = service;
      return false;
    }
  }
  *installation.add_services() = service;
  return true;
}

}  // namespace qorv::installer
