// Installing the same depot again leaves one entry per shortcut, driver, process and service.

#include "installer/installation_entries.h"

#include <gtest/gtest.h>

namespace qorv::installer {
namespace {

using namespace protocol::installer;

// Records the same entries twice into one Installation, then changes one field at a time to show
// which fields make an entry new.
TEST(InstallationEntries, SecondInstallAddsNothingTwice) {
  Installer section;
  section.mutable_process_control()->add_identifiers("vazududeruzaz");
  // Starts with the whole first identifier, so the count of 2 below also shows that a shared
  // prefix does not make two names duplicates.
  section.mutable_process_control()->add_identifiers("vazududeruzaz_agent");
  section.mutable_process_control()->set_lockdown_name("lock");
  auto* ex = section.mutable_process_control_ex()->add_process_identifiers();
  ex->set_process_name("vazududeruzaz_agent");
  ex->set_type(ProcessIdentifier::KILL_USING_QORV_UTIL);
  Shortcut shortcut;
  shortcut.set_name("{brand} App");
  shortcut.set_path("{frontend_root}\\app.exe");
  DriverPackage package;
  package.set_package_name("pointer");
  package.add_drivers()->set_source("C:\\d\\p.inf");
  Installation_Service service;
  service.set_service("QorvSvc");
  service.mutable_command()->set_executable("C:\\old\\svc.exe");

  Installation installation;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // True means an entry was added: round 0 adds to an empty record, round 1 finds its equal
    // there.
    EXPECT_EQ(record_shortcut(installation, shortcut), round == 0);
    EXPECT_EQ(record_driver_package(installation, package), round == 0);
    record_process_control(installation, section);
    EXPECT_EQ(record_service(installation, service), round == 0);
  }
  EXPECT_EQ(installation.shortcuts_size(), 1);
  EXPECT_EQ(installation.drivers_size(), 1);
  EXPECT_EQ(installation.process_control().identifiers_size(), 2);
  // The section set "lock", yet the record must not carry it: only the identifiers are taken over.
  EXPECT_TRUE(installation.process_control().lockdown_name().empty());
  EXPECT_EQ(installation.process_control_ex().process_identifiers_size(), 1);
  EXPECT_EQ(installation.services_size(), 1);

  // A changed entry is a different one, except for a service, which keeps one record per name.
  shortcut.set_on_desktop(true);
  EXPECT_TRUE(record_shortcut(installation, shortcut));
  // `ex` points into `section`, so this edits the entry that the next call records; same name,
  // other type, hence 2 entries.
  ex->set_type(ProcessIdentifier::DONT_KILL);
  record_process_control(installation, section);
  EXPECT_EQ(installation.process_control_ex().process_identifiers_size(), 2);
  service.mutable_command()->set_executable("C:\\new\\svc.exe");
  // False here means no entry was added, although the stored command is replaced.
  EXPECT_FALSE(record_service(installation, service));
  // Stops the test on a wrong count, before services(0) is read.
  ASSERT_EQ(installation.services_size(), 1);
  EXPECT_EQ(installation.services(0).command().executable(), "C:\\new\\svc.exe");
}

TEST(InstallationEntries, SectionWithoutProcessControlCreatesNoLists) {
  Installation installation;
  record_process_control(installation, Installer());
  // Tests presence, not size: an empty list message created in passing would fail here.
  EXPECT_FALSE(installation.has_process_control());
  EXPECT_FALSE(installation.has_process_control_ex());
}

}  // namespace
}  // namespace qorv::installer
