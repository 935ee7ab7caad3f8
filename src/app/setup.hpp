#pragma once

#include <expected>
#include <filesystem>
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

// Creates the application-data folder and its missing parents; the folder itself
// is private to the user (mode 0700).
std::expected<void, std::string> create_app_data_folder(const std::filesystem::path& folder);

}  // namespace orvela::app
