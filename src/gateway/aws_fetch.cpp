#include "gateway/aws_fetch.hpp"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/args.hpp"
#include "core/clock.hpp"
#include "core/codecs.hpp"
#include "deployment.hpp"
#include "gateway/aws_request.hpp"
#include "gateway/connectivity.hpp"
#include "gateway/host_gate.hpp"
#include "gateway/http_failure.hpp"
#include "gateway/redirects.hpp"
#include "gateway/response_cache.hpp"
#include "gateway/response_head.hpp"
#include "gateway/stream_events.hpp"

namespace orvela::gateway {
namespace {

constexpr std::string_view COMMAND = "aws_fetch";
constexpr long BODY_FRAME_BYTES = 64 * 1024;
constexpr std::string_view BODY_BROKEN_MESSAGE = "Połączenie z serwerem orveli zostało przerwane.";

// Everything one admitted request needs while it streams. Owned by the transfer
// job on the blocking pool.
struct Stream {
    core::App& app;
    core::AppState& state;
    platform::Reply reply;
    std::shared_ptr<platform::Channel> channel;
    std::uint32_t stream_id = 0;
    bool logged_in = false;
    bool is_get = false;
    OutgoingRequest request;  // the current hop
};

// Takes the stream number out of the cancelled set; true when it was there.
bool take_cancel(core::AppState& state, std::uint32_t stream_id) {
    auto set = state.cancelled_streams.lock();
    return set->erase(stream_id) > 0;
}

void log_refused_host(core::AppState& state, const core::Url& url) {
    auto db = state.database.lock();
    (void)log_connection(*db, "odmowa", blocked_detail(url), core::now_secs());
}

// One hop of the transfer: a curl request and what its callbacks found.
struct Hop {
    enum class Stop { none, redirect, cancelled, channel_closed };

    Stream& stream;
    HostClass host_class;
    ResponseHead head;
    bool head_sent = false;
    bool cacheable = false;
    std::vector<std::uint8_t> buffer;
    std::optional<std::string> content_type;
    Stop stop = Stop::none;
    std::string location;

    void on_final_head() {
        if (is_redirect_status(head.status)) {
            if (const std::string* where = head.first("location")) {
                location = *where;
                stop = Stop::redirect;
                return;
            }
        }
        content_type = head.content_type();
        (void)send_stream_event(*stream.channel, HeadEvent{head.status, std::string(reason_phrase(head.status)),
                                                           head.page_headers()});
        head_sent = true;
        cacheable = stream.is_get && host_class == HostClass::login_required && head.status >= 200 &&
                    head.status <= 299;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto& hop = *static_cast<Hop*>(user);
        const size_t n = size * count;
        if (hop.head_sent) return n;  // trailer fields
        hop.head.add_line(std::string_view(data, n));
        if (hop.head.complete && hop.head.status >= 200) {
            hop.on_final_head();
            if (hop.stop == Stop::redirect) return 0;  // the redirect's body is not read
        }
        return n;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto& hop = *static_cast<Hop*>(user);
        const size_t n = size * count;
        if (!hop.head_sent) return n;
        if (take_cancel(hop.stream.state, hop.stream.stream_id)) {
            hop.stop = Stop::cancelled;
            return 0;
        }
        std::span<const std::uint8_t> frame(reinterpret_cast<const std::uint8_t*>(data), n);
        if (hop.cacheable) {
            if (hop.buffer.size() + n <= MAX_CACHED_BODY) {
                hop.buffer.insert(hop.buffer.end(), frame.begin(), frame.end());
            } else {
                std::vector<std::uint8_t>().swap(hop.buffer);
                hop.cacheable = false;
            }
        }
        if (!send_stream_event(*hop.stream.channel, ChunkEvent{frame})) {
            hop.stop = Stop::channel_closed;
            return 0;
        }
        return n;
    }

