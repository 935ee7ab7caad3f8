/*
 * Turns stream events into compact JSON messages and hands them to a page channel. The visitor
 * appends the text of whichever event the variant holds to one string, which is then moved on to
 * the channel's send. Refusals take the same path: their JSON body travels base64-encoded inside a
 * chunk, between a head and an end.
 */
#include "gateway/stream_events.hpp"

#include "core/codecs.hpp"

namespace orvela::gateway {
namespace {

// A JSON string with the standard escapes: quotation mark, backslash and the
// control characters; every other byte is written as it is.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                // Where char is signed, the bytes of non-ASCII UTF-8 are negative; without the
                // cast they would pass this test and be escaped as control characters. With it,
                // 0xC5 counts as 197 and is copied unchanged.
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out.push_back(HEX[(c >> 4) & 15]);
                    out.push_back(HEX[c & 15]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

// Appends to a string owned by the caller, which must outlive the visit. Each alternative of
// StreamEvent needs an overload here, or std::visit does not compile.
struct Writer {
    std::string& out;

    void operator()(const HeadEvent& head) const {
        out += "{\"type\":\"head\",\"status\":";
        out += std::to_string(head.status);
        out += ",\"status_text\":";
        append_json_string(out, head.status_text);
        out += ",\"headers\":[";
        bool first = true;
        // Headers go out as an array of [name, value] pairs, not as an object, so their order and
        // any repeated names survive.
        for (const auto& [name, value] : head.headers) {
            if (!first) out.push_back(',');
            first = false;
            out.push_back('[');
            append_json_string(out, name);
            out.push_back(',');
            append_json_string(out, value);
            out.push_back(']');
        }
        out += "]}";
    }
    void operator()(const ChunkEvent& chunk) const {
        // The base64 text goes straight into the message: it needs no escaping.
        static constexpr std::string_view OPEN = "{\"type\":\"chunk\",\"b64\":\"", CLOSE = "\"}";
        // Grows the string once and encodes in place, with no temporary base64 string. Three bytes
        // make 4 digits, so the message takes 23 + 4 + 2 = 29 characters.
        const std::size_t start = out.size();
        const std::size_t digits = core::base64_encoded_size(chunk.bytes.size());
        out.resize(start + OPEN.size() + digits + CLOSE.size());
        // Taken after the resize, which may move the buffer.
        char* at = out.data() + start;
        OPEN.copy(at, OPEN.size());
        // The encoder has to write exactly the number of digits computed above, since CLOSE is
        // placed right behind them by that count.
        core::base64_encode_to(chunk.bytes, at + OPEN.size());
        CLOSE.copy(at + OPEN.size() + digits, CLOSE.size());
    }
    void operator()(const EndEvent&) const { out += "{\"type\":\"end\"}"; }
    void operator()(const ErrorEvent& error) const {
        out += "{\"type\":\"error\",\"message\":";
        append_json_string(out, error.message);
        out.push_back('}');
    }
};

}  // namespace

std::string write_stream_event(const StreamEvent& event) {
    std::string out;
    std::visit(Writer{out}, event);
    return out;
}

std::expected<void, std::string> send_stream_event(platform::Channel& channel, const StreamEvent& event) {
    return channel.send(write_stream_event(event));
}

std::string refusal_body(std::string_view code, std::string_view message) {
    std::string out = "{\"error\":";
    append_json_string(out, code);
    out += ",\"message\":";
    append_json_string(out, message);
    out.push_back('}');
    return out;
}

void send_error_response(platform::Channel& channel, std::uint16_t status, std::string_view code,
                         std::string_view message) {
    (void)send_stream_event(channel,
                            HeadEvent{status, "", {{"content-type", "application/json; charset=utf-8"}}});
    // Kept in a named local because ChunkEvent holds only a view of the bytes; they must stay
    // alive until the chunk has been encoded.
    const std::string body = refusal_body(code, message);
    (void)send_stream_event(channel,
                            ChunkEvent{std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())});
    (void)send_stream_event(channel, EndEvent{});
}

}  // namespace orvela::gateway
