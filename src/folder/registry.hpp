// The registry of picked folders (table folder_roots) and the rules that decide
// which folders may be picked.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_state.hpp"
#include "core/database.hpp"
#include "folder/path_rules.hpp"

struct sqlite3;

namespace orvela::folder {

// Home subfolders that may not be picked, nor anything inside them.
inline constexpr std::array<std::string_view, 8> REFUSED_HOME_SUBFOLDERS = {
    "Library", "AppData", ".ssh", ".aws", ".config", ".local", ".gnupg", ".pki"};
// Cloud-storage folders: what lies inside them may be picked.
inline constexpr std::array<std::string_view, 2> CLOUD_STORAGE_DIRS = {"Library/CloudStorage",
                                                                     "Library/Mobile Documents"};
// System folders: neither they nor anything inside them may be picked.
inline constexpr std::array<std::string_view, 18> SYSTEM_PREFIXES = {
    "/bin", "/boot", "/dev", "/etc", "/lib",  "/lib32", "/lib64", "/libx32", "/opt",
    "/proc", "/root", "/run", "/sbin", "/srv", "/sys",  "/tmp",   "/usr",    "/var"};

inline constexpr std::string_view PICK_DIALOG_TITLE = "Wskaż folder dla czatu orvela";

// The folders a pick is judged against, each already canonical.
struct PickLimits {
    std::optional<std::string> home;      // the user's home folder
    std::optional<std::string> app_data;  // the application's own data folder
    // Folders that hold the user's settings and programs' data wherever the XDG
    // variables put them ($XDG_CONFIG_HOME, $XDG_DATA_HOME, $XDG_STATE_HOME).
    std::vector<std::string> private_dirs = {};
};

// True when the canonical path may not be picked: the file-system root, the home
// folder or one of its ancestors, the refused home subfolders (not inside cloud
// storage), the application-data folder and the private folders, each with its
// ancestors and anything inside it, the system folders, and removable-media
// mount folders (/media, /media/USER, /media/USER/VOLUME, /mnt, /mnt/VOLUME,
// /run/media/USER/VOLUME; folders deeper inside a volume may be picked).
bool is_refused_pick(std::string_view canonical, const PickLimits& limits);

// Canonicalises the picked path and applies the rules. home, app_data and
// private_dirs are as the path resolver gives them (not yet canonical; each is
// skipped when it doesn't canonicalise).
FolderResult<std::filesystem::path> check_picked_folder(const std::filesystem::path& path,
                                                        const std::optional<std::filesystem::path>& home,
                                                        const std::optional<std::filesystem::path>& app_data,
                                                        const std::vector<std::filesystem::path>& private_dirs = {});

// True exactly when the path (following links) is an existing folder.
bool root_folder_exists(const std::string& path);

// Registry rows.
struct FolderRootRow {
    std::string path;
    std::string name;
};
std::expected<std::optional<FolderRootRow>, core::DbError> select_folder_root(sqlite3* connection,
                                                                             std::string_view id);
std::expected<std::string, core::DbError> register_folder_root(sqlite3* connection, std::string_view path,
                                                               std::string_view name, std::int64_t now);

// The registered path of a registry id, or the finished error text.
std::expected<std::string, std::string> lookup_folder_root(core::AppState& state, std::string_view id);

// "NotReadableError: baza aplikacji: <SQLite's text>"
std::string database_error_text(const core::DbError& error);

}  // namespace orvela::folder
