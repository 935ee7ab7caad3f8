/*
 * Turns environment variables, the account database and user-dirs.dirs into folder paths. The
 * download lookup starts from the home folder, and the data lookup needs it when XDG_DATA_HOME is
 * not usable; both pass a missing home on as an error. Results are neither created on disk nor
 * cached here, so a later call sees a changed environment.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace orvela::platform {
namespace {

// An empty variable counts as unset. The pointer refers to the environment's own storage, so
// callers copy it into a path at once.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

// Reads one "XDG_..._DIR=" line of user-dirs.dirs: a quoted value, where
// "$HOME/" at the start stands for the home folder. Returns "" when absent.
std::string user_dir_entry(const std::filesystem::path& file, std::string_view key,
                           const std::filesystem::path& home) {
    std::ifstream in(file);
    std::string line;
    // A file that cannot be opened yields no lines and so ends like an absent entry.
    while (std::getline(in, line)) {
        std::string_view l(line);
        while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
        if (l.empty() || l.front() == '#') continue;
        if (l.substr(0, key.size()) != key) continue;
        l.remove_prefix(key.size());
        // The "=" must follow directly, so a longer key that merely begins with this one is passed
        // over.
        if (l.empty() || l.front() != '=') continue;
        l.remove_prefix(1);
        if (l.size() < 2 || l.front() != '"') continue;
        auto end = l.find('"', 1);
        if (end == std::string_view::npos) continue;
        std::string_view value = l.substr(1, end - 1);
        std::string out;
        if (value == "$HOME" || value.substr(0, 6) == "$HOME/") {
            out = home.string();
            // Dropping five characters keeps the slash: with home /home/u, "$HOME/Music" becomes
            // "/home/u" plus "/Music", and a bare "$HOME" adds nothing.
            value.remove_prefix(5);
        } else if (value.empty() || value.front() != '/') {
            continue;  // only absolute paths and $HOME-relative ones are valid
        }
        // Backslash escapes the next character.
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            out.push_back(value[i]);
        }
        return out;
    }
    return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_home_dir() {
    if (const char* home = env("HOME")) return std::filesystem::path(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed limit, hence the fallback size. The strings of pw
    // point into this buffer, so the path must be built while it lives.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // A user without an entry still gives 0 but leaves found null, so both are tested.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return std::filesystem::path(found->pw_dir);
    return std::unexpected(std::string("unknown path"));
}

std::expected<std::filesystem::path, std::string> resolve_app_data_dir(std::string_view bundle_id) {
    if (const char* data = env("XDG_DATA_HOME"); data && data[0] == '/')
        return std::filesystem::path(data) / bundle_id;
    auto home = resolve_home_dir();
    if (!home) return std::unexpected(home.error());
    return *home / ".local" / "share" / bundle_id;
}

std::expected<std::filesystem::path, std::string> resolve_download_dir() {
    auto home = resolve_home_dir();
    if (!home) return std::unexpected(std::string("unknown path"));
    std::filesystem::path config = *home / ".config";
    if (const char* c = env("XDG_CONFIG_HOME"); c && c[0] == '/') config = c;
    std::string dir = user_dir_entry(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR", *home);
    // A value that is just the home folder means "not set" by the XDG rules.
    if (!dir.empty() && std::filesystem::path(dir) != *home) return std::filesystem::path(dir);
    return *home / "Downloads";
}

std::vector<std::filesystem::path> resolve_xdg_base_dirs() {
    std::vector<std::filesystem::path> dirs;
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
        if (const char* value = env(name); value && value[0] == '/') dirs.emplace_back(value);
    return dirs;
}

}  // namespace orvela::platform
