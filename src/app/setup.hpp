#pragma once

#include <expected>
#include <string>

#include "core/app.hpp"
#include "core/http_client.hpp"

namespace orvela::app {

struct SetupOptions {
    core::HttpClientConfig http;  // user agent, and the test build's overrides
};

// The setup hook: makes the application-data folder, opens the database, builds
// the HTTP client, registers AppState and starts the connectivity monitor. Runs
// once on the main thread. The error text goes into the engine's setup-failure
// message; a failure to build the HTTP client ends the program at once.
std::expected<void, std::string> setup_app(core::App& app, const SetupOptions& options);

}  // namespace orvela::app
