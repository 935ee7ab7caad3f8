// The engine on GTK 3 and WebKitGTK: one window per window setting, one web view,
// the page scheme, the IPC transport, the folder dialog and the link opener.
// This header includes no GTK or WebKit header.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/app_context.hpp"
#include "platform/engine.hpp"
#include "platform/ipc_scripts.hpp"

namespace orvela::platform::gtk {

struct GtkEngineOptions {
    std::string invoke_key;
    bool automation = false;             // test build: allow WebKitWebDriver sessions
    bool quit_after_first_load = false;  // test build: end at the first finished load
};

using SetupHook = std::function<std::expected<void, std::string>()>;
using InvokeHandler = std::function<bool(Invocation&)>;

// Test seams: the folder picker's answers and the link opener.
using PickSeam = std::function<void(std::string title, PickCallback done)>;
using OpenSeam = std::function<std::expected<void, std::string>(const std::string& url)>;

class GtkEngine final : public Engine {
public:
    explicit GtkEngine(GtkEngineOptions options);
    ~GtkEngine() override;
    GtkEngine(const GtkEngine&) = delete;
    GtkEngine& operator=(const GtkEngine&) = delete;

    void register_plugin(Plugin plugin);
    void set_setup_hook(SetupHook hook);
    void set_invoke_handler(InvokeHandler handler);

    // Builds the application from the context: the toolkit, the web context, the
    // schemes and the page scripts. The error says what failed.
    std::expected<void, std::string> build(AppContext context);

    // Runs the event loop: creates the windows, runs the setup hook, then serves
    // the pages. Returns when the application quits.
    void run();

    Runtime& runtime() override;
    void run_on_main(std::function<void()> fn) override;
    std::expected<void, std::string> emit(std::string_view event, std::string json_payload) override;
    void pick_folder(std::string title, PickCallback done) override;
    std::expected<void, std::string> open_url(const std::string& url) override;
    std::expected<std::filesystem::path, std::string> home_dir() override;
    std::expected<std::filesystem::path, std::string> app_data_dir() override;
    std::expected<std::filesystem::path, std::string> download_dir() override;

    // Test seams (the test build only).
    void set_pick_seam(PickSeam seam);
    void set_open_seam(OpenSeam seam);
    void fail_channel(std::uint64_t id);  // channel id refuses every later message
    void terminate_web_process();         // ends the page's web process, as a crash would
    void load_page(std::string url);      // the window opens url

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvela::platform::gtk
