// Rules of the page-to-core transport that hold for every engine: the invoke key
// check, the origin check of the sending page, and the text forms used to push
// channel messages and events into a page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvela::platform {

// The name of the page's script message handler (window.webkit.messageHandlers.N).
inline constexpr std::string_view MESSAGE_HANDLER_NAME = "orvela";
// The scheme of raw-byte calls: ipc://localhost/<command>.
inline constexpr std::string_view IPC_SCHEME = "ipc";
// The request header that carries the invoke key on raw-byte calls.
inline constexpr std::string_view KEY_HEADER = "x-orvela-key";
// The command by which a page takes a held raw-bytes answer, and the header that
// names the answer.
inline constexpr std::string_view TAKE_ANSWER_COMMAND = "__take_answer";
inline constexpr std::string_view ANSWER_HEADER = "x-orvela-answer";
// The operating-system name the page interface reports.
inline constexpr std::string_view OS_NAME = "linux";

// Compares a key a page sent with the run's key. The time taken depends only on
// the lengths, never on where the texts first differ.
bool keys_match(std::string_view sent, std::string_view expected);

// True when url is a page of origin (for example "orvela://localhost"): the
// origin followed by the end of the text or by "/", "?" or "#". A longer host,
// a port or user information after the origin is another origin.
bool is_origin_url(std::string_view url, std::string_view origin);

// The Origin header of a raw-bytes call: the engine sends none for the app's
// own pages and "null" or another origin for sandboxed frames and other pages,
// which may not call even with the key.
bool request_origin_allowed(const char* origin_header, std::string_view app_origin);

// Whether a frame (not the window's own page) may show frame_url while the
// window shows top_url: a page of the app's scheme only inside an app page, as
// the pages' frame-ancestors 'self' asks (the engine does not apply that
// directive to pages of a custom scheme).
bool frame_allowed(std::string_view frame_url, std::string_view top_url, std::string_view app_origin);

// text as a JavaScript string literal in double quotes: quote, backslash, control
// characters, U+2028 and U+2029 and "</" escaped; everything else as it stands.
std::string js_string_literal(std::string_view text);

// One item pushed to a page's channel object: a message (index counted from 0)
// or the end marker (the number of messages sent).
struct ChannelItem {
    std::uint64_t channel = 0;
    bool end = false;
    std::uint64_t index = 0;  // the message's index, or the count for an end marker
    std::string json_text;    // the message (empty for an end marker)
};

// The script that hands a batch of channel items to the page, in order.
std::string channel_delivery_script(const std::vector<ChannelItem>& items);

// The script that hands one event to the page's listeners.
std::string event_delivery_script(std::string_view event, std::string_view json_payload);

// The envelope of an answer to a JSON call: "j" + JSON text, "e" + error text, or
// "b" + the id of a held raw-bytes answer that the page takes by fetch.
std::string json_reply_envelope(std::string_view json_text);
std::string error_reply_envelope(std::string_view text);
std::string held_reply_envelope(std::string_view answer_id);

}  // namespace orvela::platform
