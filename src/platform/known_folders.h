#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// SHGetKnownFolderPath(FOLDERID_RoamingAppData): APPDATA when set, else the XDG config folder
// (XDG_CONFIG_HOME, else $HOME/.config). An APPDATA that is not valid UTF-8 counts as missing;
// the XDG variables and HOME are paths, taken as they are.
std::optional<std::filesystem::path> roaming_app_data_dir();

// SHGetKnownFolderPath(FOLDERID_LocalAppData): LOCALAPPDATA when set, else the XDG data folder
// (XDG_DATA_HOME, else $HOME/.local/share). A LOCALAPPDATA that is not valid UTF-8 counts as
// missing; the XDG variables and HOME are paths, taken as they are.
std::optional<std::filesystem::path> local_app_data_dir();

}  // namespace platform
