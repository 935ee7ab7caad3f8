#pragma once

#include <cstdint>

namespace orvela::core {

// The one clock of the core: whole seconds since the Unix epoch, the fraction
// dropped, 0 when the wall clock reads earlier than the epoch.
std::int64_t now_secs();

}  // namespace orvela::core
