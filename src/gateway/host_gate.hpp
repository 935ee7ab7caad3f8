// The host gate: which backend hosts a page request may reach, and on what terms.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/url.hpp"

namespace orvela::gateway {

enum class HostClass { public_host, login_required, blocked };

// True when a listed suffix is strictly shorter than the host and ends it, byte
// for byte. Every suffix begins with ".", so a match falls on a label boundary.
bool host_has_suffix(std::span<const std::string_view> suffixes, std::string_view host);

// Classes a parsed URL: blocked unless the scheme is https, there are no
// credentials, the port is the default one and there is a host; then by the
// deployment's host lists.
HostClass classify_host(const core::Url& url);

// The connection-log detail of a refused host: "host spoza listy: HOST" ("?" for
// a URL without a host).
std::string blocked_detail(const core::Url& url);

}  // namespace orvela::gateway
