/*
 * Decides whether a picked folder is acceptable and keeps the accepted ones in SQLite under random
 * ids. A pick is first canonicalised, then split into components and compared with limits that
 * were canonicalised the same way. Registration and lookup are separate steps that share only the
 * folder_roots table: registering a path yields an id, and later calls turn that id back into the
 * path. Registration itself applies no pick rules, so check_picked_folder has to run before it.
 * Failures travel as values, and SQLite's message is copied before the statement is finalized.
 */
#include "folder/registry.hpp"

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "folder/random_id.hpp"

namespace orvela::folder {
namespace {

using Components = std::vector<std::string_view>;

// Path components; repeated and trailing '/' make no component.
Components components(std::string_view path) {
    // The views point into the caller's text, which must outlive the result. "/home//ann/" gives
    // home and ann; "/" and "" both give an empty list.
    Components out;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        const std::size_t start = i;
        while (i < path.size() && path[i] != '/') ++i;
        if (i > start) out.push_back(path.substr(start, i - start));
    }
    return out;
}

// The base is taken by value, so the caller's list stays as it was and can be extended again for
// the next subfolder.
Components joined(Components base, std::string_view more) {
    for (auto c : components(more)) base.push_back(c);
    return base;
}

// Whole components are compared, so /home/ann is a prefix of /home/ann/docs but not of /home/anna.
// Equal paths count as a match, and an empty prefix matches every path.
bool starts_with(const Components& path, const Components& prefix) {
    if (prefix.size() > path.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (path[i] != prefix[i]) return false;
    return true;
}

// Mount folders of removable media and the volumes right inside them.
bool is_media_mount_folder(const Components& p) {
    // The limits count components: /media/ann/USB has three and is refused, while
    // /media/ann/USB/docs has four and passes.
    if (!p.empty() && p[0] == "media") return p.size() <= 3;
    if (!p.empty() && p[0] == "mnt") return p.size() <= 2;
    if (p.size() >= 2 && p[0] == "run" && p[1] == "media") return p.size() <= 4;
    return false;
}

// Inside a volume under /run/media/USER/VOLUME: not a system folder.
bool is_inside_run_media_volume(const Components& p) {
    return p.size() >= 5 && p[0] == "run" && p[1] == "media";
}

// A limit that is unset, empty or can't be resolved becomes nullopt, which drops that one rule
// instead of failing the whole check.
std::optional<std::string> canonical_text(const std::optional<std::filesystem::path>& path) {
    if (!path || path->empty()) return std::nullopt;
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path->c_str(), nullptr), &::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

// Finalizes the statement on every way out, early error returns included. Finalizing a null handle
// is harmless, so a failed prepare needs no special case.
struct Statement {
    sqlite3_stmt* handle = nullptr;
    ~Statement() { sqlite3_finalize(handle); }
};

// Must be called right after the failing call, because the next SQLite call on the connection can
// replace both the code and the message. The message text is owned by SQLite.
core::DbError db_error(sqlite3* connection) {
    return core::DbError{sqlite3_extended_errcode(connection), sqlite3_errmsg(connection)};
}

std::expected<void, core::DbError> prepare(sqlite3* connection, const char* sql, Statement& statement) {
    // Without a connection there is nothing to ask for an error text, so the misuse error is built
    // by hand.
    if (!connection) return std::unexpected(core::DbError{SQLITE_MISUSE, "bad parameter or other API misuse"});
    if (sqlite3_prepare_v2(connection, sql, -1, &statement.handle, nullptr) != SQLITE_OK)
        return std::unexpected(db_error(connection));
    return {};
}

std::expected<void, core::DbError> bind_text(sqlite3* connection, Statement& statement, int index,
                                             std::string_view text) {
    // The length is passed explicitly because a string_view need not end in a zero byte.
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go before the step.
    if (sqlite3_bind_text(statement.handle, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK)
        return std::unexpected(db_error(connection));
    return {};
}

// A text column of the current row; SQLite's own error when it can't be read as text.
std::expected<std::string, core::DbError> column_text(sqlite3* connection, Statement& statement, int column) {
    const auto* text = sqlite3_column_text(statement.handle, column);
    if (!text) {
        // A null pointer can mean lack of memory or an SQL NULL, so memory is checked first; a
        // NULL is reported as a type mismatch rather than passed off as an empty string.
        if (sqlite3_errcode(connection) == SQLITE_NOMEM) return std::unexpected(db_error(connection));
        if (sqlite3_column_type(statement.handle, column) == SQLITE_NULL)
            return std::unexpected(core::DbError{SQLITE_MISMATCH, "datatype mismatch"});
        return std::string();
    }
    // The byte count is asked for after the text call, so it measures the UTF-8 form just returned
    // and keeps embedded zero bytes.
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(statement.handle, column)));
}

}  // namespace

