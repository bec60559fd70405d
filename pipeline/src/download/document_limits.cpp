// What one update or key document may cost the process.
#include "pipeline/download/document_limits.h"

namespace qorv::pipeline {

namespace {

using nlohmann::json;

// Counts as the parser reads and stops it at the first value past a budget; keeps nothing.
class budget_counter : public nlohmann::json_sax<json> {
 public:
  explicit budget_counter(const document_limits& limits) : limits_(limits) {}

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return value(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  std::string refusal;  // why the budget stopped the parse

 private:
  bool value() {
    if (++values_ <= limits_.values) return true;
    refusal = "more than " + std::to_string(limits_.values) + " values";
    return false;
  }
  bool open() {
    if (++depth_ > limits_.depth) {
      refusal = "nested deeper than " + std::to_string(limits_.depth);
      return false;
    }
    return value();
  }
  bool close() {
    --depth_;
    return true;
  }

  const document_limits& limits_;
  std::size_t values_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

void check_json_budget(const std::string& text, const document_limits& limits) {
  budget_counter counter(limits);
  if (json::sax_parse(text, &counter, json::input_format_t::json, true, false)) return;
  if (!counter.refusal.empty()) throw document_too_large("The document is " + counter.refusal);
  // No JSON: the library's own error, from a parse that stops where the count did, within budget.
  const json partial = json::parse(text, nullptr, true, false);
  throw document_too_large("The document is not JSON");
}

json parse_bounded(const std::string& text, const document_limits& limits) {
  check_json_budget(text, limits);
  return json::parse(text, nullptr, true, false);
}

}  // namespace qorv::pipeline
