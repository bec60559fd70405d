// Every value an unsigned answer may set about a build, and a build's roles.
#include "pipeline/check/unsigned_values.h"

#include <array>
#include <map>

namespace qorv::pipeline {

using qorv::protocol::updates::Depository;

namespace {

using qorv::protocol::updates::Depot;

// Text of a field, each piece with its length, so that no two values run together the same way.
std::string piece(const std::string& text) { return std::to_string(text.size()) + ':' + text; }

// Joins the texts in list order, so a reordered list gives another result. {"ab", "c"} becomes
// "2:ab1:c" and {"a", "bc"} becomes "1:a2:bc", though both would read "abc" without the lengths.
std::string pieces(const google::protobuf::RepeatedPtrField<std::string>& texts) {
  std::string text;
  for (const auto& one : texts) text += piece(one);
  return text;
}

constexpr auto honest = undone_by::honest_answer;
constexpr auto details = unsigned_document::details;
using member = details_member;

// Row order matters: first_difference() reports the earliest row that differs, so a missing depot
// shows up as the depot list before the rows for single depot fields are compared. A member::build
// row must carry the getter that takes a Depository, and a member::depot row passes nullptr there
// and carries the one that takes a Depot, because details_value() calls them without checking.
// Protobuf getters return the default for an unset field, so an unset required and a false one
// both give "0".
const std::array kValues{
    unsigned_value{"the offered build id", unsigned_document::summary, member::none, ""},
    unsigned_value{"the build id", details, member::build, "build_id", honest,
                   [](const Depository& d) { return d.build_id(); }},
    unsigned_value{"the version text", details, member::build, "version", honest,
                   [](const Depository& d) { return d.version(); }},
    unsigned_value{"the branch", details, member::build, "branch", honest,
                   [](const Depository& d) { return d.branch(); }},
    unsigned_value{"the access group", details, member::group, ""},
    unsigned_value{"the depot list", details, member::depot_names, "name"},
    unsigned_value{"a depot's address", details, member::depot, "url", honest, nullptr,
                   [](const Depot& d) { return d.url(); }},
    unsigned_value{"a depot's size", details, member::depot, "size", honest, nullptr,
                   [](const Depot& d) { return std::to_string(d.size()); }},
    unsigned_value{"a depot's MAC", details, member::depot, "mac", honest, nullptr,
                   [](const Depot& d) { return d.mac(); }},
    unsigned_value{"a depot's signatures", details, member::depot, "signatures", honest, nullptr,
                   [](const Depot& d) { return d.signatures().SerializeAsString(); }},
    unsigned_value{"a depot's cipher", details, member::depot, "cipher_suite", honest, nullptr,
                   [](const Depot& d) { return d.cipher_suite(); }},
    unsigned_value{"a depot's key", details, member::depot, "key", honest, nullptr,
                   [](const Depot& d) { return d.key(); }},
    unsigned_value{"a depot's iv", details, member::depot, "iv", honest, nullptr,
                   [](const Depot& d) { return d.iv(); }},
    unsigned_value{"a depot's dependencies", details, member::depot, "depends_on", honest, nullptr,
                   [](const Depot& d) { return pieces(d.depends_on()); }},
    unsigned_value{"whether a depot is required", details, member::depot, "required", honest, nullptr,
                   [](const Depot& d) { return std::string(d.required() ? "1" : "0"); }},
    unsigned_value{"a group's stamp", unsigned_document::time_stamp, member::none, ""},
    unsigned_value{"the key document's key names", unsigned_document::key_document, member::none, ""},
    unsigned_value{"a key's bytes", unsigned_document::key_document, member::none, "", undone_by::failed_open},
    unsigned_value{"the key document's stamp", unsigned_document::key_document, member::none, ""},
    unsigned_value{"the channel's name", unsigned_document::channel_setting, member::none, "", undone_by::setting},
    unsigned_value{"the channel's additional groups", unsigned_document::channel_setting, member::none, "",
                   undone_by::setting},
};

constexpr std::array kRoles{
    build_role_name{build_role::first_offer, "first offer (none installed)"},
    build_role_name{build_role::offered, "offered (another build installed)"},
    build_role_name{build_role::prepared, "prepared"},
    build_role_name{build_role::offered_then_not, "prepared, then a summary offered another build"},
    build_role_name{build_role::installed, "installed"},
};

}  // namespace

// The span views a table with static storage, so it and pointers to its rows stay valid after the
// call.
std::span<const unsigned_value> unsigned_values() { return kValues; }

std::span<const build_role_name> build_roles() { return kRoles; }

// Gives text meant for comparing the same row across two builds, not for display. A build field
// comes back as it is, the group is the caller's argument whatever the build holds, and a row
// outside the details gives an empty string.
std::string details_value(const unsigned_value& value, const Depository& build, const std::string& group) {
  switch (value.member) {
    case details_member::none:
      return {};
    case details_member::build:
      return value.of_build(build);
    case details_member::group:
      return group;
    case details_member::depot_names:
    case details_member::depot: {
      // By name, in any order: the details may list the same depots otherwise. Every entry counts:
      // a name given twice (in a record kept from before such details were refused) is no list of
      // one depot of that name.
      std::multimap<std::string, std::string> by_name;
      for (const auto& depot : build.depots())
        by_name.emplace(depot.name(), value.member == details_member::depot ? value.of_depot(depot) : std::string());
      // The map sorts by name, and entries of the same name keep their listed order. For the size
      // row, depots b of 5 and a of 12 give "1:a2:121:b1:5" in whichever order they are listed.
      // For the depot list each member is empty, so the same two give "1:a0:1:b0:".
      std::string text;
      for (const auto& [name, member] : by_name) text += piece(name) + piece(member);
      return text;
    }
  }
  return {};
}

// Returns a pointer into kValues, not owned by the caller, or null when no compared row differs.
// If both the version and a depot's size changed, the version row is returned.
const unsigned_value* first_difference(const Depository& stored, const Depository& offered) {
  for (const auto& value : kValues) {
    // A Depository does not carry the group, so comparing it here would set one empty string
    // against another.
    if (value.document != unsigned_document::details || value.member == details_member::group) continue;
    if (details_value(value, stored, {}) != details_value(value, offered, {})) return &value;
  }
  return nullptr;
}

// The order of the tests decides: a build that is both installed and prepared counts as installed.
// With "5" installed and "7" prepared, build "7" is prepared when group is set and
// offered_then_not when it is empty. The empty checks keep an empty build from matching an empty
// installed or prepared id.
build_role role_of(const std::string& build, const std::string& installed, const std::string& prepared,
                   const std::string& group) {
  if (!build.empty() && build == installed) return build_role::installed;
  if (!build.empty() && build == prepared) return group.empty() ? build_role::offered_then_not : build_role::prepared;
  return installed.empty() ? build_role::first_offer : build_role::offered;
}

}  // namespace qorv::pipeline
