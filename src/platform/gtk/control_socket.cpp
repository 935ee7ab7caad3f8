/*
 * Accepts clients on a unix socket, reads the lines of each in a chain of asynchronous reads and
 * passes the parsed JSON to the test seams. Answers and reports go to all connected clients, not
 * just to the one that asked. The client list is touched on the main thread alone, so reports
 * raised by the seams are queued there through run_on_main.
 */
#include "platform/gtk/control_socket.hpp"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/test_seams.hpp"

namespace orvela::platform::gtk {
namespace {

using json = nlohmann::json;

struct Control {
    GtkEngine* engine = nullptr;
    GSocketService* service = nullptr;
    std::vector<GSocketConnection*> clients;  // main thread only
    TestSeams seams{{
        [this](const std::string& title) { report({{"picker", title}}); },
        [this](const std::string& url) { report({{"opened", url}}); },
        [this](std::uint64_t id) { engine->fail_channel(id); },
    }};

    // Writes one line to every client; called on the main thread.
    template <typename Json>
    void broadcast(const Json& line) {
        // Without indentation the dump holds no line break, so one value stays one line. Invalid
        // UTF-8 is replaced instead of making dump throw.
        std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        for (GSocketConnection* c : clients) {
            GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(c));
            // Write errors are ignored here; a client that has gone is removed when its pending
            // read fails.
            g_output_stream_write_all(out, text.data(), text.size(), nullptr, nullptr, nullptr);
        }
    }
    void report(json line) {
        engine->run_on_main([this, line = std::move(line)] { broadcast(line); });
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
    // A line that is not valid UTF-8 gives null as well, and so ends the client.
    char* text = g_data_input_stream_read_line_finish_utf8(reader->input, result, &length, nullptr);
    if (!text) {  // closed or broken: forget the client
        auto& clients = reader->control->clients;
        std::erase(clients, reader->connection);
        g_object_unref(reader->input);
        g_object_unref(reader->connection);
        delete reader;
        return;
    }
    // Bad JSON gives a discarded value instead of an exception, and handle_control still gets it.
    // An empty line is skipped without an answer.
    json line = json::parse(text, nullptr, false);
    g_free(text);
    if (length > 0) reader->control->broadcast(reader->control->seams.handle_control(line));
    read_next(reader);
}

void read_next(Reader* reader) {
    g_data_input_stream_read_line_async(reader->input, G_PRIORITY_DEFAULT, nullptr, &on_line, reader);
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    auto* control = static_cast<Control*>(data);
    // The signal only lends the connection; this reference is released in on_line when the client
    // ends.
    g_object_ref(connection);
    control->clients.push_back(connection);
    auto* reader = new Reader{control, connection,
                              g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)))};
    control->broadcast(json{{"pid", static_cast<long>(getpid())}});
    read_next(reader);
    return TRUE;
}

}  // namespace

std::expected<void, std::string> start_control_socket(GtkEngine& engine, const std::string& path) {
    auto* control = new Control();  // lives for the whole run
    control->engine = &engine;
    std::error_code ignored;
    // A socket file left at this path would make the bind below fail.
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
        control->seams.pick_folder(title, std::move(done));
    });
    engine.set_open_seam([control](const std::string& url) { return control->seams.open_url(url); });
    return {};
}

}  // namespace orvela::platform::gtk
