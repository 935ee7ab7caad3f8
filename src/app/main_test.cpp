// The test build of the program. On top of the normal start-up it accepts
//   --automation       let WebKitWebDriver drive the window;
//   --control PATH     a control socket for the folder picker, the channels and
//                      the link opener (see platform/gtk/control_socket.hpp);
//   --exit-after-load  end at the first finished page load (start-up benchmark);
// answers one test-only command, test_ticker {onEvent: channel}, which sends
// {"n":I} on the channel every 10 ms until a send fails and then reports
// {"ticker_failed":CHANNEL,"sent":COUNT} on the control socket (it gives up
// after a minute with {"ticker_done":CHANNEL}); three more give the engine's own
// ceilings for moving bytes, which the page I/O benchmark measures against:
//   test_push {bytes, chunk, onEvent}  body messages of the gateway's stream on
//                                      the channel (head, chunks of `chunk` bytes,
//                                      end), as fast as the channel takes them;
//   test_raw_source {bytes}            a raw answer of that many bytes;
//   test_raw_sink (raw body)           answers {"bytes":N}, the size it received;
// it takes its HTTP client settings from the test environment (see
// core/http_test_config.hpp), and serves the fixture pages under /__test/.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "app/run_app.hpp"
#include "core/args.hpp"
#include "core/http_test_config.hpp"
#include "deployment.hpp"
#include "e2e_fixtures.hpp"
#include "gateway/stream_events.hpp"
#include "platform/fatal.hpp"
#include "platform/gtk/control_socket.hpp"

namespace {

using orvela::platform::Header;
using orvela::platform::PageServer;
using orvela::platform::SchemeResponse;

constexpr std::string_view FIXTURE_PREFIX = "/__test/";

std::string_view content_type_of(std::string_view path) {
    auto dot = path.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
    if (ext == "html") return "text/html";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "json") return "application/json";
    if (ext == "css") return "text/css";
    return "application/octet-stream";
}

// Fixture pages of the end-to-end tests, served under the app's security policy.
PageServer with_fixtures(PageServer serve) {
    return [serve = std::move(serve)](std::string_view url) -> SchemeResponse {
        std::string_view path = url;
        if (path.starts_with(orvela::deployment::APP_ORIGIN)) path.remove_prefix(orvela::deployment::APP_ORIGIN.size());
        path = path.substr(0, path.find_first_of("?#"));
        if (path.starts_with(FIXTURE_PREFIX)) {
            for (const auto& file : orvela::e2e::FIXTURES) {
                if (file.path != path) continue;
                SchemeResponse response;
                std::string type(content_type_of(path));
                response.headers.push_back({"Access-Control-Allow-Origin", std::string(orvela::deployment::APP_ORIGIN)});
                response.headers.push_back({"Content-Type", type});
                if (type == "text/html")
                    response.headers.push_back(
                        {"Content-Security-Policy", std::string(orvela::deployment::SECURITY_POLICY)});
                response.body.assign(file.content.begin(), file.content.end());
                return response;
            }
        }
        return serve(url);
    };
}

using Report = std::shared_ptr<orvela::platform::gtk::ControlReport>;

