// The application handle: the engine and the managed state. Commands and the
// connectivity monitor reach AppState through it.
#pragma once

#include <atomic>
#include <memory>

#include "core/app_state.hpp"
#include "platform/engine.hpp"

namespace orvela::core {

class App {
public:
    explicit App(platform::Engine& engine) : engine_(engine) {}

    platform::Engine& engine() { return engine_; }

    // The managed state; null until the setup hook registered it.
    AppState* state() { return state_.load(std::memory_order_acquire); }

    // Registers the one AppState (called once, by the setup hook).
    void manage(std::unique_ptr<AppState> state) {
        owned_ = std::move(state);
        state_.store(owned_.get(), std::memory_order_release);
    }

private:
    platform::Engine& engine_;
    std::unique_ptr<AppState> owned_;
    std::atomic<AppState*> state_{nullptr};
};

}  // namespace orvela::core
