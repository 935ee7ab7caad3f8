#include "gateway/redirects.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>

#include "gateway/aws_request.hpp"

namespace orvela::gateway {
namespace {

constexpr std::array<std::string_view, 4> BODY_HEADERS{"content-type", "content-encoding", "content-language",
                                                       "content-location"};

// A relative reference resolved by libcurl's URL API, then brought into the URL
// Standard's form.
std::optional<core::Url> resolve_relative(const core::Url& from, std::string_view location) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle) return std::nullopt;
    const std::string base = from.href();
    const std::string reference(location);
    if (curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(handle.get(), CURLUPART_URL, reference.c_str(), CURLU_URLENCODE) != CURLUE_OK)
        return std::nullopt;
    char* out = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::unique_ptr<char, decltype(&curl_free)> owned(out, &curl_free);
    return core::parse_url(out);
}

}  // namespace

bool is_redirect_status(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<core::Url> resolve_location(const core::Url& from, std::string_view location) {
    if (location.find('\0') != std::string_view::npos) return std::nullopt;
    if (auto absolute = core::parse_url(location)) return absolute;
    return resolve_relative(from, location);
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
