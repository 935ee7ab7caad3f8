// The program's start-up: the invoke key, the plugins, the setup hook and the
// command handler, the context built on a thread of its own, then the event loop.
// The normal program and the test build share it; only the test build passes
// anything but the defaults.
#pragma once

#include <functional>

#include "core/http_client.hpp"
#include "platform/app_context.hpp"
#include "platform/gtk/gtk_engine.hpp"

namespace orvela::app {

struct RunOptions {
    bool automation = false;
    bool quit_after_first_load = false;
    core::HttpClientConfig http;  // connect_to and ca_file; the user agent is set here
    // Installs the test seams on the engine before the application is built.
    std::function<void(platform::gtk::GtkEngine&)> install_seams;
    // Wraps the page server (test-only fixture pages).
    std::function<platform::PageServer(platform::PageServer)> wrap_pages;
    // Wraps the command handler (test-only commands).
    std::function<platform::gtk::InvokeHandler(platform::gtk::InvokeHandler)> wrap_invoke;
};

// Does not return while the application runs; ends the process when it quits.
[[noreturn]] void run_app(RunOptions options);

}  // namespace orvela::app
