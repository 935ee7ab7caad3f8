// The rules of the sign-in session: what the core reads of the page's login
// token and when it counts as signed in. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.hpp"

namespace orvela::core {

// The answer of session_update.
struct LoginState {
    bool logged_in = false;
    std::optional<std::string> email;  // only while logged in
};

// Reads the claims of the token's payload (its second "."-separated segment,
// URL-safe base64 without padding, holding a JSON object), without checking any
// signature. Every defect gives the empty claims.
SessionClaims decode_token_claims(const std::optional<std::string>& token);

// Logged in while exp is present and now < exp.
LoginState compute_login_state(const SessionClaims& claims, std::int64_t now);

}  // namespace orvela::core
