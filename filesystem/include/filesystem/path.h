#pragma once
// qorv::filesystem::path: the code base's one path type. It speaks the Windows path grammar on
// every build (root names "C:", "\\server", "\\?\"; `\` and `/` both separators, `\` preferred),
// whatever the host's own grammar is. Text is kept exactly as given: construction never
// normalises separators, case, "." / ".." elements or long-path prefixes.
//
// Narrow text at the boundary is UTF-8; the native form is a std::wstring. A path is a plain
// value (copies are deep, nothing is shared) and may be used from one thread at a time.

#include <cstddef>
#include <string>

namespace qorv::filesystem {

class path {
 public:
  using value_type = wchar_t;
  using string_type = std::wstring;
  static constexpr wchar_t preferred_separator = L'\\';

  path();
  path(const std::string& utf8);  // NOLINT(google-explicit-constructor): paths convert from text
  path(const char* utf8);         // NOLINT: a null pointer gives an empty path
  path(const std::wstring& wide);  // NOLINT
  path(const wchar_t* wide);       // NOLINT: a null pointer gives an empty path
  path(const path& other);
  path(path&& other) noexcept;
  path& operator=(const path& other);
  path& operator=(path&& other) noexcept;
  ~path();

  // Join by the append rule: an absolute right side, or one with another root name, replaces the
  // left; one that starts at a root directory keeps only the left's root name; otherwise a `\` is
  // put between them only when the left ends in a file name.
  path& operator/=(const path& other);
  // Raw concatenation, no separator.
  path& operator+=(const path& other);

  bool empty() const noexcept;

  // UTF-8 text (as stored, and with every `\` turned into `/`).
  std::string string() const;
  std::string generic_string() const;
  const std::wstring& wstring() const noexcept;
  const std::wstring& native() const noexcept { return wstring(); }
  const wchar_t* c_str() const noexcept;

  // Turns every `/` into `\` in place.
  path& make_preferred();

  path root_name() const;
  path root_directory() const;
  path root_path() const;
  path relative_path() const;
  path parent_path() const;
  path filename() const;
  // Stem and extension stop at a ':' that opens an alternate data stream; ".", ".." and a name
  // whose only dot is its first character have no extension.
  path stem() const;
  path extension() const;

  bool has_root_name() const;
  bool has_root_directory() const;
  bool has_root_path() const;
  bool has_relative_path() const;
  bool has_parent_path() const;
  bool has_filename() const;
  bool has_stem() const;
  bool has_extension() const;
  // "C:\x", "\\server\share", "\\?\x" are absolute; "C:x" and "\x" are not.
  bool is_absolute() const;
  bool is_relative() const { return !is_absolute(); }

  // Removes the last element in place (a trailing separator stays) and returns a copy.
  path remove_filename();
  // Replaces the extension in place and returns a copy. The argument is narrow text in the
  // process locale's encoding; a leading dot is added when missing; empty removes the extension.
  path replace_extension(const std::string& replacement = std::string());
  path replace_filename(const path& replacement);

  path lexically_normal() const;
  path lexically_relative(const path& base) const;

  // Element-wise comparison: `/` and `\` are equal and a run of separators counts as one.
  int compare(const path& other) const;

  // Iterates the root name, the root directory (one separator) and each file name; a trailing
  // separator yields one empty element. The iterated path must outlive the iterator.
  class iterator {
   public:
    iterator() = default;

    path operator*() const;
    iterator& operator++();
    iterator operator++(int);
    bool operator!=(const iterator& other) const;
    bool operator==(const iterator& other) const { return !(*this != other); }

   private:
    friend class path;
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    const path* owner_ = nullptr;
    std::size_t pos_ = npos;  // offset of the current element in the owner's text; npos at the end
    std::size_t len_ = 0;
  };
  using const_iterator = iterator;

  iterator begin() const;
  iterator end() const;

 private:
  std::wstring text_;
};

path operator/(const path& left, const path& right);
bool operator==(const path& left, const path& right);
bool operator!=(const path& left, const path& right);
bool operator<(const path& left, const path& right);

}  // namespace qorv::filesystem
