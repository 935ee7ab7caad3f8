// Serving the fixture site (tests/fixtures/bundle-site), generated into the test
// program exactly as dist/ is generated into the application.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/bundle_tables.hpp"
#include "app/page_serving.hpp"
#include "deployment.hpp"

namespace orvela::app::generated {
// A const object at namespace scope has internal linkage by default; extern makes this name refer
// to the generated definition elsewhere in the program.
extern const BundleTables fixture;
}

namespace orvela::app {
namespace {

using platform::SchemeResponse;

// The bundle is built on first use, so it does not depend on the order in which globals of
// different source files are initialised. The tests share this one const object.
const AssetBundle& fixture() {
    static const AssetBundle bundle(generated::fixture);
    return bundle;
}

// The path is joined straight to the origin, so it needs its own leading "/"; an empty one asks
// for the bare origin.
SchemeResponse serve(std::string_view path, const AssetBundle& bundle = fixture()) {
    return serve_page(bundle, deployment::SECURITY_POLICY, std::string(deployment::APP_ORIGIN) + std::string(path));
}

std::string body_of(const SchemeResponse& r) { return {r.body.begin(), r.body.end()}; }

// The last header of a name wins here, which hides a repeated one. A test that must notice repeats
// also has to compare r.headers.size().
std::map<std::string, std::string> headers_of(const SchemeResponse& r) {
    std::map<std::string, std::string> h;
    for (const auto& [name, value] : r.headers) h[name] = value;
    return h;
}

std::string title_of(const SchemeResponse& r) {
    std::smatch m;
    // Needs a name of its own: the match holds iterators into this string, and regex_search does
    // not accept a temporary.
    auto body = body_of(r);
    return std::regex_search(body, m, std::regex("<title>([^<]*)</title>")) ? m[1].str() : "";
}

// The sources of one directive of a policy header.
std::vector<std::string> sources_of(const std::string& policy, const std::string& name) {
    std::vector<std::string> out;
    auto at = policy.find(name + " ");
    if (at == std::string::npos) return out;
    auto end = policy.find(';', at);
    // Skips the name and the blank behind it. In "img-src 'self' data:;" the name starts at 0 and
    // the ";" is at 20, so the length is 20 - 0 - 7 - 1 = 12, which is "'self' data:". The last
    // directive may have no ";" and then runs to the end.
    std::string list = policy.substr(at + name.size() + 1, end == std::string::npos ? end : end - at - name.size() - 1);
    std::size_t from = 0;
    while (from <= list.size()) {
        auto blank = list.find(' ', from);
        auto token = list.substr(from, blank == std::string::npos ? std::string::npos : blank - from);
        if (!token.empty()) out.push_back(token);
        if (blank == std::string::npos) break;
        from = blank + 1;
    }
    return out;
}

std::vector<std::string> nonce_sources(const std::vector<std::string>& sources) {
    std::vector<std::string> out;
    for (const auto& s : sources) {
        if (s.starts_with("'nonce-")) out.push_back(s);
    }
    return out;
}

// Gives the numbers in the form of policy sources, such as 'nonce-7', so that they can be compared
// with nonce_sources directly. Only digits match, so a placeholder that was not filled is not
// counted.
std::vector<std::string> nonce_attributes(const std::string& body, const std::string& element) {
    std::vector<std::string> out;
    std::regex re("<" + element + "[^>]*nonce=\"([0-9]+)\"", std::regex::icase);
    for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator(); ++it) {
        out.push_back("'nonce-" + (*it)[1].str() + "'");
    }
    return out;
}

// The body comes from the first key candidate that exists, but the type goes by the path that was
// asked for. "/APP.JS" finds no file of that spelling and gets the home page, still typed
// text/javascript. An unknown path is answered with 200 and the home page, not with 404.
TEST(Serving, PathRulesAndFallbacks) {
    struct Case {
        std::string_view path;
        std::string_view title;  // of the page served; "" for a non-HTML file
        std::string_view type;
    } cases[] = {
        {"", "fixture home", "text/html"},
        {"/", "fixture home", "text/html"},
        {"/index.html", "fixture home", "text/html"},
        {"/konto", "fixture konto", "text/html"},
        {"/konto/", "fixture konto", "text/html"},
        {"/konto/index.html", "fixture konto", "text/html"},
        {"/konto.html", "fixture home", "text/html"},  // the loop redirect was left out
        {"/privacy/", "fixture privacy page", "text/html"},  // NAME.html before NAME/index.html
        {"/privacy", "fixture privacy page", "text/html"},
        {"/privacy/index.html", "fixture privacy folder", "text/html"},
        {"/styled?x=1#frag", "fixture styled", "text/html"},
        {"/cert/0123456789ab", "fixture home", "text/html"},
        {"/api/konferencje/turn", "fixture home", "text/html"},
        {"/KONTO/INDEX.HTML", "fixture home", "text/html"},  // lookups are case-sensitive
        {"/APP.JS", "fixture home", "text/javascript"},      // typed by the asked suffix
        {"/st%79led.html", "fixture styled", "text/html"},
        {"/app.js?v=0123456789", "", "text/javascript"},
        {"/style.css", "", "text/css"},
        {"/assets/logo.png", "", "image/png"},
        {"/assets/photo.jpg", "", "image/jpeg"},
        {"/assets/font.woff2", "", "application/font-woff"},
        {"/assets/doc.pdf", "", "application/pdf"},
        {"/favicon.ico", "", "image/vnd.microsoft.icon"},
        {"/sitemap.xml", "", "text/xml"},
        {"/site.webmanifest", "", "text/html"},
        {"/notes.md", "", "text/html"},
        {"/dir/copy-a.txt", "", "text/plain"},
        {"/__desktop/build.json", "", "application/json"},
    };
    for (const auto& c : cases) {
        auto r = serve(c.path);
        auto h = headers_of(r);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(title_of(r), c.title) << c.path;
        EXPECT_EQ(h["Content-Type"], c.type) << c.path;
        EXPECT_EQ(h["Access-Control-Allow-Origin"], "orvela://localhost") << c.path;
        // The policy goes with the file that is served, not with its type: "/notes.md" is typed
        // text/html and gets none, while the home page behind "/APP.JS" has one.
        bool html_file = !c.title.empty();
        EXPECT_EQ(h.count("Content-Security-Policy"), html_file ? 1u : 0u) << c.path;
        EXPECT_EQ(r.headers.size(), html_file ? 3u : 2u) << c.path;
    }
}

TEST(Serving, OnlyTheAppOriginItselfIsServed) {
    for (std::string_view url : {"https://orvela.pl/konto/index.html", "orvela://localhost:80/konto/index.html",
                                 "orvela://localhost:80/", "orvela://LOCALHOST/", "orvela://localhost.evil/",
                                 "orvela://user@localhost/", "orvela:/localhost/"}) {
        auto r = serve_page(fixture(), deployment::SECURITY_POLICY, url);
        EXPECT_EQ(r.status, 404) << url;
        EXPECT_EQ(body_of(r), "not a page of the app: " + std::string(url));
        EXPECT_EQ(headers_of(r).count("Content-Security-Policy"), 0u) << url;
    }
    auto home = serve_page(fixture(), deployment::SECURITY_POLICY, "orvela://localhost?x");
    EXPECT_EQ(home.status, 200);
    EXPECT_EQ(title_of(home), "fixture home");
}

TEST(Serving, WithoutHomePageAnswers500) {
    // A bundle without entries lacks even "/index.html", the last candidate, so no fallback is
    // left. The message names the resolved path, without a leading slash.
    AssetBundle empty;
    auto r = serve("/konto/", empty);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(body_of(r), "asset not found: konto");
    auto h = headers_of(r);
    EXPECT_EQ(h["Content-Type"], "text/plain");
    EXPECT_EQ(h["Access-Control-Allow-Origin"], "orvela://localhost");
    EXPECT_EQ(body_of(serve("", empty)), "asset not found: index.html");
}

TEST(Serving, PlainPageGetsTheScriptHashesOnly) {
    // This page has no nonces, so style-src has to come back exactly as built in, with
    // 'unsafe-inline' still in force. The hashes of the script files go to every page, behind the
    // built-in sources.
    auto policy = headers_of(serve("/konto/"))["Content-Security-Policy"];
    auto script = sources_of(policy, "script-src");
    auto hashes = fixture().policy_hashes("/konto/index.html");
    ASSERT_EQ(hashes.size(), 2u);  // app.js and lib.js
    std::vector<std::string> expected{"'self'", "https://cdn.jsdelivr.net"};
    for (const auto& h : hashes) expected.emplace_back(h.text);
    EXPECT_EQ(script, expected);
    EXPECT_EQ(sources_of(policy, "style-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
    // Every other directive is the built-in policy's.
    for (auto name : {"default-src", "font-src", "img-src", "media-src", "connect-src", "object-src", "base-uri",
                      "form-action"}) {
        EXPECT_FALSE(sources_of(policy, name).empty()) << name;
    }
    EXPECT_NE(policy.find("connect-src 'self' ipc: http://ipc.localhost blob: data:"), std::string::npos);
}

TEST(Serving, NoncesMatchThePageAndChangeOnEveryLoad) {
    auto first = serve("/styled.html");
    auto body = body_of(first);
    auto policy = headers_of(first)["Content-Security-Policy"];
    auto style_nonces = nonce_attributes(body, "style");
    auto script_nonces = nonce_attributes(body, "script");
    ASSERT_EQ(style_nonces.size(), 3u);   // two in the head, one inside the svg
    ASSERT_EQ(script_nonces.size(), 1u);  // the CDN script only
    // Compared as ordered lists: header and body have to come from the same fill, or the browser
    // would refuse the page's own styles and scripts.
    EXPECT_EQ(nonce_sources(sources_of(policy, "style-src")), style_nonces);
    EXPECT_EQ(nonce_sources(sources_of(policy, "script-src")), script_nonces);
    std::set<std::string> all(style_nonces.begin(), style_nonces.end());
    all.insert(script_nonces.begin(), script_nonces.end());
    // Three style nonces and one script nonce, all different, so no number serves for both kinds.
    EXPECT_EQ(all.size(), 4u);
    EXPECT_EQ(body.find("__orvela_"), std::string::npos) << "a placeholder was left in the page";
    EXPECT_EQ(body.find("stale"), std::string::npos) << "an old nonce was kept";
    // Both 'unsafe-inline' and the nonces: style-src keeps its sources first.
    auto style = sources_of(policy, "style-src");
    EXPECT_EQ(std::vector<std::string>(style.begin(), style.begin() + 2),
              (std::vector<std::string>{"'self'", "'unsafe-inline'"}));

    auto second = serve("/styled.html");
    auto again = nonce_attributes(body_of(second), "style");
    for (const auto& n : again) EXPECT_EQ(all.count(n), 0u) << n;
}

TEST(Serving, InlineScriptHashesFollowTheScriptHashes) {
    auto hashes = fixture().policy_hashes("/styled.html");
    ASSERT_EQ(hashes.size(), 3u);  // two .js files, then the structured-data block
    auto policy = headers_of(serve("/styled.html"))["Content-Security-Policy"];
    auto script = sources_of(policy, "script-src");
    // ASSERT, because stepping back three from the end of a shorter vector is undefined.
    ASSERT_GE(script.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(script.end() - 3, script.end()),
              (std::vector<std::string>{std::string(hashes[0].text), std::string(hashes[1].text),
                                        std::string(hashes[2].text)}));
    EXPECT_EQ(fixture().policy_hashes("/stub/index.html").size(), 3u);  // the redirect stub's script
    EXPECT_EQ(fixture().policy_hashes("/app.js").size(), 2u);
    // A path without inline scripts of its own, even one that is not in the bundle, still yields
    // the two hashes of the script files.
    EXPECT_EQ(fixture().policy_hashes("/nowhere.html").size(), 2u);
    for (const auto& h : hashes) {
        // A SHA-256 digest has 32 bytes, which make 44 base64 characters with one "=" at the end.
        // With "sha256-" (7) and the two quotes that is 53.
        EXPECT_EQ(h.text.size(), 53u);
        EXPECT_TRUE(h.text.starts_with("'sha256-") && h.text.ends_with("='"));
    }
}

// HTML wants the charset declaration within the first 1024 bytes, so the tags go behind it rather
// than push it down. It is recognised in upper case, without quotes and in the http-equiv form,
// and its own spelling is kept.
TEST(Serving, DesktopTagsFollowTheCharsetDeclaration) {
    const std::string tags =
        "\n<link rel=\"stylesheet\" href=\"/__desktop/desktop.css\">"
        "\n<script src=\"/__desktop/bridge.js\"></script>"
        "\n<script src=\"/__desktop/folder.js\"></script>";
    struct Case {
        std::string_view path;
        std::string_view declaration;
    } cases[] = {
        {"/index.html", "<meta charset=\"utf-8\">"},
        {"/konto/index.html", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"},
        {"/styled.html", "<META CHARSET=utf-8>"},
    };
    for (const auto& c : cases) {
        auto body = body_of(serve(c.path));
        EXPECT_NE(body.find(std::string(c.declaration) + tags), std::string::npos) << c.path;
        // First and last occurrence are the same, so the tags were put in just once.
        EXPECT_EQ(body.find(tags), body.rfind(tags)) << c.path;
    }
    // A fragment without a head is left as it was.
    EXPECT_EQ(body_of(serve("/_partials/header.html")),
              "<header class=\"ov-header\"><a href=\"/index.html\">orvela</a></header>\n");
}

TEST(Serving, ScriptsCarryTheDeploymentSettings) {
    auto body = body_of(serve("/app.js"));
    EXPECT_EQ(body.find("/*@deployment*/"), std::string::npos);
    EXPECT_NE(body.find("const DEPLOYMENT = {\"bundle_identifier\":\"pl.orvela.desktop\""), std::string::npos);
    EXPECT_NE(body.find("\"api_host\":\"api.orvela.pl\""), std::string::npos);
}

TEST(Bundle, IdenticalFilesShareOneStream) {
    auto a = fixture().find("/dir/copy-a.txt");
    auto b = fixture().find("/assets/copy-b.txt");
    ASSERT_TRUE(a && b);
    // Equal addresses, not just equal bytes, show that the stream is stored once for both paths.
    EXPECT_EQ(a->data(), b->data());
    EXPECT_EQ(a->size(), b->size());
    EXPECT_NE(fixture().find("/index.html")->data(), a->data());
}

TEST(Bundle, EveryEntryIsFoundAtItsOwnSlot) {
    auto entries = fixture().entries();
    ASSERT_GT(entries.size(), 10u);
    std::set<std::string_view> paths;
    for (const auto& e : entries) {
        paths.insert(e.path);
        auto found = fixture().find(e.path);
        ASSERT_TRUE(found) << e.path;
        // find gives the stored compressed bytes, so the address can be compared with the entry's;
        // get, below, also has to decode them.
        EXPECT_EQ(found->data(), e.compressed.data()) << e.path;
        EXPECT_TRUE(fixture().get(e.path)) << e.path;
    }
    EXPECT_EQ(paths.size(), entries.size());
    // A hash leads to some slot even for a key that is not stored, so the lookup has to compare
    // the whole path. These near misses would otherwise return another file.
    for (auto absent : {"", "/", "index.html", "/Index.html", "/index.html/", "/konto.html", "/index.htm"}) {
        EXPECT_FALSE(fixture().find(absent)) << absent;
    }
}

// A bundle built by hand, to give serving a stream that does not decode.
struct HandTables {
    std::vector<AssetBundle::Entry> entries;
    std::vector<std::uint32_t> displacements{0};
    std::vector<PageHashRange> ranges;
    BundleTables tables;

    // Paths must differ: two equal ones would share a slot for every d, and the search would not
    // end. For five files and an evenly spread hash, 5! / 5^5 or about 3.8 % of displacements fit,
    // so some 26 tries are usual.
    explicit HandTables(std::vector<AssetBundle::Entry> files) {
        // One bucket: find a displacement that gives every key a slot of its own.
        for (std::uint32_t d = 1;; ++d) {
            std::vector<AssetBundle::Entry> slots(files.size());
            bool ok = true;
            for (const auto& f : files) {
                // Has to be the same formula as the bundle's own lookup, or the files would sit in
                // slots where find does not look.
                auto s = bundle_key_hash(d, f.path) % files.size();
                // An empty path marks a free slot. After a clash the slot is overwritten, which
                // does no harm because this attempt is thrown away.
                if (!slots[s].path.empty()) ok = false;
                slots[s] = f;
            }
            if (ok) {
                entries = slots;
                displacements[0] = d;
                break;
            }
        }
        ranges.resize(entries.size());
        // Comes last, once entries has its final order and ranges has one element for each entry.
        tables = BundleTables{entries, displacements, 1, {}, {}, ranges, "S1", "S2"};
    }
};

TEST(Bundle, StreamThatDoesNotDecodeIsTreatedAsAbsent) {
    static const std::uint8_t garbage[] = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02};
    auto good = *fixture().find("/privacy.html");
    auto home = *fixture().find("/index.html");
    // One byte short here and one byte too many below: get has to accept a stream only if it ends
    // exactly where the data ends.
    auto cut = good.first(good.size() - 1);
    std::vector<std::uint8_t> trailing(good.begin(), good.end());
    trailing.push_back(0);
    HandTables hand({{"/broken.html", garbage},
                     {"/broken/index.html", good},
                     {"/cut.html", cut},
                     {"/trailing.html", trailing},
                     {"/index.html", home}});
    AssetBundle bundle(hand.tables);
    EXPECT_FALSE(bundle.get("/broken.html"));
    EXPECT_FALSE(bundle.get("/cut.html"));
    EXPECT_FALSE(bundle.get("/trailing.html"));
    // "/broken" tries "/broken", then "/broken.html", which does not decode, then
    // "/broken/index.html", which holds the privacy page. "/cut" has no folder page to fall back
    // on, so it goes on to "/index.html".
    EXPECT_EQ(title_of(serve("/broken", bundle)), "fixture privacy page");  // the next fallback
    EXPECT_EQ(title_of(serve("/cut", bundle)), "fixture home");
}

}  // namespace
}  // namespace orvela::app
