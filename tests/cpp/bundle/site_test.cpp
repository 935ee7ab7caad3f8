// The program's own bundle, generated from dist/: the window's pages are there
// and every page went through the build's rules.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/asset_bundle.hpp"
#include "app/page_serving.hpp"
#include "deployment.hpp"

namespace orvela::app {
namespace {

TEST(SiteBundle, HomeAndStartPagesAreServed) {
    auto bundle = make_asset_bundle();
    for (auto path : {"/", "/konto/index.html"}) {
        auto r = serve_page(bundle, deployment::SECURITY_POLICY, std::string(deployment::APP_ORIGIN) + path);
        EXPECT_EQ(r.status, 200) << path;
        std::map<std::string, std::string> h;
        // Headers go into a map, so a missing one reads as an empty string and fails its
        // comparison without stopping the loop; if a name came twice, the last value would count.
        for (const auto& header : r.headers) h[header.name] = header.value;
        EXPECT_EQ(h["Content-Type"], "text/html") << path;
        // The prefix ends in a space, so a policy whose script-src closes with a semicolon right
        // after 'self' fails here.
        EXPECT_TRUE(h["Content-Security-Policy"].starts_with("default-src 'self'; script-src 'self' ")) << path;
    }
    EXPECT_TRUE(bundle.find("/index.html"));
    EXPECT_TRUE(bundle.find("/konto/index.html"));
    EXPECT_TRUE(bundle.find("/__desktop/build.json"));
}

TEST(SiteBundle, EveryPageWithAHeadLoadsTheDesktopScriptsFirst) {
    auto bundle = make_asset_bundle();
    const std::string tags =
        "<link rel=\"stylesheet\" href=\"/__desktop/desktop.css\">"
        "\n<script src=\"/__desktop/bridge.js\"></script>"
        "\n<script src=\"/__desktop/folder.js\"></script>";
    std::size_t scripts = 0;
    for (const auto& e : bundle.entries()) {
        auto data = bundle.get(e.path);
        ASSERT_TRUE(data) << e.path;
        std::string text(data->begin(), data->end());
        if (e.path.ends_with(".js")) {
            ++scripts;
            EXPECT_EQ(text.find("/*@deployment*/{}"), std::string::npos) << e.path;
        }
        if (!e.path.ends_with(".html") || text.find("<head") == std::string::npos) continue;
        auto at = text.find(tags);
        ASSERT_NE(at, std::string::npos) << e.path;
        // The link line and its newline take 54 characters, so with the tags at 200 the first
        // script of the page must open at 254. A smaller position means another script comes
        // earlier.
        EXPECT_EQ(text.find("<script"), at + tags.find("<script")) << e.path << ": a script runs before the bridge";
    }
    // The count was raised for each .js entry before the HTML check skipped it, so a script added
    // to the bundle must also add a hash to the home page's policy.
    EXPECT_EQ(bundle.policy_hashes("/index.html").size(), scripts);
}

}  // namespace
}  // namespace orvela::app
