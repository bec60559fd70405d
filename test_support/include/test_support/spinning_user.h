#pragma once
// A real second user (other_user.h) re-making her entry at a name in a tight loop, folders
// (mkdir, rmdir) or links (symlink, unlink), while a privileged step takes the name again and
// again. `marks` is a folder she may write (her "spinning" and the test's "stop" marks go there).
//
//   spinning_user her(program_data / "Product", /*links=*/false, program_data);
//   ASSERT_TRUE(her.spinning());
//   ... the privileged takes ...
//   EXPECT_EQ(her.stop(), 0);

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "test_support/command.h"
#include "test_support/other_user.h"

namespace qorv::test {

class spinning_user {
 public:
  spinning_user(const std::filesystem::path& at, bool links, const std::filesystem::path& marks)
      : stop_(marks / "stop"), spinning_(marks / "spinning") {
    user_ = start_as_other_user([at, links, this] {
      // Bounded: the test's takes end long before; the stop mark ends it sooner.
      for (long i = 0; i < 50000000; ++i) {
        if ((links ? ::symlink("/", at.c_str()) : ::mkdir(at.c_str(), 0777)) == 0) {
          if (i < 1000 && !std::filesystem::exists(spinning_)) std::ofstream(spinning_).put('1');
          links ? ::unlink(at.c_str()) : ::rmdir(at.c_str());
        }
        if ((i & 1023) == 0 && std::filesystem::exists(stop_)) return 0;
      }
      return 1;
    });
  }
  ~spinning_user() { stop(); }
  spinning_user(const spinning_user&) = delete;
  spinning_user& operator=(const spinning_user&) = delete;

  // Whether her loop runs (waited for before the first take; only a hung start takes hung_bound()).
  bool spinning() const { return user_ > 0 && wait_for_file(spinning_); }
  // Ends her loop; its exit status (0: stopped by the mark), -1 when she never ran.
  int stop() {
    if (user_ <= 0) return -1;
    std::ofstream(stop_).put('1');
    const int status = wait_for_other_user(user_);
    user_ = -1;
    std::error_code ec;
    std::filesystem::remove(stop_, ec);
    std::filesystem::remove(spinning_, ec);
    return status;
  }

 private:
  std::filesystem::path stop_;
  std::filesystem::path spinning_;
  pid_t user_ = -1;
};

}  // namespace qorv::test
