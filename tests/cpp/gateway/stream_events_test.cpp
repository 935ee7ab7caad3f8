/*
 * Checks the exact text that a response becomes on its way into a channel. write_stream_event
 * turns one event into a JSON object, refusal_body builds the JSON body of a refusal, and
 * send_error_response joins the two: a head, the body as one base64 chunk, then the end. The
 * comparisons are byte for byte, so key order and the absence of spaces are part of the contract.
 */
#include "gateway/stream_events.hpp"

#include <gtest/gtest.h>

#include "core/codecs.hpp"

namespace orvela::gateway {
namespace {

TEST(StreamEvents, WritesCompactJsonWithTheTypeFirst) {
    // Two bytes need three base64 characters and one pad, so "hi" becomes aGk=.
    static constexpr std::uint8_t HI[] = {'h', 'i'};
    struct Case {
        StreamEvent event;
        std::string_view json;
    };
    const Case cases[] = {
        {HeadEvent{200, "OK", {{"content-type", "text/plain"}, {"x-a", "1"}}},
         R"({"type":"head","status":200,"status_text":"OK","headers":[["content-type","text/plain"],["x-a","1"]]})"},
        {HeadEvent{204, "", {}}, R"({"type":"head","status":204,"status_text":"","headers":[]})"},
        // Quote and backslash escaped; tab and other controls as the standard
        // escapes; "/" and UTF-8 as they are.
        {HeadEvent{200, "OK", {{"x-q", "a\"b\\c/d\te\x01"}}},
         R"({"type":"head","status":200,"status_text":"OK","headers":[["x-q","a\"b\\c/d\te\u0001"]]})"},
        {ChunkEvent{HI}, R"({"type":"chunk","b64":"aGk="})"},
        {ChunkEvent{}, R"({"type":"chunk","b64":""})"},
        {EndEvent{}, R"({"type":"end"})"},
        {ErrorEvent{"przerwane \"x\""}, R"({"type":"error","message":"przerwane \"x\""})"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_stream_event(c.event), c.json);
    EXPECT_EQ(write_stream_event(EndEvent{}).size(), 14u);
}

TEST(StreamEvents, RefusalBodiesAreByteExact) {
    EXPECT_EQ(refusal_body(REFUSAL_BAD_ADDRESS.code, REFUSAL_BAD_ADDRESS.message),
              R"({"error":"zly_adres","message":"Niepoprawny adres zapytania."})");
    EXPECT_EQ(refusal_body(REFUSAL_BAD_ADDRESS.code, REFUSAL_BAD_ADDRESS.message).size(), 62u);
    // Polish letters stay raw UTF-8, never \u escapes.
    EXPECT_EQ(refusal_body(REFUSAL_SIGN_IN.code, REFUSAL_SIGN_IN.message),
              "{\"error\":\"zaloguj_sie\",\"message\":\"Zaloguj si\xC4\x99, \xC5\xBC" "eby po\xC5\x82\xC4\x85"
              "czy\xC4\x87 si\xC4\x99 z orvel\xC4\x85.\"}");
}

// A channel that records what it took and refuses the sends it is told to.
struct RecordingChannel : platform::Channel {
    std::vector<std::string> taken;
    std::vector<bool> refuse;  // by send number
    std::size_t sends = 0;
    std::expected<void, std::string> send(std::string text) override {
        // Counted before the refusal check, so a refused send uses up its number too. Sends
        // numbered past the end of refuse succeed, which makes an empty list accept everything.
        std::size_t n = sends++;
        if (n < refuse.size() && refuse[n]) return std::unexpected(std::string("closed"));
        taken.push_back(std::move(text));
        return {};
    }
};

TEST(StreamEvents, RefusalIsHeadChunkEndAndSurvivesAFailedSend) {
    RecordingChannel channel;
    send_error_response(channel, REFUSAL_OFFLINE);
    ASSERT_EQ(channel.taken.size(), 3u);
    // The head of a refusal leaves status_text empty, although reason_phrase has a text for 503.
    EXPECT_EQ(channel.taken[0],
              R"({"type":"head","status":503,"status_text":"","headers":[["content-type","application/json; charset=utf-8"]]})");
    // The expected chunk is built with the project's own encoder, so this checks the framing and
    // the body, not base64 itself.
    EXPECT_EQ(channel.taken[1], R"({"type":"chunk","b64":")" +
                                    core::base64_encode(refusal_body("brak_internetu", REFUSAL_OFFLINE.message)) +
                                    R"("})");
    EXPECT_EQ(channel.taken[2], R"({"type":"end"})");

    RecordingChannel failing;
    // Only send 0, the head, is refused. The chunk then lands in taken[0] and the end in taken[1].
    failing.refuse = {true};
    send_error_response(failing, REFUSAL_BLOCKED);
    EXPECT_EQ(failing.sends, 3u);  // the chunk and the end are still tried
    ASSERT_EQ(failing.taken.size(), 2u);
    EXPECT_EQ(failing.taken[1], R"({"type":"end"})");
}

}  // namespace
}  // namespace orvela::gateway