    // While the head or the next piece is awaited, a cancelled stream stops
    // without waiting for the backend: the page has given up on it, and a
    // backend that never answers must not hold this thread for good.
    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto& hop = *static_cast<Hop*>(user);
        if (hop.stop == Stop::none && take_cancel(hop.stream.state, hop.stream.stream_id)) {
            hop.stop = Stop::cancelled;
            return 1;
        }
        return 0;
    }
};

// The headers that go out: origin and referer of the product site first, then
// the page's own in its order, without the dropped names.
std::expected<curl_slist*, std::monostate> build_header_list(const OutgoingRequest& request) {
    std::vector<std::string> lines;
    lines.push_back("origin: " + std::string(deployment::SITE_ORIGIN));
    lines.push_back("referer: " + std::string(deployment::SITE_ORIGIN) + "/");
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        if (is_dropped_request_header(name)) continue;
        if (!is_sendable_header(name, value)) return std::unexpected(std::monostate{});
        if (equals_ascii_lower(name, "content-type")) has_content_type = true;
        // libcurl sends "Name;" as a header with an empty value.
        lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    lines.push_back("Expect:");  // no 100-continue round trip
    if (request.body && !has_content_type) lines.push_back("Content-Type:");  // no default form type
    curl_slist* list = nullptr;
    for (const auto& line : lines) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) {
            curl_slist_free_all(list);
            return std::unexpected(std::monostate{});
        }
        list = next;
    }
    return list;
}

struct HopResult {
    CURLcode code = CURLE_OK;
    bool built = true;  // false: the request could not be put together
};

HopResult perform_hop(Hop& hop) {
    const OutgoingRequest& request = hop.stream.request;
    auto headers = build_header_list(request);
    if (!headers) return HopResult{CURLE_OK, false};
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(*headers, &curl_slist_free_all);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(hop.stream.state.http_client->new_request(),
                                                             &curl_easy_cleanup);
    if (!curl) return HopResult{CURLE_OUT_OF_MEMORY, true};
    CURL* h = curl.get();
    const std::string href = request.url.href();
    curl_easy_setopt(h, CURLOPT_URL, href.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects go back through the gate
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, BODY_FRAME_BYTES);
    if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.body) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body->size()));
        // A null pointer would make libcurl read the body from a callback: an
        // empty body is an empty string.
        static const char EMPTY[] = "";
        curl_easy_setopt(h, CURLOPT_POSTFIELDS,
                         request.body->empty() ? EMPTY : reinterpret_cast<const char*>(request.body->data()));
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // Behind a proxy, its answer to CONNECT must not pass for the backend's head.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Hop::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Hop::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Hop::on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    return HopResult{curl_easy_perform(h), true};
}

void answer_send_failure(Stream& stream, CURLcode code) {
    FailureKind kind = classify_failure(code);
    if (kind == FailureKind::other) {
        send_error_response(*stream.channel, REFUSAL_CONNECTION);
        return;
    }
    const std::string host = stream.request.url.host.value_or("?");
    set_online(stream.app, false, "zapytanie do " + host + ": brak połączenia", false);
    stream.state.recheck.notify_one();
    send_error_response(*stream.channel, REFUSAL_OFFLINE);
}

// Runs the admitted request to its end, hop by hop, on the blocking pool.
void run_transfer(Stream& stream, HostClass first_class) {
    HostClass host_class = first_class;
    for (int redirects = 0;; ++redirects) {
        Hop hop{stream, host_class, {}, false, false, {}, std::nullopt, Hop::Stop::none, {}};
        HopResult result = perform_hop(hop);
        if (!result.built) {
            send_error_response(*stream.channel, REFUSAL_CONNECTION);
            return;
        }
        switch (hop.stop) {
            case Hop::Stop::cancelled:
            case Hop::Stop::channel_closed:
                return;
            case Hop::Stop::redirect: {
                if (redirects >= MAX_REDIRECTS) {
                    send_error_response(*stream.channel, REFUSAL_CONNECTION);
                    return;
                }
                auto next = resolve_location(stream.request.url, hop.location);
                if (!next) {
                    send_error_response(*stream.channel, REFUSAL_CONNECTION);
                    return;
                }
                HostClass next_class = classify_host(*next);
                if (next_class == HostClass::blocked) {
                    log_refused_host(stream.state, *next);
                    send_error_response(*stream.channel, REFUSAL_BLOCKED);
                    return;
                }
                if (next_class == HostClass::login_required && !stream.logged_in) {
                    send_error_response(*stream.channel, REFUSAL_SIGN_IN);
                    return;
                }
                stream.request = follow_redirect(std::move(stream.request), hop.head.status, std::move(*next));
                host_class = next_class;
                continue;
            }
            case Hop::Stop::none:
                break;
        }
        if (!hop.head_sent) {
            answer_send_failure(stream, result.code == CURLE_OK ? CURLE_RECV_ERROR : result.code);
            return;
        }
        if (result.code != CURLE_OK) {
            // The body broke off: the page must not take it for a complete one.
            (void)send_stream_event(*stream.channel, ErrorEvent{std::string(BODY_BROKEN_MESSAGE)});
            return;
        }
        if (take_cancel(stream.state, stream.stream_id)) return;
        (void)send_stream_event(*stream.channel, EndEvent{});
        if (hop.cacheable && !hop.buffer.empty()) {
            auto db = stream.state.database.lock();
            (void)store_cached_response(*db, cache_key(stream.request.url), hop.head.status, hop.content_type,
                                        hop.buffer, core::now_secs());
        }
        return;
    }
}

