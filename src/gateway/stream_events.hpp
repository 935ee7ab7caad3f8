// The messages of an aws_fetch stream and the gateway's refusal answers.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/engine.hpp"

namespace orvela::gateway {

using HeaderPair = std::pair<std::string, std::string>;

struct HeadEvent {
    std::uint16_t status = 0;
    std::string status_text;
    std::vector<HeaderPair> headers;
};
// One piece of the body, written as its standard base64 ("b64").
struct ChunkEvent {
    std::span<const std::uint8_t> bytes;
};
struct EndEvent {};
// Sent in place of the end when the body breaks off after the head, so that a
// shortened body never looks complete.
struct ErrorEvent {
    std::string message;
};

using StreamEvent = std::variant<HeadEvent, ChunkEvent, EndEvent, ErrorEvent>;

// The compact JSON text of one message, "type" first.
std::string write_stream_event(const StreamEvent& event);

// Writes the message and hands it to the channel; the channel's failure is
// returned unchanged.
std::expected<void, std::string> send_stream_event(platform::Channel& channel, const StreamEvent& event);

// One of the gateway's synthetic answers.
struct GateRefusal {
    std::uint16_t status;
    std::string_view code;
    std::string_view message;
};

inline constexpr GateRefusal REFUSAL_BAD_ADDRESS{400, "zly_adres", "Niepoprawny adres zapytania."};
inline constexpr GateRefusal REFUSAL_SIGN_IN{401, "zaloguj_sie", "Zaloguj się, żeby połączyć się z orvelą."};
inline constexpr GateRefusal REFUSAL_BLOCKED{403, "adres_zablokowany", "Aplikacja łączy się tylko z serwerami orveli."};
inline constexpr GateRefusal REFUSAL_CONNECTION{502, "blad_polaczenia", "Nie udało się połączyć z serwerem orveli."};
inline constexpr GateRefusal REFUSAL_OFFLINE{503, "brak_internetu", "Brak dostępu do internetu."};

// The refusal's body: {"error":code,"message":message}, compact.
std::string refusal_body(std::string_view code, std::string_view message);

// Sends head, chunk and end of a refusal; a failed send is dropped and the next
// one is still tried.
void send_error_response(platform::Channel& channel, std::uint16_t status, std::string_view code,
                         std::string_view message);
inline void send_error_response(platform::Channel& channel, const GateRefusal& refusal) {
    send_error_response(channel, refusal.status, refusal.code, refusal.message);
}

}  // namespace orvela::gateway
