#include "app/page_paths.hpp"

#include <cstdint>

namespace orvela::app {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the front of s, or of the maximal
// subpart of one that is invalid (then *valid is false).
std::size_t utf8_sequence(std::string_view s, bool* valid) {
    auto b0 = static_cast<std::uint8_t>(s[0]);
    *valid = false;
    if (b0 < 0x80) {
        *valid = true;
        return 1;
    }
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (i >= s.size()) return i;
        auto b = static_cast<std::uint8_t>(s[i]);
        if (b < lo || b > hi) return i;
        lo = 0x80;
        hi = 0xBF;
    }
    *valid = true;
    return i;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        bool valid = false;
        auto n = utf8_sequence(bytes, &valid);
        if (valid) {
            out.append(bytes.substr(0, n));
        } else {
            out.append(REPLACEMENT);
        }
        bytes.remove_prefix(n);
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string page_path_of(std::string_view url, std::string_view app_origin) {
    if (auto cut = url.find_first_of("?#"); cut != std::string_view::npos) url = url.substr(0, cut);
    std::string_view path;
    if (url.starts_with(app_origin)) path = url.substr(app_origin.size());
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
