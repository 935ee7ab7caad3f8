// The Content-Type of a served file.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace orvela::app {

// From the path's suffix for the text kinds the site uses; otherwise from the
// body's leading bytes (first matching signature; a plain-text match is passed
// over); otherwise from a few more suffixes, else "text/html".
std::string_view content_type_for(std::string_view path, std::span<const std::uint8_t> body);

}  // namespace orvela::app
