// Reading a backend response's head as the HTTP client hands it over, and what
// of it reaches the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/stream_events.hpp"

namespace orvela::gateway {

// A response header as the page may see it: no pair when the value holds a byte
// other than tab or 0x20..0x7E. The name is passed in lower case.
std::optional<HeaderPair> response_header_pair(std::string_view name, std::string_view value);

// The standard reason phrase of a status code, or "" for a code without one.
std::string_view reason_phrase(std::uint16_t status);

// One response head, built from the client's header lines. Every status line
// (interim answers, redirects) starts a new head.
struct ResponseHead {
    std::uint16_t status = 0;
    std::vector<HeaderPair> fields;  // lower-case names, values as received, in arrival order
    bool complete = false;           // the blank line after the fields was seen

    // Feeds one line (with or without its CR LF). Returns false for a status line
    // that cannot be read.
    bool add_line(std::string_view line);

    // The fields for the page: grouped by name in first-seen order, each value
    // through response_header_pair.
    [[nodiscard]] std::vector<HeaderPair> page_headers() const;
    // The first content-type value when it is printable ASCII (tab allowed).
    [[nodiscard]] std::optional<std::string> content_type() const;
    [[nodiscard]] const std::string* first(std::string_view name) const;
};

}  // namespace orvela::gateway
