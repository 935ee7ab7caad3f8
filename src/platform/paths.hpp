// The path resolver: the user's home, the application-data folder and the
// Downloads folder, by the XDG rules. Plain C++; shared by every engine.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvela::platform {

// HOME when set and not empty, else the account database's home folder.
std::expected<std::filesystem::path, std::string> resolve_home_dir();

// $XDG_DATA_HOME/<bundle id> when XDG_DATA_HOME is an absolute path, else
// ~/.local/share/<bundle id>.
std::expected<std::filesystem::path, std::string> resolve_app_data_dir(std::string_view bundle_id);

// XDG_DOWNLOAD_DIR of ~/.config/user-dirs.dirs (or $XDG_CONFIG_HOME/user-dirs.dirs),
// else ~/Downloads. "unknown path" when no home folder is known.
std::expected<std::filesystem::path, std::string> resolve_download_dir();

// $XDG_CONFIG_HOME, $XDG_DATA_HOME and $XDG_STATE_HOME, each when set to an
// absolute path (the XDG rules ignore the others).
std::vector<std::filesystem::path> resolve_xdg_base_dirs();

}  // namespace orvela::platform
