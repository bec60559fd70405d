// Checks the registered descriptors of every schema file against the expected shape of each file:
// package, imports, and the counts of top-level messages, message types (nested and map entries
// included), map entries and enums; plus the declaration orders that peers rely on.

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "test_support/build_paths.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FileDescriptor;

// The counts have two scopes: top_level_messages covers direct declarations, while the others also
// reach into nested types. For devices.proto, 196 message types less 81 top-level ones leaves 115
// nested types, 3 of them map entries. In illumination_light.proto the single nested type (10 - 9)
// is the map entry itself.
struct SchemaFileRow {
  const char* file;
  const char* package;
  // Order matters, because the test compares whole vectors and other tests pick a dependency by
  // its index.
  std::vector<std::string> imports;  // in the order of the import statements
  int top_level_messages;
  int message_types;  // top-level, nested and map-entry types
  int map_entries;
  int enums;          // top-level and nested
  int optional_fields;  // proto3 `optional` (explicit presence)
};

// One row per schema file. Files of the device schemas join this table with their own rows.
const SchemaFileRow kSchemaFiles[] = {
    {"qorv/protocol/integrations.proto", "qorv.protocol.integrations",
     {"qorv/protocol/applications.proto", "qorv/protocol/util.proto"}, 27, 59, 7, 14, 0},
    {"qorv/protocol/devices.proto", "qorv.protocol.devices",
     {"google/protobuf/wrappers.proto", "google/protobuf/timestamp.proto",
      "qorv/protocol/audio.proto", "qorv/protocol/firmware_lighting.proto",
      "qorv/protocol/force_sensing.proto", "qorv/protocol/haptics.proto",
      "qorv/protocol/lighting_support.proto", "qorv/protocol/microphone.proto",
      "qorv/protocol/mouse.proto", "qorv/protocol/keyboard.proto", "qorv/protocol/util.proto",
      "qorv/protocol/backlight.proto", "qorv/protocol/disable_keys.proto",
      "qorv/protocol/illumination_light.proto", "qorv/protocol/touchpad.proto",
      "qorv/protocol/dfu.proto", "qorv/protocol/presenter.proto",
      "qorv/protocol/presentation_timers.proto", "qorv/protocol/crown.proto",
      "qorv/protocol/unified_profiles.proto"},
     81, 196, 3, 50, 25},
    {"qorv/protocol/devices_support.proto", "qorv.protocol.devices_support",
     {"qorv/protocol/devices.proto"}, 6, 13, 0, 1, 0},
    {"qorv/protocol/util.proto", "qorv.protocol.util", {}, 23, 25, 0, 1, 0},
    {"qorv/protocol/app_permissions.proto", "qorv.protocol.app_permissions",
     {"qorv/protocol/util.proto"}, 1, 1, 0, 0, 0},
    {"qorv/protocol/applications.proto", "qorv.protocol.applications", {}, 12, 14, 0, 1, 2},
    {"qorv/protocol/haptics.proto", "qorv.protocol.haptics", {}, 11, 33, 6, 6, 0},
    {"qorv/protocol/lighting_support.proto", "qorv.protocol.lighting_support",
     {"qorv/protocol/util.proto"}, 8, 16, 3, 8, 0},
    {"qorv/protocol/firmware_lighting.proto", "qorv.protocol.firmware_lighting",
     {"qorv/protocol/util.proto", "qorv/protocol/lighting_support.proto"}, 15, 28, 0, 5, 0},
    {"qorv/protocol/audio.proto", "qorv.protocol.audio", {}, 21, 23, 0, 19, 0},
    {"qorv/protocol/unified_profiles.proto", "qorv.protocol.unified_profiles",
     {"google/protobuf/struct.proto", "qorv/protocol/util.proto"}, 21, 38, 5, 7, 4},
    {"qorv/protocol/mouse.proto", "qorv.protocol.mouse",
     {"qorv/protocol/util.proto", "qorv/protocol/firmware_lighting.proto"}, 18, 31, 1, 4, 0},
    {"qorv/protocol/keyboard.proto", "qorv.protocol.keyboard", {}, 1, 1, 0, 0, 0},
    {"qorv/protocol/backlight.proto", "qorv.protocol.backlight", {}, 7, 14, 0, 3, 7},
    {"qorv/protocol/touchpad.proto", "qorv.protocol.touchpad", {"qorv/protocol/util.proto"}, 11,
     11, 0, 11, 0},
    {"qorv/protocol/presenter.proto", "qorv.protocol.presenter", {}, 3, 3, 0, 0, 0},
    {"qorv/protocol/microphone.proto", "qorv.protocol.microphone", {}, 15, 24, 0, 5, 0},
    {"qorv/protocol/presentation_timers.proto", "qorv.protocol.presentation_timers", {}, 7, 7, 0,
     1, 0},
    {"qorv/protocol/crown.proto", "qorv.protocol.crown", {}, 6, 6, 0, 5, 0},
    {"qorv/protocol/disable_keys.proto", "qorv.protocol.disable_keys", {}, 3, 5, 0, 0, 0},
    {"qorv/protocol/dfu.proto", "qorv.protocol.dfu", {}, 11, 12, 0, 6, 8},
    {"qorv/protocol/force_sensing.proto", "qorv.protocol.force_sensing", {}, 4, 4, 0, 0, 0},
    {"qorv/protocol/illumination_light.proto", "qorv.protocol.illumination_light",
     {"qorv/protocol/util.proto"}, 9, 10, 1, 0, 0},
    {"qorv/common_protocol/crash_reporting.proto", "qorv.protocol.crash_reporting", {}, 3, 3, 0,
     1, 0},
    {"qorv/common_protocol/message.proto", "qorv.protocol", {"google/protobuf/any.proto"}, 4, 5,
     0, 2, 0},
    {"qorv/common_protocol/settings.proto", "qorv.protocol.settings", {}, 3, 3, 0, 2, 0},
    {"qorv/common_protocol/manifest.proto", "qorv.protocol.manifest",
     {"qorv/common_protocol/installer.proto"}, 4, 4, 0, 0, 0},
    {"qorv/common_protocol/installer.proto", "qorv.protocol.installer",
     {"qorv/common_protocol/depot_extensions.proto", "qorv/common_protocol/updates.proto"}, 12,
     31, 1, 4, 1},
    {"qorv/common_protocol/depot_extensions.proto", "qorv.protocol.depot_extensions", {}, 6, 6,
     0, 1, 0},
    {"qorv/common_protocol/updates.proto", "qorv.protocol.updates", {"google/protobuf/any.proto"},
     28, 37, 1, 10, 0},
    {"qorv/protocol/application.proto", "qorv.protocol.application",
     {"qorv/common_protocol/settings.proto", "qorv/protocol/util.proto"}, 2, 2, 0, 0, 0},
};

