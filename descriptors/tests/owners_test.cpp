// The owners close what they hold on every way out, and only that: a released descriptor stays open,
// a failed close is reported to the caller that asks.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>
#include <utility>

#include <gtest/gtest.h>

#include "descriptors/descriptor.h"
#include "descriptors/folder_listing.h"

namespace {

using qorv::descriptors::c_stream;
using qorv::descriptors::descriptor;
using qorv::descriptors::folder_listing;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A new descriptor of the test's own: the read end of a pipe whose writer is gone.
int open_null() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  ::close(ends[1]);
  return ends[0];
}

const char* temporary_folder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr ? folder : "/tmp";
}

// An owner of each kind over a new descriptor, and the number of the descriptor it holds.
descriptor make(descriptor*) { return descriptor(open_null()); }
int number(const descriptor& d) { return d.get(); }
c_stream make(c_stream*) { return c_stream(::fdopen(open_null(), "r")); }
int number(const c_stream& s) { return ::fileno(s.get()); }
folder_listing make(folder_listing*) {
  return folder_listing(descriptor(::open(temporary_folder(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}
int number(const folder_listing& l) { return ::dirfd(l.get()); }

// What `T` holds is closed when it goes and when it is given another, and only then.
template <typename T>
void closes_on_every_way_out() {
  SCOPED_TRACE(typeid(T).name());
  int gone = -1;
  {
    const T held = make(static_cast<T*>(nullptr));
    ASSERT_TRUE(held);
    gone = number(held);
  }
  EXPECT_FALSE(is_open(gone));

  T first = make(static_cast<T*>(nullptr));
  T second = make(static_cast<T*>(nullptr));
  const int replaced = number(first);
  const int moved = number(second);
  first = std::move(second);
  EXPECT_FALSE(is_open(replaced));
  EXPECT_TRUE(is_open(moved));
  EXPECT_FALSE(second);
  T& self = first;
  first = std::move(self);
  EXPECT_TRUE(is_open(moved));
  T taken(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(number(taken), moved);
  taken = T();
  EXPECT_FALSE(is_open(moved));
}

TEST(Owners, EachClosesWhatItHoldsWhenItGoesOrIsGivenAnother) {
  closes_on_every_way_out<descriptor>();
  closes_on_every_way_out<c_stream>();
  closes_on_every_way_out<folder_listing>();
}

// Given its own number again it keeps it; released, it is the next owner's to close.
TEST(Owners, ADescriptorResetToItselfOrReleasedStaysOpen) {
  descriptor held(open_null());
  const int fd = held.get();
  held.reset(fd);
  ASSERT_TRUE(is_open(fd));
  EXPECT_EQ(held.get(), fd);
  descriptor next(held.release());
  EXPECT_FALSE(held);
  held.reset();
  EXPECT_TRUE(is_open(fd));
  next.reset(open_null());
  EXPECT_FALSE(is_open(fd));
}

// A caller that reports its close hears of its success, and of a failure: a descriptor that was no
// open one, a stream whose last buffered bytes found no reader (a pipe's write end). After the
// close nothing is held either way.
TEST(Owners, ACloseThatFailsSaysSo) {
  descriptor open(open_null());
  EXPECT_TRUE(open.close());
  EXPECT_FALSE(open);
  EXPECT_TRUE(open.close());  // nothing held
  c_stream stream(::fdopen(open_null(), "r"));
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream.close());
  EXPECT_FALSE(stream);

  const int unused = open_null();
  ASSERT_EQ(::close(unused), 0);
  descriptor stale(unused);
  errno = 0;
  EXPECT_FALSE(stale.close());
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(stale);

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  struct sigaction ignore {}, kept {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &kept), 0);
  c_stream full(::fdopen(ends[1], "w"));
  ASSERT_TRUE(full);
  ASSERT_GE(std::fputs("bytes that stay in the buffer", full.get()), 0);
  EXPECT_FALSE(full.close());
  ::sigaction(SIGPIPE, &kept, nullptr);
  EXPECT_FALSE(full);
  EXPECT_TRUE(full.close());
}

// Descriptor 0 is one like any other: a program started with its standard input closed gets 0 at
// its first open.
TEST(Owners, DescriptorZeroIsHeldAndClosedLikeAnyOther) {
  const int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 3);  // none when nothing is open there
  if (saved >= 0) {
    ASSERT_EQ(::close(0), 0);
  }
  ASSERT_EQ(open_null(), 0);
  descriptor closed(0);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(closed.close());
  EXPECT_FALSE(is_open(0));
  ASSERT_EQ(open_null(), 0);
  { const descriptor gone(0); }
  EXPECT_FALSE(is_open(0));
  if (saved >= 0) {
    ::dup2(saved, 0);
    ::close(saved);
  }
}

// A listing that cannot be made holds nothing, closes the descriptor it was given and keeps the
// reason in errno.
TEST(Owners, AListingOfWhatIsNoFolderClosesItsDescriptor) {
  const int fd = open_null();
  ASSERT_GE(fd, 0);
  errno = 0;
  const folder_listing listing{descriptor(fd)};
  EXPECT_FALSE(listing);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(is_open(fd));
}

}  // namespace
