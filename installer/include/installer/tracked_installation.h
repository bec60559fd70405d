#pragma once
// The installation record in memory, with a count of its changes.

#include <cstdint>
#include <utility>

#include "common_protocol/installer.pb.h"

namespace qorv::installer::detail {
// The installation record in memory and the number of changes made to it: every change goes
// through edit() or replace(), so that a save can tell at once that the record is as it last wrote
// it, without printing or comparing its entries (one a file).
class tracked_installation {
 public:
  const protocol::installer::Installation& get() const { return record_; }
  // The record to change: counted as a change whether or not the caller then changes anything.
  protocol::installer::Installation& edit() {
    ++changes_;
    return record_;
  }
  void replace(protocol::installer::Installation record) {
    record_ = std::move(record);
    ++changes_;
  }
  std::uint64_t changes() const { return changes_; }

 private:
  protocol::installer::Installation record_;
  std::uint64_t changes_ = 0;
};

}  // namespace qorv::installer::detail