// The first matching rule refuses. The text must already be canonical, since "..", links and
// relative paths are not resolved here.
bool is_refused_pick(std::string_view canonical, const PickLimits& limits) {
    const Components picked = components(canonical);
    if (picked.empty()) return true;  // the file-system root

    if (limits.home) {
        const Components home = components(*limits.home);
        // The home path is the longer side here: with home /home/ann, both /home and /home/ann are
        // refused, while /home/ann/docs goes on to the next rules.
        if (starts_with(home, picked)) return true;  // the home folder or an ancestor
        bool in_cloud = false;
        for (auto dir : CLOUD_STORAGE_DIRS) {
            const Components cloud = joined(home, dir);
            // The cloud folder itself gets no exemption, so Library/CloudStorage is still refused
            // through Library, while Library/CloudStorage/Work is let past.
            if (starts_with(picked, cloud) && picked != cloud) {
                in_cloud = true;
                break;
            }
        }
        // The exemption lifts only the home subfolder rule; the application-data, private and
        // system rules below still apply to a cloud folder.
        if (!in_cloud)
            for (auto sub : REFUSED_HOME_SUBFOLDERS)
                if (starts_with(picked, joined(home, sub))) return true;
    }
    if (limits.app_data) {
        const Components app_data = components(*limits.app_data);
        // Both directions are tested because picking an ancestor would expose the data folder just
        // as picking something inside it would.
        if (starts_with(app_data, picked) || starts_with(picked, app_data)) return true;
    }
    for (const auto& dir : limits.private_dirs) {
        const Components inner = components(dir);
        if (starts_with(picked, inner) || starts_with(inner, picked)) return true;
    }

    for (auto prefix : SYSTEM_PREFIXES) {
        // /run/media/ann/USB/docs has five components and skips the /run rule; /run/media/ann/USB
        // has four and is refused by it.
        if (prefix == "/run" && is_inside_run_media_volume(picked)) continue;
        if (starts_with(picked, components(prefix))) return true;
    }
    return is_media_mount_folder(picked);
}

// Links are resolved before any rule is applied, so a link in an allowed place that leads to /etc
// is judged as /etc. The canonical path is also what the caller gets back.
FolderResult<std::filesystem::path> check_picked_folder(const std::filesystem::path& path,
                                                        const std::optional<std::filesystem::path>& home,
                                                        const std::optional<std::filesystem::path>& app_data,
                                                        const std::vector<std::filesystem::path>& private_dirs) {
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    // errno is read before any other call can overwrite it.
    if (!resolved) return std::unexpected(map_io_error(errno, ROOT_CONTEXT));
    const std::string canonical(resolved.get());
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(FolderError{FolderErrorKind::NotFoundError, "to nie jest folder"});
    // Limits go through the same resolution as the pick; otherwise a home folder reached through a
    // link would never match component by component.
    PickLimits limits{canonical_text(home), canonical_text(app_data)};
    for (const auto& dir : private_dirs)
        if (auto text = canonical_text(dir)) limits.private_dirs.push_back(std::move(*text));
    if (is_refused_pick(canonical, limits)) return std::unexpected(picked_folder_refused());
    return std::filesystem::path(canonical);
}

