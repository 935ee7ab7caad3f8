/*
 * Assembles the scripts injected into an app page from embedded script texts, filling the run's
 * values into the IPC script. app_page_scripts puts the whole list together and returns owned
 * strings.
 */
#include "platform/ipc_scripts.hpp"

#include <nlohmann/json.hpp>

#include "platform/ipc_rules.hpp"
#include "deployment.hpp"
#include "platform_scripts.hpp"

namespace orvela::platform {
namespace {

// Replaces the one occurrence of name in text.
void fill(std::string& text, std::string_view name, std::string_view value) {
    // Only the first match is replaced, and a missing name leaves the text unchanged without an
    // error.
    auto at = text.find(name);
    if (at != std::string::npos) text.replace(at, name.size(), value);
}

// The dump adds the quotes and escapes, so the result can stand in a script as a literal. It
// throws if text is not valid UTF-8.
std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

}  // namespace

std::string render_ipc_init_script(std::string_view invoke_key) {
    std::string text(scripts::IPC_INIT);
    // Goes in unquoted because it is code. Later fills search the inserted text too, so it must
    // not contain their names.
    fill(text, "__ORVELA_ENCODE__", scripts::IPC_ENCODE);
    fill(text, "__ORVELA_OS__", json_string(OS_NAME));
    fill(text, "__ORVELA_TAKE_ANSWER__", json_string(TAKE_ANSWER_COMMAND));
    fill(text, "__ORVELA_KEY__", json_string(invoke_key));
    fill(text, "__ORVELA_ORIGIN__", json_string(deployment::APP_ORIGIN));
    return text;
}

GlobalApiScripts make_global_api_scripts() {
    return GlobalApiScripts{std::string(scripts::GLOBAL_CORE), std::string(scripts::GLOBAL_DIALOG),
                            std::string(scripts::GLOBAL_OPENER)};
}

std::string_view plugin_page_script(Plugin plugin) {
    // Any value other than opener yields the dialog script.
    return plugin == Plugin::opener ? scripts::PLUGIN_OPENER : scripts::PLUGIN_DIALOG;
}

std::vector<std::string> app_page_scripts(std::string_view invoke_key, const AppContext& context,
                                          const std::vector<Plugin>& plugins) {
    std::vector<std::string> out;
    out.push_back(render_ipc_init_script(invoke_key));
    // These texts come from the context, which must already hold them when global_api is set.
    if (context.global_api) {
        out.push_back(context.global_api_scripts.core);
        out.push_back(context.global_api_scripts.dialog);
        out.push_back(context.global_api_scripts.opener);
    }
    for (Plugin plugin : plugins) out.emplace_back(plugin_page_script(plugin));
    return out;
}

}  // namespace orvela::platform
