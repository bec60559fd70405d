#pragma once
// Access tokens: who a process or thread acts as, built from machine.json.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "handle_table.h"

namespace qorv::winapi::detail {

struct TokenGroup {
  std::wstring sid;
  DWORD attributes = 0;
};

class Token : public KernelObject {
 public:
  ObjectKind kind() const override { return ObjectKind::token; }
  std::wstring user_name;
  std::wstring domain;
  std::wstring user_sid;
  std::int64_t uid = -1;  // the Linux uid standing for the user; -1: none
  std::wstring profile;   // Windows path
  DWORD session = 0;
  DWORD type = 1;         // 1 primary, 2 impersonation
  DWORD impersonation_level = 0;
  bool elevated = false;
  std::vector<TokenGroup> groups;
  std::set<DWORD> enabled_privileges;  // guarded by the privileges lock of security.cpp
};

// The token of this process, from machine.json (user, session, elevation, service or not).
std::shared_ptr<Token> process_token();
// A token of a user of machine.json in a session; null when the user is unknown.
std::shared_ptr<Token> user_token(std::wstring_view user_name, DWORD session, bool elevated, bool service);
// The token the calling thread acts as: its impersonation token, else the process token.
std::shared_ptr<Token> effective_token();

}  // namespace qorv::winapi::detail