// A channel that keeps sending until its page can no longer take it.
void run_ticker(std::shared_ptr<orvela::platform::Channel> channel, std::uint64_t id, Report report) {
    constexpr int MAX_TICKS = 6000;
    for (int sent = 0; sent < MAX_TICKS; ++sent) {
        if (!channel->send("{\"n\":" + std::to_string(sent) + "}")) {
            if (*report) (*report)({{"ticker_failed", id}, {"sent", sent}});
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (*report) (*report)({{"ticker_done", id}});
}

// The bytes the ceiling commands move: a repeating pattern, as the benchmark's backend sends.
std::vector<std::uint8_t> pattern_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

void run_push(std::shared_ptr<orvela::platform::Channel> channel, std::size_t total, std::size_t chunk) {
    namespace gw = orvela::gateway;
    const auto piece = pattern_bytes(chunk);
    if (!gw::send_stream_event(*channel, gw::HeadEvent{200, "OK", {}})) return;
    for (std::size_t sent = 0; sent < total; sent += chunk) {
        std::span<const std::uint8_t> bytes(piece.data(), std::min(chunk, total - sent));
        if (!gw::send_stream_event(*channel, gw::ChunkEvent{bytes})) return;
    }
    (void)gw::send_stream_event(*channel, gw::EndEvent{});
}

// The engine's ceilings for the page I/O benchmark; true when the call was one of them.
bool answer_ceiling_command(orvela::platform::Invocation& call) {
    using orvela::platform::RawBody;
    constexpr std::size_t MAX_BYTES = std::size_t(1) << 31;
    if (call.command == "test_raw_sink") {
        const auto* raw = std::get_if<RawBody>(&call.payload);
        call.reply.json("{\"bytes\":" + std::to_string(raw ? raw->bytes.size() : 0) + "}");
        return true;
    }
    if (call.command != "test_raw_source" && call.command != "test_push") return false;
    const auto* args = std::get_if<nlohmann::json>(&call.payload);
    auto size_of = [&](const char* key, std::size_t fallback) -> std::size_t {
        if (!args || !args->contains(key) || !(*args)[key].is_number_unsigned()) return fallback;
        return std::min<std::size_t>((*args)[key].get<std::size_t>(), MAX_BYTES);
    };
    if (call.command == "test_raw_source") {
        call.reply.bytes(pattern_bytes(size_of("bytes", 0)));
        return true;
    }
    auto channel = orvela::core::arg_channel(call.payload, call.command, "onEvent", *call.page);
    if (!channel) {
        call.reply.error(channel.error());
        return true;
    }
    std::thread(run_push, std::move(*channel), size_of("bytes", 0), std::max<std::size_t>(1, size_of("chunk", 65536)))
        .detach();
    call.reply.null();
    return true;
}

orvela::platform::gtk::InvokeHandler with_ticker(orvela::platform::gtk::InvokeHandler next, Report report) {
    return [next = std::move(next), report](orvela::platform::Invocation& call) {
        if (answer_ceiling_command(call)) return true;
        if (call.command != "test_ticker") return next(call);
        auto channel = orvela::core::arg_channel(call.payload, call.command, "onEvent", *call.page);
        if (!channel) {
            call.reply.error(channel.error());
            return true;
        }
        const auto& args = std::get<nlohmann::json>(call.payload);  // arg_channel found the text there
        auto id = orvela::core::parse_channel_reference(args["onEvent"].get<std::string>());
        std::thread(run_ticker, std::move(*channel), id.value_or(0), report).detach();
        call.reply.null();
        return true;
    };
}

[[noreturn]] void usage(std::string_view problem) {
    std::fprintf(stderr, "orvela-test: %.*s\nusage: orvela-test [--automation] [--control PATH] [--exit-after-load]\n",
                 static_cast<int>(problem.size()), problem.data());
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    orvela::app::RunOptions options;
    std::string control_path;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--automation") options.automation = true;
        else if (arg == "--exit-after-load") options.quit_after_first_load = true;
        else if (arg == "--control" && i + 1 < argc) control_path = argv[++i];
        else usage("unknown argument " + std::string(arg));
    }

    options.http = orvela::core::http_config_from_test_env();

    options.wrap_pages = with_fixtures;
    auto report = std::make_shared<orvela::platform::gtk::ControlReport>();
    options.wrap_invoke = [report](orvela::platform::gtk::InvokeHandler next) {
        return with_ticker(std::move(next), report);
    };
    if (!control_path.empty()) {
        options.install_seams = [control_path, report](orvela::platform::gtk::GtkEngine& engine) {
            auto started = orvela::platform::gtk::start_control_socket(engine, control_path);
            if (!started) orvela::platform::fatal(started.error());
            *report = std::move(*started);
        };
    }
    orvela::app::run_app(std::move(options));
}
