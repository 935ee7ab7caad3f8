// Addresses of the product's own public site. The window never shows the remote
// copy of a site page: the bundle carries the same pages, with the app's storage
// and sign-in, under the same path.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvela::platform {

// The app address that shows `url` from the bundle: when `url` is an https
// address whose host (any port, compared without case) is one of `hosts`, the
// app origin followed by its path ("/" when empty), query and fragment.
// Anything else, or an address that is not well formed, gives none.
std::optional<std::string> own_site_app_url(std::string_view url, std::span<const std::string_view> hosts,
                                            std::string_view app_origin);

}  // namespace orvela::platform
