#pragma once
// Registry location of the Windows light-theme setting.
// Each including source file holds its own copy, built before main and never written.

#include <string>

namespace qorv::constants::light_theme {

const std::string personalize_key_path =
    "HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
const std::string apps_use_light_theme_value = "AppsUseLightTheme";
const std::string personalize_subkey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

}  // namespace qorv::constants::light_theme
