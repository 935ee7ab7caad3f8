/*
 * Assembles the fixed configuration the engine starts from. build_app_context fills one
 * AppContext: it parses the version text, describes the single window and adds two tables kept by
 * hand here, the permission manifests and the capability. Both list the core commands, with
 * hyphens in one and underscores in the other, so a change to a core command belongs in both. Last
 * comes the page server, a closure that takes over the asset bundle and keeps its own copy of the
 * security policy.
 */
#include "app/context.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "app/page_serving.hpp"
#include "deployment.hpp"
#include "platform/fatal.hpp"
#include "platform/ipc_scripts.hpp"

namespace orvela::app {
namespace {

using platform::PermissionManifest;

// Holds views only. The array behind commands lives as long as the object initialized with it,
// here the static MAIN_GRANT; a Grant copied out of a function-local one would point at an array
// that is gone.
struct Grant {
    std::string_view plugin;
    std::initializer_list<std::string_view> commands;
};

// The commands of the nine default sets that the core manifest's default set names.
const Grant MAIN_GRANT[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
      "framework_version", "version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
      "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
      "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
      "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
      "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
      "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
};

// The first entry only names the nine core sets, and each of those spells out its own commands.
// The dialog and opener entries have no row in MAIN_GRANT, so the capability carries none of their
// commands.
std::vector<PermissionManifest> make_manifests() {
    auto allow = [](std::initializer_list<std::string_view> names) {
        std::vector<std::string> out;
        // "get-by-id" becomes "allow-get-by-id", while MAIN_GRANT writes the same command as
        // get_by_id.
        for (auto n : names) out.push_back("allow-" + std::string(n));
        return out;
    };
    return {
        {"core",
         {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
          "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
          "core:tray:default"},
         0},
        {"core:app",
         allow({"version", "name", "framework-version", "identifier", "bundle-type", "register-listener",
                "remove-listener", "supports-multiple-windows"}),
         32},
        {"core:event", allow({"listen", "unlisten", "emit", "emit-to"}), 8},
        {"core:image", allow({"new", "from-bytes", "from-path", "rgba", "size"}), 10},
        {"core:menu",
         allow({"new", "append", "prepend", "insert", "remove", "remove-at", "items", "get", "popup",
                "create-default", "set-as-app-menu", "set-as-window-menu", "text", "set-text", "is-enabled",
                "set-enabled", "set-accelerator", "set-as-windows-menu-for-nsapp", "set-as-help-menu-for-nsapp",
                "is-checked", "set-checked", "set-icon"}),
         44},
        {"core:path",
         allow({"resolve-directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                "is-absolute"}),
         16},
        {"core:resources", allow({"close"}), 2},
        {"core:tray",
         allow({"new", "get-by-id", "remove-by-id", "set-icon", "set-menu", "set-tooltip", "set-title",
                "set-visible", "set-temp-dir-path", "set-icon-as-template", "set-icon-with-as-template",
                "set-show-menu-on-left-click"}),
         24},
        {"core:webview",
         allow({"get-all-webviews", "webview-position", "webview-size", "internal-toggle-devtools"}), 36},
        {"core:window",
         allow({"get-all-windows", "scale-factor", "inner-position", "outer-position", "inner-size", "outer-size",
                "is-fullscreen", "is-minimized", "is-maximized", "is-focused", "is-decorated", "is-resizable",
                "is-maximizable", "is-minimizable", "is-closable", "is-visible", "is-enabled", "title",
                "current-monitor", "primary-monitor", "monitor-from-point", "available-monitors",
                "cursor-position", "theme", "is-always-on-top", "activity-name", "scene-identifier",
                "internal-toggle-maximize"}),
         158},
        {"dialog", allow({"message", "save", "open"}), 10},
        {"opener", allow({"open-url", "reveal-item-in-dir", "default-urls"}), 7},
    };
}

platform::Capability make_main_capability() {
    platform::Capability capability;
    // The same text as the window label in build_app_context; rename both together.
    capability.window_pattern = "main";
    capability.local_pages_only = true;
    // Joins plugin and command with a bar: the row "tray" with the command "new" gives
    // "plugin:tray|new".
    for (const auto& grant : MAIN_GRANT)
        for (auto command : grant.commands)
            capability.commands.push_back("plugin:" + std::string(grant.plugin) + "|" + std::string(command));
    // Sorting makes the result independent of the row order in MAIN_GRANT;
    // "plugin:app|bundle_type" comes first.
    std::sort(capability.commands.begin(), capability.commands.end());
    return capability;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
    // A lone "0" passes but "01" does not. Empty text, as between the dots of "1..2", is refused.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is not a digit, so "1a" gives 1 with end short
    // of the text; without the end check it would pass. A value beyond 64 bits sets ec, and so
    // does a leading sign, which from_chars does not take for an unsigned type.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Checks the dot-separated identifiers of a pre-release or build part: each needs at least one
// character, and only ASCII letters, digits and hyphens are accepted.
bool valid_part(std::string_view part) {
    if (part.empty()) return false;
    std::size_t start = 0;
    // The bound includes size() so that a trailing dot is caught: for "rc." start becomes 3, equal
    // to the size, and the empty identifier found there fails.
    while (start <= part.size()) {
        auto dot = part.find('.', start);
        std::string_view id = part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return false;
        for (char c : id)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
                return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return true;
}

}  // namespace

std::optional<platform::SemVer> parse_semver(std::string_view text) {
    platform::SemVer version;
    // The build part is cut first because it may contain hyphens: in "1.0.0+a-b" the search for
    // "-" below must not see the one in "a-b".
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        if (!valid_part(version.build)) return std::nullopt;
        text = text.substr(0, plus);
    }
    // Only the first hyphen splits, so "1.0.0-rc-1" has the pre-release part "rc-1".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre = std::string(text.substr(dash + 1));
        if (!valid_part(version.pre)) return std::nullopt;
        text = text.substr(0, dash);
    }
    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto number = parse_number(text.substr(0, dot));
        if (!number) return std::nullopt;
        *fields[i] = *number;
        text = i < 2 ? text.substr(dot + 1) : std::string_view();
    }
    return version;
}

platform::AppContext build_app_context(AssetBundle bundle) {
    platform::AppContext context;

    auto& id = context.identity;
    id.product_name = "orvela";
    id.version = std::string(APP_VERSION);
    id.bundle_identifier = std::string(deployment::BUNDLE_IDENTIFIER);
    // The dereference of version below relies on fatal not returning.
    auto version = parse_semver(id.version);
    if (!version) platform::fatal("the version text " + id.version + " is not a semantic version");
    id.package_version = std::move(*version);
    id.authors = "orvela";
    id.description = "orvela: aplikacja na Maca (WebKitGTK)";
    id.package_name = "orvela-desktop";

    platform::WindowSettings window;
    window.label = "main";
    window.page = "konto/index.html";
    window.title = "orvela";
    window.width = 1280;
    window.height = 860;
    window.min_width = 900;
    window.min_height = 600;
    window.create_at_start = true;
    window.resizable = true;
    context.windows.push_back(std::move(window));

    context.security_policy = std::string(deployment::SECURITY_POLICY);
    context.manifests = make_manifests();
    context.capability = make_main_capability();
    context.global_api = true;
    context.global_api_scripts = platform::make_global_api_scripts();
    // The closure owns the bundle and a copy of the policy, so it does not depend on this
    // function's locals. The copy is taken here, so security_policy must be set before this line.
    context.serve = [bundle = std::move(bundle), policy = context.security_policy](std::string_view url) {
        return serve_page(bundle, policy, url);
    };
    return context;
}

}  // namespace orvela::app
