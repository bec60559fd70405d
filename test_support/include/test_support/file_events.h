#pragma once
// The opens and reads of one file as the kernel reports them (inotify), for a test that shows how
// many times a call opened a file and whether it read any of it. Made, read and destroyed on the
// test's own thread; the watch is on the file itself, so a file renamed onto its name afterwards is
// not watched.
//
//   qorv::test::file_events events(folder / "state.json");
//   reader.read("state.json");
//   EXPECT_EQ(events.take().opened, 1);

#include <filesystem>

namespace qorv::test {

class file_events {
 public:
  // Throws std::runtime_error when the file cannot be watched.
  explicit file_events(const std::filesystem::path& file);
  ~file_events();
  file_events(const file_events&) = delete;
  file_events& operator=(const file_events&) = delete;

  struct counts {
    int opened = 0;
    // Reads that returned bytes (the kernel reports no read of nothing); reads in a row count once.
    int read = 0;
  };
  // What happened to the file since the watch began or the last take.
  counts take();

 private:
  int fd_ = -1;
};

}  // namespace qorv::test