// Totals for one schema file, starting at zero. The walk adds to them and does not reset them, so
// each file needs a fresh object.
struct Counts {
  int message_types = 0;
  int map_entries = 0;
  int enums = 0;
  int optional_fields = 0;
};

// Adds this type and everything nested below it to the totals by recursion. Enums declared
// directly in the file are out of its reach, so the caller has to add those itself.
void count(const Descriptor* type, Counts* counts) {
  ++counts->message_types;
  // Protobuf creates an entry type for each map field, nested in the message that declares the
  // field. One map therefore raises both message_types and map_entries by one.
  if (type->options().map_entry()) ++counts->map_entries;
  counts->enums += type->enum_type_count();
  for (int i = 0; i < type->field_count(); ++i) {
    // Only fields written with the keyword count; members of an ordinary oneof have presence too
    // but are not included.
    if (type->field(i)->has_optional_keyword()) ++counts->optional_fields;
  }
  for (int i = 0; i < type->nested_type_count(); ++i) count(type->nested_type(i), counts);
}

// Visits a type before its nested types, to any depth. Map-entry types are visited as well, so a
// callback that cannot use them has to skip them itself.
void for_each_type(const Descriptor* type, const std::function<void(const Descriptor*)>& visit) {
  visit(type);
  for (int i = 0; i < type->nested_type_count(); ++i) for_each_type(type->nested_type(i), visit);
}

