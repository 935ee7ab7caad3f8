/*
 * Checks the text encodings for binary data: Z85, standard base64 and URL-safe base64 without
 * padding. Published or hand-checked pairs fix the alphabets, round trips cover the wide range of
 * byte values, and tables of near misses fix what the strict decoders refuse. A refusal is an
 * empty result, not an exception or a partly decoded text.
 */
#include "core/codecs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace orvela::core {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Z85, EncodesThePublishedTestVector) {
    const std::vector<std::uint8_t> vector{0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    EXPECT_EQ(z85_encode(vector), "HelloWorld");
    EXPECT_EQ(z85_decode("HelloWorld"), vector);
}

TEST(Z85, RoundTripsSixteenRandomBytesIntoTwentyCharacters) {
    // The fixed seed gives the same keys on each run, so a failing round can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::uint8_t> key(16);
        for (auto& b : key) b = std::uint8_t(rng());
        auto text = z85_encode(key);
        ASSERT_TRUE(text);
        // Z85 turns 4 bytes into 5 characters, so 16 bytes make four groups and 20 characters.
        EXPECT_EQ(text->size(), 20u);
        // Without quotes and backslashes the text can stand in a quoted string with no escapes.
        EXPECT_EQ(text->find_first_of("\"\\"), std::string::npos);
        EXPECT_EQ(z85_decode(*text), key);
    }
}

TEST(Z85, RefusesBadLengthsAndCharacters) {
    EXPECT_FALSE(z85_encode(bytes("abc")));
    // The two literals join into HelloW, six characters, which is not a multiple of five.
    EXPECT_FALSE(z85_decode("Hello"  "W"));
    EXPECT_FALSE(z85_decode("Hello World"));
    // The character # is the highest digit, 84, so five of them give 85^5 - 1 = 4437053124, which
    // doesn't fit in 32 bits.
    EXPECT_FALSE(z85_decode("#####"));  // above 2^32 - 1
}

TEST(Base64, EncodesWithPadding) {
    struct Case { std::string_view in, out; };
    for (auto [in, out] : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                           Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"},
                           Case{"\xfb\xff", "+/8="}})
        EXPECT_EQ(base64_encode(in), out) << in;
}

TEST(Base64, EveryByteAtEveryPositionRoundTrips) {
    // Every byte value in each of the three places of a group, and every length
    // of the last group, back through the strict decoder.
    std::vector<std::uint8_t> all;
    // The byte at the chosen place counts up while its two neighbours count down, so a bit taken
    // from the wrong neighbour shows. That makes 3 * 256 * 3 = 2304 bytes, a multiple of three.
    for (int place = 0; place < 3; ++place)
        for (int b = 0; b < 256; ++b)
            for (int p = 0; p < 3; ++p) all.push_back(p == place ? std::uint8_t(b) : std::uint8_t(255 - b));
    // Cutting 0, 1 or 2 bytes leaves a last group of 3, 2 or 1; the three texts are all 3072
    // characters long and differ in their padding.
    for (std::size_t cut = 0; cut < 3; ++cut) {
        std::span<const std::uint8_t> data(all.data(), all.size() - cut);
        std::string text = base64_encode(data);
        EXPECT_EQ(text.size(), base64_encoded_size(data.size()));
        auto back = base64_decode_strict(text);
        ASSERT_TRUE(back) << cut;
        EXPECT_TRUE(std::ranges::equal(*back, data)) << cut;
    }
}

// One byte sequence must have one accepted spelling. Zg== and Zh== would both give f if spare bits
// were ignored: g is 32, binary 100000, and h is 33, binary 100001, whose last four bits belong to
// no byte.
TEST(Base64, StrictDecodingAcceptsOnlyTheCanonicalForm) {
    struct Case { std::string_view text; std::optional<std::string_view> decoded; };
    const Case cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9vYmFy", "foobar"},
        {"+/8=", "\xfb\xff"},
        {"Zg", std::nullopt},          // padding left off
        {"Zg=", std::nullopt},         // short padding
        {"Zg===", std::nullopt},
        {"Zh==", std::nullopt},        // unused bits not zero
        {"Zm9=", std::nullopt},
        {"Zm9v\n", std::nullopt},      // line break
        {"Zm 9v", std::nullopt},
        {"Zm9v Zg==", std::nullopt},
        {"-_8=", std::nullopt},        // URL-safe letters
        {"Z===", std::nullopt},
        {"====", std::nullopt},
        {"Zg==Zg==", std::nullopt},    // padding inside
    };
    for (const auto& c : cases) {
        auto got = base64_decode_strict(c.text);
        if (c.decoded) {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(std::string(got->begin(), got->end()), *c.decoded) << c.text;
        } else {
            EXPECT_FALSE(got) << c.text;
        }
    }
}

// Same strictness with - and _ in place of + and /, and with padding refused instead of required.
// A single leftover digit carries 6 bits, too few for a byte.
TEST(Base64Url, StrictDecodingWithoutPadding) {
    struct Case { std::string_view text; std::optional<std::string_view> decoded; };
    const Case cases[] = {
        {"", ""},
        {"Zg", "f"},
        {"Zm8", "fo"},
        {"-_8", "\xfb\xff"},
        {"Zg==", std::nullopt},        // padding is the caller's to strip
        {"+/8", std::nullopt},         // standard alphabet
        {"Z", std::nullopt},           // one digit over
        {"Zh", std::nullopt},          // unused bits
        {"Zm 8", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = base64url_decode_strict(c.text);
        if (c.decoded) {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(std::string(got->begin(), got->end()), *c.decoded) << c.text;
        } else {
            EXPECT_FALSE(got) << c.text;
        }
    }
}

}  // namespace
}  // namespace orvela::core
