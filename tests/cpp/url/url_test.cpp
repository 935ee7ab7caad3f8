#include "core/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <iterator>
#include <random>

#include <nlohmann/json.hpp>

namespace orvela::core {
namespace {

struct HrefCase {
    const char* input;
    const char* href;  // nullptr: the input does not parse
};

// Serialisations, from the URL Standard's examples and its parsing rules.
const HrefCase HREF_CASES[] = {
    // Scheme and host are lower-cased, a default port is dropped, an empty path
    // of a special scheme becomes "/".
    {"HTTPS://EXAMPLE.COM", "https://example.com/"},
    {"https://example.com:443/x", "https://example.com/x"},
    {"HTTPs://API.ORVELA.PL:0443/x", "https://api.orvela.pl/x"},
    {"http://example.com:80/", "http://example.com/"},
    {"ws://example.com:80/", "ws://example.com/"},
    {"wss://example.com:443/", "wss://example.com/"},
    {"ftp://example.com:21/", "ftp://example.com/"},
    {"https://example.com:8443/", "https://example.com:8443/"},
    {"https://example.com:/", "https://example.com/"},
    {"http://example.com:65535/", "http://example.com:65535/"},
    {"http://example.com:65536/", nullptr},
    {"http://example.com:8a/", nullptr},
    // Outer blanks and C0 controls go; tabs and line breaks go everywhere.
    {"  https://example.com/  ", "https://example.com/"},
    {"https://exa\tmple.com/a\nb", "https://example.com/ab"},
    // Slashes after a special scheme.
    {"https:example.com/x", "https://example.com/x"},
    {"https:///example.com/x", "https://example.com/x"},
    {"https://example.com\\a\\b", "https://example.com/a/b"},
    {"https://", nullptr},
    {"https://?x", nullptr},
    // Credentials.
    {"https://user:pass@example.com/", "https://user:pass@example.com/"},
    {"https://:pass@example.com/", "https://:pass@example.com/"},
    {"https://@example.com/", "https://example.com/"},
    {"https://a@b@example.com/", "https://a%40b@example.com/"},
    {"https://a:b:c@example.com/", "https://a:b%3Ac@example.com/"},
    {"https://us er@example.com/", "https://us%20er@example.com/"},
    {"https://api.orvela.pl:443@evil.com/", "https://api.orvela.pl:443@evil.com/"},
    {"https://evil.com\\@api.orvela.pl/", "https://evil.com/@api.orvela.pl/"},
    // Hosts: percent-decoded, IDNA, forbidden code points.
    {"https://ex%41mple.com/", "https://example.com/"},
    {"https://ex%2541mple.com/", nullptr},
    {"https://a%20b.com/", nullptr},
    {"https://ex%00ample.com/", nullptr},
    {"https://api.orvela.pl%2F@evil/", "https://api.orvela.pl%2F@evil/"},
    {"https://b\xC3\xBC" "cher.de/", "https://xn--bcher-kva.de/"},
    {"https://B\xC3\x9C" "CHER.de/", "https://xn--bcher-kva.de/"},
    {"https://xn--bcher-KVA.de/", "https://xn--bcher-kva.de/"},
    {"https://fa\xC3\x9F.de/", "https://xn--fa-hia.de/"},  // non-transitional: ß stays
    {"https://\xEF\xBC\xA5\xEF\xBC\xB8.com/", "https://ex.com/"},  // full-width letters
    {"https://\xE2\x98\x83.com/", "https://xn--n3h.com/"},
    {"https://xn--a.com/", nullptr},  // broken punycode
    {"https://example.com./", "https://example.com./"},
    {"https://a..b/", "https://a..b/"},
    {"https://a_b.com/", "https://a_b.com/"},
    {"http://ex ample.com/", nullptr},
    {"http://exa<mple.com/", nullptr},
    {"http://exa^mple.com/", nullptr},
    {"http://exa|mple.com/", nullptr},
    // IPv4, in every form the parser takes.
    {"https://192.168.0.1/", "https://192.168.0.1/"},
    {"https://0x7f.1/", "https://127.0.0.1/"},
    {"https://0300.0250.0.1/", "https://192.168.0.1/"},
    {"https://4294967295/", "https://255.255.255.255/"},
    {"https://0/", "https://0.0.0.0/"},
    {"https://1.2.3./", "https://1.2.0.3/"},
    {"https://4294967296/", nullptr},
    {"https://1.2.3.4.5/", nullptr},
    {"https://1.2.3.256/", nullptr},
    {"https://1.2.3.09/", nullptr},
    {"https://foo.0x/", nullptr},
    {"https://foo.09/", nullptr},
    // IPv6.
    {"https://[::1]/", "https://[::1]/"},
    {"https://[0:0:0:0:0:0:0:1]:8443/x", "https://[::1]:8443/x"},
    {"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/"},
    {"http://[0:0:1:0:0:0:0:0]/", "http://[0:0:1::]/"},
    {"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/"},
    {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
    {"https://[1::2::3]/", nullptr},
    {"https://[::1/", nullptr},
    {"https://[fe80::1%25eth0]/", nullptr},
    // Paths: dot segments and the path percent-encode set.
    {"https://example.com/a/b/../c/./d", "https://example.com/a/c/d"},
    {"https://example.com/%2e/%2E%2e/x", "https://example.com/x"},
    {"https://example.com/a/..", "https://example.com/"},
    {"https://example.com/a/.", "https://example.com/a/"},
    {"https://example.com/..", "https://example.com/"},
    {"https://example.com/a b/c\"d<e>f`g{h}i^j", "https://example.com/a%20b/c%22d%3Ce%3Ef%60g%7Bh%7Di%5Ej"},
    {"https://example.com/\xC3\xBC", "https://example.com/%C3%BC"},
    {"https://example.com/%zz", "https://example.com/%zz"},
    // Query and fragment sets; ' is encoded in the query of special schemes only.
    {"https://example.com/?a b\"c<d>e'f`g", "https://example.com/?a%20b%22c%3Cd%3Ee%27f`g"},
    {"foo://example.com/?a b'c", "foo://example.com/?a%20b'c"},
    {"https://example.com/#a b\"c<d>e`f'g", "https://example.com/#a%20b%22c%3Cd%3Ee%60f'g"},
    {"https://example.com/a?b#c#d", "https://example.com/a?b#c#d"},
    {"https://example.com/?q=%zz&t=\xC3\xBC", "https://example.com/?q=%zz&t=%C3%BC"},
    // Other schemes: opaque paths, opaque hosts.
    {"mailto:User@Example.COM", "mailto:User@Example.COM"},
    {"data:text/plain,a b ?x", "data:text/plain,a b%20?x"},
    {"javascript:alert(1)", "javascript:alert(1)"},
    {"foo:/x/y", "foo:/x/y"},
    {"foo://HoSt:99/x", "foo://HoSt:99/x"},
    {"foo:///x", "foo:///x"},
    {"foo:/.//x", "foo:/.//x"},
    {"foo://a b/x", nullptr},
    // file URLs.
    {"file:///C:/x", "file:///C:/x"},
    {"file:///C|/x/../..", "file:///C:/"},
    {"file://localhost/etc/passwd", "file:///etc/passwd"},
    {"file:/etc/passwd", "file:///etc/passwd"},
    {"file://HOST/x", "file://host/x"},
    // No scheme: there is no base URL to resolve against.
    {"/relative", nullptr},
    {"relative", nullptr},
    {"1https://x/", nullptr},
    {"", nullptr},
    // Ill-formed UTF-8 is read as U+FFFD.
    {"https://example.com/\xFF", "https://example.com/%EF%BF%BD"},
};

TEST(ParseUrl, SerialisesLikeTheUrlStandard) {
    for (const auto& c : HREF_CASES) {
        auto url = parse_url(c.input);
        if (!c.href) {
            EXPECT_FALSE(url) << c.input << " parsed as " << url->href();
            continue;
        }
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->href(), c.href) << c.input;
    }
}

TEST(ParseUrl, SplitsTheComponentsTheGateLooksAt) {
    auto url = parse_url("HTTPS://us%65r:p%40ss@API.Orvela.PL:443/a/../b?x=1&y#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->username, "us%65r");
    EXPECT_EQ(url->password, "p%40ss");
    EXPECT_EQ(url->host, "api.orvela.pl");
    EXPECT_EQ(url->port, std::nullopt);
    EXPECT_EQ(url->path, "/b");
    EXPECT_EQ(url->query, "x=1&y");
    EXPECT_EQ(url->fragment, "frag");
    EXPECT_FALSE(url->opaque_path);

    auto other_port = parse_url("https://api.orvela.pl:8443/");
    ASSERT_TRUE(other_port);
    EXPECT_EQ(other_port->port, 8443);

    auto data = parse_url("data:text/plain,hi");
    ASSERT_TRUE(data);
    EXPECT_EQ(data->host, std::nullopt);
    EXPECT_TRUE(data->opaque_path);
    EXPECT_EQ(data->path, "text/plain,hi");

    // An empty query and an empty fragment are kept apart from none.
    auto empty = parse_url("https://a.pl/?#");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->query, "");
    EXPECT_EQ(empty->fragment, "");
    EXPECT_EQ(empty->href(), "https://a.pl/?#");
}

TEST(ParseUrl, SerialisationParsesBackToItself) {
    for (const auto& c : HREF_CASES) {
        if (!c.href) continue;
        auto again = parse_url(c.href);
        ASSERT_TRUE(again) << c.href;
        EXPECT_EQ(again->href(), c.href);
    }
}

// Random inputs built from the pieces the rules care about: whatever parses
// must serialise to a URL that parses back to itself, and nothing may crash.
TEST(ParseUrl, RandomInputsSerialiseToFixedPoints) {
    const std::vector<std::string> starts{"https://", "http://", "HTTPS:", "https:/", "https:\\\\", "foo://",
                                          "foo:",     "file://", "file:",  "ws://",   "x:/",          "mailto:"};
    const std::vector<std::string> pieces{
        "a", "B", "\xC3\xBC", "\xC3\x9F", "xn--", "0x", "1", ".", "..", "%2e", "%41", "%", "%zz", "@", ":", "/", "\\",
        "?", "#", "[", "]", "::", "1.2.3.4", " ", "\t", "\"", "<", "^", "|", "\xEF\xBC\xA1", "\xEF\xBC\x8E",
        "\xE2\x80\x8D", "\xD8\x80", "-", "_", "80", "443", "65536", "0", "09", "%00", "\xFF", "\xC3", "C:", "c|"};
    std::mt19937 rng(20261221);
    int parsed = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string input = starts[rng() % starts.size()];
        for (int n = 1 + int(rng() % 8); n > 0; --n) input += pieces[rng() % pieces.size()];
        auto url = parse_url(input);
        if (!url) continue;
        ++parsed;
        const std::string href = url->href();
        auto again = parse_url(href);
        ASSERT_TRUE(again) << input << " -> " << href;
        EXPECT_EQ(again->href(), href) << input;
    }
    EXPECT_GT(parsed, 5000);
}

// The web-platform-tests cases that carry a base, relative and absolute alike.
// The stored copy of the suite predates the URL Standard adding "^" to the path
// percent-encode set, which the parser follows: those two paths are expected in
// the Standard's present form.
TEST(ParseUrlWithBase, AgreesWithTheWebPlatformTests) {
    const std::map<std::string, std::string> caret_in_path = {
        {"foo://host/ !\"$%&'()*+,-./:;<=>@[\\]^_`{|}~",
         "foo://host/%20!%22$%&'()*+,-./:;%3C=%3E@[\\]%5E_%60%7B|%7D~"},
        {"wss://host/ !\"$%&'()*+,-./:;<=>@[\\]^_`{|}~",
         "wss://host/%20!%22$%&'()*+,-./:;%3C=%3E@[/]%5E_%60%7B|%7D~"},
    };
    std::ifstream in(std::string(ORVELA_SOURCE_DIR) + "/tests/fixtures/url-cases-with-base.json");
    ASSERT_TRUE(in);
    auto data = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    int checked = 0;
    for (const auto& c : data["cases"]) {
        const std::string input = c[0], base_text = c[1];
        auto base = parse_url(base_text);
        ASSERT_TRUE(base) << base_text;
        auto url = parse_url(input, *base);
        ++checked;
        if (c[2].is_null()) {
            EXPECT_FALSE(url) << input << " against " << base_text << " parsed as " << url->href();
            continue;
        }
        ASSERT_TRUE(url) << input << " against " << base_text;
        auto now = caret_in_path.find(input);
        EXPECT_EQ(url->href(), now != caret_in_path.end() ? now->second : c[2].get<std::string>())
            << input << " against " << base_text;
    }
    EXPECT_GT(checked, 500);
}

// file URLs read against a file base: the drive letter of the base stays for
// a path from the root, a new drive letter replaces the whole path.
TEST(ParseUrlWithBase, FileUrlsKeepOrReplaceTheDriveLetter) {
    struct Case {
        const char* input;
        const char* base;
        const char* href;
    } cases[] = {
        {"d", "file:///C:/a/b", "file:///C:/a/d"},
        {"/x", "file:///C:/a/b", "file:///C:/x"},
        {"\\x", "file:///C:/a/b", "file:///C:/x"},
        {"//h/x", "file:///C:/a/b", "file://h/x"},
        {"C|/y", "file:///D:/a/b", "file:///C:/y"},
        {"..\\..\\..\\z", "file:///C:/a/b", "file:///C:/z"},
        {"?q", "file:///a/b", "file:///a/b?q"},
        {"", "file://host/a", "file://host/a"},
        {"/x", "file://host/a", "file://host/x"},
    };
    for (const auto& c : cases) {
        auto base = parse_url(c.base);
        ASSERT_TRUE(base) << c.base;
        auto url = parse_url(c.input, *base);
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->href(), c.href) << c.input << " against " << c.base;
    }
}

}  // namespace
}  // namespace orvela::core
