// Following a backend's redirects by hand, so that every hop passes the gate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/url.hpp"

namespace orvela::gateway {

inline constexpr int MAX_REDIRECTS = 10;

// The request as it goes out on the current hop.
struct OutgoingRequest {
    core::Url url;
    std::string method;                                       // upper-cased token
    std::vector<std::pair<std::string, std::string>> headers;  // the page's, in order
    std::optional<std::vector<std::uint8_t>> body;
};

bool is_redirect_status(std::uint16_t status);

// The Location value read against the URL it came from, by the URL Standard;
// nullopt when it is no URL.
std::optional<core::Url> resolve_location(const core::Url& from, std::string_view location);

// The next hop's request: 301/302 turn a POST, 303 anything but GET and HEAD,
// into a GET without a body (and without the headers that describe one);
// 307/308 keep method and body. The authorization header stays only while the
// host stays the same.
OutgoingRequest follow_redirect(OutgoingRequest request, std::uint16_t status, core::Url next);

}  // namespace orvela::gateway
