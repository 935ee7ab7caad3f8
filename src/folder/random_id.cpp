/*
 * Fills sixteen bytes from the kernel's random source, with std::random_device as the fallback,
 * then stamps the UUID marker bits and writes each byte as two hex digits without dashes.
 */
#include "folder/random_id.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <random>

namespace orvela::folder {

std::string random_uuid_hex() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        // A short read advances got and the loop asks for the rest; an interrupted call changes
        // nothing and is simply repeated.
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            std::random_device device;  // reads the same kernel source
            for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
            break;
        }
    }
    // Only the high nibble changes, so 0xA7 becomes 0x47.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

}  // namespace orvela::folder
