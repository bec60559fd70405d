#pragma once
// What the update check's groups and document jobs report beyond every job's sink: the channel and
// region the documents are read with, the judgement of details just parsed, and the ends of an
// update check and of an update-details request. The pipeline's update check implements it.

#include <string>
#include <vector>

#include "common_protocol/updates.pb.h"
#include "pipeline/access_group_info.h"
#include "pipeline/download/download_sink.h"

namespace qorv::pipeline {

// The end of an update check: the build the summary named (empty when it failed) and the access
// groups whose keys changed, in the order reported.
struct update_check_result {
  std::string build_id;
  std::vector<access_group_def> access_groups;
};

// A parsed update-details document: its depository, the build's access group and whether a key
// content document of the request was accepted. `taken` and `new_build` are the pipeline's
// judgement (take_details): the details were judged and taken, and they prepared a new next build.
struct details_result {
  qorv::protocol::updates::Depository depository;
  std::string build_access_group;
  bool keys_ready = false;
  bool taken = false;
  bool new_build = false;
};

class check_sink : public download_sink {
 public:
  using Channel = qorv::protocol::updates::Channel;

  // The stored channel with the keymaster's access groups.
  virtual Channel channel_configuration() = 0;
  // The region of the current depository.
  virtual std::string current_region() = 0;
  // Details just parsed, before anything of them takes effect: judged against the check that asked
  // for them and, when taken, what they set is committed in this one step (the build's access
  // group and the next build; `taken`, `new_build` and the group whose keys to fetch are filled
  // in). False when they are refused (the error is set) or no check asks for them: nothing changed,
  // and no key of their group is fetched.
  virtual bool take_details(details_result& details) {
    details.taken = true;
    return true;
  }
  virtual void on_update_check_result(const update_check_result& result) = 0;
  virtual void on_update_details_result(const details_result& result) = 0;
};

}  // namespace qorv::pipeline
