#pragma once
// The depot temporaries' tests share one fixture: a product data folder below a folder users may
// also write (as below ProgramData), the temporaries opened there, files made in them and aged.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "filesystem/data_folder.h"
#include "filesystem/open_files.h"
#include "pipeline/depot_file/depot_temporaries.h"
#include "test_support/temp_machine_root.h"

namespace qorv::pipeline::test {

class depot_temporaries_fixture : public ::testing::Test {
 protected:
  // The temporaries of the data folder, as the pipeline opens them (which also clears left-overs).
  std::shared_ptr<const depot_temporaries> open() {
    std::error_code ec;
    auto temporaries =
        depot_temporaries::open(qorv::filesystem::open_data_folder(data.string(), ec), data.string(), ec);
    EXPECT_TRUE(temporaries) << ec.message();
    return temporaries;
  }
  // A new file of `temporaries` holding `bytes`; its name.
  std::string make(const depot_temporaries& temporaries, const std::string& bytes = {}) {
    std::error_code ec;
    std::string name;
    auto file = temporaries.create(name, ec);
    EXPECT_TRUE(file) << ec.message();
    if (file && !bytes.empty()) {
      EXPECT_TRUE(file.append(bytes, false, ec)) << ec.message();
    }
    return name;
  }
  // Sets the last write of `name` in the temporaries' folder `by` before now (a link itself).
  void age(const std::string& name, std::chrono::minutes by) {
    const std::filesystem::path p = folder / name;
    struct timespec times[2] = {};
    const auto when = std::chrono::system_clock::now() - by;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = std::chrono::system_clock::to_time_t(when);
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }

  qorv::test::TempDir dir;
  // Users may make folders beside the product's, as below ProgramData.
  std::filesystem::path shared = dir.path() / "ProgramData";
  std::filesystem::path data = shared / "Product";
  std::filesystem::path folder = data / depot_temporaries::folder_name;
  std::filesystem::path outside = dir.path() / "outside";
};

}  // namespace qorv::pipeline::test
