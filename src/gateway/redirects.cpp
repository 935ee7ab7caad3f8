#include "gateway/redirects.hpp"

#include <algorithm>
#include <array>

#include "gateway/aws_request.hpp"

namespace orvela::gateway {
namespace {

constexpr std::array<std::string_view, 4> BODY_HEADERS{"content-type", "content-encoding", "content-language",
                                                       "content-location"};

}  // namespace

bool is_redirect_status(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<core::Url> resolve_location(const core::Url& from, std::string_view location) {
    if (location.find('\0') != std::string_view::npos) return std::nullopt;
    // Read as a browser reads it, so the hop fetched is the one the gate judges
    // ("/\\host" is another host, "https:x" a path on the same host, tabs and
    // line breaks are dropped).
    return core::parse_url(location, from);
}

OutgoingRequest follow_redirect(OutgoingRequest request, std::uint16_t status, core::Url next) {
    const bool to_get = (status == 303 && request.method != "GET" && request.method != "HEAD") ||
                        ((status == 301 || status == 302) && request.method == "POST");
    auto drop = [&](auto&& unwanted) {
        std::erase_if(request.headers, [&](const auto& header) { return unwanted(header.first); });
    };
    if (to_get) {
        request.method = "GET";
        request.body.reset();
        drop([](const std::string& name) {
            return std::ranges::any_of(BODY_HEADERS, [&](std::string_view h) { return equals_ascii_lower(name, h); });
        });
    }
    if (next.host != request.url.host)
        drop([](const std::string& name) { return equals_ascii_lower(name, "authorization"); });
    request.url = std::move(next);
    return request;
}

}  // namespace orvela::gateway
