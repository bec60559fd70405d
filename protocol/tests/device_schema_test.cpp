// Shape of the whole schema set and of the device schemas in particular, read from the generated
// descriptor pool: totals over every schema file in the tree, the declaration orders that the
// descriptor tables keep, presence, oneofs, maps, the deprecated field, the one reserved range,
// the gapped enums and the JSON names that the supported-devices JSON relies on.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>
#include "test_support/build_paths.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// The generated pool holds the descriptors of the schema files whose generated code is linked into
// this program, so lookups here describe the compiled schema and do not read the .proto files.
const DescriptorPool* pool() { return DescriptorPool::generated_pool(); }

// A missing name is reported with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The null is still returned, so a caller that may be given a wrong name has to check it
// before use.
const Descriptor* message_type(const std::string& full_name) {
  const Descriptor* type = pool()->FindMessageTypeByName(full_name);
  EXPECT_NE(type, nullptr) << full_name;
  return type;
}

// Reports a missing name and returns null in the same way as message_type.
const EnumDescriptor* enumeration(const std::string& full_name) {
  const EnumDescriptor* type = pool()->FindEnumTypeByName(full_name);
  EXPECT_NE(type, nullptr) << full_name;
  return type;
}

// Visits a type before the types nested in it, to any depth. The entry type that protobuf
// generates for each map field is a nested type too, so visitors see it and must test map_entry()
// if they want to treat it differently.
void visit_types(const Descriptor* type, const std::function<void(const Descriptor*)>& visit) {
  visit(type);
  for (int i = 0; i < type->nested_type_count(); ++i) visit_types(type->nested_type(i), visit);
}

// Starts the walk at each top-level type of the file, in declaration order. The file must not be
// null.
void visit_types(const FileDescriptor* file,
                   const std::function<void(const Descriptor*)>& visit) {
  for (int i = 0; i < file->message_type_count(); ++i) visit_types(file->message_type(i), visit);
}

// Every schema file of the tree, looked up in the generated pool by its path.
std::vector<const FileDescriptor*> schema_files() {
  std::vector<const FileDescriptor*> files;
  const std::filesystem::path root = qorv::build::source_dir;
  for (const char* folder : {"common_protocol", "protocol"}) {
    // Directory iteration has no defined order, so the returned list has none either; callers
    // should add up or collect results without relying on it.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
      if (entry.path().extension() != ".proto") continue;
      // The pool knows a file by the path it was compiled under, with forward slashes, hence the
      // prefix and generic_string().
      const std::string name =
          QORV_SCHEMA_FILE_PREFIX + std::filesystem::relative(entry.path(), root).generic_string();
      const FileDescriptor* file = pool()->FindFileByName(name);
      EXPECT_NE(file, nullptr) << name;
      // A file on disk that is absent from the pool fails the test above and is left out, so
      // callers never receive a null pointer.
      if (file != nullptr) files.push_back(file);
    }
  }
  return files;
}

// Simple names in declaration order, direct children only. Map entry types are included, which is
// why ConfigurationsEntry appears in the list for Device.Info.
std::vector<std::string> nested_type_names(const Descriptor* type) {
  std::vector<std::string> names;
  for (int i = 0; i < type->nested_type_count(); ++i) names.push_back(type->nested_type(i)->name());
  return names;
}

// Only enums declared directly in the type; those of its nested types are not listed.
std::vector<std::string> enum_names(const Descriptor* type) {
  std::vector<std::string> names;
  for (int i = 0; i < type->enum_type_count(); ++i) names.push_back(type->enum_type(i)->name());
  return names;
}

// The order is that of declaration, not of number: a field 10 declared before field 9 gives 10, 9.
std::vector<int> field_numbers(const Descriptor* type) {
  std::vector<int> numbers;
  for (int i = 0; i < type->field_count(); ++i) numbers.push_back(type->field(i)->number());
  return numbers;
}

// Also in declaration order, so a negative or out-of-sequence number stays where the schema puts
// it, like the -1 at the end of Blocker.Type.
std::vector<int> enum_value_numbers(const EnumDescriptor* type) {
  std::vector<int> numbers;
  for (int i = 0; i < type->value_count(); ++i) numbers.push_back(type->value(i)->number());
  return numbers;
}

