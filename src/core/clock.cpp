/*
 * Reads the system's wall clock in whole seconds; a failed read gives 0.
 */
#include "core/clock.hpp"

#include <time.h>

namespace orvela::core {

std::int64_t now_secs() {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<std::int64_t>(ts.tv_sec);
}

}  // namespace orvela::core
