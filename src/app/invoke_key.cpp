/*
 * Produces a random printable key, ending the program rather than returning one that is only
 * partly filled.
 */
#include "app/invoke_key.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/codecs.hpp"
#include "platform/fatal.hpp"

namespace orvela::app {

std::string make_invoke_key() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        // A signal may interrupt the call before any bytes arrive; that round is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) platform::fatal(std::string("the system random source failed: ") + std::strerror(errno));
        filled += static_cast<std::size_t>(n);
    }
    // Z85 turns every 4 bytes into 5 characters, so the array size must stay a multiple of 4.
    auto key = core::z85_encode(bytes);
    if (!key) platform::fatal("the invoke key could not be encoded");
    return *key;
}

}  // namespace orvela::app
