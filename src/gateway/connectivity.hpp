// The connectivity state: its one writer, the connection log, the net-status
// event and the monitor that probes the product site for the whole run.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/database.hpp"
#include "core/http_client.hpp"

namespace orvela::gateway {

inline constexpr auto PROBE_INTERVAL = std::chrono::seconds(30);
inline constexpr auto PROBE_TIMEOUT = std::chrono::seconds(5);
inline constexpr std::int64_t LOG_KEEP_ROWS = 5000;

// Inserts one connection_log row and trims the table to the rows within
// LOG_KEEP_ROWS of the newest id. The caller holds the database lock.
std::expected<void, core::DbError> log_connection(core::Database& db, std::string_view state,
                                                  std::string_view detail, std::int64_t at);

// The only writer of AppState.online and checked_at. When the state changes (or
// force is set) it writes a log row and sends net-status. Concurrent callers are
// serialised by the connectivity lock, so rows and events follow the order of
// the changes; the lock is taken before the database lock, never after it.
void set_online(core::App& app, bool online, std::string_view detail, bool force);

// {"online":B,"checked_at":N}
std::string net_status_json(bool online, std::int64_t checked_at);

// What one probe found: online, or offline with the log detail.
struct ProbeResult {
    bool online = false;
    std::string detail;
};

// HEAD of the product site's root with PROBE_TIMEOUT as the limit.
ProbeResult probe_site(const core::HttpClient& client);

// The connectivity monitor: probes the product site for the whole run. Never
// returns; the setup hook starts it once, on a thread of the blocking pool.
void connectivity_monitor(core::App& app);

}  // namespace orvela::gateway
