// From a page request's URL to the bundle keys that may answer it.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace orvela::app {

// Text as UTF-8, every invalid sequence replaced by U+FFFD (one per maximal
// invalid subpart, as browsers decode).
std::string utf8_lossy(std::string_view bytes);

// "%XX" with two hex digits becomes that byte; every other character stays.
std::string percent_decode(std::string_view text);

// The request's path inside the bundle: query and fragment cut off, the origin
// removed (a URL of another origin yields ""), one trailing "/" removed,
// percent-decoded as UTF-8, then "index.html" when empty or else without one
// leading "/". This is also the path that the content type is chosen from.
std::string page_path_of(std::string_view url, std::string_view app_origin);

// The keys to try, in order: the path, the path + ".html", the path +
// "/index.html", and the home page; each with a leading "/".
std::array<std::string, 4> asset_key_candidates(std::string_view path);

}  // namespace orvela::app