// Both ends are included: runs(20, 26) gives seven numbers. If first is greater than last, the
// result is empty.
std::vector<int> runs(int first, int last) {
  std::vector<int> numbers;
  for (int n = first; n <= last; ++n) numbers.push_back(n);
  return numbers;
}

// A proto3 optional field is placed in a synthetic oneof of its own, so containing_oneof() is set
// for it as well. Excluding fields with the optional keyword leaves the members of oneofs that the
// schema really declares.
bool is_real_oneof_member(const FieldDescriptor* field) {
  return field->containing_oneof() != nullptr && !field->has_optional_keyword();
}

// The totals are exact, so adding or removing a declaration in any schema file means updating the
// numbers at the end.
TEST(SchemaSet, TotalsOverEverySchemaFile) {
  // The counters overlap: types takes in top-level, nested and map entry types, so 665 = 383
  // top-level + 28 entries + 254 other nested types. Likewise, fields includes the key and value
  // of each entry, 56 of the 2259.
  int files = 0, top_level = 0, types = 0, entries = 0, enums = 0, fields = 0, optional = 0;
  int deprecated_fields = 0, deprecated_values = 0;
  for (const FileDescriptor* file : schema_files()) {
    ++files;
    top_level += file->message_type_count();
    // Enums at file level are added here and those inside messages in the visitor; both are needed
    // to reach the total.
    enums += file->enum_type_count();
    visit_types(file, [&](const Descriptor* type) {
      ++types;
      if (type->options().map_entry()) ++entries;
      enums += type->enum_type_count();
      fields += type->field_count();
      for (int i = 0; i < type->field_count(); ++i) {
        if (type->field(i)->has_optional_keyword()) ++optional;
        if (type->field(i)->options().deprecated()) ++deprecated_fields;
      }
      for (int i = 0; i < type->enum_type_count(); ++i) {
        for (int v = 0; v < type->enum_type(i)->value_count(); ++v) {
          if (type->enum_type(i)->value(v)->options().deprecated()) ++deprecated_values;
        }
      }
    });
    // These properties belong to the file rather than to a type, and the file name is printed
    // because one loop covers the whole set.
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3) << file->name();
    EXPECT_EQ(file->service_count(), 0) << file->name();
    EXPECT_EQ(file->extension_count(), 0) << file->name();
  }
  EXPECT_EQ(files, 31);
  EXPECT_EQ(top_level, 383);
  EXPECT_EQ(types, 665);
  EXPECT_EQ(entries, 28);
  EXPECT_EQ(enums, 167);
  EXPECT_EQ(fields, 2259);
  EXPECT_EQ(optional, 47);
  EXPECT_EQ(deprecated_fields, 1);
  EXPECT_EQ(deprecated_values, 1);
}

// Collects every type that reserves a number or a name, then looks closely at the only one
// expected.
TEST(SchemaSet, OneReservedRangeInTheWholeSet) {
  std::vector<std::string> reserving;
  for (const FileDescriptor* file : schema_files()) {
    visit_types(file, [&](const Descriptor* type) {
      if (type->reserved_range_count() > 0 || type->reserved_name_count() > 0) {
        reserving.push_back(type->full_name());
      }
    });
  }
  // A single name in the list means that any further reservation fails here, and the message shows
  // which type made it.
  EXPECT_EQ(reserving, std::vector<std::string>{"qorv.protocol.dfu.UpdateCheckConfig"});
  const Descriptor* config = message_type("qorv.protocol.dfu.UpdateCheckConfig");
  ASSERT_EQ(config->reserved_range_count(), 1);
  EXPECT_EQ(config->reserved_range(0)->start, 2);
  // The end of a message's reserved range is exclusive in a descriptor, so 2 to 3 reserves number
  // 2 alone. This agrees with the field list below, which goes from 1 to 3.
  EXPECT_EQ(config->reserved_range(0)->end, 3);
  // The extra parentheses are required: without them the preprocessor would split the braced list
  // into separate macro arguments at its commas.
  EXPECT_EQ(field_numbers(config), (std::vector<int>{1, 3, 4, 5}));
}

