/*
 * Probes the product site and turns each result into the app's connectivity state.
 * connectivity_monitor loops over probe_site, set_online and a wait; set_online swaps the stored
 * values and, on a change or when forced, logs a row and emits an event. That whole step runs
 * under one mutex, which is not recursive, so nothing called inside it may call set_online again
 * on the same thread.
 */
#include "gateway/connectivity.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "deployment.hpp"
#include "gateway/http_failure.hpp"
#include "gateway/sql.hpp"

namespace orvela::gateway {
namespace {

constexpr std::string_view INSERT_LOG_SQL = "INSERT INTO connection_log(at, state, detail) VALUES(?1, ?2, ?3)";
// Trims by id, not by count: with a newest id of 5003 and ?1 = 5000, ids up to 3 go. Gaps in the
// ids leave fewer rows, and on an empty table MAX is NULL, so nothing is deleted.
constexpr std::string_view TRIM_LOG_SQL =
    "DELETE FROM connection_log WHERE id <= (SELECT MAX(id) FROM connection_log) - ?1";

// One lock for every change of the connectivity state: the exchange of the two
// atomics, the log row and the event happen together, in the order of the calls.
std::mutex& connectivity_lock() {
    static std::mutex lock;
    return lock;
}

std::string_view site_host() {
    std::string_view origin = deployment::SITE_ORIGIN;
    if (auto at = origin.find("://"); at != std::string_view::npos) origin.remove_prefix(at + 3);
    return origin;
}

}  // namespace

// The insert goes first so that the trim counts from the new row's id. If it fails, the trim is
// not tried.
std::expected<void, core::DbError> log_connection(core::Database& db, std::string_view state,
                                                  std::string_view detail, std::int64_t at) {
    const SqlParam insert[] = {at, state, detail};
    if (auto done = run_statement(db, INSERT_LOG_SQL, insert); !done) return done;
    const SqlParam trim[] = {LOG_KEEP_ROWS};
    return run_statement(db, TRIM_LOG_SQL, trim);
}

std::string net_status_json(bool online, std::int64_t checked_at) {
    return std::string("{\"online\":") + (online ? "true" : "false") + ",\"checked_at\":" +
           std::to_string(checked_at) + "}";
}

void set_online(core::App& app, bool online, std::string_view detail, bool force) {
    core::AppState* state = app.state();
    if (!state) return;
    std::lock_guard lock(connectivity_lock());
    // exchange returns the old value, which the comparison below needs. checked_at moves on with
    // each call, even when the state stays the same and the function returns early.
    const bool previous = state->online.exchange(online);
    const std::int64_t now = core::now_secs();
    state->checked_at.exchange(now);
    if (!force && previous == online) return;
    {
        // The inner block releases the database lock before the event is emitted. The result of
        // the log write is ignored, so the event goes out either way.
        auto db = state->database.lock();
        (void)log_connection(*db, online ? "online" : "offline", detail, now);
    }
    (void)app.engine().emit("net-status", net_status_json(online, now));
}

ProbeResult probe_site(const core::HttpClient& client) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(client.new_request(), &curl_easy_cleanup);
    std::string reason;
    if (!curl) {
        reason = "błąd sieci";
    } else {
        const std::string url = std::string(deployment::SITE_ORIGIN) + "/";
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS,
                         long(std::chrono::duration_cast<std::chrono::milliseconds>(PROBE_TIMEOUT).count()));
        CURLcode rc = curl_easy_perform(curl.get());
        // A finished transfer counts as online whatever the HTTP status, which is not read here.
        if (rc == CURLE_OK) return ProbeResult{true, ""};
        switch (classify_failure(rc)) {
            // The text names the 5 seconds literally, so it has to change together with
            // PROBE_TIMEOUT.
            case FailureKind::timeout: reason = "brak odpowiedzi w 5 s"; break;
            case FailureKind::connect: reason = "brak połączenia"; break;
            case FailureKind::other: reason = "błąd sieci"; break;
        }
    }
    return ProbeResult{false, "HEAD " + std::string(site_host()) + ": " + reason};
}

void connectivity_monitor(core::App& app) {
    bool first = true;
    for (;;) {
        core::AppState* state = app.state();
        if (!state) {
            // The setup hook registers the state before it starts the monitor;
            // this only waits out a caller that did not.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // The local shared_ptr keeps the client alive for the length of the probe.
        std::shared_ptr<const core::HttpClient> client = state->http_client;
        ProbeResult result = client ? probe_site(*client) : ProbeResult{false, "HEAD " + std::string(site_host()) + ": błąd sieci"};
        // Only the first result is forced, so the starting state is logged and sent even if it
        // equals the stored one.
        set_online(app, result.online, result.detail, first);
        first = false;
        state->recheck.wait_for(PROBE_INTERVAL);
    }
}

}  // namespace orvela::gateway