// Gives null for an unregistered name and records no test failure, which lets it serve both the
// look-ups before main and the checks that a name is unknown.
const FileDescriptor* find_file(const char* name) {
  return DescriptorPool::generated_pool()->FindFileByName(name);
}

// Descriptor indexes follow the order of declaration, not the numeric order, so the result shows
// where a value stands in the schema text.
std::vector<std::string> value_names(const EnumDescriptor* type) {
  std::vector<std::string> names;
  for (int i = 0; i < type->value_count(); ++i) names.push_back(type->value(i)->name());
  return names;
}

// Uses the same indexes as value_names, so position i in both lists describes the same enum value.
std::vector<int> value_numbers(const EnumDescriptor* type) {
  std::vector<int> numbers;
  for (int i = 0; i < type->value_count(); ++i) numbers.push_back(type->value(i)->number());
  return numbers;
}

// Lists only the file's direct messages, in declaration order; nested types are left to
// nested_names.
std::vector<std::string> top_level_names(const FileDescriptor* file) {
  std::vector<std::string> names;
  for (int i = 0; i < file->message_type_count(); ++i) names.push_back(file->message_type(i)->name());
  return names;
}

// Goes one level down and includes generated map-entry types, which is why ExtensionsEntry turns
// up among the names expected for Installation.
std::vector<std::string> nested_names(const Descriptor* type) {
  std::vector<std::string> names;
  for (int i = 0; i < type->nested_type_count(); ++i) names.push_back(type->nested_type(i)->name());
  return names;
}

// A missing type is recorded as a failure, yet null still goes back to the caller. The fatal
// ASSERT form cannot be used here because it returns without a value and so needs a void function.
const Descriptor* message(const char* full_name) {
  const Descriptor* type = DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
  EXPECT_NE(type, nullptr) << full_name;
  return type;
}

// Whether each file was registered is recorded before main runs: the schema library's static
// initialisation must already have handed every file to the runtime by then. This translation
// unit includes none of the generated headers on purpose.
struct RegisteredBeforeMain {
  // Names found while static objects were being initialised; a file registered later would not
  // appear here.
  std::set<std::string> files;
  RegisteredBeforeMain() {
    // Reads kSchemaFiles during static initialisation. Objects in one translation unit are
    // initialised in the order of their definitions, so the table has to stay above
    // kRegisteredBeforeMain or its rows would not be filled in yet.
    for (const SchemaFileRow& row : kSchemaFiles) {
      if (find_file(row.file) != nullptr) files.insert(row.file);
    }
  }
};
const RegisteredBeforeMain kRegisteredBeforeMain;

TEST(SchemaDescriptors, EveryFileIsRegisteredBeforeMain) {
  for (const SchemaFileRow& row : kSchemaFiles) {
    // Looks at the recorded set instead of asking the pool again, since a look-up made now could
    // not tell whether the file was already there before main.
    EXPECT_EQ(kRegisteredBeforeMain.files.count(row.file), 1u) << row.file;
  }
}

TEST(SchemaDescriptors, CountsPackagesAndImportsPerFile) {
  for (const SchemaFileRow& row : kSchemaFiles) {
    // Adds the file name to every failure in this pass of the loop, so the bare comparisons below
    // need no message of their own.
    SCOPED_TRACE(row.file);
    const FileDescriptor* file = find_file(row.file);
    // A missing file ends the whole test here, before the null pointer is used; later rows are
    // then not compared.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), row.package);
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    // Rebuilds the import list in descriptor order, so swapping two import statements fails the
    // test even though the set of files stays the same.
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, row.imports);
    EXPECT_EQ(file->message_type_count(), row.top_level_messages);
    Counts counts;
    // File-level enums belong to no message, so they seed the total before the walk adds nested
    // ones. The one enum expected for util.proto sits inside the Easing message, so there the seed
    // is 0 and the walk supplies the 1.
    counts.enums = file->enum_type_count();
    for (int i = 0; i < file->message_type_count(); ++i) count(file->message_type(i), &counts);
    EXPECT_EQ(counts.message_types, row.message_types);
    EXPECT_EQ(counts.map_entries, row.map_entries);
    EXPECT_EQ(counts.enums, row.enums);
    EXPECT_EQ(counts.optional_fields, row.optional_fields);
    // Schema files are held to messages and enums: a service or a file-level extension in any of
    // them fails the test.
    EXPECT_EQ(file->service_count(), 0);
    EXPECT_EQ(file->extension_count(), 0);
  }
}

