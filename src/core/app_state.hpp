// The one state record of the native core, created by the setup hook and handed to
// every command.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/database.hpp"
#include "core/http_client.hpp"
#include "core/sync.hpp"

namespace orvela::core {

// What the core keeps of the page's last login token. Either empty (no exp, no
// email) or decoded (exp present, email present or absent).
struct SessionClaims {
    std::optional<std::int64_t> exp;
    std::optional<std::string> email;
};

struct AppState {
    explicit AppState(Database db, std::shared_ptr<const HttpClient> client)
        : database(std::in_place, std::move(db)), http_client(std::move(client)) {}

    Guarded<Database> database;             // the database lock
    Guarded<SessionClaims> session;         // the session lock
    std::atomic<bool> online{true};         // written only by set_online
    std::atomic<std::int64_t> checked_at{0};  // written only by set_online
    Notify recheck;                         // wakes the connectivity monitor
    std::shared_ptr<const HttpClient> http_client;
    Guarded<std::set<std::uint32_t>> cancelled_streams;  // the stream lock
};

}  // namespace orvela::core
