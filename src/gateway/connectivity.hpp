#pragma once

#include "core/app.hpp"

namespace orvela::gateway {

// The connectivity monitor: probes the product site for the whole run. Never
// returns; the setup hook starts it once, on a thread of the blocking pool.
void connectivity_monitor(core::App& app);

}  // namespace orvela::gateway
