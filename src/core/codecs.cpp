/*
 * Turns bytes into Z85 or base64 text and back, without shared mutable state. The reverse tables
 * are computed at compile time from the alphabets above them, so each character has one definition
 * of its value. Both base64 decoders end in decode_digits; the standard one first strips the
 * padding. A decoder that meets bad input returns nullopt, never a partial result.
 */
#include "core/codecs.hpp"

#include <array>
#include <cstring>

namespace orvela::core {
namespace {

constexpr std::string_view Z85_ALPHABET =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

constexpr std::string_view B64_STD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view B64_URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Reverse table: character to value, -1 for a character outside the alphabet.
template <std::size_t N>
constexpr std::array<int, 256> reverse_table(std::string_view alphabet) {
    std::array<int, 256> t{};
    // Zero is a real digit value, so unused entries need -1 to be told apart.
    for (auto& v : t) v = -1;
    for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = int(i);
    return t;
}

constexpr auto Z85_REV = reverse_table<85>(Z85_ALPHABET);
constexpr auto B64_STD_REV = reverse_table<64>(B64_STD);
constexpr auto B64_URL_REV = reverse_table<64>(B64_URL);

// Decodes base64 digits (no padding) of one alphabet. A length that leaves one
// digit over, a character outside the alphabet or non-zero unused bits fail.
std::optional<std::vector<std::uint8_t>> decode_digits(std::string_view text,
                                                       const std::array<int, 256>& rev) {
    // One leftover digit carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = rev[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        // acc holds the bits not yet written and bits counts them. For TWE the digits 19, 22, 4
        // give 1238 after two steps: byte 77, remainder 6. Then 6 * 64 + 4 = 388 gives byte 97,
        // remainder 0. TWF would leave 1 and fail below.
        acc = (acc << 6) | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(std::uint8_t(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    if (acc != 0) return std::nullopt;  // unused bits of the last digit must be zero
    return out;
}

}  // namespace

std::optional<std::string> z85_encode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(bytes.size() / 4 * 5);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        std::uint32_t value = (std::uint32_t(bytes[i]) << 24) | (std::uint32_t(bytes[i + 1]) << 16) |
                              (std::uint32_t(bytes[i + 2]) << 8) | std::uint32_t(bytes[i + 3]);
        char group[5];
        // Fills the group from its last digit; five digits suffice because 85^5 exceeds 2^32.
        // Bytes 0, 0, 0, 86 give 00011.
        for (int d = 4; d >= 0; --d) {
            group[d] = Z85_ALPHABET[value % 85];
            value /= 85;
        }
        out.append(group, 5);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> z85_decode(std::string_view text) {
    if (text.size() % 5 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 5 * 4);
    for (std::size_t i = 0; i < text.size(); i += 5) {
        // Needs 64 bits because five digits reach 85^5 - 1 = 4437053124, above the 32-bit limit;
        // the text ##### has that value and is refused below.
        std::uint64_t value = 0;
        for (std::size_t d = 0; d < 5; ++d) {
            int v = Z85_REV[static_cast<unsigned char>(text[i + d])];
            if (v < 0) return std::nullopt;
            value = value * 85 + std::uint64_t(v);
        }
        if (value > 0xFFFFFFFFu) return std::nullopt;
        for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(value >> s));
    }
    return out;
}

// Rounds up to whole groups of three: 4 bytes give 8 characters, 0 bytes give 0.
std::size_t base64_encoded_size(std::size_t byte_count) { return (byte_count + 2) / 3 * 4; }

void base64_encode_to(std::span<const std::uint8_t> bytes, char* out) {
    // Two digits per table entry: one look-up for each 12 bits of input.
    static constexpr auto PAIRS = [] {
        std::array<std::array<char, 2>, 4096> pairs{};
        for (std::size_t v = 0; v < pairs.size(); ++v) pairs[v] = {B64_STD[v >> 6], B64_STD[v & 63]};
        return pairs;
    }();
    const std::uint8_t* in = bytes.data();
    const std::size_t groups = bytes.size() / 3;
    for (std::size_t g = 0; g < groups; ++g, in += 3, out += 4) {
        // The 24 bits split into two 12-bit table indexes: bytes 77, 97, 110 give 1238 and 366,
        // hence TW and Fu.
        const std::uint32_t v = (std::uint32_t(in[0]) << 16) | (std::uint32_t(in[1]) << 8) | in[2];
        std::memcpy(out, PAIRS[v >> 12].data(), 2);
        std::memcpy(out + 2, PAIRS[v & 4095].data(), 2);
    }
    // The pointer in now stands past the full groups. One leftover byte gives two digits and two
    // "=", two bytes give three digits and one "=": byte 77 alone becomes TQ==.
    if (std::size_t rest = bytes.size() - groups * 3; rest > 0) {
        std::uint32_t v = std::uint32_t(in[0]) << 16;
        if (rest == 2) v |= std::uint32_t(in[1]) << 8;
        out[0] = B64_STD[v >> 18];
        out[1] = B64_STD[(v >> 12) & 63];
        out[2] = rest == 2 ? B64_STD[(v >> 6) & 63] : '=';
        out[3] = '=';
    }
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out(base64_encoded_size(bytes.size()), '\0');
    base64_encode_to(bytes, out.data());
    return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two "=" are stripped, so ==== still leaves == for the search below to refuse.
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    std::string_view digits = text.substr(0, text.size() - pad);
    // "=" anywhere else, or a final group of fewer than two digits, is not canonical.
    if (digits.find('=') != std::string_view::npos) return std::nullopt;
    return decode_digits(digits, B64_STD_REV);
}

std::optional<std::vector<std::uint8_t>> base64url_decode_strict(std::string_view text) {
    // Needs no padding check, since "=" is not in this alphabet and fails the table look-up.
    return decode_digits(text, B64_URL_REV);
}

}  // namespace orvela::core
