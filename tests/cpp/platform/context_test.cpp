/*
 * Pins down what the app hands to the platform layer at startup, and the pieces that go into it.
 * build_app_context turns an asset bundle into identity, window, policy, plugin manifests and a
 * serve function; app_page_scripts then uses that context to list the scripts for a page. The
 * version parser and the invoke key are tested on their own. Many checks compare literal values,
 * so a deliberate change of version, policy or manifests has to be made here too.
 */
#include "app/context.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/invoke_key.hpp"
#include "core/codecs.hpp"
#include "deployment.hpp"
#include "platform/ipc_scripts.hpp"

namespace orvela::app {
namespace {

TEST(BuildAppContext, IdentityWindowAndPolicy) {
    platform::AppContext ctx = build_app_context(make_asset_bundle());
    EXPECT_EQ(ctx.identity.product_name, "orvela");
    EXPECT_EQ(ctx.identity.version, "0.2.1");
    EXPECT_EQ(ctx.identity.bundle_identifier, "pl.orvela.desktop");
    EXPECT_EQ(ctx.identity.description, "orvela: aplikacja na Maca (WebKitGTK)");
    EXPECT_EQ(ctx.identity.package_name, "orvela-desktop");
    EXPECT_EQ(ctx.identity.authors, "orvela");
    EXPECT_EQ(ctx.identity.package_version.major, 0u);
    EXPECT_EQ(ctx.identity.package_version.minor, 2u);
    EXPECT_EQ(ctx.identity.package_version.patch, 1u);

    // Fatal, because windows[0] is read right after it.
    ASSERT_EQ(ctx.windows.size(), 1u);
    const auto& w = ctx.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.page, "konto/index.html");
    EXPECT_EQ(w.title, "orvela");
    // Exact comparison of doubles works here, as these whole numbers have exact representations.
    EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1280.0, 860.0));
    EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(900.0, 600.0));
    EXPECT_TRUE(w.resizable);
    EXPECT_TRUE(w.create_at_start);

    // Compared as one string, so even reordering the directives fails the test.
    EXPECT_EQ(ctx.security_policy,
              "default-src 'self'; script-src 'self' https://cdn.jsdelivr.net; style-src 'self' 'unsafe-inline'; "
              "font-src 'self' data:; img-src 'self' data: https:; media-src 'self' https://media.orvela.pl; "
              "connect-src 'self' ipc: http://ipc.localhost blob: data:; object-src 'none'; base-uri 'self'; "
              "form-action 'self'; frame-ancestors 'self'");
    EXPECT_TRUE(ctx.global_api);
    EXPECT_FALSE(ctx.global_api_scripts.core.empty());

    ASSERT_EQ(ctx.manifests.size(), 12u);
    EXPECT_EQ(ctx.manifests[0].name, "core");
    EXPECT_EQ(ctx.manifests[0].default_set.size(), 9u);
    // Looks up a permission by position, so the order inside a default set is checked as well as
    // its content.
    EXPECT_EQ(ctx.manifests[1].default_set[2], "allow-framework-version");
    EXPECT_EQ(ctx.manifests.back().name, "opener");
}

TEST(BuildAppContext, PagesComeFromTheBundle) {
    platform::AppContext ctx = build_app_context(make_asset_bundle());
    // Stops the test before an unset serve function would be called.
    ASSERT_TRUE(ctx.serve);
    platform::SchemeResponse page = ctx.serve("orvela://localhost/konto/index.html");
    EXPECT_EQ(page.status, 200);
    bool has_policy = std::any_of(page.headers.begin(), page.headers.end(), [](const platform::Header& h) {
        std::string name = h.name;
        // Header names are case-insensitive in HTTP, so a copy is lowercased before comparing.
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        return name == "content-security-policy";
    });
    EXPECT_TRUE(has_policy);
}

