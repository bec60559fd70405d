// The checked program: which files each signature rule lets start, and that a Process starts the
// checked program only until another executable is named.
#include "qorv_platform/checked_program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "qorv_platform/process_win.h"
#include "test_support/code_signing.h"
#include "test_support/command.h"
#include "test_support/log_capture.h"
#include "test_support/temp_machine_root.h"

namespace qorv::platform {
namespace {

class CheckedProgramTest : public ::testing::Test {
 protected:
  // A script under C:\tools that writes `mark` into the machine root's file "ran", signed by
  // `signer` unless empty; its Windows path.
  std::string script(const std::string& name, const std::string& mark, const std::string& signer = {}) {
    const std::string path = root_.drive_c("tools/" + name).string();
    qorv::test::write_file(path, "#!/bin/sh\nprintf '" + mark + "' > '" + ran() + "'\n");
    ::chmod(path.c_str(), 0755);
    if (!signer.empty()) pki_.sign(path, signer);
    return "C:\\tools\\" + name;
  }
  std::string ran() const { return (root_.path() / "ran").string(); }

  qorv::test::TempMachineRoot root_;
  qorv::test::TestSigning pki_{root_.path() / "pki"};
};

// Each rule against each kind of file: a program of the system needs no signature, a trusted one
// a signature under a root the machine trusts, an internal one the running program's own signer
// (this test program is unsigned, so none is internal). A missing file is refused for its place.
TEST_F(CheckedProgramTest, EachRuleAcceptsOnlyWhatItNames) {
  ASSERT_TRUE(qorv::test::have_program("openssl"));
  pki_.make_ca("ca", "Test Root");
  pki_.trust_ca("ca", root_.path());
  pki_.make_signer("publisher", "Quorvex Inc.", "ca");
  qorv::test::LogCapture log;
  const std::string unsigned_program = script("plain", "plain");
  const std::string trusted_program = script("signed", "signed", "publisher");
  const struct {
    std::string path;
    signature_rule rule;
    refusal expected;
  } cases[] = {
      {unsigned_program, signature_rule::none, refusal::none},
      {trusted_program, signature_rule::none, refusal::none},
      {unsigned_program, signature_rule::trusted, refusal::signature},
      {trusted_program, signature_rule::trusted, refusal::none},
      {unsigned_program, signature_rule::internal, refusal::signature},
      {trusted_program, signature_rule::internal, refusal::signature},
      {"C:\\tools\\missing", signature_rule::none, refusal::place},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " rule " + std::to_string(static_cast<int>(c.rule)));
    refusal why = refusal::none;
    const auto program = checked_program::open(c.path, c.rule, nullptr, &why);
    EXPECT_EQ(why, c.expected);
    EXPECT_EQ(program != nullptr, c.expected == refusal::none);
    if (program) {
      EXPECT_EQ(program->path(), c.path);
    }
  }
}

// A Process made for a checked program starts that program's opened file; an executable named
// afterwards takes its place, and a program set later takes that one's.
TEST_F(CheckedProgramTest, ProcessStartsTheCheckedProgramUntilAnotherExecutableIsNamed) {
  const auto checked = checked_program::open(script("checked", "checked"), signature_rule::none);
  ASSERT_TRUE(checked);
  const std::string other = script("other", "other");
  const struct {
    const char* name;
    bool then_executable;  // an executable named after the program
    bool then_program;     // and the program set again after that
    const char* expected;
  } cases[] = {{"the program", false, false, "checked"},
               {"an executable named afterwards", true, false, "other"},
               {"the program set again", true, true, "checked"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process process(checked);
    if (c.then_executable) process.setExecutable(std::string(other));
    if (c.then_program) process.setProgram(checked);
    EXPECT_EQ(process.executable(), c.then_executable && !c.then_program ? other : checked->path());
    ASSERT_TRUE(process.spawn(false, {}));
    ASSERT_TRUE(process.wait());
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_EQ(qorv::test::read_file(ran()), c.expected);
  }
}

}  // namespace
}  // namespace qorv::platform