// Works in the opposite direction to the tests above, from the disk to the table, so a newly added
// .proto file fails until it gets a row with its counts.
TEST(SchemaDescriptors, EverySchemaFileInTheTreeHasARow) {
  std::set<std::string> rows;
  for (const SchemaFileRow& row : kSchemaFiles) rows.insert(row.file);
  // The test reads the source tree when it runs, so the folders must exist at this path; the
  // directory iterator throws if one cannot be opened.
  const std::filesystem::path root = qorv::build::source_dir;
  for (const char* folder : {"common_protocol", "protocol"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
      if (entry.path().extension() != ".proto") continue;
      // Turns a disk path into the registered name. The path relative to the root, such as
      // protocol/util.proto, gets the prefix and must come out as qorv/protocol/util.proto to
      // match a row. generic_string() keeps the separators as forward slashes on Windows too.
      const std::string name =
          QORV_SCHEMA_FILE_PREFIX + entry.path().lexically_relative(root).generic_string();
      EXPECT_EQ(rows.count(name), 1u) << name << " has no row in kSchemaFiles";
    }
  }
}

// Takes each type, nested ones included, through the runtime without naming a generated class:
// prototype, new record, bytes, parsed copy, then Any and back.
TEST(SchemaDescriptors, EveryMessageTypeCanBeBuiltSerializedParsedAndCarriedInAny) {
  for (const SchemaFileRow& row : kSchemaFiles) {
    const FileDescriptor* file = find_file(row.file);
    ASSERT_NE(file, nullptr) << row.file;
    for (int i = 0; i < file->message_type_count(); ++i) {
      // An ASSERT inside this lambda leaves only the lambda, so a failing type ends its own visit
      // and the walk carries on with the next one.
      for_each_type(file->message_type(i), [](const Descriptor* type) {
        SCOPED_TRACE(type->full_name());
        // The factory keeps ownership of the prototype, so it must not be deleted. Records made
        // with New() belong to the caller, hence the unique_ptr around each.
        const google::protobuf::Message* prototype =
            google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
        ASSERT_NE(prototype, nullptr);
        // Map entries are the runtime's internal records of a map field, not standalone records.
        if (type->options().map_entry()) return;
        std::unique_ptr<google::protobuf::Message> record(prototype->New());
        std::string bytes;
        ASSERT_TRUE(record->SerializeToString(&bytes));
        // Unset proto3 fields are not written, so a fresh record takes up zero bytes.
        EXPECT_TRUE(bytes.empty());
        std::unique_ptr<google::protobuf::Message> back(prototype->New());
        // Zero bytes are valid input, because proto3 has no required fields; the result is a
        // record with all defaults.
        EXPECT_TRUE(back->ParseFromString(bytes));
        google::protobuf::Any any;
        // PackFrom stores the full type name next to the bytes, and UnpackTo refuses a target of
        // another type. Renaming a package or message therefore changes the type URL and breaks
        // peers that still use the old name.
        any.PackFrom(*record);
        EXPECT_EQ(any.type_url(), "type.googleapis.com/" + type->full_name());
        std::unique_ptr<google::protobuf::Message> unpacked(prototype->New());
        EXPECT_TRUE(any.UnpackTo(unpacked.get()));
      });
    }
  }
}

