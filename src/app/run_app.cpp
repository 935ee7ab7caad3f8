/*
 * Wires the engine, the core and the optional test wrappers together and runs them until the
 * process ends. Hooks, handlers and seams are installed before build takes the context, and the
 * event loop starts only after a successful build. The hooks refer to the core object on run_app's
 * stack, which stays alive because the function ends the process instead of returning.
 */
#include "app/run_app.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/context.hpp"
#include "app/dispatcher.hpp"
#include "app/invoke_key.hpp"
#include "app/setup.hpp"
#include "core/app.hpp"
#include "platform/fatal.hpp"

namespace orvela::app {
namespace {

constexpr std::size_t CONTEXT_THREAD_STACK = 8u << 20;  // 8 MiB

// Shared by both threads without a lock: the starting thread does not touch it between creation
// and join.
struct ContextJob {
    AssetBundle bundle;
    std::optional<platform::AppContext> context;
};

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
platform::AppContext build_context_on_thread(AssetBundle bundle) {
    ContextJob job{std::move(bundle), std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // pthread calls return their error code instead of setting errno, so rc carries the first
    // failure to the message below.
    int rc = pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
    pthread_t thread{};
    if (rc == 0)
        rc = pthread_create(
            &thread, &attr,
            [](void* data) -> void* {
                // Linux allows 15 characters in a thread name; this one has 13.
                pthread_setname_np(pthread_self(), "build-context");
                auto* j = static_cast<ContextJob*>(data);
                j->context = build_app_context(std::move(j->bundle));
                return nullptr;
            },
            &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) platform::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    // Only after the join is the context sure to be filled in, and job must outlive the thread
    // that points to it.
    pthread_join(thread, nullptr);
    return std::move(*job.context);
}

}  // namespace

void run_app(RunOptions options) {
    platform::gtk::GtkEngineOptions engine_options;
    engine_options.invoke_key = make_invoke_key();
    engine_options.automation = options.automation;
    engine_options.quit_after_first_load = options.quit_after_first_load;
    platform::gtk::GtkEngine engine(std::move(engine_options));

    engine.register_plugin(platform::Plugin::opener);
    engine.register_plugin(platform::Plugin::dialog);

    core::App app(engine);
    SetupOptions setup;
    setup.http = std::move(options.http);
    // Replaces any user agent from the options, so the fallback in setup_app is not reached from
    // here.
    setup.http.user_agent = "orvela-desktop/" + std::string(APP_VERSION);
    // The hook owns a copy of setup but only refers to app.
    engine.set_setup_hook([&app, setup] { return setup_app(app, setup); });
    platform::gtk::InvokeHandler handler = [&app](platform::Invocation& call) { return dispatch_command(app, call); };
    if (options.wrap_invoke) handler = options.wrap_invoke(std::move(handler));
    engine.set_invoke_handler(std::move(handler));
    if (options.install_seams) options.install_seams(engine);

    platform::AppContext context = build_context_on_thread(make_asset_bundle());
    if (options.wrap_pages) context.serve = options.wrap_pages(std::move(context.serve));

    if (auto built = engine.build(std::move(context)); !built)
        platform::fatal("nie udało się uruchomić aplikacji orvela: " + built.error());
    engine.run();
    // The application quit: nothing of the core runs at exit.
    std::_Exit(0);
}

}  // namespace orvela::app
