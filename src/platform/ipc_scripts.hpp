// The page-side scripts of the IPC layer and of the two plugins, as the core
// injects them into every app page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/app_context.hpp"

namespace orvela::platform {

// The IPC init script with its five names filled in: the message-encoding
// function (as script text), then the operating-system name, the take-answer
// command, the invoke key and the app origin (each as a JSON string).
std::string render_ipc_init_script(std::string_view invoke_key);

// The three scripts of the global page interface: core, dialog, opener.
GlobalApiScripts make_global_api_scripts();

enum class Plugin { opener, dialog };

// The page script a plugin injects into every page.
std::string_view plugin_page_script(Plugin plugin);

// Every script of an app page, in injection order: the IPC init script, the
// global interface (when switched on), then the plugins' scripts in the order
// they were registered.
std::vector<std::string> app_page_scripts(std::string_view invoke_key, const AppContext& context,
                                          const std::vector<Plugin>& plugins);

}  // namespace orvela::platform
