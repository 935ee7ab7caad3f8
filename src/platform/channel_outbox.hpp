// Channel messages on their way to a page. Channels of every thread write into
// one outbox; the engine's main thread takes the waiting items in order and
// pushes them into the page in batches. Everything belongs to one page: when a
// new page commits (or the page's process dies) the outbox moves to the next
// generation, sends on the old page's channels fail at once, and items written
// for the old page are never delivered.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/engine.hpp"
#include "platform/ipc_rules.hpp"

namespace orvela::platform {

class ChannelOutbox {
public:
    // Queues an item written for page generation `generation`. The value tells
    // whether the caller must schedule a take (the first item since the last one).
    std::expected<bool, std::string> push(std::uint64_t generation, ChannelItem item);
    // The waiting items of the current page, in the order they were pushed.
    std::vector<ChannelItem> take();

    [[nodiscard]] std::uint64_t generation() const;
    // A new page: the old page's channels fail from now on.
    void new_page();
    // Channel id refuses every later message (its end marker still goes out).
    void fail(std::uint64_t channel);

private:
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 1;
    std::vector<std::pair<std::uint64_t, ChannelItem>> items_;
    bool take_due_ = false;
    std::set<std::uint64_t> failed_;
};

// A channel of one page that writes into an outbox; wake() is called when the
// outbox needs a take. Its end marker, with the number of messages sent, is
// queued when the last reference goes.
class OutboxChannel final : public Channel {
public:
    OutboxChannel(std::shared_ptr<ChannelOutbox> outbox, std::function<void()> wake, std::uint64_t generation,
                  std::uint64_t id);
    ~OutboxChannel() override;
    std::expected<void, std::string> send(std::string json_text) override;

private:
    std::expected<void, std::string> queue(ChannelItem item);

    std::shared_ptr<ChannelOutbox> outbox_;
    std::function<void()> wake_;
    const std::uint64_t generation_;
    const std::uint64_t id_;
    std::mutex mutex_;
    std::uint64_t next_index_ = 0;
};

}  // namespace orvela::platform
