// Serving page requests of the window from the asset bundle.
#pragma once

#include <string_view>

#include "app/asset_bundle.hpp"
#include "platform/app_context.hpp"

namespace orvela::app {

// Answers one request of the page scheme: the full URL in, status, headers and
// body out. HTML answers carry the security policy with fresh nonces.
platform::SchemeResponse serve_page(const AssetBundle& bundle, std::string_view security_policy,
                                    std::string_view url);

}  // namespace orvela::app
