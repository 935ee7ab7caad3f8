/*
 * Keeps the sign-in in two places, a database row and the claims in memory, and renders login and
 * status as JSON. An update decodes the token, writes the row and then replaces the claims; a
 * status query computes the login again from those claims and the current time. The database and
 * session locks are taken one after the other, not nested, so these functions impose no order
 * between them.
 */
#include "app/session.hpp"

#include <nlohmann/json.hpp>

#include "core/clock.hpp"

namespace orvela::app {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::string_view SELECT_EXPIRY = "SELECT expires_at FROM session WHERE id = 1";
constexpr std::string_view SELECT_LAST_LOGIN = "SELECT last_login FROM session WHERE id = 1";
// The fixed id 1 keeps the table to one row: the first call inserts it, later ones hit the
// conflict and overwrite it.
constexpr std::string_view UPSERT_SESSION =
    "INSERT INTO session(id, email, expires_at, last_login, updated_at) VALUES(1, ?1, ?2, ?3, ?4)\n"
    "             ON CONFLICT(id) DO UPDATE SET email = excluded.email, expires_at = excluded.expires_at,\n"
    "               last_login = excluded.last_login, updated_at = excluded.updated_at";

// The indent of -1 gives a single line. The replace handler turns invalid UTF-8 into U+FFFD, where
// the default would throw.
std::string compact(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// A missing value becomes null, so the member is still present in the JSON.
ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

}  // namespace

std::string login_state_json(const core::LoginState& state) {
    ordered_json out = ordered_json::object();
    out["logged_in"] = state.logged_in;
    out["email"] = optional_text(state.email);
    return compact(out);
}

std::string app_status_json(const AppStatus& status) {
    ordered_json out = ordered_json::object();
    out["online"] = status.online;
    out["checked_at"] = status.checked_at;
    out["logged_in"] = status.login.logged_in;
    out["email"] = optional_text(status.login.email);
    out["cache_entries"] = status.cache_entries;
    out["last_fetch"] = status.last_fetch ? ordered_json(*status.last_fetch) : ordered_json(nullptr);
    return compact(out);
}

std::expected<void, core::DbError> store_session(sqlite3* db, const std::optional<std::string>& email,
                                                 std::optional<std::int64_t> expires_at, bool logged_in,
                                                 std::int64_t now) {
    // Must be read before the upsert below overwrites it.
    auto stored_expiry = core::query_optional_int64(db, SELECT_EXPIRY);
    if (!stored_expiry) return std::unexpected(stored_expiry.error());
    // The outer level is the query's success, the inner one whether there is a value. An expiry
    // equal to now counts as passed: 1000 is valid at 999 but not at 1000.
    const bool stored_valid = stored_expiry->has_value() && **stored_expiry > now;

    std::optional<std::int64_t> last_login;
    if (logged_in && !stored_valid) {
        last_login = now;
    } else {
        // The upsert writes last_login in every case, so the old value is fetched to be written
        // back; otherwise a token refresh or sign-out would erase it.
        auto kept = core::query_optional_int64(db, SELECT_LAST_LOGIN);
        if (!kept) return std::unexpected(kept.error());
        last_login = *kept;
    }

    auto stmt = core::Statement::prepare(db, UPSERT_SESSION);
    if (!stmt) return std::unexpected(stmt.error());
    if (email) {
        if (auto r = stmt->bind_text(1, std::string_view(*email)); !r) return r;
    } else if (auto r = stmt->bind_text(1, std::nullopt); !r) {
        return r;
    }
    if (auto r = stmt->bind_int64(2, expires_at); !r) return r;
    if (auto r = stmt->bind_int64(3, last_login); !r) return r;
    if (auto r = stmt->bind_int64(4, now); !r) return r;
    if (auto r = stmt->step(); !r) return std::unexpected(r.error());
    return {};
}

std::expected<std::int64_t, core::DbError> count_cache_entries(sqlite3* db) {
    auto count = core::query_optional_int64(db, "SELECT COUNT(*) FROM cache");
    if (!count) return std::unexpected(count.error());
    return count->value_or(0);
}

std::expected<std::optional<std::int64_t>, core::DbError> last_cache_fetch(sqlite3* db) {
    // SQL's MAX over no rows is NULL, not an error.
    return core::query_optional_int64(db, "SELECT MAX(fetched_at) FROM cache");
}

core::LoginState session_update(core::AppState& state, const std::optional<std::string>& token) {
    // One reading of the clock serves both the login state and the stored row, so they cannot
    // disagree about an expiry in between.
    const std::int64_t now = core::now_secs();
    const core::SessionClaims claims = core::decode_token_claims(token);
    core::LoginState login = core::compute_login_state(claims, now);
    {
        // The expiry is passed on only when logged in. A signed-out update therefore clears it,
        // and the next sign-in counts as new and moves last_login.
        auto db = state.database.lock();
        // A failed write changes nothing the page sees.
        (void)store_session(db->handle(), login.email, login.logged_in ? claims.exp : std::nullopt,
                            login.logged_in, now);
    }
    {
        auto session = state.session.lock();
        *session = claims;
    }
    return login;
}

AppStatus app_status(core::AppState& state) {
    const std::int64_t now = core::now_secs();
    AppStatus status;
    {
        auto session = state.session.lock();
        status.login = core::compute_login_state(*session, now);
    }
    {
        // A failed query shows as 0 entries or no last fetch, since the status has no way to
        // report an error.
        auto db = state.database.lock();
        status.cache_entries = count_cache_entries(db->handle()).value_or(0);
        status.last_fetch = last_cache_fetch(db->handle()).value_or(std::nullopt);
    }
    status.online = state.online.load();
    status.checked_at = state.checked_at.load();
    return status;
}

}  // namespace orvela::app
