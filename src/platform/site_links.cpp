/*
 * Maps an https address on one of the given hosts to the same path under the app origin. It cuts
 * the address into authority and tail, reduces the authority to a lowercase host for the lookup,
 * and rebuilds the result from the tail alone, so user info and port are lost.
 */
#include "platform/site_links.hpp"

#include <algorithm>
#include <cctype>

namespace orvela::platform {
namespace {

// The cast matters because tolower is undefined for negative char values.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != lower(prefix[i])) return false;
    return true;
}

}  // namespace

std::optional<std::string> own_site_app_url(std::string_view url, std::span<const std::string_view> hosts,
                                            std::string_view app_origin) {
    constexpr std::string_view scheme = "https://";
    if (!starts_with_nocase(url, scheme)) return std::nullopt;
    // Blanks and control characters never reach here from the web view; an
    // address that carries them is not one to take over.
    if (std::any_of(url.begin(), url.end(), [](char c) {
            auto u = static_cast<unsigned char>(c);
            return u <= 0x20 || u == 0x7f;
        }))
        return std::nullopt;

    std::string_view rest = url.substr(scheme.size());
    // For https a backslash ends the host and separates path segments, as "/" does.
    std::size_t end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, end == std::string_view::npos ? rest.size() : end);
    std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        std::string_view port = authority.substr(colon + 1);
        // An empty port passes, as in "example.com:". A bracketed IPv6 host is split at its first
        // colon and fails here.
        if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    std::string wanted(host);
    std::transform(wanted.begin(), wanted.end(), wanted.begin(), lower);
    // Just the address is lowercased, so the entries of hosts must be lowercase already.
    if (std::find(hosts.begin(), hosts.end(), std::string_view(wanted)) == hosts.end()) return std::nullopt;

    std::string out(app_origin);
    std::size_t path_end = tail.find_first_of("?#");
    std::string path(tail.substr(0, path_end == std::string_view::npos ? tail.size() : path_end));
    std::replace(path.begin(), path.end(), '\\', '/');
    // The tail "/a\b?q=\" gives "/a/b" and keeps "?q=\" as it is; the tail "#x" gives "/#x". The
    // origin must not end in a slash, or it would be doubled.
    out += path.empty() ? "/" : path;
    if (path_end != std::string_view::npos) out += tail.substr(path_end);
    return out;
}

}  // namespace orvela::platform