TEST(SchemaDescriptors, LookupsByFullNameAndFileName) {
  EXPECT_NE(message("qorv.protocol.settings.KeyValue"), nullptr);
  EXPECT_NE(message("qorv.protocol.Message"), nullptr);
  EXPECT_NE(message("qorv.protocol.integrations.PluginInstallerStatus"), nullptr);
  EXPECT_NE(message("qorv.protocol.integrations.IntegrationKey"), nullptr);
  EXPECT_NE(find_file("qorv/protocol/application.proto"), nullptr);
  // util.proto is imported by three files yet registered once.
  EXPECT_EQ(find_file("qorv/protocol/util.proto"),
            find_file("qorv/protocol/app_permissions.proto")->dependency(0));
  // Index 1 here, since application.proto imports settings.proto first.
  EXPECT_EQ(find_file("qorv/protocol/util.proto"),
            find_file("qorv/protocol/application.proto")->dependency(1));
}

// Peers name the files with the "qorv/" folder in front (in imports of their own schemas and in
// file look-ups); the names the files sit under in the source tree are not registered.
TEST(SchemaDescriptors, FilesAreKnownByTheirQorvNames) {
  const FileDescriptor* application = find_file("qorv/protocol/application.proto");
  ASSERT_NE(application, nullptr);
  EXPECT_EQ(application->name(), "qorv/protocol/application.proto");
  // A look-up through the file takes the name without its package, while message() wants the full
  // name; both must lead to the same descriptor.
  EXPECT_EQ(application->FindMessageTypeByName("Configuration"),
            message("qorv.protocol.application.Configuration"));
  const FileDescriptor* envelope = find_file("qorv/common_protocol/message.proto");
  ASSERT_NE(envelope, nullptr);
  EXPECT_EQ(envelope->FindMessageTypeByName("Message"), message("qorv.protocol.Message"));
  // The package does not reveal the folder: qorv.protocol.settings is declared under
  // common_protocol, so a file name cannot be worked out from a type name.
  EXPECT_EQ(message("qorv.protocol.settings.KeyValue")->file()->name(),
            "qorv/common_protocol/settings.proto");
  EXPECT_EQ(find_file("protocol/application.proto"), nullptr);
  EXPECT_EQ(find_file("common_protocol/message.proto"), nullptr);
}

TEST(SchemaDescriptors, ResultCodeDeclaresSuccessLast) {
  const Descriptor* result = message("qorv.protocol.Result");
  ASSERT_NE(result, nullptr);
  const EnumDescriptor* code = result->FindEnumTypeByName("Code");
  ASSERT_NE(code, nullptr);
  // Proto3 requires the first value to be zero, so INVALID leads. Up to index 15 the number is the
  // negated index, for example NOT_FOUND at index 12 is -12, and SUCCESS breaks the pattern with 1
  // at index 16.
  EXPECT_EQ(value_numbers(code), (std::vector<int>{0, -1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11,
                                                   -12, -13, -14, -15, 1}));
  EXPECT_EQ(value_names(code),
            (std::vector<std::string>{"INVALID", "INVALID_ARG", "INVALID_DEVICE", "NO_SUCH_PATH",
                                      "CANCELLED", "NOT_IMPLEMENTED", "INVALID_VERB", "NOT_READY",
                                      "FAULTED", "UNREACHABLE", "UNAUTHORIZED", "DUPLICATE_NAME",
                                      "NOT_FOUND", "EXCEPTION", "CONFLICT", "QUS_ERROR",
                                      "SUCCESS"}));
}

