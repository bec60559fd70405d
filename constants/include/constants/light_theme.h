#pragma once
// Registry location of the Windows light-theme setting.
// One definition of each for the whole program (inline: not a copy per including source file to
// build before main and destroy at exit), built before main and never written.

#include <string>

namespace qorv::constants::light_theme {

inline const std::string personalize_key_path =
    "HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
inline const std::string apps_use_light_theme_value = "AppsUseLightTheme";
inline const std::string personalize_subkey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

}  // namespace qorv::constants::light_theme
