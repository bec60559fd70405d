// Walks over folder trees: directory iterators, the tree copy and the recursive removal.
#include "filesystem/directory_iterator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "filesystem/filesystem_error.h"
#include "native.h"
#include "utils/string/unicode.h"

namespace qorv::filesystem {
namespace {

namespace stdfs = std::filesystem;

file_type type_of_dirent(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return file_type::regular;
    case DT_DIR: return file_type::directory;
    case DT_LNK: return file_type::symlink;
    case DT_BLK: return file_type::block;
    case DT_CHR: return file_type::character;
    case DT_FIFO: return file_type::fifo;
    case DT_SOCK: return file_type::socket;
    default: return file_type::none;
  }
}

// The entry's name as a path element. A Linux name may hold bytes that are no UTF-8; the strict
// conversion would give an empty element, and the entry would then stand for its own folder (a
// copy would copy the folder into itself without end). Such bytes become U+FFFD instead: the entry
// keeps a name of its own, and operations on it report it as not found.
path element(const std::string& name) {
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return path(std::wstring(name.begin(), name.end()));
  std::wstring wide;
  utils::string::unicode::multibyte_to_wide(utils::string::unicode::kCodePageUtf8, 0, name, wide);
  return path(wide);
}

// An open folder listing.
struct Listing {
  detail::folder_listing dir;
  path folder;
  dev_t device = 0;  // the open folder's identity, whatever name led to it
  ino_t inode = 0;

  Listing() = default;
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  Listing(Listing&& other) noexcept = default;

  // Opens the folder; a file where the folder should be is "directory name invalid".
  std::error_code open(const path& p) {
    const std::string lp = detail::to_linux(p);
    dir = detail::folder_listing(::opendir(lp.c_str()));
    if (!dir) {
      const int err = errno;
      if (err == ENOTDIR) {
        struct stat st {};
        if (::stat(lp.c_str(), &st) == 0) return detail::win32_error(detail::kErrorDirectory);
      }
      if (err == ENOENT) return detail::win32_error(detail::kErrorPathNotFound);
      return detail::from_errno(err, lp);
    }
    folder = p;
    struct stat st {};
    if (::fstat(::dirfd(dir.get()), &st) == 0) {
      device = st.st_dev;
      inode = st.st_ino;
    }
    return {};
  }

  // Next entry other than "." and ".."; false at the end. A read error throws the standard error.
  bool next(std::string& name, file_type& type, const char* what) {
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(dir.get());
      if (e == nullptr) {
        if (errno != 0) {
          throw stdfs::filesystem_error(what, std::error_code(errno, std::generic_category()));
        }
        return false;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      name = e->d_name;
      type = type_of_dirent(e->d_type);
      if (type == file_type::none) {
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = detail::type_of_mode(st.st_mode);
      }
      return true;
    }
  }
};

}  // namespace

// directory_entry ---------------------------------------------------------------------------

struct directory_entry::data {
  qorv::filesystem::path p;
  file_type type = file_type::none;
};

directory_entry::directory_entry() : data_(std::make_unique<data>()) {}
directory_entry::directory_entry(const qorv::filesystem::path& p, file_type type)
    : data_(std::make_unique<data>(data{p, type})) {}
directory_entry::directory_entry(qorv::filesystem::path&& p, file_type type)
    : data_(std::make_unique<data>(data{std::move(p), type})) {}
directory_entry::directory_entry(const directory_entry& other) : data_(std::make_unique<data>(*other.data_)) {}
directory_entry& directory_entry::operator=(const directory_entry& other) {
  if (this != &other) *data_ = *other.data_;
  return *this;
}
directory_entry& directory_entry::operator=(directory_entry&& other) noexcept {
  data_.swap(other.data_);
  return *this;
}
directory_entry::~directory_entry() = default;
qorv::filesystem::path directory_entry::path() const { return data_->p; }
file_type directory_entry::symlink_type() const noexcept { return data_->type; }

// directory_iterator ------------------------------------------------------------------------

struct directory_iterator::state {
  Listing listing;
  directory_entry current;
  bool at_end = false;

  void advance() {
    std::string name;
    file_type type = file_type::none;
    if (listing.next(name, type, "directory_iterator::operator++")) {
      current = directory_entry(listing.folder / element(name), type);
    } else {
      at_end = true;
    }
  }
};

namespace {

// Shared by both iterators: copies share one enumeration; the end iterator holds none, and a state
// that reached its end compares equal to it.
template <typename State>
bool ended(const std::shared_ptr<State>& s) {
  return !s || s->at_end;
}

template <typename State>
void advance_shared(std::shared_ptr<State>& s) {
  if (!ended(s)) s->advance();
  if (ended(s)) s.reset();
}

template <typename State>
bool differ(const std::shared_ptr<State>& a, const std::shared_ptr<State>& b) {
  if (ended(a) && ended(b)) return false;
  return a != b;
}

}  // namespace

directory_iterator::directory_iterator() : entry_(std::make_unique<directory_entry>()) {}

