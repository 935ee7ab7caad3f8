#include "core/session_claims.hpp"

#include <nlohmann/json.hpp>

#include "core/codecs.hpp"

namespace orvela::core {

SessionClaims decode_token_claims(const std::optional<std::string>& token) {
    if (!token) return {};
    const std::string_view text = *token;
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) return {};
    std::string_view payload = text.substr(dot + 1);
    if (auto next = payload.find('.'); next != std::string_view::npos) payload = payload.substr(0, next);
    while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);

    auto bytes = base64url_decode_strict(payload);
    if (!bytes) return {};
    // A byte-order mark is not white space; the parser would skip it.
    if (bytes->size() >= 3 && (*bytes)[0] == 0xEF && (*bytes)[1] == 0xBB && (*bytes)[2] == 0xBF) return {};
    // The parser checks UTF-8 and refuses anything after the value but white space.
    auto value = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) return {};

    auto exp = value.find("exp");
    if (exp == value.end()) return {};
    SessionClaims claims;
    if (exp->is_number_unsigned()) {
        auto n = exp->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(INT64_MAX)) return {};
        claims.exp = static_cast<std::int64_t>(n);
    } else if (exp->is_number_integer()) {
        claims.exp = exp->get<std::int64_t>();
    } else {
        return {};  // another type, a fraction or an exponent, or beyond 64 bits
    }
    if (auto email = value.find("email"); email != value.end() && email->is_string())
        claims.email = email->get<std::string>();
    return claims;
}

LoginState compute_login_state(const SessionClaims& claims, std::int64_t now) {
    LoginState state;
    state.logged_in = claims.exp && now < *claims.exp;
    if (state.logged_in) state.email = claims.email;
    return state;
}

}  // namespace orvela::core
