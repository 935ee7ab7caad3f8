/*
 * Routes a page's call to its handler through one static table. Main-thread handlers borrow the
 * Invocation and answer it before dispatch_command returns; task handlers receive it by move on
 * the engine's runtime and answer later. Handlers that need the shared AppState get it through
 * require_state, which answers the call itself when there is none. Argument errors likewise go
 * back through call.reply, so the boolean result tells only whether the name was known.
 */
#include "app/dispatcher.hpp"

#include <array>
#include <memory>

#include "app/downloads.hpp"
#include "app/session.hpp"
#include "core/args.hpp"
#include "folder/folder_commands.hpp"
#include "gateway/aws_fetch.hpp"

namespace orvela::app {
namespace {

using platform::Invocation;

// The replace handler turns invalid UTF-8 into U+FFFD where the default would throw. That matters
// for saved file names, since clean_download_name keeps invalid bytes as they are.
std::string json_string(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The state every command but open_external and save_download takes; answers
// the missing-state error when none is registered.
core::AppState* require_state(core::App& app, Invocation& call) {
    // A null result means the call is already answered, so callers return without replying again.
    core::AppState* state = app.state();
    if (!state) call.reply.error(core::missing_state(call.command));
    return state;
}

// ---------------------------------------------------------------------------
// Main-thread commands: decoded and answered before dispatch returns.

void run_aws_cancel(core::App& app, Invocation& call) {
    auto* state = require_state(app, call);
    if (!state) return;
    auto stream = core::arg_u32(call.payload, call.command, "streamId");
    if (!stream) return call.reply.error(std::move(stream.error()));
    // The guard from lock() lives until the end of this statement, so the reply is sent after it
    // is released. Nothing here checks that a stream with this id is running.
    state->cancelled_streams.lock()->insert(*stream);
    call.reply.null();
}

void run_app_status(core::App& app, Invocation& call) {
    auto* state = require_state(app, call);
    if (!state) return;
    call.reply.json(app_status_json(app_status(*state)));
}

void run_net_recheck(core::App& app, Invocation& call) {
    auto* state = require_state(app, call);
    if (!state) return;
    // Only signals; the reply does not wait for the outcome of the recheck.
    state->recheck.notify_one();
    call.reply.null();
}

void run_session_update(core::App& app, Invocation& call) {
    auto* state = require_state(app, call);
    if (!state) return;
    auto token = core::arg_optional_string(call.payload, call.command, "token");
    if (!token) return call.reply.error(std::move(token.error()));
    call.reply.json(login_state_json(session_update(*state, *token)));
}

void run_open_external(core::App& app, Invocation& call) {
    auto url = core::arg_string(call.payload, call.command, "url");
    if (!url) return call.reply.error(std::move(url.error()));
    // The scheme check happens inside open_external: an address outside http, https and mailto
    // comes back as an error and is not opened.
    auto opened = open_external(app.engine(), *url);
    if (!opened) return call.reply.error(std::move(opened.error()));
    call.reply.null();
}

void run_save_download(core::App& app, Invocation& call) {
    // Both arguments must be read out before the payload is cleared below.
    auto name = core::arg_string(call.payload, call.command, "name");
    if (!name) return call.reply.error(std::move(name.error()));
    auto b64 = core::arg_string(call.payload, call.command, "b64");
    if (!b64) return call.reply.error(std::move(b64.error()));
    // The arguments' copy of the base64 text is dropped before decoding, so
    // only one copy of it is held.
    call.payload = nlohmann::json();
    auto saved = save_download(app.engine(), *name, std::move(*b64));
    if (!saved) return call.reply.error(std::move(saved.error()));
    // The name may differ from the one requested: if "a.txt" is taken, the page gets "a (1).txt".
    call.reply.json(json_string(*saved));
}

// ---------------------------------------------------------------------------
// Task commands: started on the runtime; each answers its own call.

using TaskCommand = void (*)(core::App&, Invocation);
using MainCommand = void (*)(core::App&, Invocation&);

// Each row sets exactly one of the two pointers; dispatch_command picks the route by testing main.
struct Command {
    std::string_view name;
    MainCommand main = nullptr;  // set for main-thread commands
    TaskCommand task = nullptr;  // set for task commands
};

// Keep the size equal to the number of rows. An extra row does not compile, but a larger size
// would leave spare rows with an empty name and null pointers, which find_command would match for
// an empty command name.
constexpr std::array<Command, 16> COMMANDS{{
    {"aws_fetch", nullptr, &gateway::aws_fetch},
    {"aws_cancel", &run_aws_cancel, nullptr},
    {"app_status", &run_app_status, nullptr},
    {"net_recheck", &run_net_recheck, nullptr},
    {"session_update", &run_session_update, nullptr},
    {"open_external", &run_open_external, nullptr},
    {"save_download", &run_save_download, nullptr},
    {"folder_pick", nullptr, &folder::folder_pick},
    {"folder_root", nullptr, &folder::folder_root},
    {"folder_list", nullptr, &folder::folder_list},
    {"folder_stat", nullptr, &folder::folder_stat},
    {"folder_read", nullptr, &folder::folder_read},
    {"folder_write", nullptr, &folder::folder_write},
    {"folder_create_file", nullptr, &folder::folder_create_file},
    {"folder_mkdir", nullptr, &folder::folder_mkdir},
    {"folder_remove", nullptr, &folder::folder_remove},
}};

// The match is exact, and the pointer refers to the static table, so it stays valid after the call
// is moved away.
const Command* find_command(std::string_view name) {
    for (const auto& command : COMMANDS)
        if (command.name == name) return &command;
    return nullptr;
}

void start_task(core::App& app, TaskCommand task, Invocation& call) {
    // std::function needs a copyable callable; the call itself is move-only.
    auto moved = std::make_shared<Invocation>(std::move(call));
    // The caller's Invocation is already emptied here and must not be used again. The task holds
    // app by reference, so app has to outlive it.
    app.engine().runtime().spawn([&app, task, moved] {
        // Copies of this callable share one Invocation, so the body can run only once.
        Invocation call = std::move(*moved);
        // Every task command takes the state first.
        if (!require_state(app, call)) return;
        task(app, std::move(call));
    });
}

}  // namespace

bool dispatch_command(core::App& app, platform::Invocation& call) {
    const Command* command = find_command(call.command);
    if (!command) return false;
    if (command->main)
        command->main(app, call);
    else
        start_task(app, command->task, call);
    return true;
}

}  // namespace orvela::app
