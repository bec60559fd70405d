// Wire form of the device, device-support and device-feature records: each record below is built
// through the generated accessors, serialised, and checked three ways: against the exact bytes,
// against protoc's own reading of those bytes (--decode), and against protoc's own encoding of
// the same content (--encode).

#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/audio.pb.h"
#include "protocol/backlight.pb.h"
#include "protocol/devices.pb.h"
#include "protocol/devices_support.pb.h"
#include "protocol/dfu.pb.h"
#include "protocol/firmware_lighting.pb.h"
#include "protocol/haptics.pb.h"
#include "protocol/lighting_support.pb.h"
#include "protocol/presenter.pb.h"
#include "protocol/unified_profiles.pb.h"
#include "test_support/build_paths.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"
#include "wire_helpers.h"

namespace {

namespace dev = qorv::protocol::devices;
namespace sup = qorv::protocol::devices_support;
using google::protobuf::Message;
using qorv::protocol_test::bytes_from_hex;
using qorv::protocol_test::spaced_hex;


// Checks a table of small records against fixed bytes and text, and against protoc. The single
// test walks the table from wire_cases(), checking each record in-process while it appends that
// record's bytes and text to two growing buffers. wrapper_proto() writes a schema whose message
// has one field per case, and protoc then decodes the byte buffer and encodes the text buffer.
// texts_of() and fields_of() split the two outputs back into cases. A case's position in the table
// is the link throughout: index at becomes field number at + 1 and field name case_(at + 1) in the
// schema, both buffers and both lookups.
struct WireCase {
  // Labels failures through SCOPED_TRACE; protoc never sees it, since the wrapper's fields are
  // named by position.
  const char* name;
  // Goes unchanged into an import line of the wrapper schema, so a wrong path makes protoc reject
  // the wrapper and with it the whole table, not just this case.
  const char* file;  // schema file that declares the record, relative to the source root
  // Called twice per case, once for the record under test and once by wrapper_proto() for its type
  // name, so it must hand back a fresh record that the caller owns.
  std::function<std::unique_ptr<Message>()> build;
  const char* hex;   // the record's exact encoding
  // Compared character for character, so nested lines need protoc's two-space indent. The last
  // line must end in a newline too, because indented() steps from newline to newline.
  const char* text;  // protoc's text form of the same record
};

// Turns a typed filler into the untyped builder that WireCase stores, so records of many types can
// share one table. T has to be named at the call, as it can't be deduced from a lambda passed for
// a std::function parameter.
template <typename T>
std::function<std::unique_ptr<Message>()> message_of(std::function<void(T&)> fill) {
  // Captures fill by copy because the parameter is gone by the time the builder runs.
  return [fill] {
    auto record = std::make_unique<T>();
    fill(*record);
    return std::unique_ptr<Message>(std::move(record));
  };
}

// The table is built on the first call and kept for the life of the program, so the returned
// reference stays valid. Inserting a case in the middle is harmless: field numbers are worked out
// from positions on each run.
const std::vector<WireCase>& wire_cases() {
  static const std::vector<WireCase> kCases = {
      {"capabilities_twelve_bytes", "qorv/protocol/devices.proto",
       message_of<dev::Capabilities>([](dev::Capabilities& c) {
         // Set out of field order on purpose: the encoding follows field numbers.
         c.add_skip_onboarding_slides_model_ids("ab");
         // A tag is field number times 8 plus wire type. Here 68 * 8 + 0 = 544, which doesn't fit
         // in seven bits, so it is written low bits first as A0 04, followed by the enum's number,
         // 2.
         c.set_special_receiver_type(dev::Capabilities::PX40_PX40s);
         c.set_mstate_count(3);
         c.set_sleep_timer(true);
       }),
       "18 01 28 03 A0 04 02 82 05 02 61 62",
       "sleep_timer: true\nmstate_count: 3\nspecial_receiver_type: PX40_PX40s\n"
       "skip_onboarding_slides_model_ids: \"ab\"\n"},
      {"capabilities_two_byte_tags", "qorv/protocol/devices.proto",
       message_of<dev::Capabilities>([](dev::Capabilities& c) {
         // Field 61 gives tag 488, written E8 03, and field 95 gives 760, written F8 05. Field
         // numbers from 16 up need at least two tag bytes, since 16 * 8 = 128.
         c.set_is_lcc_device(true);
         c.set_follow_coupled_pivra_hop(true);
       }),
       "E8 03 01 F8 05 01", "is_lcc_device: true\nfollow_coupled_pivra_hop: true\n"},
      {"capabilities_present_empty_sub_records", "qorv/protocol/devices.proto",
       message_of<dev::Capabilities>([](dev::Capabilities& c) {
         // Calling the mutable accessor is enough to make a sub-record present, even with nothing
         // set in it. It is then written as its tag and a zero length: 0A 00 for field 1.
         c.mutable_audio();
         c.mutable_special_keys_release_event();
       }),
       "0A 00 D2 05 00", "audio {\n}\nspecial_keys_release_event {\n}\n"},
      {"capabilities_negative_enum", "qorv/protocol/devices.proto",
       message_of<dev::Capabilities>([](dev::Capabilities& c) {
         // A negative enum value is sign-extended to 64 bits before encoding, so -1 takes ten
         // bytes: nine FF carrying 63 bits and a final 01 for the last one. With no name for -1,
         // the text form shows the number.
         c.set_special_receiver_type(static_cast<dev::Capabilities::SpecialReceiverType>(-1));
       }),
       "A0 04 FF FF FF FF FF FF FF FF FF 01", "special_receiver_type: -1\n"},
      {"capabilities_application_profiles_map", "qorv/protocol/devices.proto",
       message_of<dev::Capabilities>([](dev::Capabilities& c) {
         // Despite its name this is a plain sub-record, not a protobuf map. Its length byte 08
         // covers five bytes of packed control ids (0A 03 01 AC 02) and three of slot (12 01 78).
         auto* map = c.mutable_application_profiles_map();
         map->add_control_ids(1);
         // 300 is 2 * 128 + 44, so it is written as 44 with the continuation bit set, AC, and then
         // 02.
         map->add_control_ids(300);
         map->add_slots("x");
       }),
       "B2 05 08 0A 03 01 AC 02 12 01 78",
       "application_profiles_map {\n  control_ids: 1\n  control_ids: 300\n  slots: \"x\"\n}\n"},
      {"capabilities_empty_model_id", "qorv/protocol/devices.proto",
       message_of<dev::Capabilities>(
           [](dev::Capabilities& c) { c.add_skip_onboarding_slides_model_ids(""); }),
       "82 05 00", "skip_onboarding_slides_model_ids: \"\"\n"},
      {"device_info_deprecated_field", "qorv/protocol/devices.proto",
       message_of<dev::Device_Info>([](dev::Device_Info& i) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
         i.set_battery_discharge_level(7);
#pragma GCC diagnostic pop
       }),
       "B0 03 07", "battery_discharge_level: 7\n"},
      {"device_info_field_27_before_29", "qorv/protocol/devices.proto",
       message_of<dev::Device_Info>([](dev::Device_Info& i) {
         // Set first but written last: its tag EA 01 is 234 = 29 * 8 + 2, while the flag set after
         // it has D8 01, 216 = 27 * 8.
         i.set_string_package("x");
         i.set_hide_pivra_hop_connection_type(true);
       }),
       "D8 01 01 EA 01 01 78", "hide_pivra_hop_connection_type: true\nstring_package: \"x\"\n"},
      {"device_info_packed_list_and_receiver_ids", "qorv/protocol/devices.proto",
       message_of<dev::Device_Info>([](dev::Device_Info& i) {
         // An empty string in a repeated field is still an element, written DA 04 00. Strings are
         // not packed, so the next one repeats the tag.
         i.add_receiver_ids("");
         i.add_receiver_ids("a");
         // Repeated integers are packed: both values share one tag, FA 04, and one length, 03,
         // which counts bytes and not elements.
         i.add_dfu_control_action_data(1);
         i.add_dfu_control_action_data(300);
       }),
       "DA 04 00 DA 04 01 61 FA 04 03 01 AC 02",
       "receiver_ids: \"\"\nreceiver_ids: \"a\"\ndfu_control_action_data: 1\n"
       "dfu_control_action_data: 300\n"},
      {"device_info_empty_configuration", "qorv/protocol/devices.proto",
       message_of<dev::Device_Info>([](dev::Device_Info& i) { (*i.mutable_configurations())[""]; }),
       "A2 05 04 0A 00 12 00", "configurations {\n  key: \"\"\n  value {\n  }\n}\n"},
      {"device_info_list_empty_element", "qorv/protocol/devices.proto",
       message_of<dev::Device_Info_List>([](dev::Device_Info_List& l) { l.add_device_infos(); }),
       "0A 00", "device_infos {\n}\n"},
      {"value_set_present_zero", "qorv/protocol/devices.proto",
       message_of<dev::Webcam_ValueSet>([](dev::Webcam_ValueSet& v) { v.set_mac(0); }), "10 00",
       "mac: 0\n"},
      {"value_set_negative_ui_value", "qorv/protocol/devices.proto",
       message_of<dev::Webcam_ValueSet>([](dev::Webcam_ValueSet& v) { v.set_ui_value(-5); }),
       "08 FB FF FF FF FF FF FF FF FF 01", "ui_value: -5\n"},
      {"custom_values", "qorv/protocol/devices.proto",
       message_of<dev::Webcam_CustomValues>([](dev::Webcam_CustomValues& v) {
         // mac tracks presence, so a zero that was set is written as 10 00 and the element gets
         // length 2.
         v.add_custom_values()->set_mac(0);
         // An element with nothing set is still an element, 0A 00, and stays distinct from the one
         // before it, whose mac is zero.
         v.add_custom_values();
       }),
       "0A 02 10 00 0A 00", "custom_values {\n  mac: 0\n}\ncustom_values {\n}\n"},
      {"webcam_capabilities_map_and_preview", "qorv/protocol/devices.proto",
       message_of<dev::Webcam_Capabilities>([](dev::Webcam_Capabilities& c) {
         // Field 10, so it follows the map in field 9 although it is created first. The map entry
         // made below has an empty key and an empty value, and both are written anyway: 0A 00 12
         // 00 inside a four-byte entry.
         c.mutable_video_preview();
         (*c.mutable_slot_assignment_policy())[""];
       }),
       "4A 04 0A 00 12 00 52 00",
       "slot_assignment_policy {\n  key: \"\"\n  value {\n  }\n}\nvideo_preview {\n}\n"},
      {"move_info_from_slot_zero", "qorv/protocol/devices.proto",
       message_of<dev::HostInfo_MoveInfo>([](dev::HostInfo_MoveInfo& m) { m.set_target(2); }), "10 02",
       "target: 2\n"},
      {"name_info", "qorv/protocol/devices.proto",
       message_of<dev::HostInfo_NameInfo>([](dev::HostInfo_NameInfo& n) {
         n.set_index(1);
         n.set_name("abc");
       }),
       "08 01 12 03 61 62 63", "index: 1\nname: \"abc\"\n"},
      {"set_os_info_present_empty_os", "qorv/protocol/devices.proto",
       message_of<dev::HostInfo_SetOsInfo>([](dev::HostInfo_SetOsInfo& s) {
         s.set_index(1);
         s.mutable_os();
       }),
       "08 01 12 00", "index: 1\nos {\n}\n"},
      {"host_info", "qorv/protocol/devices.proto",
       message_of<dev::HostInfo>([](dev::HostInfo& h) {
         h.set_index(2);
         h.set_paired(true);
         // Leaves no trace: a plain bool without presence is skipped at its default, so the bytes
         // go straight from paired (10 01) to bus_type (20 02).
         h.set_connected(false);
         h.set_bus_type(dev::HostInfo::USB);
         h.set_name("PC");
       }),
       "08 02 10 01 20 02 2A 02 50 43", "index: 2\npaired: true\nbus_type: USB\nname: \"PC\"\n"},
      {"platform_settings_wrapper_zero", "qorv/protocol/devices.proto",
       message_of<dev::HostInfo_Platform_Settings>(
           [](dev::HostInfo_Platform_Settings& s) { s.mutable_auto_platform()->set_value(0); }),
       "1A 00", "auto_platform {\n}\n"},
      {"disable_keys_packed_lists", "qorv/protocol/devices.proto",
       message_of<dev::DisableKeys>([](dev::DisableKeys& d) {
         d.add_hid_usages(4);
         d.add_hid_usages(5);
         d.set_max_disabled_keys(3);
         // One element but a length of 02, because 300 needs two bytes.
         d.add_static_usages(300);
       }),
       "0A 02 04 05 10 03 1A 02 AC 02",
       "hid_usages: 4\nhid_usages: 5\nmax_disabled_keys: 3\nstatic_usages: 300\n"},
      {"special_keys_divert_state", "qorv/protocol/devices.proto",
       message_of<dev::SpecialKeysDivertState>([](dev::SpecialKeysDivertState& s) {
         auto* first = s.add_control_ids_list();
         first->set_control_id(1);
         first->set_divert(true);
         // divert is left unset here, so this item is two bytes long where the first is four.
         s.add_control_ids_list()->set_control_id(2);
       }),
       "0A 04 08 01 10 01 0A 02 08 02",
       "control_ids_list {\n  control_id: 1\n  divert: true\n}\ncontrol_ids_list {\n  "
       "control_id: 2\n}\n"},
      {"mstate_change", "qorv/protocol/devices.proto",
       message_of<dev::MStateChange>([](dev::MStateChange& m) {
         m.mutable_previous_mstate();
         m.set_mode(4);
       }),
       "12 00 20 04", "previous_mstate {\n}\nmode: 4\n"},
      {"device_ownership", "qorv/protocol/devices.proto",
       message_of<dev::DeviceOwnership>([](dev::DeviceOwnership& o) {
         o.set_model_id("abc");
         o.set_tovrin_owned(true);
       }),
       "0A 03 61 62 63 10 01", "model_id: \"abc\"\ntovrin_owned: true\n"},
      {"device_ownership_not_owned", "qorv/protocol/devices.proto",
       message_of<dev::DeviceOwnership>([](dev::DeviceOwnership& o) {
         o.set_model_id("abc");
         // False is the default of a field without presence, so the bytes hold model_id alone, the
         // same as if ownership had never been set.
         o.set_tovrin_owned(false);
       }),
       "0A 03 61 62 63", "model_id: \"abc\"\n"},
      {"resource_list_with_empty_key", "qorv/protocol/devices.proto",
       message_of<dev::ResourceList>([](dev::ResourceList& r) {
         r.add_keys("");
         r.add_keys("abc");
       }),
       "0A 00 0A 03 61 62 63", "keys: \"\"\nkeys: \"abc\"\n"},
      {"underscore_resources", "qorv/protocol/devices.proto",
       message_of<dev::_Resources>(
           [](dev::_Resources& r) { r.add_resource_info()->set_local_path("abc"); }),
       "0A 05 1A 03 61 62 63", "resource_info {\n  local_path: \"abc\"\n}\n"},
      {"blocker_undetermined", "qorv/protocol/devices.proto",
       message_of<dev::Blockers_Blocker>(
           [](dev::Blockers_Blocker& b) { b.set_type(dev::Blockers_Blocker::UNDETERMINED); }),
       "08 FF FF FF FF FF FF FF FF FF 01", "type: UNDETERMINED\n"},
      {"fn_inversion_settings", "qorv/protocol/devices.proto",
       message_of<dev::FnInversionSettings>(
           [](dev::FnInversionSettings& f) { f.set_fn_inversion(true); }),
       "08 01", "fn_inversion: true\n"},
      {"lighting_support", "qorv/protocol/devices.proto",
       message_of<dev::Lighting_Support>([](dev::Lighting_Support& l) {
         (*l.mutable_type_map())["a"] = "b";
         l.set_is_monochrome(true);
         l.mutable_color();
         l.add_brightness_levels(1);
         l.add_brightness_levels(300);
       }),
       "12 06 0A 01 61 12 01 62 20 01 2A 00 4A 03 01 AC 02",
       "type_map {\n  key: \"a\"\n  value: \"b\"\n}\nis_monochrome: true\ncolor {\n}\n"
       "brightness_levels: 1\nbrightness_levels: 300\n"},
      {"receiver_discovery", "qorv/protocol/devices.proto",
       message_of<dev::Receiver_Discovery>([](dev::Receiver_Discovery& d) {
         d.set_state(dev::Receiver_Discovery::START);
         d.set_timeout_seconds(30);
       }),
       "10 01 28 1E", "state: START\ntimeout_seconds: 30\n"},
      {"receiver_advertise_unnamed_device_type", "qorv/protocol/devices.proto",
       message_of<dev::Receiver_Advertise>([](dev::Receiver_Advertise& a) {
         // 42 is a number without a name in the enum. It stays in the field when parsed, and
         // protoc prints it as a bare number.
         a.set_device_type(static_cast<dev::Device::Type>(42));
       }),
       "38 2A", "device_type: 42\n"},
      {"camera_settings_present_false_and_zero", "qorv/protocol/devices.proto",
       message_of<dev::Webcam_CameraSettings>([](dev::Webcam_CameraSettings& c) {
         c.mutable_exposure();
         // The number behind this name is 0. It is written as 10 00, and hdr's false as 28 00,
         // because these fields track presence.
         c.set_priority(dev::Webcam::INVALID_PRIORITY);
         c.set_hdr(false);
       }),
       "0A 00 10 00 28 00", "exposure {\n}\npriority: INVALID_PRIORITY\nhdr: false\n"},
      {"crop_settings_vantor_priority", "qorv/protocol/devices.proto",
       message_of<dev::Webcam_CropSettings_Vantor>([](dev::Webcam_CropSettings_Vantor& v) {
         // Unlike the camera settings above, enabled and framing_speed have no presence here.
         // False and SLOWER, whose number is 0, are both dropped, leaving only priority: 20 5A,
         // where 5A is 90.
         v.set_enabled(false);
         v.set_framing_speed(dev::Webcam::SLOWER);
         v.set_priority(dev::Webcam_CropSettings::USER_APPLIED);
       }),
       "20 5A", "priority: USER_APPLIED\n"},
      {"persistent_data_charge_control", "qorv/protocol/devices.proto",
       message_of<dev::PersistentData>(
           [](dev::PersistentData& p) { p.mutable_charge_control()->set_value(true); }),
       "2A 02 08 01", "charge_control {\n  value: true\n}\n"},
      {"test_key_state", "qorv/protocol/devices.proto",
       message_of<dev::TestKeyState>([](dev::TestKeyState& k) {
         k.set_remapped_id(300);
         k.set_is_raw_wheel_reporting_valid(true);
       }),
       "50 AC 02 70 01", "remapped_id: 300\nis_raw_wheel_reporting_valid: true\n"},
      {"supported_devices", "qorv/protocol/devices_support.proto",
       message_of<sup::Devices>([](sup::Devices& d) { d.add_devices()->set_model_id("abc"); }),
       "0A 05 0A 03 61 62 63", "devices {\n  model_id: \"abc\"\n}\n"},
      {"supported_device_two_byte_tags", "qorv/protocol/devices_support.proto",
       message_of<sup::Device_Support>([](sup::Device_Support& s) {
         s.mutable_capabilities();
         // Field 30 gives tag 240, written F0 01; supported_apps in field 31 gives 250, FA 01, and
         // business in field 42 gives 336, D0 02.
         s.set_is_predefined_profiles_enabled(true);
         s.add_supported_apps("");
         s.set_business(true);
       }),
       "42 00 F0 01 01 FA 01 00 D0 02 01",
       "capabilities {\n}\nis_predefined_profiles_enabled: true\nsupported_apps: \"\"\n"
       "business: true\n"},
      {"supported_interface_negative_type", "qorv/protocol/devices_support.proto",
       message_of<sup::Device_Interface>([](sup::Device_Interface& i) {
         i.set_type(static_cast<dev::Device_Interface_Type>(-1));
       }),
       "08 FF FF FF FF FF FF FF FF FF 01", "type: -1\n"},
      {"audio_packed_floats", "qorv/protocol/audio.proto",
       message_of<qorv::protocol::audio::Equalizer>([](qorv::protocol::audio::Equalizer& e) {
         // Packed floats take four bytes each, least significant first: 1.0 is 3F800000, written
         // 00 00 80 3F, and -2.5 is C0200000, written 00 00 20 C0. The length is therefore 08.
         e.add_simple(1.0f);
         e.add_simple(-2.5f);
         // NONE is number 1 in this enum, not 0, which is why it shows up in the bytes as 20 01.
         e.set_type(qorv::protocol::audio::Equalizer::NONE);
       }),
       "0A 08 00 00 80 3F 00 00 20 C0 20 01", "simple: 1\nsimple: -2.5\ntype: NONE\n"},
      {"audio_eq_info_signed_and_packed", "qorv/protocol/audio.proto",
       message_of<qorv::protocol::audio::Info_EqInfo>([](qorv::protocol::audio::Info_EqInfo& e) {
         e.add_bands_hertz(100);
         e.add_bands_hertz(200);
         // A negative number in this field is sign-extended to ten bytes rather than zigzag-coded.
         // The low seven bits of -12 are 74, which becomes F4 with the continuation bit.
         e.set_db_min(-12);
       }),
       "0A 03 64 C8 01 10 F4 FF FF FF FF FF FF FF FF 01",
       "bands_hertz: 100\nbands_hertz: 200\ndb_min: -12\n"},
      {"audio_session_process_id", "qorv/protocol/audio.proto",
       message_of<qorv::protocol::audio::AudioSession>(
           [](qorv::protocol::audio::AudioSession& s) { s.set_process_id(4294967296ULL); }),
       "30 80 80 80 80 10", "process_id: 4294967296\n"},
      {"audio_device_notification_flow_out", "qorv/protocol/audio.proto",
       message_of<qorv::protocol::audio::AudioDeviceNotification>(
           [](qorv::protocol::audio::AudioDeviceNotification& n) {
             n.set_flow(qorv::protocol::audio::AudioDeviceNotification::FLOW_OUT);
           }),
       "18 02", "flow: FLOW_OUT\n"},
      {"haptics_waveform_none", "qorv/protocol/haptics.proto",
       message_of<qorv::protocol::haptics::Haptics_GetPlayingWaveformResponse>(
           [](qorv::protocol::haptics::Haptics_GetPlayingWaveformResponse& r) {
             // NONE is 255 here: FF 01 reads as 127 + 1 * 128.
             r.set_waveform_id(qorv::protocol::haptics::Haptics::NONE);
           }),
       "08 FF 01", "waveform_id: NONE\n"},
      {"lighting_slot_oneof_zero_member", "qorv/protocol/lighting_support.proto",
       message_of<qorv::protocol::lighting_support::Slot>([](qorv::protocol::lighting_support::Slot& s) {
         // Setting another member of the same oneof clears this one, so it must not appear in the
         // bytes or the text.
         s.set_per_key_type(qorv::protocol::lighting_support::PerKey::PERKEY_KEYBOARD);
         // The selected member of a oneof is written even at zero, since the bytes must tell which
         // member is set. Hence 18 00 and not an empty record.
         s.set_zone_type(qorv::protocol::lighting_support::Zone::ZONE_INVALID);
       }),
       "18 00", "zone_type: ZONE_INVALID\n"},
      {"firmware_lighting_float", "qorv/protocol/firmware_lighting.proto",
       message_of<qorv::protocol::firmware_lighting::Power_Saving>(
           [](qorv::protocol::firmware_lighting::Power_Saving& p) { p.set_brightness(0.5f); }),
       "15 00 00 00 3F", "brightness: 0.5\n"},
      {"unified_profiles_oneof_zero_member", "qorv/protocol/unified_profiles.proto",
       message_of<qorv::protocol::unified_profiles::StatusData>(
           [](qorv::protocol::unified_profiles::StatusData& s) { s.set_int_value(0); }),
       "18 00", "int_value: 0\n"},
      {"backlight_optional_zero", "qorv/protocol/backlight.proto",
       message_of<qorv::protocol::backlight::BacklightLevel>(
           [](qorv::protocol::backlight::BacklightLevel& l) { l.set_num_levels(0); }),
       "20 00", "num_levels: 0\n"},
      {"dfu_optional_false", "qorv/protocol/dfu.proto",
       message_of<qorv::protocol::dfu::UpdateCheckConfig>(
           [](qorv::protocol::dfu::UpdateCheckConfig& c) {
             c.set_auto_install_enabled(true);
             // Written as 08 00 because the field tracks presence, and ahead of the flag set
             // before it because its field number is lower.
             c.set_update_check_enabled(false);
           }),
       "08 00 28 01", "update_check_enabled: false\nauto_install_enabled: true\n"},
      {"presenter_settings", "qorv/protocol/presenter.proto",
       message_of<qorv::protocol::presenter::Settings>([](qorv::protocol::presenter::Settings& s) {
         s.set_vibration_intensity(2);
         s.set_time_alert(true);
         s.set_capabilities(5);
       }),
       "08 05 10 01 28 02", "capabilities: 5\ntime_alert: true\nvibration_intensity: 2\n"},
  };
  return kCases;
}

