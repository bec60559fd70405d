#pragma once
// Keys of the application's user settings, the brand look-up, crash-report addresses and the
// feedback widgets. Definition order is fixed: the widget tables copy the constants defined before
// them. Hosts and keys below are ours to choose; nothing in this program sends to them except the
// brand look-up, which falls back to the default brand on any failure.
// One definition of each for the whole program (inline: not a copy per including source file to
// build before main and destroy at exit), built before main and never written.

#include <map>
#include <string>

namespace qorv::constants::application_settings {

inline const std::string autostart = "autostart";
inline const std::string language = "language";
inline const std::string theme = "theme";
inline const std::string brand = "brand";
inline const std::string seen_coach_marks = "seen_coach_marks";
inline const std::string onboarding_shown = "onboarding_shown";
inline const std::string macros_onboarding_shown = "macros_onboarding_shown";
inline const std::string system_notification_click_view = "system_notification_click_view";
inline const std::string macros_template_tab_banner_shown = "macros_template_tab_banner_shown";
inline const std::string macros_manage_tab_banner_shown = "macros_manage_tab_banner_shown";
inline const std::string macros_feature_enabled = "macros_feature_enabled";
inline const std::string macros_restore_backup_shown = "macros_restore_backup_shown";
inline const std::string macros_execution_stop_hint_shown = "macros_execution_stop_hint_shown";
inline const std::string macros_cards_context_menu_shown = "macros_cards_context_menu_shown";
inline const std::string macros_add_triggers_allowed = "macros_add_triggers_allowed";
inline const std::string migration_shown = "migration_shown";
inline const std::string notifications_enabled = "notifications_enabled";
inline const std::string low_battery_notifications_enabled = "low_battery_notifications_enabled";
inline const std::string lock_notifications_enabled = "lock_notifications_enabled";
inline const std::string show_mode_notifications_enabled = "show_mode_notifications_enabled";
inline const std::string copied_settings_device_unit_ids = "copied_settings_device_unit_ids";

// Brand look-up: GET of the address; any answer but 200 gives the default brand. Over TLS: the
// answer names the brand that goes into paths and registry keys.
inline const std::string default_brand = "Quorvex";
inline const std::string empty_text = "";
inline const std::string brand_address = "https://brand.qorv.example/brand";

// Crash-report service addresses (DSN form: public key @ host / project).
inline const std::string crash_report_address_1 =
    "https://5f1c2a9e7b3d4c608e2f1a4b9c7d3e51@crash.qorv.example/4519023";
inline const std::string crash_report_address_2 =
    "https://0b8e6d4c2a1f49e7b3c5d7e9f1a3b5c7@crash.qorv.example/4519031";
inline const std::string crash_report_address_3 =
    "https://9d7c5b3a1e2f4a6c8e0b2d4f6a8c0e2b@o810274.ingest.crash.qorv.example/"
    "4508129337061376";

inline const std::string use_system_language = "use_system_language";
inline const std::string use_system_theme = "use_system_theme";
inline const std::string mic_mute_overlay = "mic_mute_overlay";
inline const std::string mute_init_by_user = "mute_init_by_user";
inline const std::string star_rating_notification = "star_rating_notification";
inline const std::string system_text = "SYSTEM";
inline const std::string automatic_backup_enabled = "automatic_backup_enabled";
inline const std::string app_permissions_previous = "app_permissions_previous";
inline const std::string disable_backlight_on_load_settings = "disable_backlight_on_load_settings";

// Feedback widgets: the tables below are built from these nine constants.
inline const std::string widget_id_key = "id";
inline const std::string main_widget_name = "quorvex_uservoice";
inline const std::string widget_url_key = "url";
inline const std::string main_widget_address = "https://qorv.widgets.example/widget_environment/";
inline const std::string widget_api_key_key = "api_key";
inline const std::string main_widget_script = "Q7mKx2Rb9TzL4wNc8VpH3d.js";
inline const std::string macros_widget_name = "quorvex_macros_uservoice";
inline const std::string macros_widget_address =
    "https://qorvmacros.widgets.example/widget_environment/";
inline const std::string macros_widget_script = "Z5hTq8Lm2XcW7rBn4Kj.js";

inline const std::map<std::string, std::string> main_widget = {
    {widget_id_key, main_widget_name},
    {widget_url_key, main_widget_address},
    {widget_api_key_key, main_widget_script},
};
inline const std::map<std::string, std::string> macros_widget = {
    {widget_id_key, macros_widget_name},
    {widget_url_key, macros_widget_address},
    {widget_api_key_key, macros_widget_script},
};

// The 29 settings keys, in definition order.
inline const std::string* const all_settings_keys[] = {
    &autostart, &language, &theme, &brand, &seen_coach_marks, &onboarding_shown,
    &macros_onboarding_shown, &system_notification_click_view, &macros_template_tab_banner_shown,
    &macros_manage_tab_banner_shown, &macros_feature_enabled, &macros_restore_backup_shown,
    &macros_execution_stop_hint_shown, &macros_cards_context_menu_shown,
    &macros_add_triggers_allowed, &migration_shown, &notifications_enabled,
    &low_battery_notifications_enabled, &lock_notifications_enabled,
    &show_mode_notifications_enabled, &copied_settings_device_unit_ids, &use_system_language,
    &use_system_theme, &mic_mute_overlay, &mute_init_by_user, &star_rating_notification,
    &automatic_backup_enabled, &app_permissions_previous, &disable_backlight_on_load_settings,
};

}  // namespace qorv::constants::application_settings
