/*
 * Carries channel messages from any thread to the taker, in push order. Each item is stored with
 * its page generation, which is checked once on push and again on take. A channel numbers its own
 * messages, and wakes the taker when push reports that no take is due yet.
 */
#include "platform/channel_outbox.hpp"

namespace orvela::platform {

std::expected<bool, std::string> ChannelOutbox::push(std::uint64_t generation, ChannelItem item) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return std::unexpected(std::string("channel closed: the page has gone away"));
    // End markers pass even for a failed channel, so the page still learns that it is finished.
    if (!item.end && failed_.count(item.channel)) return std::unexpected(std::string("channel closed"));
    items_.emplace_back(generation, std::move(item));
    // True only for the first push since the last take; later ones rely on the take already due.
    return !std::exchange(take_due_, true);
}

std::vector<ChannelItem> ChannelOutbox::take() {
    std::vector<std::pair<std::uint64_t, ChannelItem>> items;
    std::uint64_t current = 0;
    {
        std::lock_guard lock(mutex_);
        // Items and flag change under one lock, so a push right after this asks for a new take.
        items.swap(items_);
        take_due_ = false;
        current = generation_;
    }
    std::vector<ChannelItem> out;
    out.reserve(items.size());
    for (auto& [generation, item] : items)
        if (generation == current) out.push_back(std::move(item));
    return out;
}

std::uint64_t ChannelOutbox::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

void ChannelOutbox::new_page() {
    std::lock_guard lock(mutex_);
    // Old items stay queued until take() drops them by their generation.
    ++generation_;
}

void ChannelOutbox::fail(std::uint64_t channel) {
    std::lock_guard lock(mutex_);
    failed_.insert(channel);
}

OutboxChannel::OutboxChannel(std::shared_ptr<ChannelOutbox> outbox, std::function<void()> wake,
                             std::uint64_t generation, std::uint64_t id)
    : outbox_(std::move(outbox)), wake_(std::move(wake)), generation_(generation), id_(id) {}

OutboxChannel::~OutboxChannel() {
    std::lock_guard lock(mutex_);
    (void)queue(ChannelItem{id_, true, next_index_, {}});
}

std::expected<void, std::string> OutboxChannel::send(std::string json_text) {
    std::lock_guard lock(mutex_);  // indexes follow send order
    auto queued = queue(ChannelItem{id_, false, next_index_, std::move(json_text)});
    // A refused message uses up no index, so the end marker's index equals the number of messages
    // queued.
    if (queued) ++next_index_;
    return queued;
}

std::expected<void, std::string> OutboxChannel::queue(ChannelItem item) {
    auto due = outbox_->push(generation_, std::move(item));
    if (!due) return std::unexpected(std::move(due.error()));
    // Runs with this channel's mutex_ held: wake_ must not send on the same channel.
    if (*due && wake_) wake_();
    return {};
}

}  // namespace orvela::platform
