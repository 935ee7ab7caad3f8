// An engine without a window, for the headless harness and the tests. Channels,
// events and the opener report to callbacks; the folder picker answers what it
// was told to answer next; main-thread work runs when the owner drains the queue.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "platform/engine.hpp"
#include "platform/test_seams.hpp"

namespace orvela::platform::fake {

struct FakeSinks {
    // A channel message: channel number, index within the channel, JSON text.
    std::function<void(std::uint64_t, std::uint64_t, const std::string&)> channel_message;
    // The channel was dropped by the core after `count` messages.
    std::function<void(std::uint64_t, std::uint64_t)> channel_end;
    std::function<void(const std::string&, const std::string&)> event;  // name, JSON payload
    std::function<void(const std::string&)> opened;                     // URL handed to the opener
    std::function<void(const std::string&)> picker_shown;               // title of a picker shown
};

using platform::NextPick;

class FakeEngine final : public Engine {
public:
    explicit FakeEngine(FakeSinks sinks, std::size_t workers = 0);
    ~FakeEngine() override;

    Runtime& runtime() override { return runtime_; }
    void run_on_main(std::function<void()> fn) override;
    std::expected<void, std::string> emit(std::string_view event, std::string json_payload) override;
    void pick_folder(std::string title, PickCallback done) override;
    std::expected<void, std::string> open_url(const std::string& url) override;
    std::expected<std::filesystem::path, std::string> home_dir() override;
    std::expected<std::filesystem::path, std::string> app_data_dir() override;
    std::expected<std::filesystem::path, std::string> download_dir() override;

    // Seams.
    void set_next_pick(NextPick pick) { seams_.set_next_pick(std::move(pick)); }
    // The next opens fail with text (nullopt: they succeed again).
    void set_opener_failure(std::optional<std::string> text) { seams_.set_opener_failure(std::move(text)); }
    void fail_channel(std::uint64_t id);  // channel id refuses every later message
    // A control line of the test builds (see platform/test_seams.hpp).
    nlohmann::ordered_json handle_control(const nlohmann::json& line) { return seams_.handle_control(line); }

    // The page that the harness's messages come from.
    std::shared_ptr<Page> page();

    // Main-thread queue: run_main_once blocks until one item ran or the timeout.
    bool run_main_once(std::chrono::milliseconds timeout);
    void run_main_until_idle();

    std::string bundle_identifier = "pl.orvela.desktop";

private:
    class FakePage;
    class FakeChannel;
    friend class FakeChannel;

    bool channel_failed(std::uint64_t id);

    FakeSinks sinks_;
    std::mutex mutex_;
    std::condition_variable main_cv_;
    std::deque<std::function<void()>> main_queue_;
    TestSeams seams_;
    std::set<std::uint64_t> failed_channels_;
    std::shared_ptr<FakePage> page_;
    Runtime runtime_;  // last: its threads stop first
};

}  // namespace orvela::platform::fake
