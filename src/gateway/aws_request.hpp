// The page's request record and the checks it passes before anything is sent.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvela::gateway {

struct AwsRequest {
    std::string url;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;  // in the page's order
    std::optional<std::string> body_b64;                      // absent or null: no body
};

// Reads the `req` argument: an object with the keys url, method, headers and
// body_b64 (others ignored), or an array of exactly those four. The error is the
// reader's text ("missing field `url`", "invalid length 3, ...").
std::expected<AwsRequest, std::string> read_aws_request(const nlohmann::json& value);

// One or more token characters (RFC 9110): a method or a header name.
bool is_http_token(std::string_view text);

// The method upper-cased in ASCII when it is an HTTP token; nullopt otherwise.
std::optional<std::string> normalize_method(std::string_view method);

// Request header names never forwarded, compared in lower case.
bool is_dropped_request_header(std::string_view name);

// ASCII case-insensitive equality with a lower-case name.
bool equals_ascii_lower(std::string_view name, std::string_view lower);

// A header the HTTP client may send: the name a token, the value free of CR, LF,
// NUL and other control characters but tab.
bool is_sendable_header(std::string_view name, std::string_view value);

}  // namespace orvela::gateway