// The counts that describe the device schema file as a whole.
TEST(DeviceSchema, FileWideCounts) {
  struct Expected {
    const char* file;
    // optional counts fields, while optional_types counts the distinct messages that have such
    // fields. real_oneofs counts oneofs, not their members, and empty counts messages without any
    // field.
    int fields, strings, bytes, optional, optional_types, real_oneofs, maps, packed, empty;
  };
  const Expected kFiles[] = {
      {"qorv/protocol/devices.proto", 774, 148, 1, 25, 11, 1, 3, 19, 7},
      {"qorv/protocol/devices_support.proto", 70, 33, 0, 0, 0, 0, 0, 0, 1},
  };
  for (const Expected& row : kFiles) {
    SCOPED_TRACE(row.file);
    const FileDescriptor* file = pool()->FindFileByName(row.file);
    ASSERT_NE(file, nullptr);
    int fields = 0, strings = 0, bytes = 0, optional = 0, maps = 0, packed = 0, empty = 0;
    // Sets, because one message can have several optional fields and one oneof several members;
    // each has to count once. The seven members of the oneof in Webcam.Capability add one name.
    std::set<std::string> optional_types, real_oneofs;
    visit_types(file, [&](const Descriptor* type) {
      // Map entries add to the field and string totals only and then leave the visitor, so they
      // cannot affect the other columns. In devices.proto the three maps add 6 fields and 4
      // strings: three string keys and the one string value of type_map.
      if (type->options().map_entry()) {
        fields += type->field_count();
        for (int i = 0; i < type->field_count(); ++i) {
          if (type->field(i)->type() == FieldDescriptor::TYPE_STRING) ++strings;
        }
        return;
      }
      if (type->field_count() == 0) ++empty;
      fields += type->field_count();
      for (int i = 0; i < type->field_count(); ++i) {
        const FieldDescriptor* field = type->field(i);
        if (field->type() == FieldDescriptor::TYPE_STRING) ++strings;
        if (field->type() == FieldDescriptor::TYPE_BYTES) ++bytes;
        if (field->has_optional_keyword()) {
          ++optional;
          optional_types.insert(type->full_name());
        }
        // The full name is used because oneofs in different messages may share a simple name.
        if (is_real_oneof_member(field)) real_oneofs.insert(field->containing_oneof()->full_name());
        // This counts the map field in the message that declares it; its entry type was handled by
        // the early return above.
        if (field->is_map()) ++maps;
        // Repeated numeric, bool and enum fields are packed by default in proto3, so this counts
        // them without any option in the schema.
        if (field->is_packed()) ++packed;
      }
    });
    EXPECT_EQ(fields, row.fields);
    EXPECT_EQ(strings, row.strings);
    EXPECT_EQ(bytes, row.bytes);
    EXPECT_EQ(optional, row.optional);
    // The cast keeps the comparison between two ints; size() is unsigned and would draw a
    // sign-compare warning.
    EXPECT_EQ(static_cast<int>(optional_types.size()), row.optional_types);
    EXPECT_EQ(static_cast<int>(real_oneofs.size()), row.real_oneofs);
    EXPECT_EQ(maps, row.maps);
    EXPECT_EQ(packed, row.packed);
    EXPECT_EQ(empty, row.empty);
  }
}

