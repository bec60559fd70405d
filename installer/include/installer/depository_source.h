#pragma once
// What the installer asks of the update pipeline: the current depository (its version and region)
// and whether a region condition holds for a region. The update pipeline implements it; tests give
// a fixed depository. Implementations answer from any thread.

#include <string>

#include "common_protocol/updates.pb.h"

namespace qorv::installer {

class depository_source {
 public:
  virtual ~depository_source() = default;

  // The depository of the current install slot; an empty record when none is stored.
  virtual protocol::updates::Depository get_current_depository() = 0;

  // True when the condition is ALLOW and `region` is one of its codes, or RESTRICT and it is not
  // (both sides compared the same way); an INVALID condition is never met.
  virtual bool check_region_valid(const std::string& region,
                                  const protocol::updates::RegionCondition& condition) = 0;
};

}  // namespace qorv::installer
