// Small text rules shared by every layer: UTF-8 decoding and hexadecimal digits.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvela::core {

// The value of one hexadecimal digit (either case), or -1.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes one UTF-8 sequence at text[i]. On success returns the scalar value and
// advances i past it; on failure returns nullopt and advances i past the maximal
// ill-formed subpart (at least one byte), as the Unicode replacement rule counts.
std::optional<char32_t> next_utf8_scalar(std::string_view text, std::size_t& i);

bool is_valid_utf8(std::string_view text);

// The text with every maximal ill-formed subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// "%XX" with two hexadecimal digits becomes that byte; every other character stays.
std::string percent_decode(std::string_view text);

// Number of scalar values (each ill-formed subpart counts as one).
std::size_t utf8_length(std::string_view text);

}  // namespace orvela::core
