// Decoding of page command arguments. Every command reads its arguments through
// these functions, so the error texts are the same for all of them:
//   invalid args `K` for command `C`: R
// where R says what was wrong (a missing key, a bytes payload, a value of the
// wrong type or range).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/engine.hpp"

namespace orvela::core {

// "invalid args `K` for command `C`: R"
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);

// The reasons for a missing member and for a bytes payload where a JSON value
// was expected.
std::string missing_key_reason(std::string_view command, std::string_view key);
std::string bytes_payload_reason(std::string_view command, std::string_view key);

// How a JSON value found in the arguments is named in type errors:
// "integer `5`", "floating point `1.5`", "string \"a\"", "boolean `true`",
// "null", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

// "invalid type: <value>, expected <what>", e.g.
// "invalid type: integer `5`, expected a string".
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
// "invalid value: <value>, expected <what>", for a value of the right kind out
// of range, e.g. "invalid value: integer `-1`, expected u32".
std::string invalid_value(const nlohmann::json& value, std::string_view expected);

// The error when a command needs the application state and none is registered.
std::string missing_state(std::string_view command);

using ArgError = std::string;  // the complete text the page receives

// Required text.
std::expected<std::string, ArgError> arg_string(const platform::Payload& payload, std::string_view command,
                                                std::string_view key);
// Optional text: a missing member and JSON null both give nullopt.
std::expected<std::optional<std::string>, ArgError> arg_optional_string(const platform::Payload& payload,
                                                                        std::string_view command,
                                                                        std::string_view key);
// Required unsigned 32-bit integer (no fraction, no exponent, 0..4294967295).
std::expected<std::uint32_t, ArgError> arg_u32(const platform::Payload& payload, std::string_view command,
                                               std::string_view key);
// Required boolean.
std::expected<bool, ArgError> arg_bool(const platform::Payload& payload, std::string_view command,
                                       std::string_view key);
// The raw member, for structured arguments that the command reads itself. The
// pointer refers into the payload and is never null on success.
std::expected<const nlohmann::json*, ArgError> arg_json(const platform::Payload& payload, std::string_view command,
                                                        std::string_view key);

// The channel reference "__CHANNEL__:N", opened towards the page that sent the
// call. A value that is not text fails like any argument; a text of another form
// fails with the channel error alone:
//   invalid channel value `V`, expected a string in the `__CHANNEL__:ID` format
std::expected<std::shared_ptr<platform::Channel>, ArgError> arg_channel(const platform::Payload& payload,
                                                                        std::string_view command,
                                                                        std::string_view key,
                                                                        platform::Page& page);

// The number of a channel reference, or nullopt when the text has another form.
std::optional<std::uint64_t> parse_channel_reference(std::string_view text);

}  // namespace orvela::core
