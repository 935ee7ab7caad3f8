#pragma once

#include "core/app.hpp"
#include "platform/engine.hpp"

namespace orvela::app {

// Matches the command name against the sixteen commands. False (and nothing
// answered, nothing run) for any other name; true otherwise, whatever then
// happens to the call. Runs on the main thread.
bool dispatch_command(core::App& app, platform::Invocation& call);

}  // namespace orvela::app
