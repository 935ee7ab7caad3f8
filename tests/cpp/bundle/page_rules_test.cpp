// The pure rules of page serving: request path, key candidates, content type,
// UTF-8 repair and the page policy.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/content_type.hpp"
#include "app/page_paths.hpp"
#include "app/page_policy.hpp"
#include "deployment.hpp"

namespace orvela::app {
namespace {

constexpr std::string_view ORIGIN = "orvela://localhost";

// Query and fragment go before the trailing slash is looked at, so "/a?x=1#y/" gives "a". A bare
// origin or "/" stands for index.html, but "//" gives an empty path: one slash is taken from the
// front and one from the back, and nothing is put in their place. Escapes become raw bytes, so
// "%C4%99" is the letter "ę". The expected literal is split after \x99 because the "c" that
// follows would be read as another hex digit.
TEST(PagePath, FromUrl) {
    struct Case {
        std::string_view url;
        std::string_view path;
    } cases[] = {
        {"orvela://localhost", "index.html"},
        {"orvela://localhost/", "index.html"},
        {"orvela://localhost/konto/", "konto"},
        {"orvela://localhost/konto", "konto"},
        {"orvela://localhost/konto/index.html", "konto/index.html"},
        {"orvela://localhost/app.js?v=0123456789", "app.js"},
        {"orvela://localhost/konto/#sekcja", "konto"},
        {"orvela://localhost/a?x=1#y/", "a"},
        {"orvela://localhost/?q", "index.html"},
        {"orvela://localhost/baza/zaj%C4%99cia%20nowe.html", "baza/zaj\xC4\x99" "cia nowe.html"},
        {"orvela://localhost/%2Fabs", "/abs"},          // one leading "/" only
        {"orvela://localhost/bad%FF", "bad\xEF\xBF\xBD"},  // invalid UTF-8 repaired
        {"orvela://localhost/100%", "100%"},           // no escape, kept
        {"orvela://localhost/%zz", "%zz"},
        {"https://orvela.pl/konto/index.html", "index.html"},  // another origin
        {"", "index.html"},
        {"orvela://localhost//", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(page_path_of(c.url, ORIGIN), c.path) << c.url;
    }
}

// The order decides which page wins when both NAME.html and NAME/index.html exist. The home page
// comes last and catches unknown paths. A path that already starts with "/", as "/%2Fabs" yields,
// does not get a second one.
TEST(PagePath, KeyCandidatesInOrder) {
    auto keys = asset_key_candidates("privacy");
    EXPECT_EQ(keys[0], "/privacy");
    EXPECT_EQ(keys[1], "/privacy.html");
    EXPECT_EQ(keys[2], "/privacy/index.html");
    EXPECT_EQ(keys[3], "/index.html");
    EXPECT_EQ(asset_key_candidates("/abs")[0], "/abs");
    EXPECT_EQ(asset_key_candidates("index.html")[0], "/index.html");
}

// EF BF BD is U+FFFD, the replacement character. E2 82 is a proper start of a three-byte
// character, so both bytes share one mark. C0 can never start a character, so C0 and AF get one
// each. After ED only 80 to 9F may follow, and after F4 only 80 to 8F, so those sequences break at
// their first byte and every byte gets its own mark. The NUL case gives its length, as a literal
// would otherwise end at the NUL.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87", "za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},                                   // cut short
        {"\xE2\x82", "\xEF\xBF\xBD"},                               // one subpart
        {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},   // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
        {std::string_view("\0x", 2), std::string_view("\0x", 2)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(std::string(c.in));
    }
}

// Turns each char into an unsigned byte, so "\xFF" arrives as 255 whether or not char is signed.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ContentType, BySuffixThenSignatureThenFallback) {
    struct Case {
        std::string_view path;
        std::string_view body;
        std::string_view type;
    } cases[] = {
        {"style.css", "", "text/css"},
        {"a.LESS", "", "text/css"},
        {"x.sass", "", "text/css"},
        {"x.styl", "", "text/css"},
        {"data.csv", "", "text/csv"},
        {"index.html", "", "text/html"},
        {"app.js", "", "text/javascript"},
        {"APP.JS", "<!DOCTYPE html>", "text/javascript"},  // suffix wins over the body
        {"mod.mjs", "", "text/javascript"},
        {"a.json", "", "application/json"},
        {"a.jsonld", "", "application/ld+json"},
        {"logo.svg", "<?xml version", "image/svg+xml"},
        {"robots.txt", "", "text/plain"},
        {"photo.jpg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"logo.png", "\x89PNG\r\n\x1A\n....", "image/png"},
        {"anim.gif", "GIF89a..", "image/gif"},
        {"font.woff2", "wOF2\0\1", "application/font-woff"},
        {"font.woff", "wOFF\0\1", "application/font-woff"},
        {"doc.pdf", "%PDF-1.7", "application/pdf"},
        {"favicon.ico", std::string_view("\0\0\1\0\1\0", 6), "image/vnd.microsoft.icon"},
        {"sitemap.xml", "<?xml version=\"1.0\"?>", "text/xml"},
        {"konto", "<!DOCTYPE html>\n<html>", "text/html"},
        {"konto", "\n  <html lang=pl>", "text/html"},
        {"frag", "<!-- x -->", "text/html"},
        {"run.sh", "#!/bin/sh\n", "text/x-shellscript"},
        {"archive.zip", "PK\3\4....", "application/zip"},
        {"photo.jpg", "", "text/html"},                 // no signature, unlisted suffix
        {"site.webmanifest", "{\"name\":1}", "text/html"},
        {"notes.md", "# Notatki", "text/html"},
        {"bom.md", "\xEF\xBB\xBFhello", "text/html"},  // a plain-text match is passed over
        {"blob.bin", "????", "application/octet-stream"},
        {"icon.ico", "????", "image/vnd.microsoft.icon"},
        {"clip.mp4", "????", "video/mp4"},
        {"clip.mp4", std::string_view("\0\0\0\x18" "ftypisom", 12), "video/mp4"},
        {"letter.rtf", "????", "application/rtf"},
        {"noext", "????", "text/html"},
        {"dir.d/file", "????", "text/html"},  // the suffix is after the last "."
    };
    for (const auto& c : cases) {
        EXPECT_EQ(content_type_for(c.path, bytes(c.body)), c.type) << c.path;
    }
}

// Gives predictable numbers in place of random nonces: the first call returns start, the next
// start + 1. The lambda has to be mutable because it changes its own n.
std::function<std::uint64_t()> counter(std::uint64_t start) {
    return [n = start]() mutable { return n++; };
}

TEST(PagePolicy, FillsEachPlaceholderWithItsOwnNonce) {
    std::string text = "<style nonce=\"S\"></style><script nonce=\"X\" src=https://a></script><style nonce=\"S\">";
    // The text is changed in place, and the numbers come back in the order of their places in it.
    // The one "X" takes 7, the two "S" take 100 and 101.
    auto script = fill_nonces(text, "X", counter(7));
    auto style = fill_nonces(text, "S", counter(100));
    EXPECT_EQ(script, (std::vector<std::uint64_t>{7}));
    EXPECT_EQ(style, (std::vector<std::uint64_t>{100, 101}));
    EXPECT_EQ(text, "<style nonce=\"100\"></style><script nonce=\"7\" src=https://a></script><style nonce=\"101\">");
    std::string none = "nothing here";
    EXPECT_TRUE(fill_nonces(none, "S", counter(1)).empty());
    EXPECT_EQ(none, "nothing here");
}

// Nonces come before hashes, and both go behind the sources already there. Browsers ignore
// 'unsafe-inline' in a directive that also holds a nonce or a hash, so a style-src with nothing of
// its own to add has to stay untouched, or inline styles would stop working.
TEST(PagePolicy, ExtendsTheBuiltInPolicy) {
    const PolicyHash hashes[] = {{PolicyHash::Kind::script, "'sha256-A'"}, {PolicyHash::Kind::script, "'sha256-B'"}};
    PageNonces nonces{{11}, {21, 22}};
    EXPECT_EQ(build_page_policy(deployment::SECURITY_POLICY, hashes, nonces),
              "default-src 'self'; script-src 'self' https://cdn.jsdelivr.net 'nonce-11' 'sha256-A' 'sha256-B'; "
              "style-src 'self' 'unsafe-inline' 'nonce-21' 'nonce-22'; font-src 'self' data:; "
              "img-src 'self' data: https:; media-src 'self' https://media.orvela.pl; "
              "connect-src 'self' ipc: http://ipc.localhost blob: data:; object-src 'none'; "
              "base-uri 'self'; form-action 'self'; frame-ancestors 'self'");
    // Without nonces or hashes of its own, style-src stays as it is; the script
    // hashes still go into script-src.
    EXPECT_EQ(build_page_policy("script-src 'self'; style-src 'unsafe-inline'", hashes, {}),
              "script-src 'self' 'sha256-A' 'sha256-B'; style-src 'unsafe-inline'");
    // Nothing to add: the text comes back normalised.
    EXPECT_EQ(build_page_policy("  default-src  'self' ;; img-src * ;", {}, {}), "default-src 'self'; img-src *");
}

// A directive of its own replaces default-src for its kind of content. A new script-src or
// style-src therefore starts with 'self', or the app's own files would be blocked. A directive
// that exists without 'self' gets it as well, ahead of the nonces.
TEST(PagePolicy, CreatesMissingDirectivesAndAddsSelfOnce) {
    const PolicyHash hashes[] = {{PolicyHash::Kind::script, "'sha256-A'"}, {PolicyHash::Kind::style, "'sha256-S'"}};
    EXPECT_EQ(build_page_policy("default-src 'none'", hashes, PageNonces{{}, {5}}),
              "default-src 'none'; script-src 'self' 'sha256-A'; style-src 'self' 'nonce-5' 'sha256-S'");
    EXPECT_EQ(build_page_policy("script-src https://x", {}, PageNonces{{3}, {}}),
              "script-src https://x 'self' 'nonce-3'");
}

TEST(PagePolicy, RandomNoncesDiffer) {
    std::set<std::uint64_t> seen;
    // Among 64 draws there are 2016 pairs, so with evenly spread 64-bit numbers a chance repeat is
    // about 1 in 10^16.
    for (int i = 0; i < 64; ++i) seen.insert(random_nonce());
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace orvela::app

namespace orvela::app {
namespace {

// Random bytes against the decoders: the output is always valid UTF-8 that
// decodes to itself, and any URL resolves to a path without crashing.
TEST(PageRulesOnRandomInput, StayWellFormed) {
    // A xorshift generator with a fixed seed, so every run sees the same inputs. The state must
    // not be zero, because shifts and xors would then yield zero for ever.
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    // Bytes are picked one at a time, so the multi-byte characters in here usually arrive broken
    // up.
    const std::string_view alphabet = "%/?#.aZ09\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\xFF\xC0\xED\xA0";
    for (int i = 0; i < 20000; ++i) {
        std::string input;
        auto len = next() % 24;
        for (std::uint64_t k = 0; k < len; ++k) {
            input.push_back(next() % 3 == 0 ? static_cast<char>(next() & 0xFF) : alphabet[next() % alphabet.size()]);
        }
        auto fixed = utf8_lossy(input);
        // Well-formed text has to pass unchanged, and U+FFFD is itself well-formed, so a second
        // repair that alters anything shows that the first left something broken.
        ASSERT_EQ(utf8_lossy(fixed), fixed) << testing::PrintToString(input);
        auto path = page_path_of("orvela://localhost/" + input, ORIGIN);
        // Holds only if the repair comes after the escapes are decoded, since an input such as
        // "%FF" is plain ASCII until then.
        ASSERT_EQ(utf8_lossy(path), path) << testing::PrintToString(input);
        std::vector<std::uint8_t> body(input.begin(), input.end());
        ASSERT_FALSE(content_type_for(path, body).empty());
    }
}

}  // namespace
}  // namespace orvela::app
