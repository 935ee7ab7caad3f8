// From a page request's URL to the bundle keys that may answer it.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace orvela::app {

using core::utf8_lossy;

using core::percent_decode;

// The request's path inside the bundle: query and fragment cut off, the origin
// removed (a URL of another origin yields ""), one trailing "/" removed,
// percent-decoded as UTF-8, then "index.html" when empty or else without one
// leading "/". This is also the path that the content type is chosen from.
std::string page_path_of(std::string_view url, std::string_view app_origin);

// The keys to try, in order: the path, the path + ".html", the path +
// "/index.html", and the home page; each with a leading "/".
std::array<std::string, 4> asset_key_candidates(std::string_view path);

}  // namespace orvela::app