// Where the file-wide test only counts, this one names the types and fields behind those counts.
TEST(DeviceSchema, ExplicitPresenceOneofsAndMaps) {
  // These eleven names are the types counted as optional_types for devices.proto in the test
  // above, so the two must be changed together.
  const std::set<std::string> expected_optional_types{
      "qorv.protocol.devices.TriggerEvent",          "qorv.protocol.devices.Webcam.ValueSet",
      "qorv.protocol.devices.Webcam.CropCapability", "qorv.protocol.devices.Webcam.DeviceCapability",
      "qorv.protocol.devices.Webcam.CameraSettings", "qorv.protocol.devices.Webcam.VideoSettings",
      "qorv.protocol.devices.Webcam.CropSettings",   "qorv.protocol.devices.Webcam.CropSettings.Vantor",
      "qorv.protocol.devices.Webcam.MicrophoneSettings",
      "qorv.protocol.devices.Webcam.GlobalSettings",
      "qorv.protocol.devices.Webcam.Resolution.ZoomLimit"};
  std::set<std::string> optional_types;
  visit_types(pool()->FindFileByName("qorv/protocol/devices.proto"), [&](const Descriptor* type) {
    for (int i = 0; i < type->field_count(); ++i) {
      if (type->field(i)->has_optional_keyword()) optional_types.insert(type->full_name());
    }
  });
  EXPECT_EQ(optional_types, expected_optional_types);

  // Synthetic oneofs are named after their field, in field order.
  const Descriptor* value_set = message_type("qorv.protocol.devices.Webcam.ValueSet");
  // The indexes 0 to 2 used below are only valid if this count holds, so the test stops here
  // otherwise.
  ASSERT_EQ(value_set->oneof_decl_count(), 3);
  EXPECT_EQ(value_set->oneof_decl(0)->name(), "_mac");
  EXPECT_EQ(value_set->oneof_decl(1)->name(), "_win");
  EXPECT_EQ(value_set->oneof_decl(2)->name(), "_global");
  EXPECT_EQ(message_type("qorv.protocol.devices.TriggerEvent")
                ->FindFieldByName("adjustable_card_settings")
                ->containing_oneof()
                ->name(),
            "_adjustable_card_settings");

  // The file's one real oneof: seven message members, vantor_cap (10) declared before field 9.
  const Descriptor* capability = message_type("qorv.protocol.devices.Webcam.Capability");
  EXPECT_EQ(field_numbers(capability), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 10, 9}));
  const auto* values = capability->FindOneofByName("values");
  ASSERT_NE(values, nullptr);
  // The message has ten fields, so three of them lie outside the oneof and can be set alongside
  // whichever member is chosen.
  EXPECT_EQ(values->field_count(), 7);
  for (int i = 0; i < values->field_count(); ++i) {
    EXPECT_EQ(values->field(i)->type(), FieldDescriptor::TYPE_MESSAGE);
  }

  struct MapField {
    const char* type;
    const char* field;
    // protobuf builds this name from the field name in camel case plus "Entry": type_map gives
    // TypeMapEntry.
    const char* entry;
    const char* value_type;  // empty for a string value
  };
  const MapField kMaps[] = {
      {"qorv.protocol.devices.Device.Info", "configurations", "ConfigurationsEntry",
       "qorv.protocol.unified_profiles.Configuration.Header"},
      {"qorv.protocol.devices.Lighting.Support", "type_map", "TypeMapEntry", ""},
      {"qorv.protocol.devices.Webcam.Capabilities", "slot_assignment_policy",
       "SlotAssignmentPolicyEntry", "qorv.protocol.devices.Webcam.ApplyAssigmentSlotPolicy"},
  };
  for (const MapField& row : kMaps) {
    SCOPED_TRACE(row.field);
    const FieldDescriptor* field = message_type(row.type)->FindFieldByName(row.field);
    ASSERT_NE(field, nullptr);
    // map_key() and map_value() below are meaningful only for a map entry type, so a field that is
    // not a map ends the test here.
    ASSERT_TRUE(field->is_map());
    EXPECT_EQ(field->message_type()->name(), row.entry);
    EXPECT_EQ(field->message_type()->map_key()->type(), FieldDescriptor::TYPE_STRING);
    const FieldDescriptor* value = field->message_type()->map_value();
    // An empty value_type marks a map to plain strings. Such a value has no message type, so
    // message_type() may only be used in the other branch.
    if (*row.value_type == '\0') {
      EXPECT_EQ(value->type(), FieldDescriptor::TYPE_STRING);
    } else {
      EXPECT_EQ(value->message_type()->full_name(), row.value_type);
    }
  }
}

