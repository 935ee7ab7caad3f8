/*
 * Tests the small pure functions that guard and format the traffic between page and app. One group
 * decides who may talk: the key sent with a call, the address of a page, the Origin of a request,
 * and the page around a frame. The other group writes text for the page: string literals, delivery
 * scripts for channels and events, and reply envelopes. The delivery scripts carry their JSON as
 * string literals, so they depend on the escaping rules tested just before them.
 */
#include "platform/ipc_rules.hpp"

#include <gtest/gtest.h>

namespace orvela::platform {
namespace {

TEST(KeysMatch, OnlyTheSameKeyMatches) {
    const std::string key = "Hp8w)t*%V:ZmA{b.[Oq=";
    // The wrong keys of equal length differ at the first or last character, so a comparison that
    // skips either end would fail.
    struct Case {
        std::string sent;
        bool match;
    } cases[] = {
        {key, true},
        {"Hp8w)t*%V:ZmA{b.[Oq!", false},  // last character differs
        {"xp8w)t*%V:ZmA{b.[Oq=", false},  // first character differs
        {key.substr(0, 19), false},       // a prefix
        {key + "=", false},               // longer
        {"", false},
        {std::string(20, '\0'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(keys_match(c.sent, key), c.match) << c.sent;
    // Two equal strings, yet no match: a run without a key must not accept a call that sends none.
    EXPECT_FALSE(keys_match("", "")) << "an empty run key never matches";
}

TEST(IsOriginUrl, TheOriginAndNothingThatOnlyBeginsLikeIt) {
    struct Case {
        std::string_view url;
        bool ok;
    } cases[] = {
        {"orvela://localhost", true},
        {"orvela://localhost/", true},
        {"orvela://localhost/konto/index.html", true},
        {"orvela://localhost?x", true},
        {"orvela://localhost#x", true},
        {"orvela://localhost.evil.example/", false},
        {"orvela://localhost:8080/", false},
        {"orvela://localhost@evil.example/", false},
        {"orvela://localhostx/", false},
        {"https://localhost/", false},
        {"http://127.0.0.1:4000/", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_origin_url(c.url, "orvela://localhost"), c.ok) << c.url;
}

TEST(RequestOriginAllowed, NoneOrTheAppOriginItself) {
    // A null pointer stands for a request with no Origin and is allowed. The text "null", which
    // browsers send for opaque origins, is refused. The comparison is exact, so even a trailing
    // slash fails.
    struct Case {
        const char* origin;
        bool ok;
    } cases[] = {
        {nullptr, true},
        {"orvela://localhost", true},
        {"null", false},
        {"", false},
        {"orvela://localhost:80", false},
        {"orvela://localhost/", false},
        {"http://127.0.0.1:4000", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(request_origin_allowed(c.origin, "orvela://localhost"), c.ok) << (c.origin ? c.origin : "(none)");
}

TEST(FrameAllowed, AppPagesOnlyInsideAppPages) {
    // The rule binds frames with the app's scheme: they load only under a top page of the app's
    // origin, and an unknown top page counts as foreign. Writing the scheme in capitals does not
    // get round it. Frames from elsewhere are not restricted here.
    struct Case {
        std::string_view frame, top;
        bool ok;
    } cases[] = {
        {"orvela://localhost/konto/", "orvela://localhost/czat/", true},
        {"orvela://localhost/konto/", "http://127.0.0.1:4000/", false},
        {"ORVELA://localhost/konto/", "https://evil.example/", false},
        {"orvela://localhost/konto/", "orvela://localhost:80/", false},
        {"orvela://localhost/konto/", "", false},
        {"https://www.youtube.com/embed/x", "orvela://localhost/czat/", true},
        {"about:blank", "http://127.0.0.1:4000/", true},
        {"https://evil.example/", "http://127.0.0.1:4000/", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frame_allowed(c.frame, c.top, "orvela://localhost"), c.ok) << c.frame << " in " << c.top;
}

TEST(JsStringLiteral, EscapesWhatCouldEndOrBreakTheLiteral) {
    // The expected texts are raw strings, so their backslashes are real characters of the output.
    // The NUL case passes its length because a plain C string would end at the first byte. U+2028
    // and U+2029 ended a line in older JavaScript and broke the literal, and an unescaped
    // </script> would close an inline script element.
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"", R"("")"},
        {R"({"type":"end"})", R"("{\"type\":\"end\"}")"},
        {"a\\b", R"("a\\b")"},
        {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
        {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
        {"\u2028\u2029", R"("\u2028\u2029")"},
        {"</script>", R"("<\/script>")"},
        {"zażółć ✓", R"("zażółć ✓")"},
    };
    for (const auto& c : cases) EXPECT_EQ(js_string_literal(c.in), c.out) << c.in;
}

TEST(ChannelDeliveryScript, MessagesAndEndMarkersInOrder) {
    // A message becomes [channel, index, text] and an end marker [channel, -1, count], so {7,
    // true, 1} turns into [7,-1,1]. The && in the script makes it do nothing on a page that lacks
    // the receiving object.
    std::vector<ChannelItem> items{
        {7, false, 0, R"({"type":"head"})"},
        {9, false, 3, "\"x\""},
        {7, true, 1, ""},
    };
    EXPECT_EQ(channel_delivery_script(items),
              R"(window.__ORVELA_IPC__&&window.__ORVELA_IPC__.receive([[7,0,"{\"type\":\"head\"}"],[9,3,"\"x\""],[7,-1,1]]);)");
    EXPECT_EQ(event_delivery_script("net-status", R"({"online":true})"),
              R"(window.__ORVELA_IPC__&&window.__ORVELA_IPC__.event("net-status","{\"online\":true}");)");
}

TEST(ReplyEnvelopes, KindLetterFirst) {
    // The first letter tells the reader how to treat the rest, which follows unescaped: "ab12"
    // held under b reads "bab12".
    EXPECT_EQ(json_reply_envelope("null"), "jnull");
    EXPECT_EQ(error_reply_envelope("Command x not found"), "eCommand x not found");
    EXPECT_EQ(held_reply_envelope("ab12"), "bab12");
}

}  // namespace
}  // namespace orvela::platform
