#pragma once

#include "core/app.hpp"
#include "platform/engine.hpp"

namespace orvela::folder {

// The nine folder commands, each run as a task of the async runtime (the
// dispatcher starts it). Each answers its call exactly once.
void folder_pick(core::App& app, platform::Invocation call);
void folder_root(core::App& app, platform::Invocation call);
void folder_list(core::App& app, platform::Invocation call);
void folder_stat(core::App& app, platform::Invocation call);
void folder_read(core::App& app, platform::Invocation call);
void folder_write(core::App& app, platform::Invocation call);
void folder_create_file(core::App& app, platform::Invocation call);
void folder_mkdir(core::App& app, platform::Invocation call);
void folder_remove(core::App& app, platform::Invocation call);

}  // namespace orvela::folder
