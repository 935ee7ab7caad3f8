/*
 * Hosts the app's pages in a WebKitGTK window and carries calls and answers between them and the
 * core. A page calls by script message or by a request to the ipc scheme; both ways check the key
 * and the origin before route() hands the call on. Answers, events and channel messages may start
 * on other threads and reach WebKit as tasks on the GTK main loop. When a page commits or the web
 * process dies, the outbox generation is raised, which cuts off what belonged to the old page.
 * build() must succeed before run(), whose first task creates the windows and calls the setup
 * hook.
 */
#include "platform/gtk/gtk_engine.hpp"

#include <cstdlib>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "deployment.hpp"
#include "platform/channel_outbox.hpp"
#include "platform/fatal.hpp"
#include "platform/ipc_rules.hpp"
#include "platform/paths.hpp"
#include "platform/plugin_commands.hpp"
#include "platform/site_links.hpp"
#include "platform/gtk/system_theme.hpp"

namespace orvela::platform::gtk {
namespace {

// Why GTK could not start: said in words a user without a desktop session understands.
std::string no_display_message() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as not set.
    const bool named = (x11 && *x11) || (wayland && *wayland);
    if (!named)
        return "no graphical session could be opened: no display is set (DISPLAY and WAYLAND_DISPLAY are empty); "
               "start the application from a desktop session";
    // DISPLAY wins when both are set: with DISPLAY=:0 and WAYLAND_DISPLAY=wayland-0 the message
    // names DISPLAY=:0.
    std::string name = (x11 && *x11) ? std::string("DISPLAY=") + x11 : std::string("WAYLAND_DISPLAY=") + wayland;
    return "no graphical session could be opened: the display (" + name + ") cannot be reached";
}

using json = nlohmann::json;

constexpr std::string_view APP_ORIGIN = deployment::APP_ORIGIN;
// Scripts pushed into a page are cut into calls of about this size.
constexpr std::size_t MAX_PUSH_SCRIPT = 4u << 20;

// Takes ownership of the error: its text is copied before it is freed, so callers must not use it
// afterwards. A null error gives "unknown error".
std::string take_gerror(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};

// Finishes a scheme request with a complete answer.
void finish_request(WebKitURISchemeRequest* request, int status, const std::vector<Header>& headers,
                    std::vector<std::uint8_t> body) {
    // The body moves to the heap because WebKit reads the stream after this function has returned.
    // The GBytes object deletes the vector when its last reference goes, so the bytes are not
    // copied.
    auto* data = new std::vector<std::uint8_t>(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        data->data(), data->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
        data);
    gsize size = g_bytes_get_size(bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream holds its own reference to the bytes.
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& h : headers) {
        soup_message_headers_append(out, h.name.c_str(), h.value.c_str());
        // Header names are compared without regard to case, so "content-type" sets the response's
        // type just as "Content-Type" does.
        if (g_ascii_strcasecmp(h.name.c_str(), "content-type") == 0)
            webkit_uri_scheme_response_set_content_type(response, h.value.c_str());
    }
    // The response takes ownership of the headers, which is why they are not freed here.
    webkit_uri_scheme_response_set_http_headers(response, out);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

std::vector<std::uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

// ---------------------------------------------------------------------------

struct GtkEngine::Impl final : PluginHost {
    explicit Impl(GtkEngineOptions o) : options(std::move(o)) {}

    GtkEngineOptions options;
    AppContext context;
    std::vector<Plugin> plugins;
    SetupHook setup_hook;
    InvokeHandler invoke_handler;
    PickSeam pick_seam;
    OpenSeam open_seam;
    bool built = false;

    WebKitWebContext* web_context = nullptr;
    // Null until create_window has run and again after the window is destroyed, so each queued
    // task has to test it before use.
    WebKitWebView* view = nullptr;
    GtkWidget* window = nullptr;
    std::string window_label_ = "main";
    bool first_load_done = false;

    // Channel messages on their way to the page. Its generation is raised when
    // a new page commits or the web process dies; channels, listeners and held
    // answers belong to one generation.
    std::shared_ptr<ChannelOutbox> outbox = std::make_shared<ChannelOutbox>();
    // Changes at commit, not when a load starts, so the origin checks judge the page that is
    // showing while another is still on its way.
    std::string committed_uri;  // main thread only
    EventListeners listeners;

    std::mutex mutex;  // guards everything below
    std::deque<std::function<void()>> main_queue;
    // True while an idle source is pending, so that several posts share one source.
    bool main_scheduled = false;
    // Binary answers waiting to be fetched: the id maps to the generation at the time of holding
    // and the bytes.
    std::map<std::string, std::pair<std::uint64_t, std::vector<std::uint8_t>>> held_answers;

    Runtime runtime;  // last: its threads stop first

    // PluginHost
    const AppIdentity& identity() const override { return context.identity; }
    std::string window_label() const override { return window_label_; }
    EventListeners& page_listeners() override { return listeners; }
    void emit_event(std::string_view event, std::string json_payload) override {
        post_main([this, event = std::string(event), payload = std::move(json_payload)] {
            // Tested when the task runs, not when the event was emitted, so the event meets the
            // page that is showing by then. Without a view, a listener or an app page it is
            // dropped, not kept for later.
            if (!view || !listeners.has(event) || !is_origin_url(committed_uri, APP_ORIGIN)) return;
            evaluate(event_delivery_script(event, payload));
        });
    }

    // May be called from any thread. Tasks run in the order they were posted, and none runs inside
    // this call, even when it is made on the main thread.
    void post_main(std::function<void()> fn) {
        std::lock_guard lock(mutex);
        main_queue.push_back(std::move(fn));
        if (main_scheduled) return;
        main_scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain_main, this, nullptr);
    }

    static gboolean drain_main(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::deque<std::function<void()>> work;
        {
            std::lock_guard lock(self->mutex);
            // Queue and flag change under one lock, so a later post sees the flag down and
            // schedules a new source. If one of three running tasks posts a fourth, that one runs
            // in a later turn of the loop, which lets GTK handle other events in between.
            work.swap(self->main_queue);
            self->main_scheduled = false;
        }
        // The lock is released by now, since a task may call post_main and the mutex is not
        // recursive.
        for (auto& fn : work) fn();
        return G_SOURCE_REMOVE;
    }

    void evaluate(const std::string& script) {
        // No callback is passed, so the script's result and its errors are dropped. The explicit
        // length makes a terminating zero unnecessary.
        webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

    bool app_page_committed() const { return is_origin_url(committed_uri, APP_ORIGIN); }

    // --- channels

    void wake_flush() { g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::flush_outbox, this, nullptr); }

    static gboolean flush_outbox(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Taken before the view is tested, so messages that arrive after the window is gone are
        // discarded instead of piling up.
        std::vector<ChannelItem> items = self->outbox->take();
        if (!self->view) return G_SOURCE_REMOVE;
        std::vector<ChannelItem> batch;
        std::size_t size = 0;
        for (auto& item : items) {
            // Each item counts as its text plus 32 bytes, and the limit is tested after the item
            // has been added, so a script can exceed it. With the limit at 4194304, two texts of
            // 3000000 bytes give 3000032 and then 6000064, and both leave in one script. A single
            // large item is not split.
            size += item.json_text.size() + 32;
            batch.push_back(std::move(item));
            if (size >= MAX_PUSH_SCRIPT) {
                self->evaluate(channel_delivery_script(batch));
                batch.clear();
                size = 0;
            }
        }
        if (!batch.empty()) self->evaluate(channel_delivery_script(batch));
        return G_SOURCE_REMOVE;
    }

    // A new page or a dead web process: everything of the old page ends.
    void end_page() {
        // Raised before the map is cleared. hold_answer reads the generation under the mutex, so
        // an answer stamped with the old one is already in the map when the clearing gets the
        // lock, and none of them stays behind.
        outbox->new_page();
        {
            std::lock_guard lock(mutex);
            held_answers.clear();
        }
        listeners.clear();
    }

    // Keeps a binary answer aside under a random id. The page receives the id in the reply
    // envelope and fetches the bytes with a second request, which take_answer serves.
    std::string hold_answer(std::vector<std::uint8_t> bytes) {
        guint32 r[4];
        for (auto& v : r) v = g_random_int();
        char id[40];
        // Four numbers of eight hex digits make 32 characters and the terminating zero, which fits
        // the 40 bytes.
        std::snprintf(id, sizeof id, "%08x%08x%08x%08x", r[0], r[1], r[2], r[3]);
        std::lock_guard lock(mutex);
        held_answers[id] = {outbox->generation(), std::move(bytes)};
        return id;
    }

    std::optional<std::vector<std::uint8_t>> take_answer(const std::string& id) {
        std::lock_guard lock(mutex);
        auto it = held_answers.find(id);
        if (it == held_answers.end()) return std::nullopt;
        auto [gen, bytes] = std::move(it->second);
        // Erased before the generation is compared, so an answer can be fetched once at most and a
        // stale one goes away too.
        held_answers.erase(it);
        if (gen != outbox->generation()) return std::nullopt;
        // A structured binding is not moved from implicitly; without std::move the whole vector
        // would be copied.
        return std::move(bytes);
    }

    // --- page messages

    void route(Invocation call) {
        route_invocation(*this, context.capability, app_page_committed(), invoke_handler, call);
    }

    std::shared_ptr<Page> current_page();

    void on_script_message(JSCValue* value, WebKitScriptMessageReply* reply);
    void on_ipc_request(WebKitURISchemeRequest* request);
    void on_ipc_body(WebKitURISchemeRequest* request, std::vector<std::uint8_t> body);
    void on_page_request(WebKitURISchemeRequest* request);

    void create_window(const WindowSettings& settings);
    void loop_start();
};

namespace {

// Stands for the page that made a call, not for whatever the window shows later. The generation is
// fixed at creation, so a channel opened through it after a navigation still belongs to the old
// page.
class GtkPage final : public Page {
public:
    GtkPage(GtkEngine::Impl& engine, std::uint64_t generation) : engine_(engine), generation_(generation) {}
    std::shared_ptr<Channel> open_channel(std::uint64_t id) override {
        // The channel gets the outbox as a shared pointer, while the wake callback holds a plain
        // pointer to the engine, which must therefore exist for as long as the callback can be
        // called.
        return std::make_shared<OutboxChannel>(engine_.outbox, [e = &engine_] { e->wake_flush(); }, generation_, id);
    }
    [[nodiscard]] std::string window_label() const override { return engine_.window_label(); }

private:
    GtkEngine::Impl& engine_;
    const std::uint64_t generation_;
};

// Answers a JSON call: the envelope goes back through the script message reply,
// on the main thread.
class ScriptReplySink final : public AnswerSink {
public:
    // The signal handler's arguments are only lent, and the answer may come long after the handler
    // has returned, so the sink takes references of its own.
    ScriptReplySink(GtkEngine::Impl& engine, WebKitScriptMessageReply* reply, JSCContext* js)
        : engine_(engine), reply_(webkit_script_message_reply_ref(reply)),
          js_(static_cast<JSCContext*>(g_object_ref(js))) {}
    ~ScriptReplySink() override {
        // Released on the main thread, where WebKit objects live.
        WebKitScriptMessageReply* reply = reply_;
        // Copied to locals because the sink itself no longer exists when the task runs.
        JSCContext* js = js_;
        engine_.post_main([reply, js] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    }
    // May run on any thread: the envelope is built here, and just the steps that touch WebKit
    // objects are posted.
    void deliver(Answer answer) override {
        std::string envelope;
        if (auto* j = std::get_if<JsonAnswer>(&answer)) envelope = json_reply_envelope(j->text);
        else if (auto* e = std::get_if<ErrorAnswer>(&answer)) envelope = error_reply_envelope(e->text);
        else envelope = held_reply_envelope(engine_.hold_answer(std::move(std::get<BytesAnswer>(answer).bytes)));
        // The task holds its own references, so it does not depend on when the sink is destroyed.
        WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(reply_);
        JSCContext* js = static_cast<JSCContext*>(g_object_ref(js_));
        engine_.post_main([reply, js, envelope = std::move(envelope)] {
            GBytes* bytes = g_bytes_new(envelope.data(), envelope.size());
            JSCValue* value = jsc_value_new_string_from_bytes(js, bytes);
            g_bytes_unref(bytes);
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    }

private:
    GtkEngine::Impl& engine_;
    WebKitScriptMessageReply* reply_;
    JSCContext* js_;
};

// Answers a raw-bytes call: the scheme request is finished on the main thread.
class SchemeReplySink final : public AnswerSink {
public:
    SchemeReplySink(GtkEngine::Impl& engine, WebKitURISchemeRequest* request)
        : engine_(engine), request_(static_cast<WebKitURISchemeRequest*>(g_object_ref(request))) {}
    ~SchemeReplySink() override {
        // As in ScriptReplySink, the task must not reach into the sink, which is gone by then.
        WebKitURISchemeRequest* request = request_;
        engine_.post_main([request] { g_object_unref(request); });
    }
    // Turns the kind of answer into status and content type: JSON and bytes go out with 200, an
    // error with 400 and its text as the body. Unlike the script reply, bytes travel directly in
    // the response and need no held answer.
    void deliver(Answer answer) override {
        int status = 200;
        std::string type;
        std::vector<std::uint8_t> body;
        if (auto* j = std::get_if<JsonAnswer>(&answer)) {
            type = "application/json";
            body = text_bytes(j->text);
        } else if (auto* b = std::get_if<BytesAnswer>(&answer)) {
            type = "application/octet-stream";
            body = std::move(b->bytes);
        } else {
            status = 400;
            type = "text/plain; charset=utf-8";
            body = text_bytes(std::get<ErrorAnswer>(answer).text);
        }
        auto* request = static_cast<WebKitURISchemeRequest*>(g_object_ref(request_));
        // The lambda is mutable so that the body can be moved into the response instead of copied.
        engine_.post_main([request, status, type = std::move(type), body = std::move(body)]() mutable {
            // The page's scheme differs from the ipc scheme, so the browser treats this as a
            // cross-origin response; the allow-origin header lets scripts of the app origin read
            // it.
            finish_request(request, status,
                           {{"Content-Type", type}, {"Access-Control-Allow-Origin", std::string(APP_ORIGIN)}},
                           std::move(body));
            g_object_unref(request);
        });
    }

private:
    GtkEngine::Impl& engine_;
    WebKitURISchemeRequest* request_;
};

// Sends the same allow-origin header as a real answer, so that the app's page can read why it was
// refused.
void refuse_request(WebKitURISchemeRequest* request, int status, std::string_view text) {
    finish_request(request, status,
                   {{"Content-Type", "text/plain; charset=utf-8"},
                    {"Access-Control-Allow-Origin", std::string(APP_ORIGIN)}},
                   text_bytes(text));
}

constexpr std::string_view WRONG_KEY = "message refused: wrong or missing invoke key";
constexpr std::string_view WRONG_ORIGIN = "message refused: the page is not of the app origin";

}  // namespace

// Called on the main thread right when a call is routed, so the generation is that of the page in
// view at that moment.
std::shared_ptr<Page> GtkEngine::Impl::current_page() {
    return std::make_shared<GtkPage>(*this, outbox->generation());
}

// Takes a call as a JSON string with "key", "cmd" and optional "args". The checks run in the order
// shape, key, page origin, command name, and each failure is answered through the reply, so the
// page's call does not stay open.
void GtkEngine::Impl::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    JSCContext* js = jsc_value_get_context(value);
    auto answer = std::make_shared<ScriptReplySink>(*this, reply, js);
    Reply out(answer);
    // Leaves ownership of the sink to the Reply, so that the sink's references are released when
    // the Reply is done with it and not when this method ends.
    answer.reset();
    if (!jsc_value_is_string(value)) return out.error("malformed message");
    char* raw = jsc_value_to_string(value);
    // Parsing without exceptions: bad text gives a discarded value, which is no object and is
    // refused below.
    json message = json::parse(raw ? raw : "", nullptr, false);
    g_free(raw);
    if (!message.is_object()) return out.error("malformed message");

    auto key = message.find("key");
    // The tests short-circuit in this order because get_ref throws when the value is not a string.
    if (key == message.end() || !key->is_string() ||
        !keys_match(key->get_ref<const std::string&>(), options.invoke_key))
        return out.error(std::string(WRONG_KEY));
    // The right key is not enough: the address committed in the window must also be of the app
    // origin.
    if (!app_page_committed()) return out.error(std::string(WRONG_ORIGIN));

    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return out.error("malformed message: no command name");
    // Missing and null arguments both become an empty object, so {"key":K,"cmd":"x"} is routed
    // with {}.
    json args = json::object();
    if (auto a = message.find("args"); a != message.end() && !a->is_null()) args = std::move(*a);
    route(Invocation{cmd->get<std::string>(), Payload(std::move(args)), std::move(out), current_page()});
}

// Entry of the raw-bytes way. Key, origin header and page are checked before any of the body is
// read, so a refused request costs no buffering. The request is then finished by a refusal, by the
// held-answer lookup or later by the reply sink.
void GtkEngine::Impl::on_ipc_request(WebKitURISchemeRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* key = headers ? soup_message_headers_get_one(headers, std::string(KEY_HEADER).c_str()) : nullptr;
    if (!key || !keys_match(key, options.invoke_key)) return refuse_request(request, 403, WRONG_KEY);
    // A frame of another origin (a sandboxed one included) that got hold of the
    // key still may not call.
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    if (!request_origin_allowed(origin, APP_ORIGIN)) return refuse_request(request, 403, WRONG_ORIGIN);
    // Also refuses requests that come from anything but the main view.
    if (webkit_uri_scheme_request_get_web_view(request) != view || !app_page_committed())
        return refuse_request(request, 403, WRONG_ORIGIN);

    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    // A request without a body takes the same path as one whose body is empty.
    if (!body) return on_ipc_body(request, {});

    // Read the whole body without blocking the loop, then route the call.
    struct Read {
        Impl* self;
        WebKitURISchemeRequest* request;
        GInputStream* stream;
        std::vector<std::uint8_t> data;
    };
    // The handler returns before the body has been read, so the request needs a reference of its
    // own. The stream came with one, and both are released in done().
    auto* read = new Read{this, static_cast<WebKitURISchemeRequest*>(g_object_ref(request)), body, {}};
    struct Step {
        static void next(Read* r) {
            // Asks for at most 1 MiB at a time. A body of 2.5 MiB takes at least three reads with
            // data and then an empty one that marks the end.
            g_input_stream_read_bytes_async(r->stream, 1u << 20, G_PRIORITY_DEFAULT, nullptr, &Step::done, r);
        }
        static void done(GObject*, GAsyncResult* result, gpointer data) {
            auto* r = static_cast<Read*>(data);
            GError* error = nullptr;
            GBytes* bytes = g_input_stream_read_bytes_finish(r->stream, result, &error);
            if (!bytes) {
                refuse_request(r->request, 400, "message refused: the body could not be read: " + take_gerror(error));
            } else if (g_bytes_get_size(bytes) > 0) {
                gsize n = 0;
                auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &n));
                r->data.insert(r->data.end(), p, p + n);
                g_bytes_unref(bytes);
                // Returns early on purpose: the record now belongs to the next read, and the
                // releases below must run once, at the end.
                return next(r);
            } else {
                // Zero bytes without an error mean the end of the stream, so the body is complete.
                g_bytes_unref(bytes);
                r->self->on_ipc_body(r->request, std::move(r->data));
            }
            // Reached after the end or a read error. Dropping the request here is fine even with
            // an answer outstanding, because the reply sink holds its own reference.
            g_object_unref(r->stream);
            g_object_unref(r->request);
            delete r;
        }
    };
    Step::next(read);
}

// Second half of a scheme request, with the whole body at hand: finds the command in the path,
// then either serves a held answer or builds the payload and routes the call.
void GtkEngine::Impl::on_ipc_body(WebKitURISchemeRequest* request, std::vector<std::uint8_t> body) {
    // The page may have moved on while the body was read.
    if (!app_page_committed()) return refuse_request(request, 403, WRONG_ORIGIN);

    const char* path = webkit_uri_scheme_request_get_path(request);
    // Drops one leading slash and decodes percent escapes: "/a%20b" gives the command "a b". A
    // malformed escape gives null, which becomes an empty command and is refused below.
    char* decoded = g_uri_unescape_string(path && *path == '/' ? path + 1 : (path ? path : ""), nullptr);
    std::string command = decoded ? decoded : "";
    g_free(decoded);
    if (command.empty()) return refuse_request(request, 400, "malformed message: no command name");

    std::vector<Header> headers;
    std::string content_type;
    if (SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter it;
        soup_message_headers_iter_init(&it, in);
        const char* name;
        const char* value;
        while (soup_message_headers_iter_next(&it, &name, &value)) {
            // The invoke key has done its work, so it is left out of the headers that go on with a
            // raw body.
            if (g_ascii_strcasecmp(name, std::string(KEY_HEADER).c_str()) == 0) continue;
            if (g_ascii_strcasecmp(name, "content-type") == 0) content_type = value;
            headers.push_back({name, value});
        }
    }

    // Served here and not routed: this is the second request by which a page collects the bytes
    // that hold_answer kept.
    if (command == TAKE_ANSWER_COMMAND) {
        const std::string* id = nullptr;
        // Built without a body, just to use its header lookup.
        RawBody lookup{{}, headers};
        id = lookup.header(ANSWER_HEADER);
        auto bytes = id ? take_answer(*id) : std::nullopt;
        // A missing id header, an unknown id, a second fetch and an answer of an earlier page all
        // end here with 404.
        if (!bytes) return refuse_request(request, 404, "the answer is no longer held");
        return finish_request(request, 200,
                              {{"Content-Type", "application/octet-stream"},
                               {"Access-Control-Allow-Origin", std::string(APP_ORIGIN)}},
                              std::move(*bytes));
    }

    Reply reply(std::make_shared<SchemeReplySink>(*this, request));
    Payload payload;
    // Compares the start, so "application/json; charset=utf-8" counts as JSON too. The comparison
    // is case-sensitive, and any other type, or none, makes the call a raw one.
    if (content_type.starts_with("application/json")) {
        json args = json::parse(body.begin(), body.end(), nullptr, false);
        // Goes out through the sink as status 400, like an error from a command.
        if (args.is_discarded()) return reply.error("malformed message: the body is not JSON");
        payload = std::move(args);
    } else {
        // A raw call has no JSON arguments, so the headers travel with the bytes for the command
        // to read. A JSON call does not get them.
        payload = RawBody{std::move(body), std::move(headers)};
    }
    route(Invocation{std::move(command), std::move(payload), std::move(reply), current_page()});
}

// Answers a page load at once on the main thread, so the serve function holds up the window while
// it works. Without one, the page gets an empty response with status 500.
void GtkEngine::Impl::on_page_request(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    SchemeResponse response = context.serve ? context.serve(uri ? uri : "") : SchemeResponse{500, {}, {}};
    finish_request(request, response.status, response.headers, std::move(response.body));
}

// Scripts, message handler and signals are all in place before the first load starts, since the
// page's own code may call the core as soon as it runs.
void GtkEngine::Impl::create_window(const WindowSettings& settings) {
    window_label_ = settings.label;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string allow = std::string(APP_ORIGIN) + "/*";
    // The scripts are built with the invoke key, so the list limits them to addresses of the app
    // origin, and the injection setting below to the top frame. The list must end with a null
    // pointer.
    const char* allow_list[] = {allow.c_str(), nullptr};
    for (const auto& text : app_page_scripts(options.invoke_key, context, plugins)) {
        WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                          allow_list, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    // Connected before the handler is registered, so that no message can arrive without a
    // receiver.
    std::string handler_signal = "script-message-with-reply-received::" + std::string(MESSAGE_HANDLER_NAME);
    g_signal_connect(content, handler_signal.c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                         static_cast<Impl*>(data)->on_script_message(value, reply);
                         // TRUE tells WebKit that the reply is taken care of here, even if it is
                         // sent later; the sink has kept a reference to it.
                         return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, std::string(MESSAGE_HANDLER_NAME).c_str(), nullptr);

    // The context, the content manager and the automation flag can be set only at construction,
    // hence g_object_new with properties.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                        content, "is-controlled-by-automation", options.automation ? TRUE : FALSE,
                                        nullptr));
    // The view keeps its own reference to the content manager.
    g_object_unref(content);
    // Every page the view shows is a fresh load: a page restored from the
    // back-forward cache would keep channels and listeners that the core ended
    // when the next page committed.
    webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view), FALSE);

    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                         auto* self = static_cast<Impl*>(data);
                         if (event == WEBKIT_LOAD_COMMITTED) {
                             // Commit is the moment when the new document replaces the old one.
                             // Ending the old page here, and not at load start, keeps its channels
                             // working while a navigation is pending or if it fails before commit.
                             self->end_page();
                             const char* uri = webkit_web_view_get_uri(v);
                             self->committed_uri = uri ? uri : "";
                         } else if (event == WEBKIT_LOAD_FINISHED && !self->first_load_done) {
                             self->first_load_done = true;
                             // Ends the process at once with status 0, without destructors or
                             // clean-up.
                             if (self->options.quit_after_first_load) std::_Exit(0);
                         }
                     }),
                     this);
    // A frame's page, once its response is in: app pages are shown only inside
    // app pages, never framed by a page of another origin.
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) -> gboolean {
                         // FALSE leaves the decision to WebKit's default handling. Navigations and
                         // new windows are not judged here.
                         if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                         auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
                         // The main frame may go to any address; the rule below concerns content
                         // inside a page.
                         if (webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
                         WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
                         const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
                         auto* self = static_cast<Impl*>(data);
                         // Judges the frame's address against the page that holds it, which is the
                         // committed one.
                         if (!uri || frame_allowed(uri, self->committed_uri, APP_ORIGIN)) return FALSE;
                         webkit_policy_decision_ignore(decision);
                         return TRUE;
                     }),
                     this);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                         // committed_uri stays as it is: no new page has committed. The next
                         // commit ends the page once more, which is harmless since the lists are
                         // already empty.
                         static_cast<Impl*>(data)->end_page();
                     }),
                     this);

    // A navigation of the window to the product's own site (a sign-in that
    // redirects back to it, say) shows the bundle's copy of that page, which has
    // the app's storage and sign-in; the remote copy would have neither. Only
    // the load events name the main frame: a navigation policy decision may be
    // a frame's inside a page, which keeps its own address.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                         // Started covers a direct navigation, redirected one that reaches the
                         // site by way of another address. Both come before commit, so the remote
                         // page is replaced before it is shown.
                         if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_REDIRECTED) return;
                         const char* uri = webkit_web_view_get_uri(v);
                         auto app_url = own_site_app_url(uri ? uri : "", deployment::OWN_SITE_HOSTS, APP_ORIGIN);
                         // This load emits the signal again, now with the app address.
                         // own_site_app_url must give nothing for that address, or the load would
                         // restart without end.
                         if (app_url) webkit_web_view_load_uri(v, app_url->c_str());
                     }),
                     nullptr);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(settings.width),
                                static_cast<gint>(settings.height));
    gtk_window_set_resizable(GTK_WINDOW(window), settings.resizable ? TRUE : FALSE);
    // One positive side is enough to set the hint: a minimum of 800 by 0 asks for a width of at
    // least 800 and leaves the height free.
    if (settings.min_width > 0 || settings.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = static_cast<gint>(settings.min_width);
        hints.min_height = static_cast<gint>(settings.min_height);
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<Impl*>(data);
                         // Cleared before the loop quits, so that tasks which still run find null
                         // instead of a destroyed widget. Leaving the loop makes run() return.
                         self->view = nullptr;
                         self->window = nullptr;
                         gtk_main_quit();
                     }),
                     this);
    // window.close() of the page, or a driver closing the window.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                         auto* self = static_cast<Impl*>(data);
                         // Destroying the window emits "destroy", whose handler above clears the
                         // pointers and ends the loop.
                         if (self->window) gtk_widget_destroy(self->window);
                     }),
                     this);

    // Leading slashes are removed before one is added, so "index.html" and "/index.html" load the
    // same address. An empty page loads the root of the app origin.
    std::string page = settings.page;
    while (!page.empty() && page.front() == '/') page.erase(page.begin());
    webkit_web_view_load_uri(view, (std::string(APP_ORIGIN) + "/" + page).c_str());
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));
}