// Everything here compares order as well as content: moving a declaration within the schema fails
// the test even though the wire format stays the same.
TEST(DeviceSchema, DeclarationOrdersOfTheContainers) {
  const Descriptor* device = message_type("qorv.protocol.devices.Device");
  EXPECT_EQ(nested_type_names(device), (std::vector<std::string>{"Interface", "Disconnect", "TestFailure",
                                                            "BatteryStatus", "Info"}));
  EXPECT_EQ(enum_names(device), (std::vector<std::string>{"Type", "State"}));
  EXPECT_EQ(nested_type_names(message_type("qorv.protocol.devices.Device.Info")),
            (std::vector<std::string>{"Basic", "FirmwareInfo", "Combo", "List",
                                      "ConfigurationsEntry"}));

  const Descriptor* host = message_type("qorv.protocol.devices.HostInfo");
  EXPECT_EQ(nested_type_names(host),
            (std::vector<std::string>{"Version", "OSInfo", "Capabilities", "Platform", "Hosts",
                                      "HostsNames", "MoveInfo", "RemoveInfo", "NameInfo",
                                      "SetOsInfo", "SetPlatformInfo", "ChangeInfo", "Cache"}));
  EXPECT_EQ(enum_names(host), (std::vector<std::string>{"Source", "BusType", "OSType"}));

  const Descriptor* capabilities = message_type("qorv.protocol.devices.Capabilities");
  EXPECT_EQ(nested_type_names(capabilities),
            (std::vector<std::string>{"onboard_profile_capabilities", "thumbwheel_adapter", "Travio",
                                      "SpecialKeys", "MigrationSupport", "LuxReporting",
                                      "ApplicationProfilesMap", "SpecialKeysReleaseEvent"}));
  EXPECT_EQ(enum_names(capabilities),
            (std::vector<std::string>{"PedalAxis", "SpecialReceiverType", "HapticForceModelType"}));
  // Numbers 1 to 95 are declared in sequence with no gap. The parsing tests use 96 as a number
  // that this message does not know, so a new field 96 would affect them as well.
  EXPECT_EQ(field_numbers(capabilities), runs(1, 95));

  EXPECT_EQ(enum_names(message_type("qorv.protocol.devices.Receiver.Discovery")),
            (std::vector<std::string>{"Error", "State", "Status"}));
  EXPECT_EQ(enum_names(message_type("qorv.protocol.devices.Receiver.PairingState")),
            (std::vector<std::string>{"Error", "State"}));
  EXPECT_EQ(nested_type_names(message_type("qorv.protocol.devices.NurioControls")),
            (std::vector<std::string>{"HidUsages", "HidPage"}));

  // Top-level runs that the device file keeps in sequence.
  const FileDescriptor* file = pool()->FindFileByName("qorv/protocol/devices.proto");
  ASSERT_NE(file, nullptr);
  // Gives the position of a top-level message in the file, or -1 if there is none of that name.
  auto index_of = [file](const std::string& name) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      if (file->message_type(i)->name() == name) return i;
    }
    return -1;
  };
  const std::vector<std::string> run{"MaskedZone",     "MaskedZones",         "OnboardMode",
                                     "PersistentData", "NurioControls",       "ScrollControls",
                                     "MouseButtonControls", "ChargeControl",  "PlatformDisabled"};
  // Each name is measured from the first: ScrollControls, at i = 5, has to be five places after
  // MaskedZone. A missing name gives -1, which cannot match, because the right-hand side is at
  // least 0 from i = 1 on.
  for (size_t i = 1; i < run.size(); ++i) EXPECT_EQ(index_of(run[i]), index_of(run[0]) + int(i));
  EXPECT_EQ(index_of("OperatingRange"), index_of("GamingAttachments") + 1);
  const std::vector<std::string> keys{"TestKeyInfo", "TestDeviceKeysInfo", "TestKeyState",
                                      "TestDeviceKeysState"};
  for (size_t i = 0; i < keys.size(); ++i) {
    // Continues from OperatingRange: TestKeyInfo comes directly after it and TestDeviceKeysState
    // four places after it. With the check above, the six types from GamingAttachments onwards
    // form one unbroken run.
    EXPECT_EQ(index_of(keys[i]), index_of("OperatingRange") + 1 + int(i));
  }
}

