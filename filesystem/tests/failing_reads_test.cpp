// Reads of the file layer that fail, as a failing disk's would: the failure is answered,
// never taken for the end of a shorter file (a state read short would be taken for the whole).

#include <ios>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "filesystem/no_follow.h"
#include "filesystem/read_stream.h"
#include "fs_test_support.h"
#include "test_support/failing_reads.h"

namespace {

namespace fs = qorv::filesystem;
using qorv::fs_test::put;

class FailingReads : public qorv::fs_test::OpenedFolderTest {};

TEST_F(FailingReads, AFailedReadIsAnErrorNeverAnEmptyFile) {
  put(root.drive_c("d/state"), std::string(100, 's'));
  qorv::test::FailingReads failing(root.drive_c("d/state").string(), 0);
  {
    std::error_code ec;
    bool whole = false;
    const std::string read = d.read_file("state", 1000, whole, ec);
    EXPECT_TRUE(ec) << "read " << read.size() << " bytes, whole " << whole;
    EXPECT_TRUE(read.empty());
  }
  std::error_code ec;
  const fs::file_handle file = d.open_file("state", ec);
  ASSERT_TRUE(file) << ec.message();
  {
    fs::read_stream stream;
    ASSERT_TRUE(file.open_stream(stream));
    std::string piece(100, '\0');
    stream.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    EXPECT_TRUE(stream.bad()) << "a failed read sets badbit, not only the end";
  }
  {
    fs::read_stream stream;
    ASSERT_TRUE(file.open_stream(stream));
    EXPECT_THROW(std::string(std::istreambuf_iterator<char>(stream), {}), std::ios_base::failure);
  }
  EXPECT_GT(failing.failed(), 0);
}

}  // namespace
