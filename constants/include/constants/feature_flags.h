/*
 * Gives each feature flag one shared string and gathers the addresses of those strings in the
 * table at the end, so code can either name one flag or walk through them all. Only names live
 * here: no default, type or on/off state, so a flag's value has to come from elsewhere. Except for
 * two values that end in a full stop, each string spells its own identifier, which makes the
 * values distinct and lets a search of the table match at most one entry. The table holds
 * pointers, not copies, so an entry and its constant are the same object in every source file. A
 * new flag therefore takes two edits: the constant, and its address at the same position in the
 * table.
 */
#pragma once
// Names of the feature flags, as the flag files and the flag store spell them. Compared byte for
// byte: "device_enabled." ends in a full stop and "TP_support_enabled" starts with capitals.
// One definition of each for the whole program (inline: not a copy per including source file to
// build before main and destroy at exit), built before main and never written.

#include <string>

namespace qorv::constants::feature_flags {

// The value is 15 characters long and the identifier 14, so a lookup with the identifier's own
// text, "device_enabled", does not match. Pass the constant, and don't retype the name or build it
// with a stringizing macro.
inline const std::string device_enabled = "device_enabled.";
// Match the whole string, not a part of it. This text is also the tail of "sarvo_logging_enabled",
// "dfu_logging_enabled" and "nurio_logging_enabled", so a substring search for it over the table
// hits four entries instead of one.
inline const std::string logging_enabled = "logging_enabled";
inline const std::string logging_to_file_enabled = "logging_to_file_enabled";
// An ordinary namespace-scope object defined after the include of this header may read these
// strings in its constructor, because inline variables defined earlier in the same source file are
// initialized first. Static data members of templates have no such order guarantee.
inline const std::string sarvo_logging_enabled = "sarvo_logging_enabled";
inline const std::string logging_to_console_enabled = "logging_to_console_enabled";
inline const std::string remember_account_enabled = "remember_account_enabled";
// Not every name ends in "_enabled". Code that adds or strips that ending to get from a feature to
// its flag would miss this one, as it would "closed_beta_dfu", "dx9_enforced" and "llc_check".
inline const std::string show_all_applications = "show_all_applications";
// "dfu_enabled" is also the tail of "bootloader_dfu_enabled" and "bdfu_enabled", three separate
// flags, so an ends-with test can't tell them apart.
inline const std::string dfu_enabled = "dfu_enabled";
inline const std::string dfu_logging_enabled = "dfu_logging_enabled";
inline const std::string closed_beta_dfu = "closed_beta_dfu";
inline const std::string bootloader_dfu_enabled = "bootloader_dfu_enabled";
inline const std::string websocket_debug_enabled = "websocket_debug_enabled";
inline const std::string xdelta_enabled = "xdelta_enabled";
// One of four names worded in the negative, with "ai_overlay_disabled",
// "vintra_encryption_disabled" and "wbs_event_tracing_encryption_disabled". The table records no
// polarity, so code that treats all flags alike can't take "set" to mean that something is turned
// on.
inline const std::string sentry_disabled = "sentry_disabled";
inline const std::string sarvo_debug_enabled = "sarvo_debug_enabled";
inline const std::string dx9_enforced = "dx9_enforced";
inline const std::string divert_thumbwheel_enabled = "divert_thumbwheel_enabled";
inline const std::string divert_scrollwheel_enabled = "divert_scrollwheel_enabled";
inline const std::string test_gestures_provider_enabled = "test_gestures_provider_enabled";
inline const std::string remove_input_tracker_logging_filter = "remove_input_tracker_logging_filter";
// The three names starting with "pellune_" are independent strings. Nothing here ties the
// listen-only one to the two discovery ones, so any rule for combining them has to be kept by the
// code that reads them.
inline const std::string pellune_broadcast_discovery_enabled = "pellune_broadcast_discovery_enabled";
inline const std::string pellune_nodestore_discovery_enabled = "pellune_nodestore_discovery_enabled";
inline const std::string pellune_discovery_listen_only = "pellune_discovery_listen_only";
inline const std::string travio_sentry_verbose = "travio_sentry_verbose";
inline const std::string force_entities_update = "force_entities_update";
inline const std::string delay_fw_download = "delay_fw_download";
// One letter away from "dfu_enabled" and a flag of its own. A slip between the two identifiers
// still compiles, since both are strings of the same type.
inline const std::string bdfu_enabled = "bdfu_enabled";
inline const std::string zero_mainapp_version = "zero_mainapp_version";
// Names that share a prefix need not be neighbours: "travio_sentry_verbose" stands five entries
// earlier. The table follows definition order, not the alphabet, so look a name up by a linear
// scan. A binary search needs a sorted copy first.
inline const std::string travio_enabled = "travio_enabled";
// First of sixteen names made of an application key plus "_predefined_application_enabled",
// running down to the "voov_meeting" one. Keys put underscores between words, so a name built from
// "powerpoint" or "msteams" matches nothing, while "power_point" and "ms_teams" do.
inline const std::string photoshop_predefined_application_enabled = "photoshop_predefined_application_enabled";
inline const std::string premiere_pro_predefined_application_enabled = "premiere_pro_predefined_application_enabled";
inline const std::string excel_predefined_application_enabled = "excel_predefined_application_enabled";
inline const std::string word_predefined_application_enabled = "word_predefined_application_enabled";
inline const std::string power_point_predefined_application_enabled = "power_point_predefined_application_enabled";
inline const std::string edge_predefined_application_enabled = "edge_predefined_application_enabled";
inline const std::string chrome_predefined_application_enabled = "chrome_predefined_application_enabled";
inline const std::string safari_predefined_application_enabled = "safari_predefined_application_enabled";
inline const std::string zoom_predefined_application_enabled = "zoom_predefined_application_enabled";
inline const std::string ms_teams_predefined_application_enabled = "ms_teams_predefined_application_enabled";
inline const std::string final_cut_pro_predefined_application_enabled = "final_cut_pro_predefined_application_enabled";
inline const std::string indesign_predefined_application_enabled = "indesign_predefined_application_enabled";
inline const std::string illustrator_predefined_application_enabled = "illustrator_predefined_application_enabled";
// The key here is "lightroom_classic". A name built from "lightroom" alone matches no entry.
inline const std::string lightroom_classic_predefined_application_enabled =
    "lightroom_classic_predefined_application_enabled";
// Separate from the "voov_meeting" name that follows. The two strings share no link, so code that
// means both has to look up both.
inline const std::string tencent_meeting_predefined_application_enabled =
    "tencent_meeting_predefined_application_enabled";
inline const std::string voov_meeting_predefined_application_enabled = "voov_meeting_predefined_application_enabled";
inline const std::string kelsa_deep_integration_enabled = "kelsa_deep_integration_enabled";
inline const std::string fail_integration_install = "fail_integration_install";
inline const std::string settings_migration_enabled = "settings_migration_enabled";
inline const std::string log_debug_route_enabled = "log_debug_route_enabled";
inline const std::string tovrin_sso_enabled = "tovrin_sso_enabled";
inline const std::string test_device_watchdog = "test_device_watchdog";
inline const std::string demands_rcvr_build_16 = "demands_rcvr_build_16";
inline const std::string test_device_state = "test_device_state";
inline const std::string deadlock_tracking_enabled = "deadlock_tracking_enabled";
inline const std::string crash_route_enabled = "crash_route_enabled";
inline const std::string update_interval_from_config_file_enabled = "update_interval_from_config_file_enabled";
inline const std::string use_configs_from_source_enabled = "use_configs_from_source_enabled";
inline const std::string endpoint_heart_beat_enabled = "endpoint_heart_beat_enabled";
inline const std::string memory_usage_collection = "memory_usage_collection";
inline const std::string uxp_plugin_integration_enabled = "uxp_plugin_integration_enabled";
// The only value that starts with a capital. In a container ordered by bytes, such as
// std::set<std::string>, it sorts ahead of all the others, because 'T' (0x54) is below 'a' (0x61).
// Lowercasing names before a lookup would lose it.
inline const std::string TP_support_enabled = "TP_support_enabled";
inline const std::string use_installer_pipeline_enabled = "use_installer_pipeline_enabled";
inline const std::string macros_execution_when_logged_out_enabled = "macros_execution_when_logged_out_enabled";
inline const std::string macros_predefined_suggestion_for_devices_enabled =
    "macros_predefined_suggestion_for_devices_enabled";
inline const std::string ostrel_support_enabled = "ostrel_support_enabled";
inline const std::string light_support_enabled = "light_support_enabled";
// Written "qorvvoice", with no underscore after "qorv", so a filter on the prefix "qorv_" skips
// this name and the search one below it but picks up the portal and plugin service names.
inline const std::string qorvvoice_enabled = "qorvvoice_enabled";
inline const std::string qorvvoice_search_enabled = "qorvvoice_search_enabled";
inline const std::string ai_overlay_disabled = "ai_overlay_disabled";
inline const std::string qorv_ai_portal_enabled = "qorv_ai_portal_enabled";
inline const std::string pipelinejson_accessgroups_enabled = "pipelinejson_accessgroups_enabled";
// "radial_menu_analog_element_enabled" is defined further down and is a flag of its own. Looking
// up this name tells nothing about that one.
inline const std::string radial_menu_enabled = "radial_menu_enabled";
inline const std::string uvc_devices_enabled = "uvc_devices_enabled";
inline const std::string analog_memory = "analog_memory";
inline const std::string star_rating_enabled = "star_rating_enabled";
inline const std::string qorv_plugin_service_enabled = "qorv_plugin_service_enabled";
inline const std::string drevik_support_enabled = "drevik_support_enabled";
inline const std::string pervo_support_enabled = "pervo_support_enabled";
inline const std::string high_cpu_monitor_enabled = "high_cpu_monitor_enabled";
inline const std::string high_cpu_simulation_enabled = "high_cpu_simulation_enabled";
inline const std::string high_cpu_sentry_as_fatal = "high_cpu_sentry_as_fatal";
inline const std::string dext_support_enabled = "dext_support_enabled";
inline const std::string cc_support_enabled = "cc_support_enabled";
inline const std::string orbelle_for_kestra_devices_enabled = "orbelle_for_kestra_devices_enabled";
inline const std::string radial_menu_analog_element_enabled = "radial_menu_analog_element_enabled";
inline const std::string flyout_enabled = "flyout_enabled";
inline const std::string llc_check = "llc_check";
inline const std::string remain_log_files_enabled = "remain_log_files_enabled";
inline const std::string inmemory_logs_enabled = "inmemory_logs_enabled";
inline const std::string device_recommendation_enabled = "device_recommendation_enabled";
inline const std::string presenter_support_enabled = "presenter_support_enabled";
inline const std::string presentation_timers_enabled = "presentation_timers_enabled";
// First of seventeen names ending in "_webcam_support_enabled". They are in no numeric order,
// "rap_v2_enabled" stands among them and "oskel45b" comes well after the rest, so pick them by
// that ending and not by a range of table positions.
inline const std::string oskel11_webcam_support_enabled = "oskel11_webcam_support_enabled";
// Compare the full name and not the model prefix: "vistel" also begins the max, 20, 30, 25 and hd
// names, so a prefix test gives six hits.
inline const std::string vistel_webcam_support_enabled = "vistel_webcam_support_enabled";
inline const std::string vistelmax_webcam_support_enabled = "vistelmax_webcam_support_enabled";
inline const std::string tessarin_webcam_support_enabled = "tessarin_webcam_support_enabled";
inline const std::string rap_v2_enabled = "rap_v2_enabled";
inline const std::string vistel20_webcam_support_enabled = "vistel20_webcam_support_enabled";
inline const std::string vistel30_webcam_support_enabled = "vistel30_webcam_support_enabled";
inline const std::string vistel25_webcam_support_enabled = "vistel25_webcam_support_enabled";
inline const std::string vistelhd_webcam_support_enabled = "vistelhd_webcam_support_enabled";
// The plain "oskel40" name stands beside separate "oskel40a" and "oskel40b" ones. The 50 series
// has only lettered names (f, d, a, b), so a name built from "oskel50" matches nothing.
inline const std::string oskel40_webcam_support_enabled = "oskel40_webcam_support_enabled";
inline const std::string oskel42_webcam_support_enabled = "oskel42_webcam_support_enabled";
inline const std::string oskel40b_webcam_support_enabled = "oskel40b_webcam_support_enabled";
inline const std::string oskel40a_webcam_support_enabled = "oskel40a_webcam_support_enabled";
inline const std::string oskel50f_webcam_support_enabled = "oskel50f_webcam_support_enabled";
inline const std::string oskel50d_webcam_support_enabled = "oskel50d_webcam_support_enabled";
inline const std::string oskel50a_webcam_support_enabled = "oskel50a_webcam_support_enabled";
inline const std::string oskel50b_webcam_support_enabled = "oskel50b_webcam_support_enabled";
inline const std::string vintra_encryption_disabled = "vintra_encryption_disabled";
inline const std::string app_events_trigger_enabled = "app_events_trigger_enabled";
inline const std::string unified_profiles_enabled = "unified_profiles_enabled";
inline const std::string unified_profiles_migration_enabled = "unified_profiles_migration_enabled";
inline const std::string unified_profiles_migration_cleanup_enabled = "unified_profiles_migration_cleanup_enabled";
// The second value that ends in a full stop. Without it this would be "device_" plus the value of
// unified_profiles_migration_enabled. A test for the ending "_enabled" fails on this value and on
// device_enabled, although both identifiers end that way.
inline const std::string device_unified_profiles_migration_enabled = "device_unified_profiles_migration_enabled.";
inline const std::string offer_redemption_service_enabled = "offer_redemption_service_enabled";
inline const std::string offer_redemption_test_data_enabled = "offer_redemption_test_data_enabled";
inline const std::string offer_redemption_skip_device_model_check = "offer_redemption_skip_device_model_check";
inline const std::string bravel_features_for_mice_enabled = "bravel_features_for_mice_enabled";
// An ordinary entry in the table like the rest. A loop over all flags reaches it too, so code that
// must treat it differently has to compare against this constant.
inline const std::string set_feature_flag_enabled = "set_feature_flag_enabled";
inline const std::string oskel45b_webcam_support_enabled = "oskel45b_webcam_support_enabled";
inline const std::string stage_account_config_enabled = "stage_account_config_enabled";
inline const std::string crash_macos_installer_on_downloading_enabled = "crash_macos_installer_on_downloading_enabled";
inline const std::string nurio_logging_enabled = "nurio_logging_enabled";
inline const std::string secure_input_notification_enabled = "secure_input_notification_enabled";
inline const std::string sarvo_use_blevexal = "sarvo_use_blevexal";
inline const std::string sentry_device_info_enabled = "sentry_device_info_enabled";
inline const std::string rs_sharedsettings_enabled = "rs_sharedsettings_enabled";
// The three startup deadlock names differ only in the part before "_enabled": "agent", "updater"
// or "app_broker". Each is looked up on its own, and no common name covers all three.
inline const std::string simulate_startup_deadlock_agent_enabled = "simulate_startup_deadlock_agent_enabled";
inline const std::string simulate_startup_deadlock_updater_enabled = "simulate_startup_deadlock_updater_enabled";
inline const std::string simulate_startup_deadlock_app_broker_enabled = "simulate_startup_deadlock_app_broker_enabled";
inline const std::string exit_deadlock_after_two_mins = "exit_deadlock_after_two_mins";
inline const std::string requests_journaling_enabled = "requests_journaling_enabled";
inline const std::string components_restart_enabled = "components_restart_enabled";
inline const std::string rs_install_enabled = "rs_install_enabled";
inline const std::string release_notes_web = "release_notes_web";
inline const std::string device_cross_support_enabled = "device_cross_support_enabled";
inline const std::string wbs_event_tracing_usage_enabled = "wbs_event_tracing_usage_enabled";
// "wbs_event_tracing" is the common start of four names, and this one is not their parent: the
// usage, file and encryption names are separate strings, and the encryption one is negative.
inline const std::string wbs_event_tracing_enabled = "wbs_event_tracing_enabled";
inline const std::string wbs_event_tracing_file_enabled = "wbs_event_tracing_file_enabled";
inline const std::string wbs_event_tracing_encryption_disabled = "wbs_event_tracing_encryption_disabled";
inline const std::string webcam_audio_support_enabled = "webcam_audio_support_enabled";
inline const std::string qps_integration_enabled = "qps_integration_enabled";
inline const std::string pipl_cn_enabled = "pipl_cn_enabled";
// Here "_enabled" stands in the middle and "tovrin" at the end, the reverse of
// "tovrin_sso_enabled", so neither a "tovrin_" prefix test nor an "_enabled" ending test finds it.
inline const std::string beta_testing_enabled_tovrin = "beta_testing_enabled_tovrin";
inline const std::string qorv_ai_portal_debug_mode_enabled = "qorv_ai_portal_debug_mode_enabled";
// Last constant, so also the last table entry. When a flag is added after it, append its address
// to the table as well: the compiler accepts a constant that is left out, and a loop over the
// table would then skip it. The reverse mistake, deleting a constant but not its entry, stops the
// build. The array takes its length from its initializers, so loop with a range-for or std::size
// rather than a written count.
inline const std::string windows_haptics_integration_enabled = "windows_haptics_integration_enabled";

// Every constant above, in definition order.
inline const std::string* const all_flags[] = {
    &device_enabled,
    &logging_enabled,
    &logging_to_file_enabled,
    &sarvo_logging_enabled,
    &logging_to_console_enabled,
    &remember_account_enabled,
    &show_all_applications,
    &dfu_enabled,
    &dfu_logging_enabled,
    &closed_beta_dfu,
    &bootloader_dfu_enabled,
    &websocket_debug_enabled,
    &xdelta_enabled,
    &sentry_disabled,
    &sarvo_debug_enabled,
    &dx9_enforced,
    &divert_thumbwheel_enabled,
    &divert_scrollwheel_enabled,
    &test_gestures_provider_enabled,
    &remove_input_tracker_logging_filter,
    &pellune_broadcast_discovery_enabled,
    &pellune_nodestore_discovery_enabled,
    &pellune_discovery_listen_only,
    &travio_sentry_verbose,
    &force_entities_update,
    &delay_fw_download,
    &bdfu_enabled,
    &zero_mainapp_version,
    &travio_enabled,
    &photoshop_predefined_application_enabled,
    &premiere_pro_predefined_application_enabled,
    &excel_predefined_application_enabled,
    &word_predefined_application_enabled,
    &power_point_predefined_application_enabled,
    &edge_predefined_application_enabled,
    &chrome_predefined_application_enabled,
    &safari_predefined_application_enabled,
    &zoom_predefined_application_enabled,
    &ms_teams_predefined_application_enabled,
    &final_cut_pro_predefined_application_enabled,
    &indesign_predefined_application_enabled,
    &illustrator_predefined_application_enabled,
    &lightroom_classic_predefined_application_enabled,
    &tencent_meeting_predefined_application_enabled,
    &voov_meeting_predefined_application_enabled,
    &kelsa_deep_integration_enabled,
    &fail_integration_install,
    &settings_migration_enabled,
    &log_debug_route_enabled,
    &tovrin_sso_enabled,
    &test_device_watchdog,
    &demands_rcvr_build_16,
    &test_device_state,
    &deadlock_tracking_enabled,
    &crash_route_enabled,
    &update_interval_from_config_file_enabled,
    &use_configs_from_source_enabled,
    &endpoint_heart_beat_enabled,
    &memory_usage_collection,
    &uxp_plugin_integration_enabled,
    &TP_support_enabled,
    &use_installer_pipeline_enabled,
    &macros_execution_when_logged_out_enabled,
    &macros_predefined_suggestion_for_devices_enabled,
    &ostrel_support_enabled,
    &light_support_enabled,
    &qorvvoice_enabled,
    &qorvvoice_search_enabled,
    &ai_overlay_disabled,
    &qorv_ai_portal_enabled,
    &pipelinejson_accessgroups_enabled,
    &radial_menu_enabled,
    &uvc_devices_enabled,
    &analog_memory,
    &star_rating_enabled,
    &qorv_plugin_service_enabled,
    &drevik_support_enabled,
    &pervo_support_enabled,
    &high_cpu_monitor_enabled,
    &high_cpu_simulation_enabled,
    &high_cpu_sentry_as_fatal,
    &dext_support_enabled,
    &cc_support_enabled,
    &orbelle_for_kestra_devices_enabled,
    &radial_menu_analog_element_enabled,
    &flyout_enabled,
    &llc_check,
    &remain_log_files_enabled,
    &inmemory_logs_enabled,
    &device_recommendation_enabled,
    &presenter_support_enabled,
    &presentation_timers_enabled,
    &oskel11_webcam_support_enabled,
    &vistel_webcam_support_enabled,
    &vistelmax_webcam_support_enabled,
    &tessarin_webcam_support_enabled,
    &rap_v2_enabled,
    &vistel20_webcam_support_enabled,
    &vistel30_webcam_support_enabled,
    &vistel25_webcam_support_enabled,
    &vistelhd_webcam_support_enabled,
    &oskel40_webcam_support_enabled,
    &oskel42_webcam_support_enabled,
    &oskel40b_webcam_support_enabled,
    &oskel40a_webcam_support_enabled,
    &oskel50f_webcam_support_enabled,
    &oskel50d_webcam_support_enabled,
    &oskel50a_webcam_support_enabled,
    &oskel50b_webcam_support_enabled,
    &vintra_encryption_disabled,
    &app_events_trigger_enabled,
    &unified_profiles_enabled,
    &unified_profiles_migration_enabled,
    &unified_profiles_migration_cleanup_enabled,
    &device_unified_profiles_migration_enabled,
    &offer_redemption_service_enabled,
    &offer_redemption_test_data_enabled,
    &offer_redemption_skip_device_model_check,
    &bravel_features_for_mice_enabled,
    &set_feature_flag_enabled,
    &oskel45b_webcam_support_enabled,
    &stage_account_config_enabled,
    &crash_macos_installer_on_downloading_enabled,
    &nurio_logging_enabled,
    &secure_input_notification_enabled,
    &sarvo_use_blevexal,
    &sentry_device_info_enabled,
    &rs_sharedsettings_enabled,
    &simulate_startup_deadlock_agent_enabled,
    &simulate_startup_deadlock_updater_enabled,
    &simulate_startup_deadlock_app_broker_enabled,
    &exit_deadlock_after_two_mins,
    &requests_journaling_enabled,
    &components_restart_enabled,
    &rs_install_enabled,
    &release_notes_web,
    &device_cross_support_enabled,
    &wbs_event_tracing_usage_enabled,
    &wbs_event_tracing_enabled,
    &wbs_event_tracing_file_enabled,
    &wbs_event_tracing_encryption_disabled,
    &webcam_audio_support_enabled,
    &qps_integration_enabled,
    &pipl_cn_enabled,
    &beta_testing_enabled_tovrin,
    &qorv_ai_portal_debug_mode_enabled,
    &windows_haptics_integration_enabled,
};

}  // namespace qorv::constants::feature_flags
