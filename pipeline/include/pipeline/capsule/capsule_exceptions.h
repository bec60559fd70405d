#pragma once
// The errors of capsule reading, decryption, decompression and delta patching. Each carries only
// its text; callers tell them apart by type.

#include <stdexcept>
#include <string>

namespace qorv::pipeline {

// A file could not be opened, read or written, or a container ended early.
class io_exception : public std::runtime_error {
 public:
  explicit io_exception(const std::string& what) : std::runtime_error(what) {}
};

// A container is malformed or asks for something we refuse (unknown magic, bad JSON, a name that
// leaves the depot folder, an unsupported key or compression).
class capsule_exception : public io_exception {
 public:
  explicit capsule_exception(const std::string& what) : io_exception(what) {}
};

// The AES-GCM cipher could not be set up or run.
class evp_exception : public io_exception {
 public:
  explicit evp_exception(const std::string& what) : io_exception(what) {}
};

// The xz decoder refused its input or its limits.
class xz_exception : public io_exception {
 public:
  explicit xz_exception(const std::string& what) : io_exception(what) {}
};

// A VCDIFF delta could not be applied.
class xdelta_exception : public std::runtime_error {
 public:
  explicit xdelta_exception(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace qorv::pipeline
