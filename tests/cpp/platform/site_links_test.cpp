#include "platform/site_links.hpp"

#include <gtest/gtest.h>

#include <array>

namespace orvela::platform {
namespace {

constexpr std::array<std::string_view, 2> HOSTS{"orvela.pl", "www.orvela.pl"};
constexpr std::string_view APP = "orvela://localhost";

TEST(OwnSiteAppUrl, SitePagesMapToTheBundleAndNothingElseDoes) {
    struct Case {
        std::string_view url;
        std::optional<std::string_view> app;
    } cases[] = {
        // the plan's sign-in comes back here: path, query and fragment are kept as they stand
        {"https://orvela.pl/czat/oauth/?code=c&state=S", "orvela://localhost/czat/oauth/?code=c&state=S"},
        {"https://www.orvela.pl/konto/#ustawienia", "orvela://localhost/konto/#ustawienia"},
        {"https://orvela.pl/czat/oauth/?error=%3Cb%3Ex", "orvela://localhost/czat/oauth/?error=%3Cb%3Ex"},
        {"https://orvela.pl", "orvela://localhost/"},
        {"https://orvela.pl?x=1", "orvela://localhost/?x=1"},
        {"https://orvela.pl#top", "orvela://localhost/#top"},
        {"HTTPS://WWW.Orvela.PL/a", "orvela://localhost/a"},
        {"https://orvela.pl:8443/a", "orvela://localhost/a"},
        {"https://user:pw@orvela.pl/a", "orvela://localhost/a"},
        {"https://orvela.pl\\czat\\?q=a\\b", "orvela://localhost/czat/?q=a\\b"},
        // another origin stays another origin, however it begins or ends
        {"http://orvela.pl/czat/", std::nullopt},
        {"https://orvela.pl.evil.example/czat/", std::nullopt},
        {"https://evilorvela.pl/", std::nullopt},
        {"https://shop.orvela.pl/", std::nullopt},
        {"https://orvela.pl./", std::nullopt},
        {"https://orvela.pl@evil.example/", std::nullopt},
        {"https://evil.example/?u=https://orvela.pl/", std::nullopt},
        {"https://example.com/", std::nullopt},
        {"https://orvela.pl:x/", std::nullopt},
        {"https:///czat/", std::nullopt},
        {"https://orvela.pl/a b", std::nullopt},
        {"orvela://localhost/czat/", std::nullopt},
        {"about:blank", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = own_site_app_url(c.url, HOSTS, APP);
        ASSERT_EQ(got.has_value(), c.app.has_value()) << c.url;
        if (got) {
            EXPECT_EQ(*got, *c.app) << c.url;
        }
    }
}

}  // namespace
}  // namespace orvela::platform