// The records' texts and bytes as one record of protoc's: each case a field of a wrapper message, so
// that protoc reads and writes every case in one run each way (a run a case cost most of the
// test's processor time). A field's text is the case's text indented under its name, its bytes the
// case's bytes after the field's tag and length: protoc reads and writes them as it would alone.
std::string field_name(std::size_t at) { return "case_" + std::to_string(at + 1); }

// Writes the schema that lets protoc treat the table as one message. The first case yields the
// field line ".qorv.protocol.devices.Capabilities case_1 = 1;".
std::string wrapper_proto(const std::vector<WireCase>& cases) {
  std::string imports, fields;
  std::vector<std::string> files;
  for (std::size_t at = 0; at < cases.size(); ++at) {
    // Many cases share a schema file, and protoc rejects a file imported twice, so a path is added
    // the first time it is met.
    if (std::find(files.begin(), files.end(), cases[at].file) == files.end()) {
      files.push_back(cases[at].file);
      imports += "import \"" + std::string(cases[at].file) + "\";\n";
    }
    // The record is built just to ask for its type name and dropped at once. The leading dot makes
    // that name absolute, so protoc doesn't look it up relative to the wrapper's own package.
    fields += "  ." + cases[at].build()->GetDescriptor()->full_name() + " " + field_name(at) + " = " +
              std::to_string(at + 1) + ";\n";
  }
  // The package and message name here must match the qorv_wire_check.Cases given to --decode and
  // --encode in the test.
  return "syntax = \"proto3\";\npackage qorv_wire_check;\n" + imports + "message Cases {\n" + fields + "}\n";
}

