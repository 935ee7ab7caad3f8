/*
 * Checks how the expiry and the email are read from a token's payload, and how they decide whether
 * the user is logged in. Test tokens are put together from plain JSON by the helpers and passed to
 * decode_token_claims. Its rule is that without a usable exp the claims are empty, email included,
 * and that bad input never causes another kind of failure. compute_login_state then compares exp
 * with a given time, so no test depends on the real clock.
 */
#include "core/session_claims.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/codecs.hpp"

namespace orvela::core {
namespace {

// The URL-safe, unpadded base64 of a text, as tokens carry their payload.
std::string b64url(std::string_view text) {
    std::string out = base64_encode(text);
    // Both replacements are one for one, so the length stays the same until the padding is
    // removed.
    for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

// The first and last segments are fixed text; the rows vary the payload between the two dots.
std::string token(std::string_view payload_json) { return "eyJhbGciOiJSUzI1NiJ9." + b64url(payload_json) + ".sig"; }

// When exp is nullopt, the row must leave email nullopt too, even if its payload contains one.
struct Case {
    std::string label;
    std::optional<std::string> token;
    std::optional<std::int64_t> exp;  // nullopt: the empty claims
    std::optional<std::string> email;
};

TEST(DecodeTokenClaims, Table) {
    const std::vector<Case> cases = {
        {"no token", std::nullopt, std::nullopt, std::nullopt},
        {"empty", std::string(), std::nullopt, std::nullopt},
        {"no dot", b64url(R"({"exp":5})"), std::nullopt, std::nullopt},
        {"valid", token(R"({"exp":2000000000,"email":"ala@orvela.pl"})"), 2000000000, "ala@orvela.pl"},
        {"one dot: all after it", "h." + b64url(R"({"exp":7})"), 7, std::nullopt},
        {"dot at the end: empty payload", "abc.", std::nullopt, std::nullopt},
        {"only the second of many segments", "h." + b64url(R"({"exp":8})") + ".x.y", 8, std::nullopt},
        {"padding at the end is dropped", "h." + b64url(R"({"exp":9})") + "==.s", 9, std::nullopt},
        {"standard alphabet refused", "h." + base64_encode(std::string_view("{\"exp\":1,\"email\":\"?\?>\"}")) + ".s",
         std::nullopt, std::nullopt},
        {"blank inside refused", "h.eyJle HAiOjF9.s", std::nullopt, std::nullopt},
        {"not JSON", token("exp=5"), std::nullopt, std::nullopt},
        {"trailing text after JSON", token(R"({"exp":5} x)"), std::nullopt, std::nullopt},
        {"white space around JSON", token(" \n{\"exp\":5}\t "), 5, std::nullopt},
        {"byte-order mark", token("\xEF\xBB\xBF{\"exp\":5}"), std::nullopt, std::nullopt},
        {"invalid UTF-8", token("{\"exp\":5,\"email\":\"\xff\"}"), std::nullopt, std::nullopt},
        {"not an object", token("[1,2]"), std::nullopt, std::nullopt},
        {"exp missing", token(R"({"email":"a@b"})"), std::nullopt, std::nullopt},
        {"exp null", token(R"({"exp":null,"email":"a@b"})"), std::nullopt, std::nullopt},
        {"exp as text", token(R"({"exp":"2000000000","email":"a@b"})"), std::nullopt, std::nullopt},
        {"exp with fraction", token(R"({"exp":5.0,"email":"a@b"})"), std::nullopt, std::nullopt},
        {"exp with exponent", token(R"({"exp":5e3,"email":"a@b"})"), std::nullopt, std::nullopt},
        {"exp at the 64-bit maximum", token(R"({"exp":9223372036854775807})"), INT64_MAX, std::nullopt},
        {"exp above the 64-bit maximum", token(R"({"exp":9223372036854775808,"email":"a@b"})"), std::nullopt,
         std::nullopt},
        {"exp far above", token(R"({"exp":99999999999999999999,"email":"a@b"})"), std::nullopt, std::nullopt},
        {"negative exp", token(R"({"exp":-5,"email":"a@b"})"), -5, "a@b"},
        {"email a number", token(R"({"exp":5,"email":42})"), 5, std::nullopt},
        {"email empty", token(R"({"exp":5,"email":""})"), 5, ""},
        {"email with Polish letters", token(R"({"exp":5,"email":"żółw@orvela.pl"})"), 5, "żółw@orvela.pl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SessionClaims claims = decode_token_claims(c.token);
        EXPECT_EQ(claims.exp, c.exp);
        EXPECT_EQ(claims.email, c.email);
    }
}

TEST(DecodeTokenClaims, RandomTokensGiveEitherNoClaimsOrAnExp) {
    // Payloads cut and mangled from a valid one: the decoder must never fail
    // in any other way than giving the empty claims.
    const std::string valid = b64url(R"({"exp":2000000000,"email":"a@b.pl","x":[1,{"y":null}]})");
    std::mt19937 rng(99);
    for (int round = 0; round < 5000; ++round) {
        // The cut may keep anything from no characters to the complete payload.
        std::string payload = valid.substr(0, rng() % (valid.size() + 1));
        // Up to three edits, each writing any byte value, can also put in a dot and so move the
        // end of the segment.
        for (int edits = rng() % 4; edits > 0 && !payload.empty(); --edits)
            payload[rng() % payload.size()] = static_cast<char>(rng() % 256);
        SessionClaims claims = decode_token_claims("h." + payload + (rng() % 2 ? ".s" : ""));
        // An edit may leave valid JSON with a different exp, so the number itself is not checked,
        // just that an email never comes without an exp.
        if (!claims.exp) {
            EXPECT_FALSE(claims.email.has_value());
        }
    }
}

// The expiry second itself is already too late: with exp 100 the user is logged in at 99 and
// logged out at 100. The email is withheld as soon as the login has ended, although the claims
// still hold it.
TEST(ComputeLoginState, LoggedInOnlyBeforeExp) {
    const SessionClaims claims{100, "a@b"};
    EXPECT_FALSE(compute_login_state(claims, 100).logged_in);
    EXPECT_EQ(compute_login_state(claims, 100).email, std::nullopt);
    EXPECT_TRUE(compute_login_state(claims, 99).logged_in);
    EXPECT_EQ(compute_login_state(claims, 99).email, "a@b");
    EXPECT_FALSE(compute_login_state(SessionClaims{}, 0).logged_in);
    // A clock before 1970 reads 0: every positive exp is valid, a negative one is not.
    EXPECT_TRUE(compute_login_state(SessionClaims{1, std::nullopt}, 0).logged_in);
    EXPECT_FALSE(compute_login_state(SessionClaims{-5, "a@b"}, 0).logged_in);
}

}  // namespace
}  // namespace orvela::core
