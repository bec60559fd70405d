#include "protocol/json.h"

#include <memory>

namespace qorv::protocol {

JsonStatus to_json(const google::protobuf::Message& message, std::string* out,
                   const JsonPrint& options) {
  google::protobuf::util::JsonPrintOptions print;
  print.add_whitespace = options.whitespace;
  print.always_print_primitive_fields = options.print_primitive_fields;
  out->clear();
  return google::protobuf::util::MessageToJsonString(message, out, print);
}

JsonStatus from_json(std::string_view text, google::protobuf::Message* message,
                     const JsonParse& options) {
  google::protobuf::util::JsonParseOptions parse;
  parse.ignore_unknown_fields = options.ignore_unknown_fields;
  parse.case_insensitive_enum_parsing = options.case_insensitive_enums;
  // Parse into a scratch record so that a failure leaves the caller's record untouched.
  std::unique_ptr<google::protobuf::Message> scratch(message->New());
  JsonStatus status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(text.data(), text.size()), scratch.get(), parse);
  if (status.ok()) message->GetReflection()->Swap(message, scratch.get());
  return status;
}

std::string to_log_json(const google::protobuf::Message& message) {
  std::string out;
  const JsonStatus status = to_json(message, &out, JsonPrint{true, true});
  return status.ok() ? out : status.ToString();
}

std::string example_json(const google::protobuf::Message& prototype) {
  std::unique_ptr<google::protobuf::Message> fresh(prototype.New());
  return to_log_json(*fresh);
}

}  // namespace qorv::protocol
