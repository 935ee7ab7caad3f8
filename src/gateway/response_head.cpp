/*
 * Builds a response head from raw lines and reads it out for the page. add_line takes one line at
 * a time: a status line starts the head afresh, field lines add to fields, and an empty line marks
 * it complete. page_headers and content_type then read the collected fields and leave out values
 * with bytes outside tab and printable ASCII. Field names are stored in lower case, and both the
 * grouping and the lookup by name rely on that.
 */
#include "gateway/response_head.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "gateway/aws_request.hpp"

namespace orvela::gateway {
namespace {

// DEL (0x7F) and bytes from 0x80 up fail, so a value holding non-ASCII UTF-8 text is refused.
bool is_page_visible_byte(char c) {
    auto b = static_cast<unsigned char>(c);
    return c == '\t' || (b >= 0x20 && b <= 0x7E);
}

// The result is a view into the caller's text and is valid only as long as that text.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

}  // namespace

// One bad byte drops the whole pair; the value is never shortened or repaired. An empty value
// passes. The name is not tested here, as add_line stores only tokens.
std::optional<HeaderPair> response_header_pair(std::string_view name, std::string_view value) {
    if (!std::ranges::all_of(value, is_page_visible_byte)) return std::nullopt;
    return HeaderPair{std::string(name), std::string(value)};
}

// Codes without an entry, such as 299 or 306, give an empty phrase. The views point to string
// literals and so stay valid for the whole run.
std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Content";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

// Returns false only for a status line without a readable code; by then the earlier head has been
// cleared. Lines that are skipped return true, so one odd field does not fail the response.
bool ResponseHead::add_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // When heads follow one another, say a 100 and then a 200, the reset keeps the fields of the
    // first out of the second.
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 200 OK", "HTTP/2 200": the code is the second word.
        *this = ResponseHead{};
        auto space = line.find(' ');
        if (space == std::string_view::npos) return false;
        std::string_view code = line.substr(space + 1, 3);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
        // from_chars stops at the first character that is no digit, so "20 " parses as 20 but ends
        // early and is refused. The size test refuses a line cut short, such as "HTTP/2 20". Three
        // digits are at most 999, which fits the status type.
        if (ec != std::errc() || end != code.data() + code.size() || code.size() != 3) return false;
        status = std::uint16_t(value);
        return true;
    }
    if (line.empty()) {
        complete = true;
        return true;
    }
    // With no field to continue, such a line falls through to the token test below, where its
    // leading blank gets it skipped.
    if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
        // An obsolete folded line continues the previous value.
        auto more = trim_blanks(line);
        // Both ends are trimmed, so exactly one blank joins the parts: "a: b" followed by "   c"
        // gives "b c". A line of blanks alone adds nothing and does not complete the head.
        if (!more.empty()) {
            fields.back().second += ' ';
            fields.back().second += more;
        }
        return true;
    }
    // A line without a colon, or a name that is no token (a blank, a control or
    // non-ASCII byte in it), is not a field: nothing of it is passed on.
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !is_http_token(line.substr(0, colon))) return true;
    fields.emplace_back(lower_ascii(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1))));
    return true;
}

std::vector<HeaderPair> ResponseHead::page_headers() const {
    // One pass to number the names in first-seen order, one to place each field
    // after the earlier ones of its name: linear in the number of fields, which
    // a backend chooses.
    std::unordered_map<std::string_view, std::size_t> group_of;
    // Each group lists the indexes of one name's fields. For set-cookie, date, set-cookie the
    // groups are {0, 2} and {1}, so both cookies come out before the date. The map's keys are
    // views into fields, which this const method leaves unchanged.
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // groups.size() is the number the next new name gets, which holds only because a group is
        // appended at once when the name was added. For a known name try_emplace changes nothing
        // and returns its earlier number.
        auto [at, added] = group_of.try_emplace(fields[i].first, groups.size());
        if (added) groups.emplace_back();
        groups[at->second].push_back(i);
    }
    std::vector<HeaderPair> out;
    out.reserve(fields.size());
    for (const auto& group : groups)
        for (std::size_t i : group)
            if (auto pair = response_header_pair(fields[i].first, fields[i].second)) out.push_back(std::move(*pair));
    return out;
}

// Only the first content-type field counts: if its value cannot be shown, the answer is nullopt
// and no later one is tried.
std::optional<std::string> ResponseHead::content_type() const {
    const std::string* value = first("content-type");
    if (!value || !std::ranges::all_of(*value, is_page_visible_byte)) return std::nullopt;
    return *value;
}

// The name must be given in lower case, as it is compared byte for byte. The pointer leads into
// fields, so a later add_line can make it invalid.
const std::string* ResponseHead::first(std::string_view name) const {
    for (const auto& [field, value] : fields)
        if (field == name) return &value;
    return nullptr;
}

}  // namespace orvela::gateway
