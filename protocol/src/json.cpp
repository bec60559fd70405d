// Conversion of any schema record to and from protobuf's canonical JSON mapping.
#include "protocol/json.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/wrappers.pb.h>

#include <atomic>
#include <memory>
#include <random>
#include <vector>

namespace qorv::protocol {

namespace {

namespace gp = google::protobuf;

// Peer records may nest payloads inside payloads; deeper than this is not printed.
constexpr int kMaxPayloadDepth = 32;

// A payload that does not unpack into its type, and the text shown in its place.
struct Unreadable {
  std::string marker;
  std::string text;
};

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      // Peer text: anything but plain ASCII is shown as its byte value.
      static const char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

class PayloadChecker {
 public:
  // With `placeholders`, payloads that do not unpack are replaced by markers listed in `found`;
  // without, the first such payload fails the whole record.
  PayloadChecker(bool placeholders, std::vector<Unreadable>* found)
      : placeholders_(placeholders), found_(found) {}

  JsonStatus check(gp::Message& message, int depth) {
    const gp::Reflection* reflection = message.GetReflection();
    std::vector<const gp::FieldDescriptor*> fields;
    reflection->ListFields(message, &fields);
    for (const gp::FieldDescriptor* field : fields) {
      if (field->cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE) continue;
      if (field->is_repeated()) {
        const int n = reflection->FieldSize(message, field);
        for (int i = 0; i < n; ++i) {
          JsonStatus s = check_field(*reflection->MutableRepeatedMessage(&message, field, i), depth);
          if (!s.ok()) return s;
        }
      } else {
        JsonStatus s = check_field(*reflection->MutableMessage(&message, field), depth);
        if (!s.ok()) return s;
      }
    }
    return JsonStatus();
  }

 private:
  JsonStatus check_field(gp::Message& message, int depth) {
    if (message.GetDescriptor()->full_name() == gp::Any::descriptor()->full_name())
      return check_any(message, depth);
    return check(message, depth);
  }

  // Unpacks the payload into its own type and packs it again, so that the printer only ever
  // reads bytes that the parser accepted.
  JsonStatus check_any(gp::Message& any, int depth) {
    const gp::Descriptor* d = any.GetDescriptor();
    const gp::Reflection* r = any.GetReflection();
    const gp::FieldDescriptor* url_field = d->FindFieldByNumber(1);
    const gp::FieldDescriptor* value_field = d->FindFieldByNumber(2);
    const std::string url = r->GetString(any, url_field);
    const std::string value = r->GetString(any, value_field);
    if (url.empty() && value.empty()) return JsonStatus();
    const auto slash = url.rfind('/');
    const std::string name = slash == std::string::npos ? std::string() : url.substr(slash + 1);
    const gp::Descriptor* type =
        name.empty() ? nullptr : gp::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    std::unique_ptr<gp::Message> payload;
    if (type != nullptr && depth < kMaxPayloadDepth) {
      if (const gp::Message* prototype = gp::MessageFactory::generated_factory()->GetPrototype(type))
        payload.reset(prototype->New());
    }
    if (payload && payload->ParseFromString(value)) {
      payload->DiscardUnknownFields();
      JsonStatus s = check(*payload, depth + 1);
      if (!s.ok()) return s;
      r->SetString(&any, value_field, payload->SerializeAsString());
      return JsonStatus();
    }
    std::string shown = url.size() > 200 ? url.substr(0, 200) + "..." : url;
    std::string text = "<unreadable payload of type " + shown + ", " + std::to_string(value.size()) + " bytes>";
    if (!placeholders_) return gp::util::InvalidArgumentError(text);
    gp::StringValue stand_in;
    stand_in.set_value(marker(found_->size()));
    found_->push_back(Unreadable{stand_in.value(), std::move(text)});
    r->SetString(&any, url_field, "type.googleapis.com/" + gp::StringValue::descriptor()->full_name());
    r->SetString(&any, value_field, stand_in.SerializeAsString());
    return JsonStatus();
  }

  // Random per process, so that no peer text can pass for a marker.
  static std::string marker(size_t index) {
    static const std::string nonce = [] {
      std::random_device device;
      return std::to_string(device()) + "-" + std::to_string(device());
    }();
    return "qorv-unreadable-" + nonce + "-" + std::to_string(index) + "-";
  }

  bool placeholders_;
  std::vector<Unreadable>* found_;
};

// Replaces each marker's printed stand-in object ({"@type": ..., "value": "<marker>"}) with the
// placeholder text.
void replace_markers(std::string& json, const std::vector<Unreadable>& found) {
  for (const Unreadable& u : found) {
    const std::string quoted = "\"" + u.marker + "\"";
    const auto at = json.find(quoted);
    if (at == std::string::npos) continue;
    const auto open = json.rfind('{', at);
    const auto close = json.find('}', at + quoted.size());
    if (open == std::string::npos || close == std::string::npos) continue;
    json.replace(open, close - open + 1, json_string(u.text));
  }
}

JsonStatus print(const gp::Message& message, std::string* out, const JsonPrint& options,
                 bool placeholders) {
  gp::util::JsonPrintOptions print;
  print.add_whitespace = options.whitespace;
  print.always_print_primitive_fields = options.print_primitive_fields;
  out->clear();
  // The runtime's printer trusts the bytes of every payload (a packed field announcing more bytes
  // than it holds makes it loop), so it only ever sees a copy whose payloads were parsed first.
  std::unique_ptr<gp::Message> copy(message.New());
  copy->CopyFrom(message);
  copy->DiscardUnknownFields();
  std::vector<Unreadable> found;
  JsonStatus status = PayloadChecker(placeholders, &found).check(*copy, 0);
  if (!status.ok()) return status;
  status = gp::util::MessageToJsonString(*copy, out, print);
  if (status.ok()) replace_markers(*out, found);
  return status;
}

}  // namespace

JsonStatus to_json(const google::protobuf::Message& message, std::string* out,
                   const JsonPrint& options) {
  return print(message, out, options, false);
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
  const JsonStatus status = print(message, &out, JsonPrint{true, true}, true);
  return status.ok() ? out : status.ToString();
}

std::string example_json(const google::protobuf::Message& prototype) {
  std::unique_ptr<google::protobuf::Message> fresh(prototype.New());
  return to_log_json(*fresh);
}

}  // namespace qorv::protocol
