// The engine interface: everything the core needs of the window system and the
// web view, and nothing more. One implementation lives in platform/gtk (WebKitGTK),
// one in platform/fake (the headless harness and the tests). This header and the
// ones it includes are plain C++; only platform/gtk includes GTK or WebKit.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime.hpp"

namespace orvela::platform {

// ---------------------------------------------------------------------------
// Answers

// One answer of a page call.
struct JsonAnswer {
    std::string text;  // a complete JSON text, written by the command
};
struct BytesAnswer {
    std::vector<std::uint8_t> bytes;
};
struct ErrorAnswer {
    std::string text;  // reaches the page as the rejection value (a string)
};
using Answer = std::variant<JsonAnswer, BytesAnswer, ErrorAnswer>;

// Where an answer goes. Implementations must accept deliver() from any thread.
class AnswerSink {
public:
    virtual ~AnswerSink() = default;
    virtual void deliver(Answer answer) = 0;
};

// The answer channel of one page call. Move-only; answers at most once. A Reply
// destroyed without an answer rejects the call, so no page call is ever left
// hanging, whatever path a command takes.
class Reply {
public:
    Reply() = default;
    explicit Reply(std::shared_ptr<AnswerSink> sink) : sink_(std::move(sink)) {}
    Reply(Reply&&) noexcept = default;
    Reply& operator=(Reply&& other) noexcept {
        if (this != &other) {
            abandon();
            sink_ = std::move(other.sink_);
        }
        return *this;
    }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() { abandon(); }

    void json(std::string text) { send(JsonAnswer{std::move(text)}); }
    void null() { json("null"); }
    void bytes(std::vector<std::uint8_t> data) { send(BytesAnswer{std::move(data)}); }
    void error(std::string text) { send(ErrorAnswer{std::move(text)}); }

    [[nodiscard]] bool answered() const { return sink_ == nullptr; }

private:
    void send(Answer answer) {
        if (auto sink = std::exchange(sink_, nullptr)) sink->deliver(std::move(answer));
    }
    void abandon() {
        if (sink_) error("polecenie zakończyło się bez odpowiedzi");
    }
    std::shared_ptr<AnswerSink> sink_;
};

// ---------------------------------------------------------------------------
// Page messages

struct Header {
    std::string name;  // as the page wrote it
    std::string value;
};

// A raw-bytes call: the body and the request headers that came with it.
struct RawBody {
    std::vector<std::uint8_t> bytes;
    std::vector<Header> headers;

    // First header of that name, compared without regard to ASCII case.
    [[nodiscard]] const std::string* header(std::string_view name) const;
};

// The page's arguments: a JSON object (member names are the argument keys), or a
// raw-bytes body with headers.
using Payload = std::variant<nlohmann::json, RawBody>;

// A channel towards one page callback. Messages reach the page's callback whole
// and in send order. send() may be called from any thread; it fails at once when
// the page has navigated away, its web process died, or the channel was told to
// fail. Dropping the last reference tells the page that the channel is finished.
class Channel {
public:
    virtual ~Channel() = default;
    virtual std::expected<void, std::string> send(std::string json_text) = 0;
};

// The page that sent a message: channels are opened towards it.
class Page {
public:
    virtual ~Page() = default;
    // The page's channel with that number (the number of "__CHANNEL__:N").
    virtual std::shared_ptr<Channel> open_channel(std::uint64_t id) = 0;
    // The label of the window that holds the page ("main").
    [[nodiscard]] virtual std::string window_label() const = 0;
};

// One page message whose key matched, handed to the command handler on the main
// thread.
struct Invocation {
    std::string command;
    Payload payload;
    Reply reply;
    std::shared_ptr<Page> page;
};

// ---------------------------------------------------------------------------
// Folder dialog

// What the folder picker answers: a chosen path, or nullopt when the user
// cancelled. A PickCallback destroyed without being called means the picker went
// away without an answer.
using PickResult = std::optional<std::filesystem::path>;

class PickCallback {
public:
    using Done = std::function<void(std::optional<PickResult>)>;  // nullopt: gone

    PickCallback() = default;
    explicit PickCallback(Done done) : done_(std::move(done)) {}
    PickCallback(PickCallback&&) noexcept = default;
    PickCallback& operator=(PickCallback&& other) noexcept {
        if (this != &other) {
            drop();
            done_ = std::move(other.done_);
        }
        return *this;
    }
    PickCallback(const PickCallback&) = delete;
    PickCallback& operator=(const PickCallback&) = delete;
    ~PickCallback() { drop(); }

    void operator()(PickResult result) {
        if (auto done = std::exchange(done_, nullptr)) done(std::move(result));
    }

private:
    void drop() {
        if (auto done = std::exchange(done_, nullptr)) done(std::nullopt);
    }
    Done done_;
};

// ---------------------------------------------------------------------------
// The engine

class Engine {
public:
    virtual ~Engine() = default;

    // The async runtime: worker threads and the blocking pool.
    virtual Runtime& runtime() = 0;

    // Runs fn on the main thread (soon, in order with other posted work).
    virtual void run_on_main(std::function<void()> fn) = 0;

    // Sends an application-wide event to every page and listener.
    virtual std::expected<void, std::string> emit(std::string_view event,
                                                  std::string json_payload) = 0;

    // Dialog plugin: shows the system folder picker (from the main thread) and
    // answers through done, on a thread of its own choosing.
    virtual void pick_folder(std::string title, PickCallback done) = 0;

    // Link-opener plugin: opens the URL with the system's default handler.
    virtual std::expected<void, std::string> open_url(const std::string& url) = 0;

    // Path resolver.
    virtual std::expected<std::filesystem::path, std::string> home_dir() = 0;
    virtual std::expected<std::filesystem::path, std::string> app_data_dir() = 0;
    virtual std::expected<std::filesystem::path, std::string> download_dir() = 0;
};

// The answer to a page call whose command nobody handles:
// "Command " + name + " not found".
std::string command_not_found(std::string_view name);

// The argument errors of page commands: "invalid args `K` for command `C`: R",
// and the reason for a missing key, "command C missing required key K".
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);

// The fatal message when the setup hook fails at loop start, with the hook's
// error text inside.
std::string setup_failure_message(std::string_view hook_error);

}  // namespace orvela::platform
