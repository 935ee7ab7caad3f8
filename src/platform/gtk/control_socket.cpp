#include "platform/gtk/control_socket.hpp"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvela::platform::gtk {
namespace {

using json = nlohmann::json;

struct NextPick {
    enum class Kind { path, cancel, gone } kind = Kind::gone;
    std::filesystem::path path;
};

struct Control {
    GtkEngine* engine = nullptr;
    GSocketService* service = nullptr;
    std::vector<GSocketConnection*> clients;  // main thread only

    std::mutex mutex;
    NextPick next_pick;
    std::optional<std::string> opener_failure;

    // Writes one line to every client; called on the main thread.
    void broadcast(const json& line) {
        std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        for (GSocketConnection* c : clients) {
            GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(c));
            g_output_stream_write_all(out, text.data(), text.size(), nullptr, nullptr, nullptr);
        }
    }
    void report(json line) {
        engine->run_on_main([this, line = std::move(line)] { broadcast(line); });
    }

    json handle(const json& line) {
        json answer = json::object();
        if (line.contains("id")) answer["id"] = line["id"];
        auto ctl = line.find("ctl");
        std::string what = ctl != line.end() && ctl->is_string() ? ctl->get<std::string>() : "";
        if (what == "pick") {
            NextPick pick;
            if (line.value("cancel", false)) {
                pick.kind = NextPick::Kind::cancel;
            } else if (line.value("abort", false)) {
                pick.kind = NextPick::Kind::gone;
            } else if (auto p = line.find("path"); p != line.end() && p->is_string()) {
                pick.kind = NextPick::Kind::path;
                pick.path = p->get<std::string>();
            } else {
                return answer.update({{"ok", false}, {"error", "pick needs path, cancel or abort"}}), answer;
            }
            std::lock_guard lock(mutex);
            next_pick = std::move(pick);
        } else if (what == "fail_channel") {
            auto c = line.find("channel");
            if (c == line.end() || !c->is_number_unsigned())
                return answer.update({{"ok", false}, {"error", "fail_channel needs a channel number"}}), answer;
            engine->fail_channel(c->get<std::uint64_t>());
        } else if (what == "opener") {
            auto f = line.find("fail");
            std::lock_guard lock(mutex);
            if (f != line.end() && f->is_string()) opener_failure = f->get<std::string>();
            else opener_failure.reset();
        } else {
            return answer.update({{"ok", false}, {"error", "unknown control line"}}), answer;
        }
        answer["ok"] = true;
        return answer;
    }

    void pick(std::string title, PickCallback done) {
        report({{"picker", title}});
        NextPick pick;
        {
            std::lock_guard lock(mutex);
            pick = std::exchange(next_pick, NextPick{});
        }
        // Like the real dialog, the answer comes on a thread of its own.
        std::thread([pick = std::move(pick), done = std::move(done)]() mutable {
            if (pick.kind == NextPick::Kind::path) done(PickResult(pick.path));
            else if (pick.kind == NextPick::Kind::cancel) done(PickResult(std::nullopt));
        }).detach();
    }

    std::expected<void, std::string> open(const std::string& url) {
        std::optional<std::string> failure;
        {
            std::lock_guard lock(mutex);
            failure = opener_failure;
        }
        if (failure) return std::unexpected(*failure);
        report({{"opened", url}});
        return {};
    }
};

struct Reader {
    Control* control;
    GSocketConnection* connection;
    GDataInputStream* input;
};

void read_next(Reader* reader);

void on_line(GObject*, GAsyncResult* result, gpointer data) {
    auto* reader = static_cast<Reader*>(data);
    gsize length = 0;
    char* text = g_data_input_stream_read_line_finish_utf8(reader->input, result, &length, nullptr);
    if (!text) {  // closed or broken: forget the client
        auto& clients = reader->control->clients;
        std::erase(clients, reader->connection);
        g_object_unref(reader->input);
        g_object_unref(reader->connection);
        delete reader;
        return;
    }
    json line = json::parse(text, nullptr, false);
    g_free(text);
    if (line.is_object()) reader->control->broadcast(reader->control->handle(line));
    else if (length > 0) reader->control->broadcast({{"ok", false}, {"error", "not a JSON object"}});
    read_next(reader);
}

void read_next(Reader* reader) {
    g_data_input_stream_read_line_async(reader->input, G_PRIORITY_DEFAULT, nullptr, &on_line, reader);
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    auto* control = static_cast<Control*>(data);
    g_object_ref(connection);
    control->clients.push_back(connection);
    auto* reader = new Reader{control, connection,
                              g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)))};
    control->broadcast({{"pid", static_cast<long>(getpid())}});
    read_next(reader);
    return TRUE;
}

}  // namespace

std::expected<void, std::string> start_control_socket(GtkEngine& engine, const std::string& path) {
    auto* control = new Control();  // lives for the whole run
    control->engine = &engine;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);

    control->service = g_socket_service_new();
    GSocketAddress* address = g_unix_socket_address_new(path.c_str());
    GError* error = nullptr;
    gboolean added = g_socket_listener_add_address(G_SOCKET_LISTENER(control->service), address,
                                                   G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr,
                                                   nullptr, &error);
    g_object_unref(address);
    if (!added) {
        std::string text = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return std::unexpected("control socket " + path + ": " + text);
    }
    g_signal_connect(control->service, "incoming", G_CALLBACK(on_incoming), control);
    g_socket_service_start(control->service);

    engine.set_pick_seam([control](std::string title, PickCallback done) {
        control->pick(std::move(title), std::move(done));
    });
    engine.set_open_seam([control](const std::string& url) { return control->open(url); });
    return {};
}

}  // namespace orvela::platform::gtk