TEST(DeviceSchema, DeviceInfoFieldsAndTheDeprecatedOne) {
  const Descriptor* info = message_type("qorv.protocol.devices.Device.Info");
  // The expected list is put together in declaration order: 1 to 10, 20 to 26, then 29, 27, 30,
  // 40, and 50 to 85, which makes 10 + 7 + 4 + 36 = 57 fields.
  std::vector<int> expected = runs(1, 10);
  for (int n : runs(20, 26)) expected.push_back(n);
  // 29 stands before 27 because the schema declares it first. 28 is not used, and the parsing
  // tests rely on that gap.
  for (int n : {29, 27, 30, 40}) expected.push_back(n);
  for (int n : runs(50, 85)) expected.push_back(n);
  EXPECT_EQ(field_numbers(info), expected);
  int deprecated = 0;
  for (int i = 0; i < info->field_count(); ++i) {
    if (info->field(i)->options().deprecated()) {
      ++deprecated;
      EXPECT_EQ(info->field(i)->name(), "battery_discharge_level");
      EXPECT_EQ(info->field(i)->number(), 54);
    }
  }
  // The checks inside the loop run only when a deprecated field is found, so without this count
  // they would pass with none at all. The total over the whole schema set is also 1, so this is
  // that field.
  EXPECT_EQ(deprecated, 1);
}

