#include "gateway/redirects.hpp"

#include <gtest/gtest.h>

namespace orvela::gateway {
namespace {

core::Url url(const char* text) {
    auto parsed = core::parse_url(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(core::Url{});
}

TEST(Redirects, LocationIsReadAgainstTheUrlItCameFrom) {
    struct Case {
        std::string_view location;
        const char* href;  // nullptr: no URL
    };
    const Case cases[] = {
        {"https://auth.orvela.pl/b?x=1", "https://auth.orvela.pl/b?x=1"},
        {"/other?q", "https://api.orvela.pl/other?q"},
        {"next", "https://api.orvela.pl/v1/next"},
        {"../up", "https://api.orvela.pl/up"},
        {"//evil.example/x", "https://evil.example/x"},
        {"http://api.orvela.pl/", "http://api.orvela.pl/"},
        {"HTTPS://API.ORVELA.PL:443/a/./b", "https://api.orvela.pl/a/b"},
        // Where a browser goes, not where an RFC 3986 resolver would.
        {"/\\evil.example/", "https://evil.example/"},
        {"\\\\evil.example\\x", "https://evil.example/x"},
        {"https:cognito-idp.eu-central-1.amazonaws.com/",
         "https://api.orvela.pl/v1/cognito-idp.eu-central-1.amazonaws.com/"},
        {"https:/auth.orvela.pl/x", "https://api.orvela.pl/auth.orvela.pl/x"},
        {"http:auth.orvela.pl/x", "http://auth.orvela.pl/x"},
        {"/a\tb\nc\r", "https://api.orvela.pl/abc"},
        {"\t https://auth.orvela.pl/ \n", "https://auth.orvela.pl/"},
        {"?x", "https://api.orvela.pl/v1/here?x"},
        {"#f", "https://api.orvela.pl/v1/here?a=1#f"},
        {"", "https://api.orvela.pl/v1/here?a=1"},
        {"https://[::1", nullptr},
        {"https://exa mple/", nullptr},
        {std::string_view("a\0b", 3), nullptr},
    };
    const core::Url from = url("https://api.orvela.pl/v1/here?a=1");
    for (const auto& c : cases) {
        auto next = resolve_location(from, c.location);
        if (!c.href) {
            EXPECT_FALSE(next) << c.location;
            continue;
        }
        ASSERT_TRUE(next) << c.location;
        EXPECT_EQ(next->href(), c.href) << c.location;
    }
}

TEST(Redirects, MethodBodyAndAuthorizationFollowTheStatus) {
    struct Case {
        std::uint16_t status;
        const char* method;
        const char* to;
        const char* method_after;
        bool body_kept;
        bool authorization_kept;
    };
    const Case cases[] = {
        {301, "POST", "https://api.orvela.pl/b", "GET", false, true},
        {302, "POST", "https://api.orvela.pl/b", "GET", false, true},
        {301, "PUT", "https://api.orvela.pl/b", "PUT", true, true},
        {303, "PUT", "https://api.orvela.pl/b", "GET", false, true},
        {303, "HEAD", "https://api.orvela.pl/b", "HEAD", false, true},
        {307, "POST", "https://api.orvela.pl/b", "POST", true, true},
        {308, "PATCH", "https://api.orvela.pl/b", "PATCH", true, true},
        {307, "POST", "https://fn.lambda-url.eu-central-1.on.aws/", "POST", true, false},
        {302, "GET", "https://auth.orvela.pl/", "GET", false, false},
    };
    for (const auto& c : cases) {
        OutgoingRequest request{url("https://api.orvela.pl/a"), c.method,
                                {{"Authorization", "Bearer t"}, {"Content-Type", "text/plain"}, {"X-Keep", "1"}},
                                std::vector<std::uint8_t>{'b'}};
        if (std::string_view(c.method) == "GET" || std::string_view(c.method) == "HEAD") request.body.reset();
        auto next = follow_redirect(request, c.status, url(c.to));
        SCOPED_TRACE(std::to_string(c.status) + " " + c.method + " -> " + c.to);
        EXPECT_EQ(next.method, c.method_after);
        EXPECT_EQ(next.url.href(), c.to);
        EXPECT_EQ(next.body.has_value(), c.body_kept);
        auto has = [&](std::string_view name) {
            for (const auto& h : next.headers)
                if (h.first == name) return true;
            return false;
        };
        EXPECT_EQ(has("Authorization"), c.authorization_kept);
        EXPECT_EQ(has("Content-Type"), c.body_kept || std::string_view(c.method) == "GET" ||
                                           std::string_view(c.method) == "HEAD");
        EXPECT_TRUE(has("X-Keep"));
    }
}

}  // namespace
}  // namespace orvela::gateway
