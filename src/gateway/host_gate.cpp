/*
 * Sorts a parsed URL into public, login required or blocked. classify_host first tests the URL's
 * form, then compares the lower-cased host with the public lists and after them the login lists; a
 * host found in none is blocked.
 */
#include "gateway/host_gate.hpp"

#include <algorithm>

#include "deployment.hpp"

namespace orvela::gateway {

// The suffix ".a.example" matches "x.a.example" but neither "a.example" nor ".a.example" itself.
bool host_has_suffix(std::span<const std::string_view> suffixes, std::string_view host) {
    return std::ranges::any_of(suffixes, [&](std::string_view suffix) {
        return suffix.size() < host.size() && host.ends_with(suffix);
    });
}

HostClass classify_host(const core::Url& url) {
    // A missing port passes like an explicit 443. The test for a host makes the dereference below
    // valid.
    if (url.scheme != "https" || !url.username.empty() || !url.password.empty() ||
        (url.port && *url.port != 443) || !url.host)
        return HostClass::blocked;
    std::string host = *url.host;
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (std::ranges::find(deployment::PUBLIC_HOSTS, host) != deployment::PUBLIC_HOSTS.end())
        return HostClass::public_host;
    if (host_has_suffix(deployment::PUBLIC_HOST_SUFFIXES, host)) return HostClass::public_host;
    if (host == deployment::API_HOST) return HostClass::login_required;
    if (host_has_suffix(deployment::LOGIN_HOST_SUFFIXES, host)) return HostClass::login_required;
    return HostClass::blocked;
}

std::string blocked_detail(const core::Url& url) {
    return "host spoza listy: " + (url.host ? *url.host : std::string("?"));
}

}  // namespace orvela::gateway