// Shifts each line right by two spaces, the nesting protoc uses: "os {\n}\n" becomes "  os {\n
// }\n". Empty text gives an empty result.
std::string indented(const std::string& text) {
  std::string out;
  std::size_t line = 0;
  while (line < text.size()) {
    const std::size_t end = text.find('\n', line);
    out += "  " + text.substr(line, end - line + 1);
    line = end + 1;
  }
  return out;
}

// {field number: its bytes} of a wrapper record's encoding: every field length-delimited, tags and
// lengths as base-128 numbers; an empty map when the bytes are no such record.
std::map<std::uint64_t, std::string> fields_of(const std::string& bytes) {
  std::map<std::uint64_t, std::string> found;
  std::size_t at = 0;
  // Reads one base-128 number at the current position and moves past it: AC 02 gives 44 + 2 * 128
  // = 300. It returns false if the bytes run out before a byte without the high bit, or after ten
  // bytes, when shift reaches 70.
  const auto number = [&](std::uint64_t& value) {
    value = 0;
    for (int shift = 0; at < bytes.size() && shift < 64; shift += 7) {
      const auto byte = static_cast<unsigned char>(bytes[at++]);
      value |= std::uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  };
  while (at < bytes.size()) {
    std::uint64_t tag = 0, size = 0;
    // The tests run in reading order, as the size follows the tag. Comparing size with the bytes
    // left, rather than adding it to at, can't overflow on a huge size. One bad field discards the
    // whole map, which the test then sees as a wrong count.
    if (!number(tag) || (tag & 7) != 2 || !number(size) || size > bytes.size() - at) return {};
    // The low three bits of the tag are the wire type and the rest the field number. For the first
    // case, 0A 0C gives field 1 with 12 bytes.
    found[tag >> 3] = bytes.substr(at, size);
    at += size;
  }
  return found;
}

// {field name: its text} of protoc's text of a wrapper record: each "case_N {" line to its closing
// "}" line, the lines between unindented.
std::map<std::string, std::string> texts_of(const std::string& text) {
  std::map<std::string, std::string> found;
  std::istringstream lines(text);
  std::string line, name;
  while (std::getline(lines, line)) {
    // An opening line counts only outside a case. Sub-records open with " {" as well, but inside a
    // case those lines belong to its text.
    if (name.empty() && line.size() > 2 && line.compare(line.size() - 2, 2, " {") == 0) {
      name = line.substr(0, line.size() - 2);
      // Creates the entry even if no lines follow, so a case with empty text is still counted.
      found[name];
    } else if (!name.empty() && line == "}") {
      // Only a "}" at the left margin ends a case; the closing braces of sub-records are indented
      // and fall to the next branch.
      name.clear();
    } else if (!name.empty() && line.compare(0, 2, "  ") == 0) {
      // Takes off one level of indent and leaves deeper ones, undoing indented(). The newline is
      // put back because getline removes it.
      found[name] += line.substr(2) + "\n";
    } else {
      // The key "?" can't clash with a field name, as those start with "case_", so stray output is
      // kept apart and reported by the test.
      found["?"] += line + "\n";  // no line of a wrapper's text
    }
  }
  return found;
}

TEST(DeviceWireForm, RecordsMatchTheirBytesAndProtocsReadingOfThem) {
  // Either condition will do: protoc is found by have_program, or it is given as an absolute path.
  // Without it the test stops before looking at any record.
  ASSERT_TRUE(qorv::test::have_program(qorv::build::protoc) || std::string(qorv::build::protoc).front() == '/');
  const std::vector<WireCase>& cases = wire_cases();
  std::string all_bytes, all_text;
  for (std::size_t at = 0; at < cases.size(); ++at) {
    const WireCase& row = cases[at];
    SCOPED_TRACE(row.name);
    const std::unique_ptr<Message> record = row.build();
    const std::string expected = bytes_from_hex(row.hex);

    std::string bytes;
    ASSERT_TRUE(record->SerializeToString(&bytes));
    // Compared as spaced hex so that a mismatch prints readable bytes.
    EXPECT_EQ(spaced_hex(bytes), spaced_hex(expected));

    // Our bytes read back as the same record.
    std::unique_ptr<Message> back(record->New());
    // Parses the bytes from the table, not those just serialised, so reading is checked
    // independently of writing.
    ASSERT_TRUE(back->ParseFromString(expected));
    // Equals also tells a field set to its default from an unset one where the field tracks
    // presence, so a lost "mac: 0" would fail here.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*record, *back));

    // The case as a field of the wrapper: its tag (field at + 1, length-delimited) and length.
    for (std::uint64_t value : {(std::uint64_t{at} + 1) << 3 | 2, std::uint64_t{expected.size()}}) {
      // Emits seven bits at a time, low bits first, with the high bit set on all but the last
      // byte. The sixteenth case has tag 16 * 8 + 2 = 130, written 82 01.
      for (; value >= 0x80; value >>= 7) all_bytes += static_cast<char>((value & 0x7F) | 0x80);
      all_bytes += static_cast<char>(value);
    }
    all_bytes += expected;
    // Must use the same position as the tag above, so that text and bytes of a case meet in the
    // same wrapper field.
    all_text += field_name(at) + " {\n" + indented(row.text) + "}\n";
  }

  // Holds the wrapper schema and stays in scope until both protoc runs are done.
  qorv::test::TempDir dir;
  const std::string wrapper = (dir.path() / "cases.proto").string();
  qorv::test::write_file(wrapper, wrapper_proto(cases));
  // Two search paths are needed: one to resolve the wrapper's imports, and the temporary directory
  // because protoc wants the file it is given to lie under a proto path.
  const std::vector<std::string> base{qorv::build::protoc, qorv::build::schema_proto_path,
                                      "--proto_path=" + dir.path().string()};
  std::vector<std::string> decode = base;
  decode.push_back("--decode=qorv_wire_check.Cases");
  decode.push_back(wrapper);
  // protoc takes the message on its standard input and prints the other form. A non-zero exit ends
  // the test, since there would be no output to split into cases.
  const qorv::test::CommandResult decoded = qorv::test::run_command(decode, all_bytes);
  ASSERT_EQ(decoded.exit_code, 0) << decoded.out;
  std::vector<std::string> encode = base;
  encode.push_back("--encode=qorv_wire_check.Cases");
  encode.push_back(wrapper);
  const qorv::test::CommandResult encoded = qorv::test::run_command(encode, all_text);
  ASSERT_EQ(encoded.exit_code, 0) << encoded.out;

  const auto texts = texts_of(decoded.out);
  const auto encodings = fields_of(encoded.out);
  EXPECT_EQ(texts.count("?"), 0u) << decoded.out;
  // With the check above, this catches a case that is missing or extra, which the loop below would
  // report only if missing.
  EXPECT_EQ(texts.size(), cases.size());
  // Also fails when fields_of() could not read protoc's output, as it then returns an empty map.
  EXPECT_EQ(encodings.size(), cases.size());
  for (std::size_t at = 0; at < cases.size(); ++at) {
    SCOPED_TRACE(cases[at].name);
    const auto text = texts.find(field_name(at));
    // A missing case is replaced by a marker that matches no expected text, so it fails under its
    // own name and the remaining cases are still compared.
    EXPECT_EQ(text == texts.end() ? "(not read)" : text->second, cases[at].text);
    // Encodings are keyed by field number, which starts at 1, while the table index starts at 0.
    const auto bytes = encodings.find(at + 1);
    EXPECT_EQ(spaced_hex(bytes == encodings.end() ? "(not written)" : bytes->second),
              spaced_hex(bytes_from_hex(cases[at].hex)));
  }
}

}  // namespace