TEST(ParseSemver, TheVersionRules) {
    // Rows that must fail give just the text and false; the remaining members are then zero or
    // empty and are not looked at. Among them are a leading zero (01.2.3), an empty identifier
    // (a..b), and a number above the largest 64-bit value, about 1.8e19. In 1.0.0+meta-data the
    // hyphen comes after the plus, so it belongs to the build part and starts no pre-release.
    struct Case {
        std::string_view text;
        bool ok;
        std::uint64_t major, minor, patch;
        std::string_view pre, build;
    } cases[] = {
        {"0.2.1", true, 0, 2, 1, "", ""},
        {"10.20.30", true, 10, 20, 30, "", ""},
        {"1.0.0-rc.1+build.5", true, 1, 0, 0, "rc.1", "build.5"},
        {"1.0.0+meta-data", true, 1, 0, 0, "", "meta-data"},
        {"1.2", false},   {"1.2.3.4", false}, {"01.2.3", false}, {"1.2.-3", false}, {"a.b.c", false},
        {"1.2.3-", false}, {"1.2.3+", false}, {"1.2.3-a..b", false}, {"", false},
        {"99999999999999999999.0.0", false},
    };
    for (const auto& c : cases) {
        auto v = parse_semver(c.text);
        ASSERT_EQ(v.has_value(), c.ok) << c.text;
        // A correctly refused text has no parts to compare.
        if (!v) continue;
        EXPECT_EQ(v->major, c.major);
        EXPECT_EQ(v->minor, c.minor);
        EXPECT_EQ(v->patch, c.patch);
        EXPECT_EQ(v->pre, c.pre);
        EXPECT_EQ(v->build, c.build);
    }
}

TEST(InvokeKey, FreshTwentyCharacterZ85OfSixteenBytes) {
    std::string a = make_invoke_key(), b = make_invoke_key();
    EXPECT_NE(a, b);
    for (const auto& key : {a, b}) {
        // Z85 writes 4 bytes as 5 characters, so 16 bytes give 20.
        EXPECT_EQ(key.size(), 20u);
        // The key is placed between double quotes in the init script, where a quote or a backslash
        // would end or alter the string.
        EXPECT_EQ(key.find_first_of("\"\\"), std::string::npos);
        auto bytes = core::z85_decode(key);
        ASSERT_TRUE(bytes.has_value()) << key;
        EXPECT_EQ(bytes->size(), 16u);
    }
}

TEST(PageScripts, InitScriptFilledAndScriptsInOrder) {
    // This sample key is full of punctuation, which shows that it is inserted as it stands.
    std::string script = platform::render_ipc_init_script("Hp8w)t*%V:ZmA{b.[Oq=");
    // A placeholder still in the text would mean that a value was not filled in.
    for (auto name : {"__ORVELA_ENCODE__", "__ORVELA_OS__", "__ORVELA_TAKE_ANSWER__", "__ORVELA_KEY__", "__ORVELA_ORIGIN__"})
        EXPECT_EQ(script.find(name), std::string::npos) << name;
    EXPECT_NE(script.find(R"(var KEY = "Hp8w)t*%V:ZmA{b.[Oq=";)"), std::string::npos);
    EXPECT_NE(script.find(R"(var OS_NAME = "linux";)"), std::string::npos);
    EXPECT_NE(script.find(R"(var ORIGIN = "orvela://localhost";)"), std::string::npos);
    EXPECT_NE(script.find(R"(var TAKE_ANSWER = "__take_answer";)"), std::string::npos);
    EXPECT_NE(script.find("var encode = function encodeIpcPayload(payload) {"), std::string::npos);

    platform::AppContext ctx = build_app_context(make_asset_bundle());
    auto scripts = platform::app_page_scripts("k", ctx, {platform::Plugin::opener, platform::Plugin::dialog});
    // Four scripts come first, with the core API script second, then one for each plugin in the
    // order given. The search below is plain and case-sensitive: function( passes, while a banned
    // text fails even inside a comment.
    ASSERT_EQ(scripts.size(), 6u);
    EXPECT_EQ(scripts[1], ctx.global_api_scripts.core);
    EXPECT_EQ(scripts[4], platform::plugin_page_script(platform::Plugin::opener));
    EXPECT_EQ(scripts[5], platform::plugin_page_script(platform::Plugin::dialog));
    // The pages' policy blocks eval and new Function even in injected scripts.
    for (const auto& text : scripts)
        for (auto banned : {"eval(", "new Function", "Function("}) EXPECT_EQ(text.find(banned), std::string::npos);
    // With the global API off and no plugins, a single script remains.
    ctx.global_api = false;
    EXPECT_EQ(platform::app_page_scripts("k", ctx, {}).size(), 1u);
}

}  // namespace
}  // namespace orvela::app
