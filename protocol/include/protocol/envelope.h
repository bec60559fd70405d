#pragma once
// Names of the envelope's verbs and result codes, as the router prints them in its log texts.

#include <string>

#include "common_protocol/message.pb.h"

namespace qorv::protocol {

// The declared name of a verb number (for example "GET"); empty for a number the schema does not
// declare. Envelopes keep undeclared numbers, so callers must not assume a name exists.
std::string verb_name(int verb);

// The declared name of a result code (for example "NO_SUCH_PATH"); empty when undeclared.
std::string result_code_name(int code);

}  // namespace qorv::protocol