// Creates the windows before calling the setup hook, so tasks that the hook posts find a view if a
// window is created at start. A hook that reports an error ends the process through fatal().
void GtkEngine::Impl::loop_start() {
    for (const auto& settings : context.windows)
        if (settings.create_at_start) create_window(settings);
    if (setup_hook) {
        auto done = setup_hook();
        if (!done) fatal(setup_failure_message(done.error()));
    }
}

// ---------------------------------------------------------------------------

GtkEngine::GtkEngine(GtkEngineOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

GtkEngine::~GtkEngine() = default;

// The plugins are read when a window is created, so register them before run(); a later one would
// have no part in the page scripts.
void GtkEngine::register_plugin(Plugin plugin) { impl_->plugins.push_back(plugin); }
void GtkEngine::set_setup_hook(SetupHook hook) { impl_->setup_hook = std::move(hook); }
void GtkEngine::set_invoke_handler(InvokeHandler handler) { impl_->invoke_handler = std::move(handler); }
void GtkEngine::set_pick_seam(PickSeam seam) { impl_->pick_seam = std::move(seam); }
void GtkEngine::set_open_seam(OpenSeam seam) { impl_->open_seam = std::move(seam); }

// Goes straight to the outbox, without a task on the main loop.
void GtkEngine::fail_channel(std::uint64_t id) { impl_->outbox->fail(id); }

void GtkEngine::load_page(std::string url) {
    // Posted because WebKit may be used on the main thread only. The task holds a plain pointer,
    // so the engine must exist until the queue has run.
    impl_->post_main([m = impl_.get(), url = std::move(url)] {
        if (m->view) webkit_web_view_load_uri(m->view, url.c_str());
    });
}

void GtkEngine::terminate_web_process() {
    impl_->post_main([m = impl_.get()] {
        // The resulting "web-process-terminated" signal calls end_page(), as after a crash.
        if (m->view) webkit_web_view_terminate_web_process(m->view);
    });
}

// Prepares GTK, the data folders, the two schemes and the automation hooks, but creates no window.
// It must run on the thread that will later call run(), since GTK belongs to the thread that
// started it.
std::expected<void, std::string> GtkEngine::build(AppContext context) {
    Impl& m = *impl_;
    if (m.built) return std::unexpected(std::string("the application is already built"));
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(no_display_message());
    // Stored before the rest, because the data folder and the scheme handlers take what they need
    // from it.
    m.context = std::move(context);
    follow_system_color_scheme();

    auto data_dir = resolve_app_data_dir(m.context.identity.bundle_identifier);
    if (!data_dir) return std::unexpected(data_dir.error());
    // Site data and cache live below the app's own data folder, in webview/data and webview/cache,
    // so they depend on the bundle identifier.
    std::string base_data = (*data_dir / "webview" / "data").string();
    std::string base_cache = (*data_dir / "webview" / "cache").string();
    auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                             base_data.c_str(), "base-cache-directory",
                                                             base_cache.c_str(), nullptr));
    m.web_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m.web_context);
    // Secure keeps WebKit from treating these addresses as insecure content. CORS-enabled lets a
    // page of one scheme send requests to the other, which the raw-bytes calls from the app's page
    // need.
    for (const char* scheme : {"orvela", "ipc"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    // The handlers keep a plain pointer to the Impl. It lives on the heap behind impl_, so its
    // address does not change.
    webkit_web_context_register_uri_scheme(
        m.web_context, "orvela",
        +[](WebKitURISchemeRequest* request, gpointer data) { static_cast<Impl*>(data)->on_page_request(request); },
        &m, nullptr);
    webkit_web_context_register_uri_scheme(
        m.web_context, std::string(IPC_SCHEME).c_str(),
        +[](WebKitURISchemeRequest* request, gpointer data) { static_cast<Impl*>(data)->on_ipc_request(request); },
        &m, nullptr);

    // The web view saves nothing by itself: pages save downloads through the core.
    g_signal_connect(m.web_context, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                         webkit_download_cancel(download);
                     }),
                     nullptr);

    if (m.options.automation) {
        // Goes together with the flag given to the view in create_window; a driver can control the
        // view only when both are set.
        webkit_web_context_set_automation_allowed(m.web_context, TRUE);
        g_signal_connect(
            m.web_context, "automation-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                auto* self = static_cast<Impl*>(data);
                WebKitApplicationInfo* info = webkit_application_info_new();
                webkit_application_info_set_name(info, self->context.identity.product_name.c_str());
                const SemVer& v = self->context.identity.package_version;
                webkit_application_info_set_version(info, static_cast<guint64>(v.major),
                                                    static_cast<guint64>(v.minor), static_cast<guint64>(v.patch));
                webkit_automation_session_set_application_info(session, info);
                webkit_application_info_unref(info);
                g_signal_connect(session, "create-web-view",
                                 G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                     // Hands the driver the existing app view instead of opening
                                     // another.
                                     return static_cast<Impl*>(d)->view;
                                 }),
                                 self);
            }),
            &m);
    }
    // Set last, so a build that failed on the display or the data folder can be tried again, while
    // a second one after success is refused.
    m.built = true;
    return {};
}

