/*
 * Maps a request URL to a decoded bundle path, then expands a path into four lookup keys, so that
 * a page can be named without its extension.
 */
#include "app/page_paths.hpp"

#include <cstdint>

namespace orvela::app {

std::string page_path_of(std::string_view url, std::string_view app_origin) {
    if (auto cut = url.find_first_of("?#"); cut != std::string_view::npos) url = url.substr(0, cut);
    std::string_view path;
    if (url.starts_with(app_origin)) path = url.substr(app_origin.size());
    // The origin plus "/docs/" ends as "docs", giving the keys "/docs", "/docs.html",
    // "/docs/index.html" and "/index.html".
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = utf8_lossy(percent_decode(path));
    if (decoded.empty()) return "index.html";
    if (decoded.front() == '/') decoded.erase(0, 1);
    return decoded;
}

std::array<std::string, 4> asset_key_candidates(std::string_view path) {
    auto key = [](std::string text) { return text.starts_with('/') ? text : "/" + text; };
    std::string p(path);
    return {key(p), key(p + ".html"), key(p + "/index.html"), key("index.html")};
}

}  // namespace orvela::app
