/*
 * Runs the engine interface without a window: channel messages and events go to the callbacks in
 * sinks_ on the calling thread, while main-thread work waits in a queue until the owner drains it.
 * The page hands out channels, which count their own messages and keep a plain reference to the
 * engine, so the engine must outlive them. One engine mutex guards the queue and the set of failed
 * channels; each channel has a second one for its sends.
 */
#include "platform/fake/fake_engine.hpp"


#include "platform/paths.hpp"

namespace orvela::platform::fake {

class FakeEngine::FakeChannel final : public Channel {
public:
    FakeChannel(FakeEngine& engine, std::uint64_t id) : engine_(engine), id_(id) {}
    ~FakeChannel() override {
        // next_index_ equals the number of accepted messages by now: after indexes 0, 1 and 2 it
        // reports 3.
        if (engine_.sinks_.channel_end) engine_.sinks_.channel_end(id_, next_index_);
    }
    std::expected<void, std::string> send(std::string json_text) override {
        std::lock_guard lock(mutex_);  // keeps indexes in send order
        // Takes the engine's mutex while this channel's is held. A refused message uses up no
        // index, so the indexes that the sink sees have no gaps.
        if (engine_.channel_failed(id_)) return std::unexpected(std::string("channel closed"));
        if (engine_.sinks_.channel_message) engine_.sinks_.channel_message(id_, next_index_, json_text);
        ++next_index_;
        return {};
    }

private:
    FakeEngine& engine_;
    std::uint64_t id_;
    std::mutex mutex_;
    std::uint64_t next_index_ = 0;
};

class FakeEngine::FakePage final : public Page {
public:
    explicit FakePage(FakeEngine& engine) : engine_(engine) {}
    std::shared_ptr<Channel> open_channel(std::uint64_t id) override {
        return std::make_shared<FakeChannel>(engine_, id);
    }
    [[nodiscard]] std::string window_label() const override { return "main"; }

private:
    FakeEngine& engine_;
};

FakeEngine::FakeEngine(FakeSinks sinks, std::size_t workers)
    : sinks_(std::move(sinks)),
      seams_({sinks_.picker_shown, sinks_.opened, [this](std::uint64_t id) { fail_channel(id); }}),
      page_(std::make_shared<FakePage>(*this)),
      runtime_(workers) {}

FakeEngine::~FakeEngine() = default;

void FakeEngine::run_on_main(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        main_queue_.push_back(std::move(fn));
    }
    main_cv_.notify_one();
}

bool FakeEngine::run_main_once(std::chrono::milliseconds timeout) {
    std::function<void()> fn;
    {
        std::unique_lock lock(mutex_);
        // The predicate is tested first, so a timeout of 0 returns at once when the queue is
        // empty.
        if (!main_cv_.wait_for(lock, timeout, [this] { return !main_queue_.empty(); })) return false;
        fn = std::move(main_queue_.front());
        main_queue_.pop_front();
    }
    // Runs with the lock released, because the item may itself call run_on_main.
    fn();
    return true;
}

void FakeEngine::run_main_until_idle() {
    // Items queued by a running item are drained too.
    while (run_main_once(std::chrono::milliseconds(0))) {
    }
}

std::expected<void, std::string> FakeEngine::emit(std::string_view event, std::string json_payload) {
    if (sinks_.event) sinks_.event(std::string(event), json_payload);
    return {};
}

void FakeEngine::pick_folder(std::string title, PickCallback done) { seams_.pick_folder(title, std::move(done)); }

std::expected<void, std::string> FakeEngine::open_url(const std::string& url) { return seams_.open_url(url); }

std::expected<std::filesystem::path, std::string> FakeEngine::home_dir() { return resolve_home_dir(); }

std::expected<std::filesystem::path, std::string> FakeEngine::app_data_dir() {
    return resolve_app_data_dir(bundle_identifier);
}

std::expected<std::filesystem::path, std::string> FakeEngine::download_dir() {
    return resolve_download_dir();
}

void FakeEngine::fail_channel(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    failed_channels_.insert(id);
}

bool FakeEngine::channel_failed(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    return failed_channels_.count(id) != 0;
}

std::shared_ptr<Page> FakeEngine::page() { return page_; }

}  // namespace orvela::platform::fake
