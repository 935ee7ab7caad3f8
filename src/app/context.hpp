// The built-in configuration: identity, the window, the security policy, the
// permission manifests and the one capability, the global page interface and the
// asset bundle, as the engine builds the application from them.
#pragma once

#include <optional>
#include <string_view>

#include "app/asset_bundle.hpp"
#include "platform/app_context.hpp"

namespace orvela::app {

inline constexpr std::string_view APP_VERSION = "0.2.1";

// Three dot-separated whole numbers without leading zeros, then an optional
// "-" pre-release part and an optional "+" build part.
std::optional<platform::SemVer> parse_semver(std::string_view text);

// Builds the context; the bundle becomes its page server. A version text that
// does not parse ends the program.
platform::AppContext build_app_context(AssetBundle bundle);

}  // namespace orvela::app