// Compares the full list of numbers for each enum in declaration order, so a filled gap, a lost
// value or a reordering shows up.
TEST(DeviceSchema, GappedAndOutOfOrderEnums) {
  struct Row {
    const char* name;
    std::vector<int> numbers;
  };
  // The list is built from runs with gaps between them: 29 + 15 + 10 + 3 + 5 = 62 numbers, the
  // value count checked after the loop.
  std::vector<int> evt_info = runs(0, 28);
  for (int n : runs(101, 115)) evt_info.push_back(n);
  for (int n : runs(199, 208)) evt_info.push_back(n);
  for (int n : {210, 211, 251}) evt_info.push_back(n);
  for (int n : runs(301, 305)) evt_info.push_back(n);
  const Row kRows[] = {
      {"qorv.protocol.dfu.DfuStatus.Evt_Info", evt_info},
      {"qorv.protocol.dfu.DfuStatus.Evt_Type", {0, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"qorv.protocol.devices.Blockers.Blocker.Type", {0, 1, 2, 3, 4, 5, 6, 7, 8, -1}},
      {"qorv.protocol.devices.Webcam.CropSettings.VantorPriority",
       {0, 10, 20, 30, 40, 50, 60, 70, 80, 90}},
      {"qorv.protocol.devices.Webcam.AudioMode", {0, 1, 2}},
      {"qorv.protocol.lighting_support.Device.Category",
       {0, 273, 289, 290, 529, 545, 530, 546, 1057, 2081, 4129, 8225, 16417}},
      {"qorv.protocol.lighting_support.Zone.Type",
       {0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 5632}},
      {"qorv.protocol.haptics.Haptics.WaveformId",
       [] {
         // The lambda is called on the spot because a braced list cannot join a run and a single
         // number. It gives 0 to 19 followed by 255, 21 numbers in all.
         std::vector<int> numbers = runs(0, 19);
         numbers.push_back(255);
         return numbers;
       }()},
      {"qorv.protocol.audio.DTSSettings.HeadsetRoomPreset", {0, 1, 2, 3, 11, 12, 13}},
      {"qorv.protocol.mouse.MouseButtonSwap.SwapState", {0, 1, 3}},
      {"qorv.protocol.backlight.BacklightEffect", {0, 1, 2, 3, 4, 5, 6, 255}},
      {"qorv.protocol.touchpad.TrackingSpeed", {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
      {"qorv.protocol.crown.CrownButtonState", {0, 1, 2, 3, 4, 5}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const EnumDescriptor* type = enumeration(row.name);
    // enumeration() has already reported a missing name; this stops the test before the null
    // pointer is used.
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(enum_value_numbers(type), row.numbers);
  }
  const EnumDescriptor* evt = enumeration("qorv.protocol.dfu.DfuStatus.Evt_Info");
  EXPECT_EQ(evt->value_count(), 62);
  // The loop compares numbers only, so these lines tie names to numbers, mostly at the edges of
  // the gaps, where a shifted value would be easy to miss.
  EXPECT_EQ(evt->FindValueByNumber(28)->name(), "FIRMWARE_DOWNLOAD_FAILED_PAYLOAD");
  EXPECT_EQ(evt->FindValueByNumber(199)->name(), "UPD_LAST_ENTITY");
  EXPECT_EQ(evt->FindValueByNumber(210)->name(), "UPD_BDFU_RETRY");
  EXPECT_EQ(evt->FindValueByNumber(251)->name(), "DFU_CANCELED");
  EXPECT_EQ(evt->FindValueByNumber(304)->name(), "STATE_WAITING_FOR_USER_ACTION");
  // 209 lies between the run that ends at 208 and the single value 210; looking up an undeclared
  // number gives null.
  EXPECT_EQ(evt->FindValueByNumber(209), nullptr);
  // value(3) goes by position, not by number: it is the fourth value declared.
  EXPECT_EQ(enumeration("qorv.protocol.audio.AudioDeviceNotification.State")->value(3)->name(),
            "DEVICE_STATE_NOTPRESEN");
}

// The rows cover both kinds of field name. With underscores, each one is dropped and the next
// letter raised, so keep_alive_time_out_in_ms becomes keepAliveTimeOutInMs. A name already in
// camel case, such as stateOfCharge, stays as it is.
TEST(DeviceSchema, JsonNamesOfTheSupportedDevicesFormat) {
  struct Row {
    const char* type;
    const char* field;
    const char* json;
  };
  const Row kRows[] = {
      {"qorv.protocol.devices.BatteryCapabilities", "stateOfCharge", "stateOfCharge"},
      {"qorv.protocol.devices.BatteryCapabilities", "supportedLevels", "supportedLevels"},
      {"qorv.protocol.devices.Webcam.VideoPreviewCapability", "defaultSettings", "defaultSettings"},
      {"qorv.protocol.devices.Capabilities", "thumb_wheel_adapter_override",
       "thumbWheelAdapterOverride"},
      {"qorv.protocol.devices.Capabilities", "has_pivrahop_through_orbelle",
       "hasPivrahopThroughOrbelle"},
      {"qorv.protocol.devices.KeepAlive", "keep_alive_time_out_in_ms", "keepAliveTimeOutInMs"},
      {"qorv.protocol.devices.Unit", "aliaces", "aliaces"},
      {"qorv.protocol.devices_support.Device.Support", "is_predefined_profiles_enabled",
       "isPredefinedProfilesEnabled"},
      {"qorv.protocol.devices_support.Device.Interface", "is_optional", "isOptional"},
      {"qorv.protocol.mouse.ScrollWheelSettings", "isSmooth", "isSmooth"},
      {"qorv.protocol.disable_keys.DisableKeysSettings", "disableCapsLockKey",
       "disableCapsLockKey"},
      {"qorv.protocol.disable_keys.DisableKeys", "disable_keys_capabilities",
       "disableKeysCapabilities"},
      {"qorv.protocol.unified_profiles.Configuration.HeaderActivityIdsList", "headerActivityIds",
       "headerActivityIds"},
      {"qorv.protocol.force_sensing.ForceSensingSettings", "buttons_force_sensing_settings",
       "buttonsForceSensingSettings"},
  };
  for (const Row& row : kRows) {
    // Type and field are both in the trace because several rows share a type.
    SCOPED_TRACE(std::string(row.type) + "." + row.field);
    const Descriptor* type = message_type(row.type);
    ASSERT_NE(type, nullptr);
    const FieldDescriptor* field = type->FindFieldByName(row.field);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->json_name(), row.json);
    EXPECT_FALSE(field->has_json_name());  // no file renames a JSON field
  }
  // The device-support records are distinct from the device records of the same simple name.
  EXPECT_NE(message_type("qorv.protocol.devices_support.Device"), message_type("qorv.protocol.devices.Device"));
  // A pool holds one descriptor per type, so comparing pointers compares types. The first declared
  // field of the support interface uses the enum of the device schema instead of a copy of its
  // own.
  EXPECT_EQ(message_type("qorv.protocol.devices_support.Device.Interface")->field(0)->enum_type(),
            enumeration("qorv.protocol.devices.Device.Interface.Type"));
}

}  // namespace
