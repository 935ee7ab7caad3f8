// The built-in configuration that the engine builds the application from. The app
// layer fills it (build_app_context); the engine reads it once, at start.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engine.hpp"

namespace orvela::platform {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // pre-release part, "" when none
    std::string build;  // build part, "" when none
};

struct AppIdentity {
    std::string product_name;
    std::string version;
    std::string bundle_identifier;
    SemVer package_version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct WindowSettings {
    std::string label;
    std::string page;  // a path into the bundle, relative to its root
    std::string title;
    double width = 800, height = 600;
    double min_width = 0, min_height = 0;
    bool create_at_start = true;
    bool resizable = true;
};

struct PermissionManifest {
    std::string name;                  // "core:app", "dialog", ...
    std::vector<std::string> default_set;
    std::size_t permission_count = 0;  // allow-/deny- pairs, as the framework counts them
};

// The one resolved grant: full command names ("plugin:app|version"), granted to
// windows whose label matches the pattern, for pages of the app origin only.
struct Capability {
    std::string window_pattern;        // a glob against the window label
    bool local_pages_only = true;
    std::vector<std::string> commands; // sorted by full name
};

// The scripts of the global page interface, injected into every app page.
struct GlobalApiScripts {
    std::string core;
    std::string dialog;
    std::string opener;
};

// One answer of the page scheme.
struct SchemeResponse {
    int status = 200;
    std::vector<Header> headers;  // names as they go out
    std::vector<std::uint8_t> body;
};

// Serves one page request of the window: the full request URL in, the answer out.
// Called from the main thread; must not block for long.
using PageServer = std::function<SchemeResponse(std::string_view url)>;

struct AppContext {
    AppIdentity identity;
    std::vector<WindowSettings> windows;
    std::string security_policy;
    std::vector<PermissionManifest> manifests;
    Capability capability;
    bool global_api = true;
    GlobalApiScripts global_api_scripts;
    PageServer serve;
};

}  // namespace orvela::platform