bool is_logged_in(core::AppState& state) {
    auto session = state.session.lock();
    return session->exp && core::now_secs() < *session->exp;
}

}  // namespace

void aws_fetch(core::App& app, platform::Invocation call) {
    core::AppState* state = app.state();
    if (!state) {
        call.reply.error(core::missing_state(COMMAND));
        return;
    }

    // 1. Arguments, in order.
    auto req_value = core::arg_json(call.payload, COMMAND, "req");
    if (!req_value) return call.reply.error(std::move(req_value.error()));
    auto req = read_aws_request(**req_value);
    if (!req) return call.reply.error(core::invalid_args(COMMAND, "req", req.error()));
    auto stream_id = core::arg_u32(call.payload, COMMAND, "streamId");
    if (!stream_id) return call.reply.error(std::move(stream_id.error()));
    if (!call.page) return call.reply.error(core::invalid_args(COMMAND, "onEvent", "no page to answer to"));
    auto channel = core::arg_channel(call.payload, COMMAND, "onEvent", *call.page);
    if (!channel) return call.reply.error(std::move(channel.error()));

    // A number left in the cancelled set by an earlier stream (one that ended
    // before its cancel came, or one of a page since reloaded) must not cut
    // this one.
    take_cancel(*state, *stream_id);

    // 2. Address.
    auto url = core::parse_url(req->url);
    if (!url) {
        send_error_response(**channel, REFUSAL_BAD_ADDRESS);
        return call.reply.null();
    }
    // 3. Offline flag, read once. 4. Sign-in.
    const bool online = state->online.load();
    const bool logged_in = is_logged_in(*state);
    // 5.-8. Host class and the refusals, in their order.
    const HostClass host_class = classify_host(*url);
    if (host_class == HostClass::blocked) {
        log_refused_host(*state, *url);
        send_error_response(**channel, REFUSAL_BLOCKED);
        return call.reply.null();
    }
    if (!online) {
        send_error_response(**channel, REFUSAL_OFFLINE);
        return call.reply.null();
    }
    if (host_class == HostClass::login_required && !logged_in) {
        send_error_response(**channel, REFUSAL_SIGN_IN);
        return call.reply.null();
    }

    // 10. Method. 12. Body.
    auto method = normalize_method(req->method);
    if (!method) return call.reply.error("zła metoda");
    std::optional<std::vector<std::uint8_t>> body;
    if (req->body_b64) {
        body = core::base64_decode_strict(*req->body_b64);
        if (!body) return call.reply.error("zła treść zapytania");
    }

    auto stream = std::make_shared<Stream>(Stream{app, *state, std::move(call.reply), std::move(*channel), *stream_id,
                                                  logged_in, *method == "GET",
                                                  OutgoingRequest{std::move(*url), std::move(*method),
                                                                  std::move(req->headers), std::move(body)}});
    app.engine().runtime().spawn_blocking([stream, host_class] {
        run_transfer(*stream, host_class);
        stream->channel.reset();
        stream->reply.null();
    });
}

}  // namespace orvela::gateway
