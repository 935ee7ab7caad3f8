// Text codecs of the core: Z85, standard base64 and URL-safe base64.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvela::core {

// Z85 (ZeroMQ's base-85 text encoding). The input length must be a multiple of 4.
std::optional<std::string> z85_encode(std::span<const std::uint8_t> bytes);
// The text length must be a multiple of 5 and every character of the alphabet.
std::optional<std::vector<std::uint8_t>> z85_decode(std::string_view text);

// Standard base64 (RFC 4648 alphabet with "+" and "/"), with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// The same, written straight into a buffer of base64_encoded_size(bytes.size())
// characters (for messages that carry the text inside a larger one).
std::size_t base64_encoded_size(std::size_t byte_count);
void base64_encode_to(std::span<const std::uint8_t> bytes, char* out);
inline std::string base64_encode(std::string_view text) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Canonical standard base64: length a multiple of four, padding exactly where the
// data needs it, no other character (no blanks, no line breaks, no URL-safe
// letters), and the unused bits of the last character zero.
std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);

// URL-safe base64 (RFC 4648 section 5: "-" and "_") without padding, strictly: no
// "=", no other character, no length that leaves one character over, and the
// unused bits of the last character zero.
std::optional<std::vector<std::uint8_t>> base64url_decode_strict(std::string_view text);

}  // namespace orvela::core
