#include "gateway/host_gate.hpp"

#include <gtest/gtest.h>

#include <array>

namespace orvela::gateway {
namespace {

TEST(HostGate, ClassesUrlsByTheDeploymentLists) {
    struct Case {
        const char* url;
        HostClass expected;
    };
    using enum HostClass;
    const Case cases[] = {
        {"https://auth.orvela.pl/oauth2/token", public_host},
        {"https://cognito-idp.eu-central-1.amazonaws.com/", public_host},
        {"https://orvela-test.auth.eu-central-1.amazoncognito.com/login", public_host},
        {"https://api.orvela.pl/v1/me", login_required},
        {"https://API.Orvela.PL/v1/me", login_required},  // the parser lower-cases
        {"https://api.orvela.pl:443/x", login_required},   // default port dropped
        {"https://abc.execute-api.eu-central-1.amazonaws.com/prod", login_required},
        {"https://a.b.execute-api.eu-central-1.amazonaws.com/", login_required},
        {"https://fn.lambda-url.eu-central-1.on.aws/", login_required},
        // A suffix without its leading dot is not a host under it.
        {"https://execute-api.eu-central-1.amazonaws.com/", blocked},
        {"https://lambda-url.eu-central-1.on.aws/", blocked},
        {"https://xexecute-api.eu-central-1.amazonaws.com/", blocked},
        // Scheme, credentials, port, no host.
        {"http://api.orvela.pl/", blocked},
        {"wss://api.orvela.pl/", blocked},
        {"https://user@api.orvela.pl/", blocked},
        {"https://:pw@api.orvela.pl/", blocked},
        {"https://api.orvela.pl:8443/", blocked},
        {"data:text/plain,x", blocked},
        // Hosts that only look like listed ones.
        {"https://api.orvela.pl.evil.com/", blocked},
        {"https://evil.com/api.orvela.pl", blocked},
        {"https://api.orvela.pl:443@evil.com/", blocked},
        {"https://orvela.pl/", blocked},
        {"https://127.0.0.1/", blocked},
    };
    for (const auto& c : cases) {
        auto url = core::parse_url(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(classify_host(*url), c.expected) << c.url;
    }
}

TEST(HostGate, SuffixMustBeStrictlyShorterThanTheHost) {
    constexpr std::array<std::string_view, 1> suffixes{".b.c"};
    EXPECT_TRUE(host_has_suffix(suffixes, "a.b.c"));
    EXPECT_FALSE(host_has_suffix(suffixes, ".b.c"));
    EXPECT_FALSE(host_has_suffix(suffixes, "b.c"));
    EXPECT_FALSE(host_has_suffix(suffixes, "ab.c"));
}

TEST(HostGate, BlockedDetailNamesTheHostOrAQuestionMark) {
    EXPECT_EQ(blocked_detail(*core::parse_url("http://API.orvela.pl/x")), "host spoza listy: api.orvela.pl");
    EXPECT_EQ(blocked_detail(*core::parse_url("data:,x")), "host spoza listy: ?");
}

}  // namespace
}  // namespace orvela::gateway
