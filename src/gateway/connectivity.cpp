#include "gateway/connectivity.hpp"

#include <chrono>

namespace orvela::gateway {

void connectivity_monitor(core::App& app) {
    // Placeholder until the probe exists: wait for wake-ups and do nothing.
    for (;;) {
        if (auto* state = app.state()) state->recheck.wait_for(std::chrono::seconds(30));
    }
}

}  // namespace orvela::gateway
