/*
 * Gives the program one spelling of each route text for its device features, so code that uses the
 * same constant works with the same string. A route without "%s" is ready as it stands; one with
 * "%s" is a template that names a unit only after the placeholder has been replaced. Constant
 * names follow the texts, with the placeholder written as "id" and slashes and underscores both
 * written as underscores, so a name alone does not show where components end. The pointer table at
 * the end lets code walk the routes, templates included, and is filled by hand: a new constant
 * needs its own entry there.
 */
#pragma once
// Router paths of the device features. A path holds at most one "%s", filling one whole
// component with the identifier of the addressed unit. Odd spellings ("fn_iversion",
// "operatating_range") are the texts peers use.
// One definition of each for the whole program (inline: not a copy per including source file to
// build before main and destroy at exit), built before main and never written.

#include <string>

namespace qorv::constants::device_routes {

// A fixed text of two components. Its template partner devices_id_list has three: filled with
// "dev1" it becomes "/devices/dev1/list", so the two can be told apart by their number of
// components alone.
inline const std::string devices_list = "/devices/list";
inline const std::string devices_host_changed = "/devices/host_changed";
// The identifier "ever_connected" would turn this into "/devices/ever_connected/list", which is
// the text of devices_ever_connected_list. Identifiers therefore have to differ from the fixed
// words that other routes hold in the second place.
inline const std::string devices_id_list = "/devices/%s/list";
// devices_model_info and devices_support_info have the same shape with a fixed second component,
// so "model" and "support" are further words an identifier must not take. A pattern that lets any
// second component through matches all three.
inline const std::string devices_id_info = "/devices/%s/info";
// "interface" and "list" are separate components here. The constant name would read the same for
// "/devices/%s/interface_list", so look at the text and not at the name when splitting a path.
inline const std::string devices_id_interface_list = "/devices/%s/interface/list";
inline const std::string devices_map = "/devices/map";
// In the devices_state routes the word "state" stands where other routes have the identifier. The
// path therefore does not say which unit is concerned; that has to come from somewhere other than
// the path.
inline const std::string devices_state_changed = "/devices/state/changed";
inline const std::string devices_state_activated = "/devices/state/activated";
inline const std::string devices_state_deactivated = "/devices/state/deactivated";
// The last component is one long word joined by underscores, so this path has three components,
// the same number as its neighbours under "/devices/state".
inline const std::string devices_state_pivra_hop_cache_updated = "/devices/state/pivra_hop_cache_updated";
inline const std::string devices_ever_connected_list = "/devices/ever_connected/list";
inline const std::string devices_ever_connected_clear = "/devices/ever_connected/clear";
inline const std::string devices_bt_report = "/devices/bt_report";
// The four discovery routes share their first three components and differ only in the last. Each
// is a complete template of its own, so the identifier is filled in separately for each one used.
inline const std::string devices_id_discovery_advertised = "/devices/%s/discovery/advertised";
inline const std::string devices_id_discovery_recovery = "/devices/%s/discovery/recovery";
inline const std::string devices_id_discovery_status = "/devices/%s/discovery/status";
inline const std::string devices_id_discovery_changed = "/devices/%s/discovery/changed";
// The locking routes use the same pattern as discovery: one path ending in "status" and one ending
// in "changed", both below a component that is not itself a route here.
inline const std::string devices_id_locking_status = "/devices/%s/locking/status";
inline const std::string devices_id_locking_changed = "/devices/%s/locking/changed";
// This text is also the beginning of the cancel, changed and passkey routes below. A comparison by
// prefix with "/devices/dev1/pair" would accept "/devices/dev1/pair/cancel" as well, so routes
// have to be compared over their whole length.
inline const std::string devices_id_pair = "/devices/%s/pair";
inline const std::string devices_id_pair_cancel = "/devices/%s/pair/cancel";
inline const std::string devices_id_pair_changed = "/devices/%s/pair/changed";
// The passkey routes go one level deeper than the other pairing routes:
// "/devices/dev1/pair/passkey/displayed" has five components, against four for
// "/devices/dev1/pair/changed".
inline const std::string devices_id_pair_passkey_displayed = "/devices/%s/pair/passkey/displayed";
inline const std::string devices_id_pair_passkey_entry = "/devices/%s/pair/passkey/entry";
// A sibling of the pair route and not a child of it, so code that handles paths below
// "/devices/%s/pair/" does not see it. receivers_id_unpair ends the same way but starts with
// "/receivers".
inline const std::string devices_id_unpair = "/devices/%s/unpair";
// Both a route and the parent of the four resource routes that follow. It takes no identifier; the
// path for a single unit is devices_id_resource, whose last component is singular.
inline const std::string devices_resources = "/devices/resources";
inline const std::string devices_resources_rac_slots = "/devices/resources/rac_slots";
inline const std::string devices_resources_default_slots = "/devices/resources/default_slots";
inline const std::string devices_resources_dynamic_slots = "/devices/resources/dynamic_slots";
inline const std::string devices_resources_default_gestures = "/devices/resources/default_gestures";
// Plural here, but singular in the resolve route below. Building that one by adding "/resolve" to
// this text would give "/devices/%s/blockers/resolve", which is not a defined route.
inline const std::string devices_id_blockers = "/devices/%s/blockers";
inline const std::string devices_id_blocker_resolve = "/devices/%s/blocker/resolve";
// Three components with no placeholder. The text equals devices_id_info filled with "model", so a
// table that tries templates before fixed texts would pick the wrong entry for it.
inline const std::string devices_model_info = "/devices/model/info";
inline const std::string devices_support_info = "/devices/support/info";
inline const std::string devices_id_defaults = "/devices/%s/defaults";
inline const std::string devices_id_persistent_data = "/devices/%s/persistent_data";
// Joined by an underscore, unlike the model and support routes above: this path has two
// components, and "driver_info" is the last of them.
inline const std::string devices_driver_info = "/devices/driver_info";
inline const std::string devices_id_hidden_slots = "/devices/%s/hidden_slots";
inline const std::string devices_id_masked_zones = "/devices/%s/masked_zones";
// Three routes end in the word "slots" for a unit: this one, hidden_slots and, under
// "/devices/resources", the default and dynamic kinds without an identifier. A test on the ending
// "slots" cannot tell them apart; one on "/slots" finds only this one.
inline const std::string devices_id_slots = "/devices/%s/slots";
inline const std::string devices_id_resource = "/devices/%s/resource";
// No identifier in the path, although the wheel routes right after it have one. Filling this text
// like a template changes nothing, and the identifier would be lost without any error from the
// string itself.
inline const std::string devices_wheel_mode_shift = "/devices/wheel_mode_shift";
inline const std::string devices_id_wheel_settings = "/devices/%s/wheel_settings";
inline const std::string devices_id_pedal_settings = "/devices/%s/pedal_settings";
// The three wheel routes ending in "_enabled" keep the part concerned (shifter, pedals, power)
// inside the last component, so there is no common parent path below the unit for them.
inline const std::string devices_id_wheel_shifter_enabled = "/devices/%s/wheel_shifter_enabled";
inline const std::string devices_id_wheel_pedals_enabled = "/devices/%s/wheel_pedals_enabled";
inline const std::string devices_id_wheel_power_enabled = "/devices/%s/wheel_power_enabled";
inline const std::string devices_preferences_changed = "/devices/preferences/changed";
// The text of this route is a character prefix of "/devices/%s/fn_inversion_2", with no slash
// between the shared part and the rest. A match by characters would take one for the other; a
// match by whole components does not.
inline const std::string devices_id_fn_inversion = "/devices/%s/fn_inversion";
inline const std::string devices_id_fn_inversion_2 = "/devices/%s/fn_inversion_2";
inline const std::string devices_fn_inversion_notify = "/devices/fn_inversion/notify";
// The spelling of the second component differs from the notify route above, so the two do not
// share a parent path. The constant name repeats the spelling, and renaming the constant would not
// require a change of the text.
inline const std::string devices_fn_iversion_notify_agent = "/devices/fn_iversion/notify_agent";
// The same word appears in three routes: alone, below a unit, and below a unit with "change"
// added. With "dev1" the last two are "/devices/dev1/pivra_hop" and
// "/devices/dev1/pivra_hop/change".
inline const std::string devices_pivra_hop = "/devices/pivra_hop";
inline const std::string devices_id_pivra_hop = "/devices/%s/pivra_hop";
inline const std::string devices_id_pivra_hop_change = "/devices/%s/pivra_hop/change";
inline const std::string devices_id_change_channel = "/devices/%s/change_channel";
inline const std::string devices_unknown_connected = "/devices/unknown/connected";
// "touchpad_settings" is a single component here, while the two routes below have "touchpad" as a
// component with the gesture word after it. There is thus no one touchpad parent that covers all
// three.
inline const std::string devices_id_touchpad_settings_configure = "/devices/%s/touchpad_settings/configure";
inline const std::string devices_id_touchpad_gesture_reporting = "/devices/%s/touchpad/gesture_reporting";
// Its text is the start of devices_id_touchpad_gesture_reporting, which only adds "ing". Cutting
// or comparing by a fixed number of characters would mix the two.
inline const std::string devices_id_touchpad_gesture_report = "/devices/%s/touchpad/gesture_report";
inline const std::string devices_id_brightness = "/devices/%s/brightness";
// The change notice is its own component, "brightness_changed", and not "brightness/changed" as
// the discovery, locking and pair routes would suggest. Appending "/changed" to a base route does
// not work for all features.
inline const std::string devices_id_brightness_changed = "/devices/%s/brightness_changed";
inline const std::string devices_id_keep_alive = "/devices/%s/keep_alive";
// The action comes before the word, so this is a sibling of the keep_alive route. No path here
// lies below "/devices/%s/keep_alive".
inline const std::string devices_id_terminate_keep_alive = "/devices/%s/terminate_keep_alive";
inline const std::string devices_quarantine_notification = "/devices/quarantine_notification";
// The route exists with and without an identifier. "/devices/dev1/change_owner" and
// "/devices/change_owner" end alike, so a test on the last component alone would treat them as
// one.
inline const std::string devices_id_change_owner = "/devices/%s/change_owner";
inline const std::string devices_change_owner = "/devices/change_owner";
// Here the feature word is the second component and "configure" the third. In the next route the
// identifier is second and the same feature word third, so the position of the word tells the two
// apart.
inline const std::string devices_special_keys_divert_state_configure = "/devices/special_keys_divert_state/configure";
inline const std::string devices_id_special_keys_divert_state = "/devices/%s/special_keys_divert_state";
// "sarvo" fills the identifier's place in these routes. As they carry no "%s", arrivals and
// removals of different units all use the same path.
inline const std::string devices_sarvo_device_arrival = "/devices/sarvo/device_arrival";
inline const std::string devices_sarvo_device_removal = "/devices/sarvo/device_removal";
inline const std::string devices_sarvo_device_connect = "/devices/sarvo/device_connect";
inline const std::string devices_sarvo_device_disconnect = "/devices/sarvo/device_disconnect";
// "raw" adds a level to the arrival and removal paths. Connect and disconnect have no raw form in
// this list, so a raw path must not be derived from them by inserting the component.
inline const std::string devices_sarvo_raw_device_arrival = "/devices/sarvo/raw/device_arrival";
inline const std::string devices_sarvo_raw_device_removal = "/devices/sarvo/raw/device_removal";
inline const std::string receivers_id_unpair = "/receivers/%s/unpair";
// Starts at "/resources" and is not part of the "/devices/resources" group, so code that selects
// by the "/devices" root passes it by.
inline const std::string resources_list_depot_resources = "/resources/list_depot_resources";
// The leading "test" moves the placeholder to the third component: in
// "/test/devices/dev1/keys_info" the second component is "devices". Code that takes the second
// component as the identifier, as fits "/devices/dev1/info", reads the wrong word here.
inline const std::string test_devices_id_keys_info = "/test/devices/%s/keys_info";
inline const std::string test_devices_id_keys_state = "/test/devices/%s/keys_state";
inline const std::string test_devices_id_failure = "/test/devices/%s/failure";
inline const std::string test_devices_id_deadlock = "/test/devices/%s/deadlock";
inline const std::string test_devices_id_control_list = "/test/devices/%s/control_list";
// "watchdog" stands where the other test routes have the identifier, and the path has no
// placeholder, so it is used as it is.
inline const std::string test_devices_watchdog_report = "/test/devices/watchdog/report";
// The params routes, virtual_thumbwheel_id_params further down included, differ only in the first
// component. That word selects the feature, and the identifier after it selects the unit.
inline const std::string thumbwheel_id_params = "/thumbwheel/%s/params";
inline const std::string scrollwheel_id_params = "/scrollwheel/%s/params";
inline const std::string gyrel_id_params = "/gyrel/%s/params";
// Both gesture roots come in a short and a long form. The short one has two components; the long
// one puts the identifier between them, as in "/gesture/dev1/configure".
inline const std::string gesture_configure = "/gesture/configure";
inline const std::string gesture_id_configure = "/gesture/%s/configure";
// A root of its own and not a path below "/gesture". A search for "gesture/configure" anywhere in
// the text would find it as well, so the leading slash matters in a comparison.
inline const std::string touchpad_gesture_configure = "/touchpad_gesture/configure";
inline const std::string touchpad_gesture_id_configure = "/touchpad_gesture/%s/configure";
inline const std::string virtual_thumbwheel_id_params = "/virtual_thumbwheel/%s/params";
inline const std::string scrollwheel_id_ratchet_change = "/scrollwheel/%s/ratchet_change";
// The one route here under "/api", with the version as a separate component. Its ending is also
// found in devices_id_wheel_settings, so the last component does not identify it.
inline const std::string api_v1_wheel_settings = "/api/v1/wheel_settings";
// From here to force_sensing_settings_configure the paths have two components and no identifier.
// The feature is named in the first component and the action in the second, which is "configure"
// except in webcam_settings_sync.
inline const std::string mouse_settings_configure = "/mouse_settings/configure";
inline const std::string mouse_scroll_wheel_settings_configure = "/mouse_scroll_wheel_settings/configure";
inline const std::string mouse_thumb_wheel_settings_configure = "/mouse_thumb_wheel_settings/configure";
inline const std::string velta_crown_settings_configure = "/velta_crown_settings/configure";
inline const std::string keyboard_settings_configure = "/keyboard_settings/configure";
inline const std::string backlight_settings_configure = "/backlight_settings/configure";
inline const std::string mouse_precision_mode_configure = "/mouse_precision_mode/configure";
// "disable_keys_capabilities" is one component here. The route disable_keys_id_capabilities near
// the end of the list splits the same words around an identifier:
// "/disable_keys/dev1/capabilities".
inline const std::string disable_keys_capabilities_configure = "/disable_keys_capabilities/configure";
inline const std::string disable_keys_settings_configure = "/disable_keys_settings/configure";
inline const std::string illumination_light_settings_configure = "/illumination_light_settings/configure";
inline const std::string brightness_settings_configure = "/brightness_settings/configure";
// The webcam routes each name their settings group in the first component, so they have no common
// parent path. Selecting them as a group needs a match on the characters "/webcam_", and that also
// finds webcam_in_use.
inline const std::string webcam_video_settings_configure = "/webcam_video_settings/configure";
inline const std::string webcam_camera_settings_configure = "/webcam_camera_settings/configure";
inline const std::string webcam_global_settings_configure = "/webcam_global_settings/configure";
inline const std::string webcam_crop_settings_configure = "/webcam_crop_settings/configure";
inline const std::string webcam_focus_settings_configure = "/webcam_focus_settings/configure";
inline const std::string webcam_microphone_settings_configure = "/webcam_microphone_settings/configure";
// Ends in "sync" and names no settings group, so it is not covered by code that looks for the
// "configure" ending.
inline const std::string webcam_settings_sync = "/webcam_settings/sync";
inline const std::string fn_inversion_settings_configure = "/fn_inversion_settings/configure";
inline const std::string touchpad_settings_configure = "/touchpad_settings/configure";
inline const std::string presenter_settings_configure = "/presenter_settings/configure";
inline const std::string haptic_settings_configure = "/haptic_settings/configure";
inline const std::string force_sensing_settings_configure = "/force_sensing_settings/configure";
// This is the tail of devices_id_touchpad_gesture_reporting without the device part. A comparison
// from the end of the text would match both; only the full path separates them.
inline const std::string touchpad_gesture_reporting = "/touchpad/gesture_reporting";
inline const std::string webcams_in_configuration_devices = "/webcams/in_configuration_devices";
// "_changed" lengthens the last component, so this path has as many components as the one before
// it and begins with the whole of its text.
inline const std::string webcams_in_configuration_devices_changed = "/webcams/in_configuration_devices_changed";
inline const std::string input_event = "/input/event";
// "inputxy_event" is a single component at the top level. It does not lie below "/input/", and a
// selection by that prefix leaves it out.
inline const std::string inputxy_event = "/inputxy_event";
inline const std::string input_mr = "/input/mr";
// "mstate" is the second component here but the third in input_id_mstate, where the identifier
// comes before it: "/input/dev1/mstate".
inline const std::string input_mstate_changed = "/input/mstate/changed";
inline const std::string input_button_map = "/input/button_map";
inline const std::string input_id_mstate = "/input/%s/mstate";
// Plural for this route, singular for the next. As "/profile" is the start of "/profiles", the
// shorter text also fits the longer one when only the beginning is compared.
inline const std::string onboard_profiles_id_profiles = "/onboard_profiles/%s/profiles";
inline const std::string onboard_profiles_id_profile = "/onboard_profiles/%s/profile";
inline const std::string onboard_profiles_id_onboard_mode = "/onboard_profiles/%s/onboard_mode";
// The four routes from here to disable_profile and edit_profile below have "_profile" within the
// last component. They are siblings of the plain profile route, not paths below it.
inline const std::string onboard_profiles_id_active_profile = "/onboard_profiles/%s/active_profile";
inline const std::string onboard_profiles_id_enable_profile = "/onboard_profiles/%s/enable_profile";
inline const std::string onboard_profiles_id_disable_profile = "/onboard_profiles/%s/disable_profile";
// Shares its characters up to "restore_default" with the route below, then ends in "s" where the
// other goes on with "_profile". The difference lies only at the very end of the text.
inline const std::string onboard_profiles_id_restore_defaults = "/onboard_profiles/%s/restore_defaults";
inline const std::string onboard_profiles_id_restore_default_profile = "/onboard_profiles/%s/restore_default_profile";
inline const std::string onboard_profiles_id_edit_profile = "/onboard_profiles/%s/edit_profile";
inline const std::string dfu_id_check = "/dfu/%s/check";
// "update" is a component of its own here. In "/dfu/update_result" it is joined to the next word,
// so a selection by "/dfu/update/" finds this route and not that one.
inline const std::string dfu_update_available = "/dfu/update/available";
inline const std::string dfu_config_update = "/dfu/config/update";
// Filling dfu_id_download with "config" gives this same text, "/dfu/config/download". The word
// "config" is therefore not usable as a unit identifier in the dfu group.
inline const std::string dfu_config_download = "/dfu/config/download";
// From this route to dfu_id_cancel the identifier is the second component and the step or query
// the third, so one unit's paths differ only in their last word.
inline const std::string dfu_id_info = "/dfu/%s/info";
inline const std::string dfu_id_download = "/dfu/%s/download";
inline const std::string dfu_id_start = "/dfu/%s/start";
inline const std::string dfu_id_update_progress = "/dfu/%s/update_progress";
inline const std::string dfu_id_reboot_device = "/dfu/%s/reboot_device";
inline const std::string dfu_id_cancel = "/dfu/%s/cancel";
// The result route has a form without an identifier and one with it. Listening on
// "/dfu/update_result" and on "/dfu/dev1/update_result" means using two different texts; neither
// is contained in the other.
inline const std::string dfu_update_result = "/dfu/update_result";
inline const std::string dfu_id_update_result = "/dfu/%s/update_result";
inline const std::string dfu_id_all_events = "/dfu/%s/all_events";
inline const std::string dfu_id_reset = "/dfu/%s/reset";
// "presentation_timers" and "presenter" are separate roots, although they begin with the same
// letters. Both timer routes are without an identifier.
inline const std::string presentation_timers_configure = "/presentation_timers/configure";
inline const std::string presentation_timers_timer_settings = "/presentation_timers/timer_settings";
// The short form has no identifier; presenter_id_vibrate puts one in the middle. The word
// "vibrate" is thus second in one path and third in the other.
inline const std::string presenter_vibrate = "/presenter/vibrate";
inline const std::string presenter_id_presenter_settings = "/presenter/%s/presenter_settings";
inline const std::string presenter_id_vibrate = "/presenter/%s/vibrate";
// The change route carries no identifier, while the settings route it belongs to by its words
// does. Filling one unit's settings path and adding "_changed" would give a text that is not in
// this list.
inline const std::string presenter_presenter_settings_changed = "/presenter/presenter_settings_changed";
// The two trigger routes have no identifier and keep all their words in one component. The
// waveform routes for one unit, further down, use "/haptics/%s/" instead.
inline const std::string haptics_trigger_waveform_execute = "/haptics/trigger_waveform_execute";
inline const std::string haptics_trigger_haptic_waveform_info = "/haptics/trigger_haptic_waveform_info";
inline const std::string haptics_id_config = "/haptics/%s/config";
inline const std::string haptics_id_properties = "/haptics/%s/properties";
inline const std::string haptics_id_status = "/haptics/%s/status";
inline const std::string haptics_id_play_waveform = "/haptics/%s/play_waveform";
inline const std::string haptics_id_stop_waveform = "/haptics/%s/stop_waveform";
// The three waveform routes for a unit each name the action at the start of the last component, so
// "waveform" alone does not select one of them.
inline const std::string haptics_id_get_playing_waveform = "/haptics/%s/get_playing_waveform";
inline const std::string haptics_id_start_breathing_exercise = "/haptics/%s/start_breathing_exercise";
inline const std::string haptics_id_stop_breathing_exercise = "/haptics/%s/stop_breathing_exercise";
inline const std::string haptics_id_status_changed = "/haptics/%s/status_changed";
// The first of three similar endings: "event" directly below the root, "event" below "waveform",
// and "event_sources" below a unit. The first is a prefix by characters of none of the others,
// because the second component differs.
inline const std::string haptics_event = "/haptics/event";
inline const std::string haptics_waveform_event = "/haptics/waveform/event";
inline const std::string haptics_id_event_sources = "/haptics/%s/event_sources";
inline const std::string lighting_id_state = "/lighting/%s/state";
inline const std::string lighting_id_mode = "/lighting/%s/mode";
inline const std::string lighting_id_mode_wake = "/lighting/%s/mode/wake";
// Compare "/lighting/%s/firmware/brightness" below: the last word is the same and only the
// "firmware" component separates them, so it must not be dropped when a path is shortened or
// matched by its ending.
inline const std::string lighting_id_brightness = "/lighting/%s/brightness";
inline const std::string lighting_id_power_saving = "/lighting/%s/power_saving";
// Both a route and the parent of the dismiss route that follows. An exact match is needed to keep
// "/lighting/dev1/low_battery/dismiss" from being handled as this one.
inline const std::string lighting_id_low_battery = "/lighting/%s/low_battery";
inline const std::string lighting_id_low_battery_dismiss = "/lighting/%s/low_battery/dismiss";
// "effect" is a singular component with "save" below it, while the next route ends in the plural
// "effects". Adding "/save" to that plural text does not give this path.
inline const std::string lighting_id_custom_effect_save = "/lighting/%s/custom/effect/save";
inline const std::string lighting_id_custom_effects = "/lighting/%s/custom/effects";
// The firmware routes form a subtree below the unit. Most are four components long, and
// firmware_battery_warning has five because "battery" and "warning" are separate.
inline const std::string lighting_id_firmware_effects = "/lighting/%s/firmware/effects";
inline const std::string lighting_id_firmware_battery_warning = "/lighting/%s/firmware/battery/warning";
inline const std::string lighting_id_firmware_bootup = "/lighting/%s/firmware/bootup";
inline const std::string lighting_id_firmware_brightness = "/lighting/%s/firmware/brightness";
inline const std::string lighting_id_firmware_cycle_brightness = "/lighting/%s/firmware/cycle_brightness";
inline const std::string lighting_id_firmware_indicator = "/lighting/%s/firmware/indicator";
// The backlight group marks changes with "_changed" inside the last component:
// "/backlight/dev1/state" and "/backlight/dev1/state_changed". The battery group uses a further
// component, "state/changed", for the same words.
inline const std::string backlight_id_state = "/backlight/%s/state";
inline const std::string backlight_id_state_changed = "/backlight/%s/state_changed";
inline const std::string backlight_id_info_changed = "/backlight/%s/info_changed";
inline const std::string backlight_id_power_save = "/backlight/%s/power_save";
inline const std::string backlight_id_power_save_changed = "/backlight/%s/power_save_changed";
// The same ending as backlight_id_info_changed but without a unit. These are two texts, and code
// that uses only one of them does not cover the other.
inline const std::string backlight_info_changed = "/backlight/info_changed";
// The effect, level and duration routes come in pairs, a base path and the same path with
// "_changed" added. The word "backlight" occurs in both the first and the last component and is
// needed in both.
inline const std::string backlight_id_backlight_effect = "/backlight/%s/backlight_effect";
inline const std::string backlight_id_backlight_effect_changed = "/backlight/%s/backlight_effect_changed";
inline const std::string backlight_id_backlight_level = "/backlight/%s/backlight_level";
inline const std::string backlight_id_backlight_level_changed = "/backlight/%s/backlight_level_changed";
inline const std::string backlight_id_backlight_duration = "/backlight/%s/backlight_duration";
inline const std::string backlight_id_backlight_duration_changed = "/backlight/%s/backlight_duration_changed";
inline const std::string backlight_id_backlight_1983_settings_for = "/backlight/%s/backlight_1983_settings_for";
inline const std::string illumination_light_id_light_settings = "/illumination_light/%s/light_settings";
// No identifier in this change route, although the settings route has one. color_range_changed,
// three lines below, does carry the identifier, so the two change routes of this group are used
// differently.
inline const std::string illumination_light_light_settings_changed = "/illumination_light/light_settings_changed";
// Only the first "id" in the constant's name stands for the placeholder. The last one is part of
// the text "selected_camera_id", so the path still has exactly one place to fill.
inline const std::string illumination_light_id_selected_camera_id = "/illumination_light/%s/selected_camera_id";
inline const std::string illumination_light_id_color_range = "/illumination_light/%s/color_range";
inline const std::string illumination_light_id_color_range_changed = "/illumination_light/%s/color_range_changed";
inline const std::string lux_report_id_capabilities = "/lux_report/%s/capabilities";
// The words come in a different order in the two measurement routes: "request" precedes
// "light_measurement" here, while "changed" follows it in the next path. They share only the root
// and the identifier.
inline const std::string lux_report_id_request_light_measurement = "/lux_report/%s/request/light_measurement";
inline const std::string lux_report_id_light_measurement_changed = "/lux_report/%s/light_measurement/changed";
// The same shape as low_battery_notify further down, with the subject in the first component. It
// is not part of the lux_report group.
inline const std::string low_light_notify = "/low_light/notify";
inline const std::string mouse_id_info = "/mouse/%s/info";
inline const std::string mouse_id_pointer_speed = "/mouse/%s/pointer_speed";
inline const std::string mouse_id_angle_snapping = "/mouse/%s/angle_snapping";
// The dpi routes keep "dpi" inside the last component, so there is no "/mouse/%s/dpi/" parent to
// select them by.
inline const std::string mouse_id_dpi_always_on = "/mouse/%s/dpi_always_on";
inline const std::string mouse_id_dpi_lighting_refresh = "/mouse/%s/dpi_lighting_refresh";
inline const std::string mouse_id_mode_status = "/mouse/%s/mode_status";
inline const std::string mouse_id_dpi_shift = "/mouse/%s/dpi_shift";
inline const std::string mouse_id_precision_mode = "/mouse/%s/precision_mode";
// "swap" appears directly below "/mouse" and again below "/mouse/global". Neither takes an
// identifier, unlike the other mouse routes.
inline const std::string mouse_swap = "/mouse/swap";
inline const std::string mouse_global_swap = "/mouse/global/swap";
inline const std::string mouse_id_hybrid_engine = "/mouse/%s/hybrid_engine";
// The last component is "keyboard_oslayout". The hosts_info group has a similar "keyboardlayout"
// without the underscore and the "os", so the two words cannot be exchanged.
inline const std::string keyboard_id_keyboard_oslayout = "/keyboard/%s/keyboard_oslayout";
inline const std::string keyboard_lock_key_pressed = "/keyboard/lock_key_pressed";
inline const std::string crown_id_mode = "/crown/%s/mode";
// The change route ends in "mode_change", not "mode_changed" or "mode/change". It starts with the
// whole text of the mode route, which again makes a prefix comparison too weak.
inline const std::string crown_id_mode_change = "/crown/%s/mode_change";
// Plural first, then singular with the same beginning, as in the onboard profile routes. The
// remaining routes of the group name an action or a state in the same third place.
inline const std::string surface_tuning_id_surfaces = "/surface_tuning/%s/surfaces";
inline const std::string surface_tuning_id_surface = "/surface_tuning/%s/surface";
inline const std::string surface_tuning_id_active = "/surface_tuning/%s/active";
inline const std::string surface_tuning_id_start = "/surface_tuning/%s/start";
inline const std::string surface_tuning_id_abort = "/surface_tuning/%s/abort";
inline const std::string surface_tuning_id_event = "/surface_tuning/%s/event";
inline const std::string surface_tuning_id_save = "/surface_tuning/%s/save";
inline const std::string disable_keys_id_capabilities = "/disable_keys/%s/capabilities";
inline const std::string disable_keys_id_state = "/disable_keys/%s/state";
// "gestures" is a root different from "gesture" above. A character prefix of "/gesture" covers
// both, while "/gesture/" with the closing slash covers only the singular group.
inline const std::string gestures_id_output = "/gestures/%s/output";
inline const std::string gestures_id_interval_before_inertia_stop = "/gestures/%s/interval_before_inertia_stop";
// Neither radial menu route has an identifier, so both can be used as they stand.
inline const std::string radial_menu_show = "/radial_menu/show";
inline const std::string radial_menu_event = "/radial_menu/event";
// "for" is the complete last component and not the beginning of a longer word; the path ends
// there.
inline const std::string force_sensing_id_for = "/force_sensing/%s/for";
inline const std::string wireless_id_report_rate = "/wireless/%s/report_rate";
// The warning route has a general form here and one for a unit in battery_id_warning, where the
// identifier moves the word from second to third place.
inline const std::string battery_warning = "/battery/warning";
// With the identifier added, this becomes battery_id_state_changed: three components here, four in
// "/battery/dev1/state/changed". The word "state" is second in one and third in the other.
inline const std::string battery_state_changed = "/battery/state/changed";
inline const std::string battery_id_warning = "/battery/%s/warning";
inline const std::string battery_id_state = "/battery/%s/state";
inline const std::string battery_id_state_changed = "/battery/%s/state/changed";
inline const std::string battery_id_lighting = "/battery/%s/lighting";
inline const std::string battery_id_power_consumption_changed = "/battery/%s/power_consumption/changed";
inline const std::string battery_id_sleep_timer = "/battery/%s/sleep_timer";
// "state_override" is a sibling of "state". A selection by "/battery/dev1/state/" finds the
// changed route but not this one.
inline const std::string battery_id_state_override = "/battery/%s/state_override";
inline const std::string low_battery_notify = "/low_battery/notify";
inline const std::string low_battery_rule = "/low_battery/rule";
// "charging" here and "osd" in the next route hold the place the identifier has in the rest of
// this group, so these two words must stay apart from identifiers.
inline const std::string charge_pad_charging_enable = "/charge_pad/charging/enable";
// "paired_device" is an inner component of this path but the last one in
// charge_pad_id_paired_device. Only the route with the placeholder names a particular pad.
inline const std::string charge_pad_osd_paired_device_battery_low = "/charge_pad/osd/paired_device/battery/low";
inline const std::string charge_pad_id_pairing_disconnect = "/charge_pad/%s/pairing_disconnect";
inline const std::string charge_pad_id_paired_device = "/charge_pad/%s/paired_device";
inline const std::string charge_pad_id_charge_control = "/charge_pad/%s/charge_control";
// The plural "volume_notifications" stands beside the singular "mute_notification" in the next
// route. One cannot be made from the other by changing only the first word.
inline const std::string audio_id_volume_notifications = "/audio/%s/volume_notifications";
inline const std::string audio_id_mute_notification = "/audio/%s/mute_notification";
inline const std::string audio_id_sidetone = "/audio/%s/sidetone";
inline const std::string audio_id_onboard = "/audio/%s/onboard";
inline const std::string audio_id_hardware_noise_reduction = "/audio/%s/hardware_noise_reduction";
inline const std::string audio_id_fix_skarnel_mic_defaults = "/audio/%s/fix_skarnel_mic_defaults";
// "volume" and "mute" are also the beginnings of the notification routes above. Within this group
// an exact comparison of the last component is needed to separate them.
inline const std::string audio_id_volume = "/audio/%s/volume";
inline const std::string audio_id_mute = "/audio/%s/mute";
inline const std::string audio_id_mic_mute_toggle = "/audio/%s/mic_mute_toggle";
// The two change routes without an identifier have "polar_pattern" and "mode" as second component.
// In the routes for a unit the same words come third, after the identifier.
inline const std::string microphone_polar_pattern_changed = "/microphone/polar_pattern/changed";
inline const std::string microphone_mode_changed = "/microphone/mode/changed";
inline const std::string microphone_id_mode = "/microphone/%s/mode";
inline const std::string microphone_id_polar_pattern = "/microphone/%s/polar_pattern";
inline const std::string microphone_id_volume = "/microphone/%s/volume";
inline const std::string microphone_id_mute = "/microphone/%s/mute";
// The uvc paths for a unit put the identifier second. The settings for camera, video, global,
// crop, focus, showmode and microphone then have their group as third component and end in
// "settings", so the third component is the one that selects.
inline const std::string uvc_id_capabilities = "/uvc/%s/capabilities";
inline const std::string uvc_id_camera_settings = "/uvc/%s/camera/settings";
inline const std::string uvc_id_video_settings = "/uvc/%s/video/settings";
inline const std::string uvc_id_global_settings = "/uvc/%s/global/settings";
inline const std::string uvc_id_crop_settings = "/uvc/%s/crop/settings";
// Reading the crop settings has a path of its own, with "get_settings" as last component beside
// the plain "settings" route. No other group in this list has such a pair.
inline const std::string uvc_id_crop_get_settings = "/uvc/%s/crop/get_settings";
inline const std::string uvc_id_focus_settings = "/uvc/%s/focus/settings";
// Both a route and the parent of the vantor hidreport route below. vantor_working_status is a
// sibling, as its words are joined in one component.
inline const std::string uvc_id_vantor = "/uvc/%s/vantor";
inline const std::string uvc_id_showmode_settings = "/uvc/%s/showmode/settings";
// The showmode notifications carry no identifier. In the next route "showmode_overlay" is a
// different second component, so "/uvc/showmode/" does not cover it.
inline const std::string uvc_showmode_notification = "/uvc/showmode/notification";
inline const std::string uvc_showmode_overlay_notification = "/uvc/showmode_overlay/notification";
inline const std::string uvc_id_showmode_hidreport = "/uvc/%s/showmode/hidreport";
inline const std::string uvc_id_microphone_settings = "/uvc/%s/microphone/settings";
inline const std::string uvc_id_orientation = "/uvc/%s/orientation";
inline const std::string uvc_id_vantor_hidreport = "/uvc/%s/vantor/hidreport";
inline const std::string uvc_id_check_connect_failure = "/uvc/%s/check_connect_failure";
inline const std::string uvc_id_preview_resolutions = "/uvc/%s/preview_resolutions";
inline const std::string uvc_id_microphone_enable = "/uvc/%s/microphone/enable";
inline const std::string uvc_id_factory_reset = "/uvc/%s/factory_reset";
// A past event and a status are separate routes, and neither text contains the other: one ends in
// "stream_started", the next in "streaming_status".
inline const std::string uvc_id_stream_started = "/uvc/%s/stream_started";
inline const std::string uvc_id_streaming_status = "/uvc/%s/streaming_status";
inline const std::string uvc_id_vantor_working_status = "/uvc/%s/vantor_working_status";
// The whole path is one component with underscores. Splitting it at slashes leaves nothing after
// the first word.
inline const std::string webcam_in_use = "/webcam_in_use";
// The identifier stands between two similar words. The group hosts_info that follows is a separate
// root, with "hosts" in the plural.
inline const std::string change_host_id_host = "/change_host/%s/host";
inline const std::string hosts_info_id_current = "/hosts_info/%s/current";
inline const std::string hosts_info_id_hosts_names = "/hosts_info/%s/hosts_names";
inline const std::string hosts_info_id_ble = "/hosts_info/%s/ble";
inline const std::string hosts_info_id_remove = "/hosts_info/%s/remove";
inline const std::string hosts_info_id_keyboardlayout = "/hosts_info/%s/keyboardlayout";
// The literal is on the next line only because of its length; the path is one text. The root
// component joins three words, and the identifier is still the second component.
inline const std::string coupled_pivra_hop_id_coupled_switch_link_device =
    "/coupled_pivra_hop/%s/coupled_switch_link_device";
inline const std::string coupled_pivra_hop_id_compatible_devices = "/coupled_pivra_hop/%s/compatible_devices";
// The two follow routes share the beginning "follow_c", so a shortened comparison of the last
// component has to reach beyond it to separate them.
inline const std::string coupled_pivra_hop_id_follow_cookies = "/coupled_pivra_hop/%s/follow_cookies";
inline const std::string coupled_pivra_hop_id_follow_change_host = "/coupled_pivra_hop/%s/follow_change_host";
// The only route of this group without an identifier. Its action is therefore the second
// component, not the third.
inline const std::string coupled_pivra_hop_add_pending_device = "/coupled_pivra_hop/add_pending_device";
inline const std::string rpm_indicator_id_capabilities = "/rpm_indicator/%s/capabilities";
// "mode_list" starts with the complete text of the mode route that follows, another pair that
// needs a comparison over the whole length.
inline const std::string rpm_indicator_id_mode_list = "/rpm_indicator/%s/mode_list";
inline const std::string rpm_indicator_id_mode = "/rpm_indicator/%s/mode";
inline const std::string rpm_indicator_id_leds = "/rpm_indicator/%s/leds";
// The root "rpm_indicator" and the last component "rpm" share a word, so a search for "rpm" in the
// text finds all routes of the group and not just this one.
inline const std::string rpm_indicator_id_rpm = "/rpm_indicator/%s/rpm";
inline const std::string force_feedback_id_aperture = "/force_feedback/%s/aperture";
inline const std::string force_feedback_id_operatating_range = "/force_feedback/%s/operatating_range";
// A route that is also the parent of the next one, which adds "/status". Code that reacts to this
// path by prefix would react to the status path too.
inline const std::string software_events_shortcut_register_allowed = "/software_events/shortcut/register/allowed";
inline const std::string software_events_shortcut_register_allowed_status =
    "/software_events/shortcut/register/allowed/status";
// The trigger event route lies below this one as "/software_events/try_macro/trigger/event". The
// qps route has the same ending under another second component.
inline const std::string software_events_try_macro = "/software_events/try_macro";
inline const std::string software_events_try_macro_trigger_event = "/software_events/try_macro/trigger/event";
inline const std::string software_events_qps_trigger_event = "/software_events/qps/trigger/event";
// The status route exists three times: directly below the root, below "updater" and below
// "qorvvoice". The crash routes further down follow the same pattern, so the middle component
// tells the source apart and its absence is the third case.
inline const std::string crash_reporting_status = "/crash_reporting/status";
inline const std::string crash_reporting_updater_status = "/crash_reporting/updater/status";
inline const std::string crash_reporting_qorvvoice_status = "/crash_reporting/qorvvoice/status";
inline const std::string crash_reporting_manual_event = "/crash_reporting/manual_event";
inline const std::string crash_reporting_crash = "/crash_reporting/crash";
inline const std::string crash_reporting_updater_crash = "/crash_reporting/updater/crash";
inline const std::string crash_reporting_qorvvoice_crash = "/crash_reporting/qorvvoice/crash";
// The last definition. The table below lists the constants in this same order, so a route added
// here also goes at the matching place there; the compiler does not report a forgotten entry.
inline const std::string crash_reporting_deadlock = "/crash_reporting/deadlock";

// Every constant above, in definition order.
inline const std::string* const all_device_routes[] = {
    &devices_list,
    &devices_host_changed,
    &devices_id_list,
    &devices_id_info,
    &devices_id_interface_list,
    &devices_map,
    &devices_state_changed,
    &devices_state_activated,
    &devices_state_deactivated,
    &devices_state_pivra_hop_cache_updated,
    &devices_ever_connected_list,
    &devices_ever_connected_clear,
    &devices_bt_report,
    &devices_id_discovery_advertised,
    &devices_id_discovery_recovery,
    &devices_id_discovery_status,
    &devices_id_discovery_changed,
    &devices_id_locking_status,
    &devices_id_locking_changed,
    &devices_id_pair,
    &devices_id_pair_cancel,
    &devices_id_pair_changed,
    &devices_id_pair_passkey_displayed,
    &devices_id_pair_passkey_entry,
    &devices_id_unpair,
    &devices_resources,
    &devices_resources_rac_slots,
    &devices_resources_default_slots,
    &devices_resources_dynamic_slots,
    &devices_resources_default_gestures,
    &devices_id_blockers,
    &devices_id_blocker_resolve,
    &devices_model_info,
    &devices_support_info,
    &devices_id_defaults,
    &devices_id_persistent_data,
    &devices_driver_info,
    &devices_id_hidden_slots,
    &devices_id_masked_zones,
    &devices_id_slots,
    &devices_id_resource,
    &devices_wheel_mode_shift,
    &devices_id_wheel_settings,
    &devices_id_pedal_settings,
    &devices_id_wheel_shifter_enabled,
    &devices_id_wheel_pedals_enabled,
    &devices_id_wheel_power_enabled,
    &devices_preferences_changed,
    &devices_id_fn_inversion,
    &devices_id_fn_inversion_2,
    &devices_fn_inversion_notify,
    &devices_fn_iversion_notify_agent,
    &devices_pivra_hop,
    &devices_id_pivra_hop,
    &devices_id_pivra_hop_change,
    &devices_id_change_channel,
    &devices_unknown_connected,
    &devices_id_touchpad_settings_configure,
    &devices_id_touchpad_gesture_reporting,
    &devices_id_touchpad_gesture_report,
    &devices_id_brightness,
    &devices_id_brightness_changed,
    &devices_id_keep_alive,
    &devices_id_terminate_keep_alive,
    &devices_quarantine_notification,
    &devices_id_change_owner,
    &devices_change_owner,
    &devices_special_keys_divert_state_configure,
    &devices_id_special_keys_divert_state,
    &devices_sarvo_device_arrival,
    &devices_sarvo_device_removal,
    &devices_sarvo_device_connect,
    &devices_sarvo_device_disconnect,
    &devices_sarvo_raw_device_arrival,
    &devices_sarvo_raw_device_removal,
    &receivers_id_unpair,
    &resources_list_depot_resources,
    &test_devices_id_keys_info,
    &test_devices_id_keys_state,
    &test_devices_id_failure,
    &test_devices_id_deadlock,
    &test_devices_id_control_list,
    &test_devices_watchdog_report,
    &thumbwheel_id_params,
    &scrollwheel_id_params,
    &gyrel_id_params,
    &gesture_configure,
    &gesture_id_configure,
    &touchpad_gesture_configure,
    &touchpad_gesture_id_configure,
    &virtual_thumbwheel_id_params,
    &scrollwheel_id_ratchet_change,
    &api_v1_wheel_settings,
    &mouse_settings_configure,
    &mouse_scroll_wheel_settings_configure,
    &mouse_thumb_wheel_settings_configure,
    &velta_crown_settings_configure,
    &keyboard_settings_configure,
    &backlight_settings_configure,
    &mouse_precision_mode_configure,
    &disable_keys_capabilities_configure,
    &disable_keys_settings_configure,
    &illumination_light_settings_configure,
    &brightness_settings_configure,
    &webcam_video_settings_configure,
    &webcam_camera_settings_configure,
    &webcam_global_settings_configure,
    &webcam_crop_settings_configure,
    &webcam_focus_settings_configure,
    &webcam_microphone_settings_configure,
    &webcam_settings_sync,
    &fn_inversion_settings_configure,
    &touchpad_settings_configure,
    &presenter_settings_configure,
    &haptic_settings_configure,
    &force_sensing_settings_configure,
    &touchpad_gesture_reporting,
    &webcams_in_configuration_devices,
    &webcams_in_configuration_devices_changed,
    &input_event,
    &inputxy_event,
    &input_mr,
    &input_mstate_changed,
    &input_button_map,
    &input_id_mstate,
    &onboard_profiles_id_profiles,
    &onboard_profiles_id_profile,
    &onboard_profiles_id_onboard_mode,
    &onboard_profiles_id_active_profile,
    &onboard_profiles_id_enable_profile,
    &onboard_profiles_id_disable_profile,
    &onboard_profiles_id_restore_defaults,
    &onboard_profiles_id_restore_default_profile,
    &onboard_profiles_id_edit_profile,
    &dfu_id_check,
    &dfu_update_available,
    &dfu_config_update,
    &dfu_config_download,
    &dfu_id_info,
    &dfu_id_download,
    &dfu_id_start,
    &dfu_id_update_progress,
    &dfu_id_reboot_device,
    &dfu_id_cancel,
    &dfu_update_result,
    &dfu_id_update_result,
    &dfu_id_all_events,
    &dfu_id_reset,
    &presentation_timers_configure,
    &presentation_timers_timer_settings,
    &presenter_vibrate,
    &presenter_id_presenter_settings,
    &presenter_id_vibrate,
    &presenter_presenter_settings_changed,
    &haptics_trigger_waveform_execute,
    &haptics_trigger_haptic_waveform_info,
    &haptics_id_config,
    &haptics_id_properties,
    &haptics_id_status,
    &haptics_id_play_waveform,
    &haptics_id_stop_waveform,
    &haptics_id_get_playing_waveform,
    &haptics_id_start_breathing_exercise,
    &haptics_id_stop_breathing_exercise,
    &haptics_id_status_changed,
    &haptics_event,
    &haptics_waveform_event,
    &haptics_id_event_sources,
    &lighting_id_state,
    &lighting_id_mode,
    &lighting_id_mode_wake,
    &lighting_id_brightness,
    &lighting_id_power_saving,
    &lighting_id_low_battery,
    &lighting_id_low_battery_dismiss,
    &lighting_id_custom_effect_save,
    &lighting_id_custom_effects,
    &lighting_id_firmware_effects,
    &lighting_id_firmware_battery_warning,
    &lighting_id_firmware_bootup,
    &lighting_id_firmware_brightness,
    &lighting_id_firmware_cycle_brightness,
    &lighting_id_firmware_indicator,
    &backlight_id_state,
    &backlight_id_state_changed,
    &backlight_id_info_changed,
    &backlight_id_power_save,
    &backlight_id_power_save_changed,
    &backlight_info_changed,
    &backlight_id_backlight_effect,
    &backlight_id_backlight_effect_changed,
    &backlight_id_backlight_level,
    &backlight_id_backlight_level_changed,
    &backlight_id_backlight_duration,
    &backlight_id_backlight_duration_changed,
    &backlight_id_backlight_1983_settings_for,
    &illumination_light_id_light_settings,
    &illumination_light_light_settings_changed,
    &illumination_light_id_selected_camera_id,
    &illumination_light_id_color_range,
    &illumination_light_id_color_range_changed,
    &lux_report_id_capabilities,
    &lux_report_id_request_light_measurement,
    &lux_report_id_light_measurement_changed,
    &low_light_notify,
    &mouse_id_info,
    &mouse_id_pointer_speed,
    &mouse_id_angle_snapping,
    &mouse_id_dpi_always_on,
    &mouse_id_dpi_lighting_refresh,
    &mouse_id_mode_status,
    &mouse_id_dpi_shift,
    &mouse_id_precision_mode,
    &mouse_swap,
    &mouse_global_swap,
    &mouse_id_hybrid_engine,
    &keyboard_id_keyboard_oslayout,
    &keyboard_lock_key_pressed,
    &crown_id_mode,
    &crown_id_mode_change,
    &surface_tuning_id_surfaces,
    &surface_tuning_id_surface,
    &surface_tuning_id_active,
    &surface_tuning_id_start,
    &surface_tuning_id_abort,
    &surface_tuning_id_event,
    &surface_tuning_id_save,
    &disable_keys_id_capabilities,
    &disable_keys_id_state,
    &gestures_id_output,
    &gestures_id_interval_before_inertia_stop,
    &radial_menu_show,
    &radial_menu_event,
    &force_sensing_id_for,
    &wireless_id_report_rate,
    &battery_warning,
    &battery_state_changed,
    &battery_id_warning,
    &battery_id_state,
    &battery_id_state_changed,
    &battery_id_lighting,
    &battery_id_power_consumption_changed,
    &battery_id_sleep_timer,
    &battery_id_state_override,
    &low_battery_notify,
    &low_battery_rule,
    &charge_pad_charging_enable,
    &charge_pad_osd_paired_device_battery_low,
    &charge_pad_id_pairing_disconnect,
    &charge_pad_id_paired_device,
    &charge_pad_id_charge_control,
    &audio_id_volume_notifications,
    &audio_id_mute_notification,
    &audio_id_sidetone,
    &audio_id_onboard,
    &audio_id_hardware_noise_reduction,
    &audio_id_fix_skarnel_mic_defaults,
    &audio_id_volume,
    &audio_id_mute,
    &audio_id_mic_mute_toggle,
    &microphone_polar_pattern_changed,
    &microphone_mode_changed,
    &microphone_id_mode,
    &microphone_id_polar_pattern,
    &microphone_id_volume,
    &microphone_id_mute,
    &uvc_id_capabilities,
    &uvc_id_camera_settings,
    &uvc_id_video_settings,
    &uvc_id_global_settings,
    &uvc_id_crop_settings,
    &uvc_id_crop_get_settings,
    &uvc_id_focus_settings,
    &uvc_id_vantor,
    &uvc_id_showmode_settings,
    &uvc_showmode_notification,
    &uvc_showmode_overlay_notification,
    &uvc_id_showmode_hidreport,
    &uvc_id_microphone_settings,
    &uvc_id_orientation,
    &uvc_id_vantor_hidreport,
    &uvc_id_check_connect_failure,
    &uvc_id_preview_resolutions,
    &uvc_id_microphone_enable,
    &uvc_id_factory_reset,
    &uvc_id_stream_started,
    &uvc_id_streaming_status,
    &uvc_id_vantor_working_status,
    &webcam_in_use,
    &change_host_id_host,
    &hosts_info_id_current,
    &hosts_info_id_hosts_names,
    &hosts_info_id_ble,
    &hosts_info_id_remove,
    &hosts_info_id_keyboardlayout,
    &coupled_pivra_hop_id_coupled_switch_link_device,
    &coupled_pivra_hop_id_compatible_devices,
    &coupled_pivra_hop_id_follow_cookies,
    &coupled_pivra_hop_id_follow_change_host,
    &coupled_pivra_hop_add_pending_device,
    &rpm_indicator_id_capabilities,
    &rpm_indicator_id_mode_list,
    &rpm_indicator_id_mode,
    &rpm_indicator_id_leds,
    &rpm_indicator_id_rpm,
    &force_feedback_id_aperture,
    &force_feedback_id_operatating_range,
    &software_events_shortcut_register_allowed,
    &software_events_shortcut_register_allowed_status,
    &software_events_try_macro,
    &software_events_try_macro_trigger_event,
    &software_events_qps_trigger_event,
    &crash_reporting_status,
    &crash_reporting_updater_status,
    &crash_reporting_qorvvoice_status,
    &crash_reporting_manual_event,
    &crash_reporting_crash,
    &crash_reporting_updater_crash,
    &crash_reporting_qorvvoice_crash,
    &crash_reporting_deadlock,
};

}  // namespace qorv::constants::device_routes