// Covers the parts of the envelope that both ends must agree on: verb numbers, field numbers and
// the packing of the tokens.
TEST(SchemaDescriptors, EnvelopeLayout) {
  const FileDescriptor* file = find_file("qorv/common_protocol/message.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(top_level_names(file),
            (std::vector<std::string>{"Result", "Message", "Routes", "RegistrationTokens"}));
  const Descriptor* envelope = message("qorv.protocol.Message");
  EXPECT_EQ(value_names(envelope->FindEnumTypeByName("Verb")),
            (std::vector<std::string>{"INVALID", "GET", "SET", "BROADCAST", "REMOVE", "SUBSCRIBE",
                                      "UNSUBSCRIBE", "OPTIONS"}));
  EXPECT_EQ(value_numbers(envelope->FindEnumTypeByName("Verb")),
            (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  // Index i must carry number i + 1, so msg_id is 1 and payload is 6. The binary format identifies
  // fields by number alone, so renumbering one would make existing peers misread it.
  const std::vector<std::string> fields{"msg_id", "verb", "path", "origin", "result", "payload"};
  for (int i = 0; i < envelope->field_count(); ++i) {
    EXPECT_EQ(envelope->field(i)->name(), fields[static_cast<size_t>(i)]);
    EXPECT_EQ(envelope->field(i)->number(), i + 1);
  }
  // Packed means the repeated numbers share one length-delimited block instead of each having its
  // own tag.
  EXPECT_TRUE(message("qorv.protocol.RegistrationTokens")->field(0)->is_packed());
}

TEST(SchemaDescriptors, UpdatesFileOrder) {
  const FileDescriptor* file = find_file("qorv/common_protocol/updates.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(top_level_names(file),
            (std::vector<std::string>{
                "Status", "Channel", "PeriodicCheck", "Signature", "SignaturesLegacy", "Signatures",
                "Depot", "DepositoryVersion", "ContentRequest", "MultipleContentRequest",
                "DepotList", "LegacyDepository", "Depository", "PackageNameList", "EnableUpdate",
                "InstallUpdate", "KeyStatus", "DepositoryInfo", "Configuration", "Key",
                "AccessGroup", "AccessTimestamp", "RegionCondition", "FeatureConditions",
                "FeatureConfig", "FeaturesCache", "Settings", "UpdaterServiceInstall"}));
  const Descriptor* depot = message("qorv.protocol.updates.Depot");
  // Nested types and the enums below are compared by position, so moving a declaration fails even
  // when no name or number changes.
  EXPECT_EQ(nested_names(depot),
            (std::vector<std::string>{"LegacyDepot", "DownloadContext", "Info", "Reinstall"}));
  EXPECT_EQ(depot->enum_type(0)->name(), "State");
  EXPECT_EQ(depot->enum_type(1)->name(), "Usage");
  // 9 and 10 stand between 3 and 4 in the declaration, so an index into this enum is not its
  // number: index 4 holds 9 and index 6 holds 4.
  EXPECT_EQ(value_numbers(depot->enum_type(0)), (std::vector<int>{0, 1, 2, 3, 9, 10, 4, 5, 6, 7, 8}));
  const Descriptor* status = message("qorv.protocol.updates.Status");
  EXPECT_EQ(nested_names(status), (std::vector<std::string>{"Progress"}));
  EXPECT_EQ(status->enum_type(0)->name(), "State");
  EXPECT_EQ(status->enum_type(1)->name(), "ProgressType");
  EXPECT_EQ(value_names(message("qorv.protocol.updates.FeatureConditions")->enum_type(0)),
            (std::vector<std::string>{"any", "win", "osx"}));
  // JSON text uses the name without the trailing underscore that the C++ accessor set_default_
  // carries.
  EXPECT_EQ(message("qorv.protocol.updates.FeatureConditions.Flag")->field(1)->json_name(),
            "default");
}

TEST(SchemaDescriptors, InstallerFileOrder) {
  const FileDescriptor* file = find_file("qorv/common_protocol/installer.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(top_level_names(file),
            (std::vector<std::string>{"Product", "Shortcut", "CommandLine",
                                      "CommandLineConditional", "DriverPackage",
                                      "ProcessIdentifier", "ProcessControlEx", "ProcessControl",
                                      "ConnectionWaitCheck", "Installer", "DriverStore",
                                      "Installation"}));
  EXPECT_EQ(nested_names(message("qorv.protocol.installer.Installer")),
            (std::vector<std::string>{"Launchable", "RunLaunchanleByAliasRequest",
                                      "RunLaunchanleByAliasResponse", "File", "RegionalFile",
                                      "Detection"}));
  EXPECT_EQ(nested_names(message("qorv.protocol.installer.Installer.Detection")),
            (std::vector<std::string>{"WinRegistry", "OSXBundle", "SteamGame"}));
  const Descriptor* installation = message("qorv.protocol.installer.Installation");
  EXPECT_EQ(nested_names(installation),
            (std::vector<std::string>{"File", "Files", "Folder", "Folders", "Service", "Services",
                                      "Autostartable", "ExtensionsEntry"}));
  // Field 14 is the map behind ExtensionsEntry, and it accounts for the single map entry in the
  // row for installer.proto.
  EXPECT_TRUE(installation->FindFieldByNumber(14)->is_map());
  const Descriptor* launchable = message("qorv.protocol.installer.Installer.Launchable");
  EXPECT_EQ(launchable->enum_type(0)->name(), "LaunchableType");
  EXPECT_EQ(launchable->enum_type(1)->name(), "ConditionalMask");
  // Apart from 0 and 2147483647, which has all 31 lower bits set, the values are 1, 2, 4, 16, 32
  // and sums of them: 49 is 1 + 16 + 32, 22 is 2 + 4 + 16, and 55 is all five together.
  EXPECT_EQ(value_numbers(launchable->enum_type(1)),
            (std::vector<int>{0, 2147483647, 1, 2, 4, 16, 32, 49, 50, 52, 51, 55, 34, 18, 19, 22,
                              23}));
  const EnumDescriptor* driver_type =
      message("qorv.protocol.installer.DriverPackage.Driver")->enum_type(0);
  // Marking a value as deprecated leaves its name and number usable; the test needs both the value
  // and the mark to stay.
  EXPECT_TRUE(driver_type->FindValueByName("KEXT")->options().deprecated());
  const google::protobuf::FieldDescriptor* flag =
      message("qorv.protocol.installer.ConnectionWaitCheck")->FindFieldByName("with_feature_flag");
  // The runtime models a proto3 optional field as the only member of a generated oneof, named
  // after the field with an underscore in front. This is the one optional field counted in the row
  // for installer.proto.
  ASSERT_NE(flag->containing_oneof(), nullptr);
  EXPECT_EQ(flag->containing_oneof()->name(), "_with_feature_flag");
}

TEST(SchemaDescriptors, IntegrationsAndApplicationsDetails) {
  // The numbers have gaps, so they cannot be derived from the positions 0, 1 and 2.
  EXPECT_EQ(value_numbers(message("qorv.protocol.integrations.Integration")
                              ->FindEnumTypeByName("IntegrationType")),
            (std::vector<int>{0, 4, 6}));
  EXPECT_EQ(value_names(message("qorv.protocol.integrations.PluginInstallerStatus")
                            ->FindEnumTypeByName("InstallerStatus")),
            (std::vector<std::string>{"PLUGIN_INSTALL_COMPLETED", "PLUGIN_INSTALL_ABORTED",
                                      "PLUGIN_INSTALL_FAILED", "ALL_OPERATIONS_COMPLETED",
                                      "PLUGIN_INSTALL_IN_PROGRESS"}));
  const EnumDescriptor* easing = message("qorv.protocol.util.Easing")->enum_type(0);
  // Stops here if the count differs, since the fixed indexes 40 and 41 below would otherwise be
  // out of range in a shorter enum.
  ASSERT_EQ(easing->value_count(), 42);
  EXPECT_EQ(easing->value(40)->name(), "OUTINBOUNCE");
  // The last value jumps to 255, so neither the value count nor the index gives the highest
  // number.
  EXPECT_EQ(easing->value(41)->number(), 255);
  const Descriptor* configuration = message("qorv.protocol.application.Configuration");
  ASSERT_EQ(configuration->field_count(), 31);
  // Numbers run from 1 to 31 without a gap, index 30 holding 31, so removing, inserting or
  // renumbering a field shows up here.
  for (int i = 0; i < 31; ++i) EXPECT_EQ(configuration->field(i)->number(), i + 1);
  const Descriptor* application = message("qorv.protocol.applications.Application");
  // Field 26 is declared optional, as its generated oneof shows; it is one of the two optional
  // fields in the row for applications.proto.
  EXPECT_EQ(application->FindFieldByNumber(26)->containing_oneof()->name(),
            "_additional_application_data");
}

}  // namespace
