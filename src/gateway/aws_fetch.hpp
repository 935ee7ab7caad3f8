#pragma once

#include "core/app.hpp"
#include "platform/engine.hpp"

namespace orvela::gateway {

// One aws_fetch call, run as a task of the async runtime (the dispatcher starts
// it). Answers the call exactly once; the response goes over the page's channel.
void aws_fetch(core::App& app, platform::Invocation call);

}  // namespace orvela::gateway
