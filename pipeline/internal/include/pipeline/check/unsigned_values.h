#pragma once
// Every value an unsigned answer may set about a build, and the roles a build has when one comes.
// Nothing of the summary, the details, a time stamp or a key document is signed: the check takes
// the details' values through this list (a prepared build whose details differ in any of them is
// prepared again), and the road's tests take each entry through each role, so a value or role
// that joins the lists is judged and tested with the rest.

#include <span>
#include <string>
#include <string_view>

#include "common_protocol/updates.pb.h"

namespace qorv::pipeline {

enum class unsigned_document { summary, details, time_stamp, key_document, channel_setting };

// How a value of the details is read once parsed: a member of the build's record, a member of
// each of its depots (by name), the depots' names, or the group beside the record.
enum class details_member { none, build, depot, depot_names, group };

// What undoes a forged value: the next honest answer about the build; for a key's bytes (kept from
// first sight) a signed depot that does not open with them; for the channel, the next setting.
enum class undone_by { honest_answer, failed_open, setting };

struct unsigned_value {
  std::string_view name;
  unsigned_document document;
  details_member member;
  // The protobuf field that holds it (`Depository` for build members, `Depot` for depot members).
  std::string_view field;
  undone_by undone = undone_by::honest_answer;
  // That field read as text: equal texts are equal values.
  std::string (*of_build)(const qorv::protocol::updates::Depository&) = nullptr;
  std::string (*of_depot)(const qorv::protocol::updates::Depot&) = nullptr;
};

// Every value, in the order the documents give them.
std::span<const unsigned_value> unsigned_values();

// The value `value` of details (a build's record and its group) as text, so that two answers about
// one build compare; empty for a value no details give.
std::string details_value(const unsigned_value& value, const qorv::protocol::updates::Depository& build,
                          const std::string& group);

// The first value of the details, other than the group, in which two answers about one build
// differ (nothing when they name the same build): the group is replaced without the build.
const unsigned_value* first_difference(const qorv::protocol::updates::Depository& stored,
                                       const qorv::protocol::updates::Depository& offered);

// The role of a build when an answer about it comes.
enum class build_role {
  first_offer,       // nothing installed
  offered,           // another build installed, this one not prepared
  prepared,          // the next build, with its group
  offered_then_not,  // the next build, its group dropped (a summary offered another build, or lost)
  installed,
};

struct build_role_name {
  build_role role;
  std::string_view name;
};
std::span<const build_role_name> build_roles();

build_role role_of(const std::string& build, const std::string& installed, const std::string& prepared,
                   const std::string& group);

}  // namespace qorv::pipeline
