#pragma once
// The machine's region ("US", "CN", ...) for the installer's region export. Two services: one
// answers from the feature flag "pipl_cn_enabled" without the network, the other asks the region
// end point over HTTPS. Both run on the caller's thread and keep no state.
//
//   std::unique_ptr<qorv::pipl::IPiplRegionService> service = qorv::pipl::make_region_service();
//   std::string region = service->GetRegion();  // empty: no region known

#include <cstdint>
#include <memory>
#include <string>

#include "utils/expected.h"

namespace qorv::pipl {

class IPiplRegionService {
 public:
  virtual ~IPiplRegionService() = default;
  virtual std::string GetRegion() = 0;
};

// "CN" when "pipl_cn_enabled" is on, else "US".
class FeatureFlagRegionService : public IPiplRegionService {
 public:
  std::string GetRegion() override;
};

// The region end point's answer, or "" on any failure (logged).
class DefaultRegionService : public IPiplRegionService {
 public:
  std::string GetRegion() override;
};

// No region known (""), without the network.
class UnknownRegionService : public IPiplRegionService {
 public:
  std::string GetRegion() override { return {}; }
};

// The flag service when the flag store knows "pipl_cn_enabled" (whatever its value); the unknown
// region when it does not but a flag file of the process's own could not be read (that file may
// have held the flag: the end point's answer does not stand in for it); else the end-point service.
std::unique_ptr<IPiplRegionService> make_region_service();

// One exchange with the end point, limited to `timeout_ms` as a whole. A value of "" when the
// answer holds no region; an Error (code 0) when the request or the JSON failed.
Expected<std::string> retrieve_region(uint64_t timeout_ms);

// The region of an answer's body: the member "region" of a JSON object when it is two letters A-Z,
// else "" (after a warning for another text); an Error (code 0) when the body is no JSON.
Expected<std::string> region_from_answer(const std::string& body);

// The end point's address: $QORV_REGION_ENDPOINT when set (tests point it at a local server),
// else the product's region host.
std::string region_endpoint();

}  // namespace qorv::pipl
