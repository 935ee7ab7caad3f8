/*
 * Turns the page's JSON argument into an AwsRequest and holds the tests for its method and
 * headers. read_aws_request takes an object or a positional array and hands each member to a small
 * reader that returns the value or an error text, so the first bad member ends the read. The other
 * public functions are plain tests on text with no shared state and can be called in any order.
 * They compare ASCII letters by hand, so the locale has no say in the result.
 */
#include "gateway/aws_request.hpp"

#include <array>

#include "core/args.hpp"

namespace orvela::gateway {
namespace {

using nlohmann::json;

// Here n is the count found, as in "invalid length 1, expected a tuple of size 2".
std::string invalid_length(std::size_t n, std::string_view expected) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::expected<std::string, std::string> read_string(const json& value) {
    if (!value.is_string()) return std::unexpected(core::invalid_type(value, "a string"));
    return value.get<std::string>();
}

// Null succeeds with an empty optional, while "" is a value: an empty string stays distinct from
// no string.
std::expected<std::optional<std::string>, std::string> read_optional_string(const json& value) {
    if (value.is_null()) return std::optional<std::string>();
    auto text = read_string(value);
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
}

// Each entry is checked from left to right, so the first fault met is the one reported: [1] fails
// on the type of its name, ["a"] on its length of 1. One bad entry fails the whole list. Repeated
// names are kept as separate pairs.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> read_headers(const json& value) {
    if (!value.is_array()) return std::unexpected(core::invalid_type(value, "a sequence"));
    std::vector<std::pair<std::string, std::string>> headers;
    headers.reserve(value.size());
    for (const auto& entry : value) {
        if (!entry.is_array()) return std::unexpected(core::invalid_type(entry, "a tuple of size 2"));
        if (entry.empty()) return std::unexpected(invalid_length(0, "a tuple of size 2"));
        auto name = read_string(entry[0]);
        if (!name) return std::unexpected(name.error());
        if (entry.size() < 2) return std::unexpected(invalid_length(entry.size(), "a tuple of size 2"));
        auto text = read_string(entry[1]);
        if (!text) return std::unexpected(text.error());
        if (entry.size() > 2) return std::unexpected(invalid_length(entry.size(), "fewer elements in array"));
        headers.emplace_back(std::move(*name), std::move(*text));
    }
    return headers;
}

constexpr std::string_view EXPECTING = "struct AwsRequest";

// Blanks, ":", control characters and non-ASCII bytes end in the default branch and are refused.
constexpr bool is_token_char(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
        case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

// Entries must be written in lower case, since equals_ascii_lower folds only the name it is given.
constexpr std::array<std::string_view, 8> DROPPED_REQUEST_HEADERS{
    "host", "content-length", "connection", "origin", "referer", "cookie", "accept-encoding", "transfer-encoding"};

}  // namespace

std::expected<AwsRequest, std::string> read_aws_request(const json& value) {
    AwsRequest request;
    if (value.is_array()) {
        // Elements are read in order, so a bad element is reported before a
        // short array is.
        const std::size_t n = value.size();
        // Each length test below comes before the element is indexed, because operator[] on a
        // const json array does not check its range. Two good strings alone give "invalid length
        // 2, expected struct AwsRequest with 4 elements".
        auto too_short = [&] {
            return std::unexpected(invalid_length(n, std::string(EXPECTING) + " with 4 elements"));
        };
        if (n < 1) return too_short();
        auto url = read_string(value[0]);
        if (!url) return std::unexpected(url.error());
        if (n < 2) return too_short();
        auto method = read_string(value[1]);
        if (!method) return std::unexpected(method.error());
        if (n < 3) return too_short();
        auto headers = read_headers(value[2]);
        if (!headers) return std::unexpected(headers.error());
        if (n < 4) return too_short();
        auto body = read_optional_string(value[3]);
        if (!body) return std::unexpected(body.error());
        // Tested last, so a fifth element is reported only when the first four were readable.
        if (n > 4) return std::unexpected(invalid_length(n, "fewer elements in array"));
        return AwsRequest{std::move(*url), std::move(*method), std::move(*headers), std::move(*body)};
    }
    if (!value.is_object()) return std::unexpected(core::invalid_type(value, EXPECTING));

    // The flags tell a missing member from an empty one, which the record alone cannot. body_b64
    // needs none, as missing and null mean the same. Key order is body_b64, headers, method, url,
    // so bad headers are reported before a bad url, and a wrong type before a missing field.
    bool has_url = false, has_method = false, has_headers = false;
    // The arguments arrive as a parsed object, so members are met in key order.
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        if (key == "url") {
            auto url = read_string(*it);
            if (!url) return std::unexpected(url.error());
            request.url = std::move(*url);
            has_url = true;
        } else if (key == "method") {
            auto method = read_string(*it);
            if (!method) return std::unexpected(method.error());
            request.method = std::move(*method);
            has_method = true;
        } else if (key == "headers") {
            auto headers = read_headers(*it);
            if (!headers) return std::unexpected(headers.error());
            request.headers = std::move(*headers);
            has_headers = true;
        } else if (key == "body_b64") {
            auto body = read_optional_string(*it);
            if (!body) return std::unexpected(body.error());
            request.body_b64 = std::move(*body);
        }
    }
    if (!has_url) return std::unexpected(std::string("missing field `url`"));
    if (!has_method) return std::unexpected(std::string("missing field `method`"));
    if (!has_headers) return std::unexpected(std::string("missing field `headers`"));
    return request;
}

bool is_http_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!is_token_char(c)) return false;
    return true;
}

// "get" becomes "GET"; "" and "GE T" are no tokens and give nullopt. The token test runs first, so
// the loop meets nothing but token characters.
std::optional<std::string> normalize_method(std::string_view method) {
    if (!is_http_token(method)) return std::nullopt;
    std::string out(method);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

// The second argument must already be lower case: a capital in it can never match. Comparing the
// sizes first keeps lower[i] in range.
bool equals_ascii_lower(std::string_view name, std::string_view lower) {
    if (name.size() != lower.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// Whole names are compared, so "Host" is dropped and "x-host" is not.
bool is_dropped_request_header(std::string_view name) {
    for (auto dropped : DROPPED_REQUEST_HEADERS)
        if (equals_ascii_lower(name, dropped)) return true;
    return false;
}

bool is_sendable_header(std::string_view name, std::string_view value) {
    if (!is_http_token(name)) return false;
    for (char c : value) {
        // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20. The
        // cast makes them 128 or more, so they pass; an empty value passes too.
        auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && c != '\t') || b == 0x7F) return false;
    }
    return true;
}

}  // namespace orvela::gateway
