// The headless harness: the real core (setup hook, database, dispatcher and
// commands) on the fake engine, driven by JSON lines on standard input and
// answering JSON lines on standard output. The protocol is in tests/README.md.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/asset_bundle.hpp"
#include "app/dispatcher.hpp"
#include "app/page_serving.hpp"
#include "app/setup.hpp"
#include "core/app.hpp"
#include "core/codecs.hpp"
#include "core/http_test_config.hpp"
#include "deployment.hpp"
#include "platform/fake/fake_engine.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define ORVELA_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define ORVELA_LEAK_CHECK 1
#endif
#endif

namespace orvela {
namespace {

using nlohmann::json;
using platform::fake::FakeEngine;

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string dump_ordered(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Standard output, one whole line at a time, from any thread.
class LineWriter {
public:
    void write(const std::string& line) {
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
};

LineWriter out;
std::atomic<long> pending_calls{0};

// The answer of one request line. `text` members hold JSON texts written by the
// core; they go out as they are, so member order and escaping stay the core's.
class HarnessSink final : public platform::AnswerSink {
public:
    explicit HarnessSink(std::string id) : id_(std::move(id)) { ++pending_calls; }
    void deliver(platform::Answer answer) override {
        std::string line = "{\"id\":" + id_;
        if (auto* j = std::get_if<platform::JsonAnswer>(&answer)) {
            line += ",\"ok\":true,\"value\":" + j->text + "}";
        } else if (auto* b = std::get_if<platform::BytesAnswer>(&answer)) {
            line += ",\"ok\":true,\"bytes_b64\":" + dump(core::base64_encode(b->bytes)) + "}";
        } else {
            line += ",\"ok\":false,\"error\":" + dump(std::get<platform::ErrorAnswer>(answer).text) + "}";
        }
        out.write(line);
        --pending_calls;
    }

private:
    std::string id_;
};

void answer_error(const std::string& id, const std::string& text) {
    out.write("{\"id\":" + id + ",\"ok\":false,\"error\":" + dump("harness: " + text) + "}");
}

platform::fake::FakeSinks make_sinks() {
    platform::fake::FakeSinks sinks;
    sinks.channel_message = [](std::uint64_t channel, std::uint64_t index, const std::string& text) {
        out.write("{\"channel\":" + std::to_string(channel) + ",\"index\":" + std::to_string(index) +
                  ",\"message\":" + text + "}");
    };
    sinks.channel_end = [](std::uint64_t channel, std::uint64_t count) {
        out.write("{\"channel\":" + std::to_string(channel) + ",\"end\":" + std::to_string(count) + "}");
    };
    sinks.event = [](const std::string& name, const std::string& payload) {
        out.write("{\"event\":" + dump(name) + ",\"payload\":" + payload + "}");
    };
    sinks.opened = [](const std::string& url) { out.write("{\"opened\":" + dump(url) + "}"); };
    sinks.picker_shown = [](const std::string& title) { out.write("{\"picker\":" + dump(title) + "}"); };
    return sinks;
}

class Harness {
public:
    Harness() : engine_(make_sinks()), app_(engine_) {}

    int run() {
        app::SetupOptions options;
        options.http = core::http_config_from_test_env();
        if (auto setup = app::setup_app(app_, options); !setup) {
            std::fprintf(stderr, "%s\n", platform::setup_failure_message(setup.error()).c_str());
            std::fflush(stderr);
            return EXIT_FAILURE;
        }
        out.write("{\"ready\":true}");

        std::thread reader([this] {
            std::string line;
            while (std::getline(std::cin, line)) {
                if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
                engine_.run_on_main([this, line] { handle_line(line); });
            }
            engine_.run_on_main([this] { input_done_ = true; });
        });
        reader.detach();

        while (!input_done_) engine_.run_main_once(std::chrono::milliseconds(100));
        // Standard input is closed: let the calls still running answer, for a
        // while, then end without unwinding (the monitor never returns).
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (pending_calls.load() > 0 && std::chrono::steady_clock::now() < deadline)
            engine_.run_main_once(std::chrono::milliseconds(20));
        engine_.run_main_until_idle();
        std::fflush(stdout);
#ifdef ORVELA_LEAK_CHECK
        // _Exit skips LeakSanitizer's check at exit, so it runs here, while
        // everything still in use is reachable from this frame; a report fails.
        if (__lsan_do_recoverable_leak_check() != 0) std::_Exit(EXIT_FAILURE);
#endif
        std::_Exit(EXIT_SUCCESS);
    }

private:
    void handle_line(const std::string& line) {
        json request = json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (request.is_discarded() || !request.is_object()) {
            answer_error("null", "a request line must be a JSON object: " + line);
            return;
        }
        const std::string id = request.contains("id") ? dump(request["id"]) : "null";
        if (request.contains("cmd")) return handle_command(id, request);
        if (request.contains("serve")) return handle_serve(id, request);
        if (request.contains("ctl")) return handle_control(request);
        answer_error(id, "a request needs \"cmd\", \"serve\" or \"ctl\"");
    }

    void handle_command(const std::string& id, const json& request) {
        if (!request["cmd"].is_string()) return answer_error(id, "\"cmd\" must be a string");
        platform::Invocation call;
        call.command = request["cmd"].get<std::string>();
        call.page = engine_.page();
        if (request.contains("body_b64")) {
            auto payload = raw_body(request);
            if (!payload) return answer_error(id, payload.error());
            call.payload = std::move(*payload);
        } else {
            call.payload = request.contains("args") ? request["args"] : json::object();
        }
        call.reply = platform::Reply(std::make_shared<HarnessSink>(id));
        if (!app::dispatch_command(app_, call)) call.reply.error(platform::command_not_found(call.command));
    }

    static std::expected<platform::RawBody, std::string> raw_body(const json& request) {
        const json& b64 = request["body_b64"];
        if (!b64.is_string()) return std::unexpected(std::string("\"body_b64\" must be a string"));
        auto bytes = core::base64_decode_strict(b64.get<std::string>());
        if (!bytes) return std::unexpected(std::string("\"body_b64\" is not canonical base64"));
        platform::RawBody body;
        body.bytes = std::move(*bytes);
        if (auto it = request.find("headers"); it != request.end()) {
            if (it->is_object()) {
                for (const auto& [name, value] : it->items()) {
                    if (!value.is_string()) return std::unexpected(std::string("header values must be strings"));
                    body.headers.push_back({name, value.get<std::string>()});
                }
            } else if (it->is_array()) {
                for (const auto& pair : *it) {
                    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                        return std::unexpected(std::string("headers must be [name, value] pairs of strings"));
                    body.headers.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
                }
            } else {
                return std::unexpected(std::string("\"headers\" must be an object or an array of pairs"));
            }
        }
        return body;
    }

    void handle_serve(const std::string& id, const json& request) {
        if (!request["serve"].is_string()) return answer_error(id, "\"serve\" must be a string");
        static const app::AssetBundle bundle = app::make_asset_bundle();
        auto response = app::serve_page(bundle, deployment::SECURITY_POLICY, request["serve"].get<std::string>());
        json headers = json::object();
        for (const auto& h : response.headers) {
            std::string name = h.name;
            for (auto& c : name)
                if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            if (!headers.contains(name)) headers[name] = h.value;
        }
        out.write("{\"id\":" + id + ",\"status\":" + std::to_string(response.status) + ",\"headers\":" +
                  dump(headers) + ",\"body_b64\":" + dump(core::base64_encode(response.body)) + "}");
    }

    void handle_control(const json& request) { out.write(dump_ordered(engine_.handle_control(request))); }

    FakeEngine engine_;
    core::App app_;
    bool input_done_ = false;
};

}  // namespace
}  // namespace orvela

namespace {

// ORVELA_TEST_LEAK: one block allocated and dropped, for the test that shows the
// sanitizer build's leak check catches a leak.
[[gnu::noinline]] void leak_on_request() {
    if (!std::getenv("ORVELA_TEST_LEAK")) return;
    [[maybe_unused]] static void* volatile block;
    block = std::malloc(4096);
    block = nullptr;
}

}  // namespace

int main() {
    leak_on_request();
    std::ios::sync_with_stdio(false);
    orvela::Harness harness;
    return harness.run();
}
