/*
 * Answers the folder commands a page sends: picking a folder, asking about it, and listing,
 * reading, writing or removing things inside it. A handler checks the state and arguments first
 * and answers a failure at once; after that it moves the reply into a shared pointer and leaves
 * the filesystem work to the blocking pool. Commands with a path in JSON arguments go through
 * run_path_command, while folder_write takes the same steps itself because its arguments arrive in
 * headers. Where this code locks the database, it releases the lock before it answers.
 */
#include "folder/folder_commands.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/args.hpp"
#include "core/clock.hpp"
#include "folder/operations.hpp"
#include "folder/path_rules.hpp"
#include "folder/registry.hpp"
#include "platform/paths.hpp"

namespace orvela::folder {
namespace {

using SharedReply = std::shared_ptr<platform::Reply>;

std::string compact(const nlohmann::ordered_json& value) {
    // The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw.
    // Indent -1 keeps the text on one line, and ordered_json keeps keys in the order they were
    // written.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string background_failure(std::string_view what) { return "NotReadableError: " + std::string(what); }

// Runs job on the blocking pool. Whatever happens (the pool can't take the job,
// the job throws), the call gets exactly one answer.
void run_blocking(core::App& app, const SharedReply& reply, std::function<void()> job) {
    // The lambda takes its own copy of reply, so the caller's pointer still works below if the
    // pool refuses the job after guarded was moved away.
    auto guarded = [reply, job = std::move(job)] {
        try {
            job();
        } catch (const std::exception& e) {
            reply->error(background_failure(e.what()));
        } catch (...) {
            reply->error(background_failure("zadanie w tle zakończyło się bez wyniku"));
        }
    };
    // This try covers only handing the job over. What the job throws while running is caught
    // inside guarded.
    try {
        app.engine().runtime().spawn_blocking(std::move(guarded));
    } catch (const std::exception& e) {
        reply->error(background_failure(e.what()));
    }
}

// The same for a short task on a worker thread.
void run_task(core::App& app, const SharedReply& reply, std::function<void()> task) {
    // Suited to short work such as one database query; disk access belongs in run_blocking, so
    // that it doesn't hold up a worker thread.
    auto guarded = [reply, task = std::move(task)] {
        try {
            task();
        } catch (const std::exception& e) {
            reply->error(background_failure(e.what()));
        }
    };
    try {
        app.engine().runtime().spawn(std::move(guarded));
    } catch (const std::exception& e) {
        reply->error(background_failure(e.what()));
    }
}

void answer_entry(platform::Reply& reply, const FolderEntry& entry) { reply.json(folder_entry_json(entry)); }

// True means the error has been sent and the caller must return without answering again. On false
// the reply is untouched and the caller still owes an answer. The value is never read here, so any
// result type fits.
template <class T>
bool answer_error(platform::Reply& reply, const FolderResult<T>& result) {
    if (result) return false;
    reply.error(render_folder_error(result.error()));
    return true;
}

// What the JSON commands on a path share: the state, root and path (and
// recursive for folder_remove) in that order, the registry lookup, then the
// blocking body, which answers.
struct PathCall {
    std::string folder;  // the picked folder's path
    std::string path;    // the page's relative path
    bool recursive = false;
};

using PathBody = std::function<void(const PathCall&, platform::Reply&)>;

// The first failing check decides the error: state, root, path, recursive, then the registry. A
// call with both a bad path and an unknown root therefore reports the path. The body runs later on
// the pool and must answer on every way out.
void run_path_command(core::App& app, platform::Invocation call, std::string_view command, PathBody body,
                      bool reads_recursive = false) {
    core::AppState* state = app.state();
    if (!state) return call.reply.error(core::missing_state(command));
    auto root = core::arg_string(call.payload, command, "root");
    if (!root) return call.reply.error(root.error());
    auto path = core::arg_string(call.payload, command, "path");
    if (!path) return call.reply.error(path.error());
    PathCall req;
    req.path = std::move(*path);
    if (reads_recursive) {
        auto recursive = core::arg_bool(call.payload, command, "recursive");
        if (!recursive) return call.reply.error(recursive.error());
        req.recursive = *recursive;
    }
    auto folder = lookup_folder_root(*state, *root);
    if (!folder) return call.reply.error(folder.error());
    req.folder = std::move(*folder);
    // From here call.reply is moved from, so every early error return has to stay above this line.
    // The shared pointer also makes the job copyable, as std::function requires.
    auto reply = std::make_shared<platform::Reply>(std::move(call.reply));
    // Everything is captured by value, because call and the locals are gone once this function
    // returns while the job may still be waiting.
    run_blocking(app, reply, [reply, req = std::move(req), body = std::move(body)] { body(req, *reply); });
}

}  // namespace

// Works in three stages: the dialog callback, the folder check on the blocking pool, then the
// registration as a short task. Each stage either answers or passes the shared reply on, never
// both.
void folder_pick(core::App& app, platform::Invocation call) {
    if (!app.state()) return call.reply.error(core::missing_state("folder_pick"));
    auto reply = std::make_shared<platform::Reply>(std::move(call.reply));
    // The later stages keep this plain pointer, so the app must outlive the dialog and both jobs.
    core::App* owner = &app;
    platform::PickCallback done([owner, reply](std::optional<platform::PickResult> answer) {
        // Two levels of absence: no answer at all is an error, while an answer holding no folder
        // gives the page null.
        if (!answer) return reply->error("AbortError: okno wyboru zamknięte");
        if (!*answer) return reply->null();
        run_blocking(*owner, reply, [owner, reply, picked = std::move(**answer)] {
            auto& engine = owner->engine();
            // Either one stays empty when the engine can't supply it, and the check then runs
            // without that directory.
            std::optional<std::filesystem::path> home, app_data;
            if (auto h = engine.home_dir()) home = std::move(*h);
            if (auto d = engine.app_data_dir()) app_data = std::move(*d);
            auto canonical = check_picked_folder(picked, home, app_data, platform::resolve_xdg_base_dirs());
            if (!canonical) return reply->error(render_folder_error(canonical.error()));
            std::string text = canonical->native();
            // Checked before the path is stored, since a Linux file name can be any bytes. compact
            // would replace bad bytes in the reply, but the registered path has to match the disk
            // exactly.
            if (!is_valid_utf8(text))
                return reply->error("TypeError: nazwa folderu ma znaki, których aplikacja nie obsługuje");
            run_task(*owner, reply, [owner, reply, text = std::move(text)] {
                const std::string name = root_display_name(text);
                // Declared outside the block so that the result outlives the database lock, which
                // ends with the block.
                std::expected<std::string, core::DbError> id;
                {
                    auto db = owner->state()->database.lock();
                    id = register_folder_root(db->handle(), text, name, core::now_secs());
                }
                if (!id) return reply->error(database_error_text(id.error()));
                // The page receives the id and the display name; the full path is not part of the
                // reply.
                reply->json(compact(nlohmann::ordered_json{{"id", *id}, {"name", name}}));
            });
        });
    });
    app.engine().pick_folder(std::string(PICK_DIALOG_TITLE), std::move(done));
}

// Unlike the path commands, an unregistered root is not an error here: the page gets known=false.
// A registered folder that is gone from disk gives known=true with exists=false.
void folder_root(core::App& app, platform::Invocation call) {
    core::AppState* state = app.state();
    if (!state) return call.reply.error(core::missing_state("folder_root"));
    auto root = core::arg_string(call.payload, "folder_root", "root");
    if (!root) return call.reply.error(root.error());
    // Three outcomes: a database error, an empty optional for no such row, or the row itself.
    std::expected<std::optional<FolderRootRow>, core::DbError> row;
    {
        auto db = state->database.lock();
        row = select_folder_root(db->handle(), *root);
    }
    if (!row) return call.reply.error(database_error_text(row.error()));
    // Has the same keys in the same order as the reply built below; change both together.
    if (!*row) return call.reply.json(R"({"known":false,"exists":false,"name":null})");
    auto reply = std::make_shared<platform::Reply>(std::move(call.reply));
    // The existence check touches the disk, so it runs on the pool, after the database lock is
    // gone.
    run_blocking(app, reply, [reply, found = std::move(**row)] {
        const bool exists = root_folder_exists(found.path);
        reply->json(compact(nlohmann::ordered_json{{"known", true}, {"exists", exists}, {"name", found.name}}));
    });
}

void folder_list(core::App& app, platform::Invocation call) {
    run_path_command(app, std::move(call), "folder_list", [](const PathCall& req, platform::Reply& reply) {
        auto entries = folder_list_blocking(req.folder, req.path);
        if (answer_error(reply, entries)) return;
        std::string out;
        // Only a starting size; longer lists grow the string.
        out.reserve(128);
        out += '[';
        for (std::size_t i = 0; i < entries->size(); ++i) {
            // The comma goes before each entry but the first: two entries give [a,b], and an empty
            // folder gives [].
            if (i > 0) out += ',';
            write_folder_entry((*entries)[i], out);
        }
        out += ']';
        reply.json(std::move(out));
    });
}

void folder_stat(core::App& app, platform::Invocation call) {
    run_path_command(app, std::move(call), "folder_stat", [](const PathCall& req, platform::Reply& reply) {
        auto entry = folder_stat_blocking(req.folder, req.path);
        if (answer_error(reply, entry)) return;
        // Success without an entry is answered with null, so the page can tell it from a failure.
        if (!*entry) return reply.null();
        answer_entry(reply, **entry);
    });
}

void folder_read(core::App& app, platform::Invocation call) {
    run_path_command(app, std::move(call), "folder_read", [](const PathCall& req, platform::Reply& reply) {
        auto bytes = folder_read_blocking(req.folder, req.path);
        if (answer_error(reply, bytes)) return;
        // The content goes out as raw bytes, not JSON, so it needs no valid encoding.
        reply.bytes(std::move(*bytes));
    });
}

void folder_write(core::App& app, platform::Invocation call) {
    core::AppState* state = app.state();
    if (!state) return call.reply.error(core::missing_state("folder_write"));
    // get_if gives null when the payload is another kind, such as JSON arguments.
    auto* body = std::get_if<platform::RawBody>(&call.payload);
    if (!body) return call.reply.error("TypeError: treść pliku musi być bajtami");
    const std::string* root = body->header("x-orvela-root");
    // A missing header and a malformed one get the same answer.
    if (!root || !is_plain_header_value(*root)) return call.reply.error("TypeError: brak folderu");
    const std::string* path_header = body->header("x-orvela-path");
    if (!path_header || !is_plain_header_value(*path_header)) return call.reply.error("TypeError: brak ścieżki");
    // Only the path is decoded; the root is used as it came in the header.
    auto path = decode_path_header(*path_header);
    if (!path) return call.reply.error(path.error());
    std::vector<std::uint8_t> bytes = std::move(body->bytes);  // the call owns the body

    auto folder = lookup_folder_root(*state, *root);
    if (!folder) return call.reply.error(folder.error());
    auto reply = std::make_shared<platform::Reply>(std::move(call.reply));
    // std::function needs a copyable job: the bytes travel behind a shared pointer.
    auto data = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
    run_blocking(app, reply, [reply, folder = std::move(*folder), path = std::move(*path), data] {
        auto entry = folder_write_blocking(folder, path, *data);
        // The vector is emptied as soon as the write returns, success or not, so a large file
        // isn't held while the answer is built. clear alone would keep the capacity.
        data->clear();
        data->shrink_to_fit();
        if (answer_error(*reply, entry)) return;
        answer_entry(*reply, *entry);
    });
}

void folder_create_file(core::App& app, platform::Invocation call) {
    run_path_command(app, std::move(call), "folder_create_file", [](const PathCall& req, platform::Reply& reply) {
        auto entry = folder_create_file_blocking(req.folder, req.path);
        if (answer_error(reply, entry)) return;
        answer_entry(reply, *entry);
    });
}

void folder_mkdir(core::App& app, platform::Invocation call) {
    run_path_command(app, std::move(call), "folder_mkdir", [](const PathCall& req, platform::Reply& reply) {
        // Only the error matters here; success is answered with null.
        auto done = folder_mkdir_blocking(req.folder, req.path);
        if (answer_error(reply, done)) return;
        reply.null();
    });
}

void folder_remove(core::App& app, platform::Invocation call) {
    run_path_command(
        app, std::move(call), "folder_remove",
        [](const PathCall& req, platform::Reply& reply) {
            // recursive comes from the page and was read before the registry lookup, so a call
            // without a usable value never gets this far.
            auto done = folder_remove_blocking(req.folder, req.path, req.recursive);
            if (answer_error(reply, done)) return;
            reply.null();
        },
        /*reads_recursive=*/true);
}

}  // namespace orvela::folder
