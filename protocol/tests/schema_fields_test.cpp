// Every message of every schema file under common_protocol/ and protocol/ against the field list
// that the suite's other programs share (tests/data/schema_fields.tsv: message, number, name, type,
// label, one field a line): the same fields with the same numbers, names, types and labels, and no
// field or message that the list does not name. A field added here that the list does not give
// could collide with one another program adds under the same number.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/build_paths.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

struct FieldRow {
  std::string name, type, label;
};

// message -> number -> the listed field.
using FieldList = std::map<std::string, std::map<int, FieldRow>>;

FieldList read_list() {
  FieldList list;
  std::ifstream in(std::filesystem::path(qorv::build::source_dir) / "protocol/tests/data/schema_fields.tsv");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream cells(line);
    std::string message, number, name, type, label;
    std::getline(cells, message, '\t');
    std::getline(cells, number, '\t');
    std::getline(cells, name, '\t');
    std::getline(cells, type, '\t');
    std::getline(cells, label, '\t');
    list[message][std::stoi(number)] = {name, type, label};
  }
  return list;
}

bool ends_with_name(const std::string& full, const std::string& given) {
  return full == given || (full.size() > given.size() && full.compare(full.size() - given.size(), given.size(), given) == 0 &&
                           full[full.size() - given.size() - 1] == '.');
}

// The field's type as the list writes it: a scalar by its name, a record or enum by its name
// (the list may leave out a leading part of it), a map as map<key,value>.
bool same_type(const FieldDescriptor& field, const std::string& listed) {
  if (field.is_map()) {
    const auto* entry = field.message_type();
    const auto open = listed.find('<'), comma = listed.find(','), close = listed.rfind('>');
    if (listed.rfind("map<", 0) != 0 || comma == std::string::npos || close == std::string::npos) return false;
    return same_type(*entry->field(0), listed.substr(open + 1, comma - open - 1)) &&
           same_type(*entry->field(1), listed.substr(comma + 1, close - comma - 1));
  }
  if (field.message_type()) return ends_with_name(field.message_type()->full_name(), listed);
  if (field.enum_type()) return ends_with_name(field.enum_type()->full_name(), listed);
  return listed == field.type_name();
}

std::string label_of(const FieldDescriptor& field) {
  if (field.is_map()) return "map";
  if (field.is_repeated()) return "repeated";
  if (field.real_containing_oneof()) return "oneof:" + field.real_containing_oneof()->name();
  if (field.has_presence() && field.containing_oneof()) return "optional";
  return "singular";
}

void collect(const Descriptor& message, std::vector<const Descriptor*>& out) {
  out.push_back(&message);
  for (int i = 0; i < message.nested_type_count(); ++i) collect(*message.nested_type(i), out);
}

TEST(SchemaFields, EveryMessageHasTheSharedFieldsAndNoOther) {
  const FieldList list = read_list();
  ASSERT_GT(list.size(), 500u) << "the list is read";
  std::vector<const Descriptor*> messages;
  for (const char* folder : {"common_protocol", "protocol"}) {
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(qorv::build::source_dir) / folder)) {
      if (entry.path().extension() != ".proto") continue;
      const std::string name = std::string("qorv/") + folder + "/" + entry.path().filename().string();
      const auto* file = DescriptorPool::generated_pool()->FindFileByName(name);
      ASSERT_NE(file, nullptr) << name;
      for (int i = 0; i < file->message_type_count(); ++i) collect(*file->message_type(i), messages);
    }
  }
  std::set<std::string> seen;
  for (const Descriptor* message : messages) {
    seen.insert(message->full_name());
    const auto listed = list.find(message->full_name());
    if (listed == list.end()) {
      // A map's entry is checked through its map field, whether or not the list gives it.
      if (!message->options().map_entry()) {
        EXPECT_EQ(message->field_count(), 0) << message->full_name() << " has fields and is not in the list";
      }
      continue;
    }
    for (int i = 0; i < message->field_count(); ++i) {
      const FieldDescriptor& field = *message->field(i);
      const auto row = listed->second.find(field.number());
      if (row == listed->second.end()) {
        ADD_FAILURE() << field.full_name() << " = " << field.number() << " is not in the list";
        continue;
      }
      EXPECT_EQ(field.name(), row->second.name) << message->full_name() << " field " << field.number();
      EXPECT_TRUE(same_type(field, row->second.type))
          << field.full_name() << ": " << field.type_name() << " where the list has " << row->second.type;
      EXPECT_EQ(label_of(field), row->second.label) << field.full_name();
    }
    for (const auto& [number, row] : listed->second)
      EXPECT_NE(message->FindFieldByNumber(number), nullptr) << message->full_name() << " lacks " << row.name << " = " << number;
  }
  for (const auto& [message, fields] : list) EXPECT_TRUE(seen.count(message)) << message << " is in no schema file";
}

}  // namespace
