// URLs by the WHATWG URL Standard: parsing with or without a base, and serialisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvela::core {

struct Url {
    std::string scheme;                   // lower case, without ":"
    std::string username;                 // percent-encoded, as serialised
    std::string password;                 // percent-encoded, as serialised
    std::optional<std::string> host;      // serialised host: lower case, ASCII (IDNA), IPv6 in brackets
    std::optional<std::uint16_t> port;    // absent for the scheme's default port
    std::string path;                     // serialised path ("/" for an empty path of a special scheme)
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"
    bool opaque_path = false;             // "mailto:x", "data:..."

    // The URL's serialisation (its href).
    [[nodiscard]] std::string href() const;
};

// Parses an absolute URL without a base; nullopt when it does not parse.
std::optional<Url> parse_url(std::string_view input);

// Parses input against base as a browser resolves a link: a relative
// reference, a scheme-relative one ("//host"), "https:path" on an https base,
// and so on; nullopt when it does not parse.
std::optional<Url> parse_url(std::string_view input, const Url& base);

}  // namespace orvela::core
