/*
 * Decides whether a page's key, origin or frame URL is acceptable, and builds the text sent back
 * to a page. The functions share no state and work on their arguments alone. Both delivery scripts
 * pass their payload through js_string_literal, so a page receives JSON as string text, and both
 * do nothing in a page where window.__ORVELA_IPC__ is not set.
 */
#include "platform/ipc_rules.hpp"

#include <cstdio>

namespace orvela::platform {
namespace {

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

bool keys_match(std::string_view sent, std::string_view expected) {
    // Walk the expected key whatever was sent, so a wrong length costs the same.
    unsigned diff = sent.size() == expected.size() ? 0u : 1u;
    // Bytes of sent beyond the expected length are never read; the length difference already set
    // diff to 1.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        unsigned char a = i < sent.size() ? static_cast<unsigned char>(sent[i]) : 0u;
        diff |= a ^ static_cast<unsigned char>(expected[i]);
    }
    // An empty expected key matches nothing, not even an empty sent key.
    return diff == 0 && !expected.empty();
}

bool is_origin_url(std::string_view url, std::string_view origin) {
    // Every URL starts with an empty origin, so that case is refused first.
    if (origin.empty() || !url.starts_with(origin)) return false;
    if (url.size() == origin.size()) return true;
    char next = url[origin.size()];
    return next == '/' || next == '?' || next == '#';
}

bool request_origin_allowed(const char* origin_header, std::string_view app_origin) {
    // The null test comes first because a string_view cannot be built from a null pointer.
    return origin_header == nullptr || std::string_view(origin_header) == app_origin;
}

bool frame_allowed(std::string_view frame_url, std::string_view top_url, std::string_view app_origin) {
    const std::size_t colon = app_origin.find(':');
    if (colon == std::string_view::npos) return true;
    const std::string_view scheme = app_origin.substr(0, colon + 1);  // "orvela:"
    if (frame_url.size() < scheme.size()) return true;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (lower_ascii(frame_url[i]) != scheme[i]) return true;
    return is_origin_url(top_url, app_origin);
}

std::string js_string_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as less than 0x20.
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        // Always two hex digits, so 0x01 followed by "2" gives "\x012", which reads back as the
        // same two characters.
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            // U+2028 and U+2029 are the UTF-8 bytes e2 80 a8 and e2 80 a9; the loop's own step
            // passes the first byte and i += 2 the others.
            out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else if (c == '<' && i + 1 < text.size() && text[i + 1] == '/') {
            out += "<\\/";
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string channel_delivery_script(const std::vector<ChannelItem>& items) {
    // An estimate for reserve only; escaping may make the text longer.
    std::size_t size = 64;
    for (const auto& item : items) size += item.json_text.size() + 48;
    std::string out;
    out.reserve(size);
    out += "window.__ORVELA_IPC__&&window.__ORVELA_IPC__.receive([";
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        out += '[';
        out += std::to_string(item.channel);
        // Index -1 marks the end: channel 7 with one message "{}" gives [7,0,"{}"], then [7,-1,1].
        if (item.end) {
            out += ",-1,";
            out += std::to_string(item.index);
        } else {
            out += ',';
            out += std::to_string(item.index);
            out += ',';
            out += js_string_literal(item.json_text);
        }
        out += ']';
    }
    out += "]);";
    return out;
}

std::string event_delivery_script(std::string_view event, std::string_view json_payload) {
    std::string out = "window.__ORVELA_IPC__&&window.__ORVELA_IPC__.event(";
    out += js_string_literal(event);
    out += ',';
    out += js_string_literal(json_payload);
    out += ");";
    return out;
}

std::string json_reply_envelope(std::string_view json_text) { return "j" + std::string(json_text); }
std::string error_reply_envelope(std::string_view text) { return "e" + std::string(text); }
std::string held_reply_envelope(std::string_view answer_id) { return "b" + std::string(answer_id); }

}  // namespace orvela::platform
