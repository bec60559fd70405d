// Names of the envelope's verbs and result codes, as the router prints them.
#include "protocol/envelope.h"

#include <google/protobuf/descriptor.h>

namespace qorv::protocol {
namespace {

std::string value_name(const google::protobuf::EnumDescriptor* type, int number) {
  const google::protobuf::EnumValueDescriptor* value = type->FindValueByNumber(number);
  return value != nullptr ? value->name() : std::string();
}

}  // namespace

std::string verb_name(int verb) {
  return value_name(Message_Verb_descriptor(), verb);
}

std::string result_code_name(int code) {
  return value_name(Result_Code_descriptor(), code);
}

}  // namespace qorv::protocol