directory_iterator::directory_iterator(const path& p) : directory_iterator() {
  std::error_code ec;
  *this = directory_iterator(p, directory_options::none, ec);
  if (ec) detail::throw_error("directory_iterator::directory_iterator", p, ec);
}

directory_iterator::directory_iterator(const path& p, std::error_code& ec)
    : directory_iterator(p, directory_options::none, ec) {}

directory_iterator::directory_iterator(const path& p, directory_options options, std::error_code& ec)
    : directory_iterator() {
  auto s = std::make_shared<state>();
  ec = s->listing.open(p);
  if (ec) {
    const auto skip = static_cast<std::uint32_t>(options) & static_cast<std::uint32_t>(directory_options::skip_permission_denied);
    if (skip != 0 && ec.value() == detail::kErrorAccessDenied) ec.clear();
    return;
  }
  s->advance();
  if (!s->at_end) state_ = std::move(s);
}

directory_iterator::directory_iterator(const directory_iterator& other)
    : state_(other.state_), entry_(std::make_unique<directory_entry>(*other.entry_)) {}

directory_iterator& directory_iterator::operator=(const directory_iterator& other) {
  if (this != &other) {
    state_ = other.state_;
    *entry_ = *other.entry_;
  }
  return *this;
}

directory_iterator::~directory_iterator() = default;

const directory_entry& directory_iterator::operator*() {
  if (state_) *entry_ = state_->current;
  return *entry_;
}

directory_iterator& directory_iterator::operator++() {
  advance_shared(state_);
  return *this;
}

bool directory_iterator::operator!=(const directory_iterator& other) const { return differ(state_, other.state_); }

directory_iterator begin(const directory_iterator& it) { return it; }
directory_iterator end(const directory_iterator&) { return directory_iterator(); }

// recursive_directory_iterator --------------------------------------------------------------

struct recursive_directory_iterator::state {
  std::vector<Listing> stack;
  directory_entry current;
  bool at_end = false;
  bool descend_next = false;  // the current entry is a folder to enter on the next advance

  void advance() {
    if (descend_next) {
      descend_next = false;
      Listing child;
      const std::error_code ec = child.open(current.path());
      if (ec) {
        throw stdfs::filesystem_error("recursive_directory_iterator::operator++",
                                      stdfs::path(current.path().string()), ec);
      }
      // A name that maps back onto a folder being walked (a path cut short where it is mapped)
      // would be walked without end: its entries are listed, not entered.
      const bool ancestor = std::any_of(stack.begin(), stack.end(), [&](const Listing& open) {
        return open.device == child.device && open.inode == child.inode;
      });
      if (!ancestor) stack.push_back(std::move(child));
    }
    while (!stack.empty()) {
      std::string name;
      file_type type = file_type::none;
      if (stack.back().next(name, type, "recursive_directory_iterator::operator++")) {
        current = directory_entry(stack.back().folder / element(name), type);
        descend_next = type == file_type::directory;  // links are never entered
        return;
      }
      stack.pop_back();
    }
    at_end = true;
  }
};

recursive_directory_iterator::recursive_directory_iterator() : entry_(std::make_unique<directory_entry>()) {}

recursive_directory_iterator::recursive_directory_iterator(const path& p) : recursive_directory_iterator() {
  std::error_code ec;
  *this = recursive_directory_iterator(p, ec);
  if (ec) detail::throw_error("recursive_directory_iterator::recursive_directory_iterator", p, ec);
}

recursive_directory_iterator::recursive_directory_iterator(const path& p, std::error_code& ec)
    : recursive_directory_iterator() {
  auto s = std::make_shared<state>();
  Listing top;
  ec = top.open(p);
  if (ec) return;
  s->stack.push_back(std::move(top));
  s->advance();
  if (!s->at_end) state_ = std::move(s);
}

recursive_directory_iterator::recursive_directory_iterator(const recursive_directory_iterator& other)
    : state_(other.state_), entry_(std::make_unique<directory_entry>(*other.entry_)) {}

recursive_directory_iterator& recursive_directory_iterator::operator=(const recursive_directory_iterator& other) {
  if (this != &other) {
    state_ = other.state_;
    *entry_ = *other.entry_;
  }
  return *this;
}

recursive_directory_iterator::~recursive_directory_iterator() = default;

const directory_entry& recursive_directory_iterator::operator*() {
  if (state_) *entry_ = state_->current;
  return *entry_;
}

recursive_directory_iterator& recursive_directory_iterator::operator++() {
  advance_shared(state_);
  return *this;
}

bool recursive_directory_iterator::operator!=(const recursive_directory_iterator& other) const { return differ(state_, other.state_); }

int recursive_directory_iterator::depth() const {
  return state_ ? static_cast<int>(state_->stack.size()) - 1 : 0;
}

recursive_directory_iterator begin(const recursive_directory_iterator& it) { return it; }
recursive_directory_iterator end(const recursive_directory_iterator&) { return recursive_directory_iterator(); }

}  // namespace qorv::filesystem
