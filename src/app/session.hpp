// session_update and app_status: the core's mirror of the page's sign-in and the
// application status.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/session_claims.hpp"

struct sqlite3;

namespace orvela::app {

struct AppStatus {
    bool online = true;
    std::int64_t checked_at = 0;
    core::LoginState login;
    std::int64_t cache_entries = 0;
    std::optional<std::int64_t> last_fetch;
};

// Compact JSON, members in the order of the records.
std::string login_state_json(const core::LoginState& state);
std::string app_status_json(const AppStatus& status);

// Writes the one session row (the caller holds the database lock). last_login
// moves to now only when the user is logged in and the stored expiry is missing
// or passed.
std::expected<void, core::DbError> store_session(sqlite3* db, const std::optional<std::string>& email,
                                                 std::optional<std::int64_t> expires_at, bool logged_in,
                                                 std::int64_t now);

// The figures of the response cache (the caller holds the database lock).
std::expected<std::int64_t, core::DbError> count_cache_entries(sqlite3* db);
std::expected<std::optional<std::int64_t>, core::DbError> last_cache_fetch(sqlite3* db);

// The command bodies. Neither fails.
core::LoginState session_update(core::AppState& state, const std::optional<std::string>& token);
AppStatus app_status(core::AppState& state);

}  // namespace orvela::app