// Any stat failure counts as absent, including a denied permission on the way.
bool root_folder_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Keeps three outcomes apart: a row, an empty optional when the id is unknown, and an error when
// the database failed.
std::expected<std::optional<FolderRootRow>, core::DbError> select_folder_root(sqlite3* connection,
                                                                             std::string_view id) {
    Statement statement;
    if (auto ok = prepare(connection, "SELECT path, name FROM folder_roots WHERE id = ?1", statement); !ok)
        return std::unexpected(ok.error());
    if (auto ok = bind_text(connection, statement, 1, id); !ok) return std::unexpected(ok.error());
    const int step = sqlite3_step(statement.handle);
    if (step == SQLITE_DONE) return std::optional<FolderRootRow>{};
    if (step != SQLITE_ROW) return std::unexpected(db_error(connection));
    auto path = column_text(connection, statement, 0);
    if (!path) return std::unexpected(path.error());
    auto name = column_text(connection, statement, 1);
    if (!name) return std::unexpected(name.error());
    return std::optional<FolderRootRow>(FolderRootRow{std::move(*path), std::move(*name)});
}

// Registering a path that is already present keeps its id and renames it, so ids handed out
// earlier stay valid. Paths are matched as text, so callers need one spelling per folder, such as
// the canonical one.
std::expected<std::string, core::DbError> register_folder_root(sqlite3* connection, std::string_view path,
                                                               std::string_view name, std::int64_t now) {
    // The id is copied out and the inner scope ends the SELECT before the same connection starts
    // writing.
    std::optional<std::string> existing;
    {
        Statement statement;
        if (auto ok = prepare(connection, "SELECT id FROM folder_roots WHERE path = ?1", statement); !ok)
            return std::unexpected(ok.error());
        if (auto ok = bind_text(connection, statement, 1, path); !ok) return std::unexpected(ok.error());
        const int step = sqlite3_step(statement.handle);
        if (step == SQLITE_ROW) {
            auto id = column_text(connection, statement, 0);
            if (!id) return std::unexpected(id.error());
            existing = std::move(*id);
        } else if (step != SQLITE_DONE) {
            return std::unexpected(db_error(connection));
        }
    }
    if (existing) {
        Statement statement;
        if (auto ok = prepare(connection, "UPDATE folder_roots SET name = ?1 WHERE id = ?2", statement); !ok)
            return std::unexpected(ok.error());
        if (auto ok = bind_text(connection, statement, 1, name); !ok) return std::unexpected(ok.error());
        if (auto ok = bind_text(connection, statement, 2, *existing); !ok) return std::unexpected(ok.error());
        // The time argument is not used on this branch; added_at keeps the value from the first
        // registration.
        if (sqlite3_step(statement.handle) != SQLITE_DONE) return std::unexpected(db_error(connection));
        return *existing;
    }
    const std::string id = random_uuid_hex();
    Statement statement;
    if (auto ok = prepare(connection, "INSERT INTO folder_roots(id, path, name, added_at) VALUES(?1, ?2, ?3, ?4)",
                          statement);
        !ok)
        return std::unexpected(ok.error());
    if (auto ok = bind_text(connection, statement, 1, id); !ok) return std::unexpected(ok.error());
    if (auto ok = bind_text(connection, statement, 2, path); !ok) return std::unexpected(ok.error());
    if (auto ok = bind_text(connection, statement, 3, name); !ok) return std::unexpected(ok.error());
    if (sqlite3_bind_int64(statement.handle, 4, now) != SQLITE_OK) return std::unexpected(db_error(connection));
    if (sqlite3_step(statement.handle) != SQLITE_DONE) return std::unexpected(db_error(connection));
    return id;
}

std::string database_error_text(const core::DbError& error) {
    return "NotReadableError: baza aplikacji: " + error.message;
}

// Flattens a database failure and an unknown id into ready error texts. The path is returned as
// stored, with no check that the folder still exists.
std::expected<std::string, std::string> lookup_folder_root(core::AppState& state, std::string_view id) {
    std::expected<std::optional<FolderRootRow>, core::DbError> row;
    {
        // The database lock covers only the query and is released before any error text is built.
        auto db = state.database.lock();
        row = select_folder_root(db->handle(), id);
    }
    if (!row) return std::unexpected(database_error_text(row.error()));
    if (!*row) return std::unexpected(render_folder_error(unknown_root()));
    return std::move((*row)->path);
}

}  // namespace orvela::folder