void GtkEngine::run() {
    // High priority puts this ahead of tasks already posted at the default priority, so a
    // load_page() made between build() and run() finds the view of a window created at start.
    g_idle_add_full(G_PRIORITY_HIGH, +[](gpointer data) -> gboolean {
        static_cast<Impl*>(data)->loop_start();
        return G_SOURCE_REMOVE;
    }, impl_.get(), nullptr);
    // Returns after the window's "destroy" handler has quit the loop.
    gtk_main();
}

Runtime& GtkEngine::runtime() { return impl_->runtime; }

void GtkEngine::run_on_main(std::function<void()> fn) { impl_->post_main(std::move(fn)); }

std::expected<void, std::string> GtkEngine::emit(std::string_view event, std::string json_payload) {
    // Success means queued: whether the page listens is found out later on the main thread, and
    // the caller is not told.
    impl_->emit_event(event, std::move(json_payload));
    return {};
}

void GtkEngine::pick_folder(std::string title, PickCallback done) {
    // With a seam installed no dialog is built, and the seam takes over both the title and the
    // duty to answer.
    if (impl_->pick_seam) return impl_->pick_seam(std::move(title), std::move(done));
    // Moved to the heap because the dialog can carry it only as a plain pointer. Once attached
    // below it belongs to the dialog, which deletes it when it is destroyed.
    auto* pending = new PickCallback(std::move(done));
    impl_->post_main([impl = impl_.get(), title = std::move(title), pending] {
        // Modal to the main window while it exists.
        GtkWindow* parent = impl->window ? GTK_WINDOW(impl->window) : nullptr;
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        g_object_set_data_full(G_OBJECT(dialog), "orvela-pick", pending,
                               [](gpointer p) { delete static_cast<PickCallback*>(p); });
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
                             auto* cb = static_cast<PickCallback*>(g_object_get_data(G_OBJECT(d), "orvela-pick"));
                             // Keeps its default value when the user cancels or the chosen folder
                             // has no local path.
                             PickResult result;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d))) {
                                     // Null for a location without a local path, such as some
                                     // remote ones.
                                     if (char* path = g_file_get_path(file)) {
                                         result = std::filesystem::path(path);
                                         g_free(path);
                                     }
                                     g_object_unref(file);
                                 }
                             }
                             // The answer goes out on a thread of its own.
                             std::thread([cb = std::move(*cb), result]() mutable { cb(result); }).detach();
                             // Drops the reference from creation. The callback was moved into the
                             // thread before this, so deleting the emptied one with the dialog
                             // does not affect the answer.
                             g_object_unref(d);
                         }),
                         nullptr);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
}

std::expected<void, std::string> GtkEngine::open_url(const std::string& url) {
    // The seam replaces the system's opener entirely, including its result.
    if (impl_->open_seam) return impl_->open_seam(url);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
        return std::unexpected(take_gerror(error));
    return {};
}

std::expected<std::filesystem::path, std::string> GtkEngine::home_dir() { return resolve_home_dir(); }

std::expected<std::filesystem::path, std::string> GtkEngine::app_data_dir() {
    return resolve_app_data_dir(impl_->context.identity.bundle_identifier);
}

std::expected<std::filesystem::path, std::string> GtkEngine::download_dir() { return resolve_download_dir(); }

}  // namespace orvela::platform::gtk
