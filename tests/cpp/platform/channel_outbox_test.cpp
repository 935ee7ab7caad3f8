/*
 * Checks the queue that gathers messages from many channels until one take() empties it. A channel
 * numbers its messages from 0 and, when its last owner lets go, queues an end marker holding the
 * count of messages that went through. The wake callback fires for the first send after the queue
 * was emptied, not for the ones that follow. new_page() cuts off channels opened under the earlier
 * generation.
 */
#include "platform/channel_outbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace orvela::platform {
namespace {

struct Fixture {
    std::shared_ptr<ChannelOutbox> outbox = std::make_shared<ChannelOutbox>();
    std::atomic<int> wakes{0};
    std::shared_ptr<Channel> open(std::uint64_t id) {
        // The callback captures this, so a channel must not outlive its Fixture. The generation is
        // read at opening and ties the channel to the page of that moment.
        return std::make_shared<OutboxChannel>(outbox, [this] { ++wakes; }, outbox->generation(), id);
    }
};

std::string describe(const std::vector<ChannelItem>& items) {
    std::string out;
    // A message prints as "1:0=text", an end marker as "1:end2", where index holds the count.
    for (const auto& i : items)
        out += std::to_string(i.channel) + (i.end ? ":end" : ":") + std::to_string(i.index) +
               (i.end ? "" : "=" + i.json_text) + " ";
    return out;
}

TEST(ChannelOutbox, MessagesThenTheEndMarkerWithTheCount) {
    Fixture f;
    {
        auto a = f.open(1);
        auto b = f.open(2);
        ASSERT_TRUE(a->send("\"a0\""));
        ASSERT_TRUE(b->send("\"b0\""));
        ASSERT_TRUE(a->send("\"a1\""));
    }
    // b was declared last and is destroyed first, hence 2:end1 before 1:end2.
    EXPECT_EQ(f.wakes.load(), 1) << "one take is due for a burst of sends";
    EXPECT_EQ(describe(f.outbox->take()), "1:0=\"a0\" 2:0=\"b0\" 1:1=\"a1\" 2:end1 1:end2 ");
    EXPECT_TRUE(f.outbox->take().empty());
    auto c = f.open(3);
    ASSERT_TRUE(c->send("1"));
    EXPECT_EQ(f.wakes.load(), 2) << "the next send after a take wakes again";
}

TEST(ChannelOutbox, ANewPageEndsTheOldPagesChannels) {
    Fixture f;
    auto old_channel = f.open(5);
    ASSERT_TRUE(old_channel->send("\"queued before the new page\""));
    // Also drops what the old page's channel had queued, so that text is missing from the take
    // below.
    f.outbox->new_page();
    auto sent = old_channel->send("\"after\"");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "channel closed: the page has gone away");
    auto fresh = f.open(5);  // the new page may reuse the number
    ASSERT_TRUE(fresh->send("\"new page\""));
    old_channel.reset();  // its end marker is not for the new page
    EXPECT_EQ(describe(f.outbox->take()), "5:0=\"new page\" ");
}

TEST(ChannelOutbox, AFailedChannelRefusesLaterMessagesAndCountsOnlyWhatWent) {
    Fixture f;
    auto ch = f.open(9);
    ASSERT_TRUE(ch->send("0"));
    f.outbox->fail(9);
    EXPECT_FALSE(ch->send("1"));
    // This channel is a temporary that dies with the statement, so its end marker precedes that of
    // channel 9.
    EXPECT_TRUE(f.open(10)->send("x")) << "other channels go on";
    ch.reset();
    EXPECT_EQ(describe(f.outbox->take()), "9:0=0 10:0=x 10:end1 9:end1 ");
}

TEST(ChannelOutbox, IndexesFollowSendOrderAcrossThreads) {
    Fixture f;
    auto ch = f.open(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) ASSERT_TRUE(ch->send("0"));
        });
    for (auto& t : threads) t.join();
    auto items = f.outbox->take();
    ASSERT_EQ(items.size(), 2000u);
    // Position equals index only if numbering and queueing happen as one step; otherwise two
    // threads could swap between them.
    for (std::size_t i = 0; i < items.size(); ++i) ASSERT_EQ(items[i].index, i);
}

}  // namespace
}  // namespace orvela::platform
