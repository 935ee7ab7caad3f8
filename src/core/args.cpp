/*
 * Decodes the arguments of a page command from its payload and turns each failure into the
 * finished error text. The required readers find the member through find_member, and all but
 * arg_json then check its JSON type and copy the value out. Pointers from find_member and arg_json
 * point into the payload, so it must outlive them. arg_channel chains the steps: read the text,
 * parse the number, open the channel on the page. No state is kept between calls.
 */
#include "core/args.hpp"

#include <charconv>
#include <limits>

namespace orvela::core {
namespace {

using nlohmann::json;

constexpr std::string_view CHANNEL_PREFIX = "__CHANNEL__:";

// Compact output with non-ASCII characters kept as they are. The replace handler swaps invalid
// UTF-8 for the replacement character, where the default handler would throw while an error text
// is being built.
std::string json_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The member named exactly `key`, or the error for a missing member or a bytes
// payload.
std::expected<const json*, ArgError> find_member(const platform::Payload& payload, std::string_view command,
                                                  std::string_view key) {
    const auto* object = std::get_if<json>(&payload);
    if (!object) return std::unexpected(invalid_args(command, key, bytes_payload_reason(command, key)));
    // JSON that is not an object, such as an array or null, falls through to the missing-key
    // error.
    if (object->is_object()) {
        auto it = object->find(key);
        if (it != object->end()) return &*it;
    }
    return std::unexpected(invalid_args(command, key, missing_key_reason(command, key)));
}

}  // namespace

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
    return platform::invalid_args(command, key, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
    return platform::missing_key_reason(command, key);
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " expected a value for key " + std::string(key) +
           " but the IPC call used a bytes payload";
}

// Strings go through json_text, which adds the quotes and escapes itself. Arrays and objects are
// named by kind only, so their contents stay out of the error text.
std::string describe_json_value(const json& value) {
    switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + json_text(value) + "`";
    case json::value_t::number_float: return "floating point `" + json_text(value) + "`";
    case json::value_t::string: return "string " + json_text(value);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "bytes";
    case json::value_t::discarded: break;
    }
    return "unknown value";
}

std::string invalid_type(const json& value, std::string_view expected) {
    return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const json& value, std::string_view expected) {
    return "invalid value: " + describe_json_value(value) + ", expected " + std::string(expected);
}

std::string missing_state(std::string_view command) {
    return "application state is not registered: argument `state` of command `" + std::string(command) +
           "` cannot be supplied";
}

std::expected<std::string, ArgError> arg_string(const platform::Payload& payload, std::string_view command,
                                                std::string_view key) {
    auto member = find_member(payload, command, key);
    if (!member) return std::unexpected(std::move(member.error()));
    if (!(*member)->is_string()) return std::unexpected(invalid_args(command, key, invalid_type(**member, "a string")));
    // The text is copied, so the result stays valid after the payload is gone.
    return (*member)->get<std::string>();
}

// Does its own lookup, since find_member would turn an absent member into an error. A bytes
// payload or a value of another type still fails.
std::expected<std::optional<std::string>, ArgError> arg_optional_string(const platform::Payload& payload,
                                                                        std::string_view command,
                                                                        std::string_view key) {
    const auto* object = std::get_if<json>(&payload);
    if (!object) return std::unexpected(invalid_args(command, key, bytes_payload_reason(command, key)));
    // JSON that is not an object counts as a missing member, so it gives nullopt where arg_string
    // would fail.
    if (!object->is_object()) return std::optional<std::string>();
    auto it = object->find(key);
    if (it == object->end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return std::unexpected(invalid_args(command, key, invalid_type(*it, "a string")));
    return std::optional<std::string>(it->get<std::string>());
}

std::expected<std::uint32_t, ArgError> arg_u32(const platform::Payload& payload, std::string_view command,
                                               std::string_view key) {
    auto member = find_member(payload, command, key);
    if (!member) return std::unexpected(std::move(member.error()));
    const json& value = **member;
    constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
    // Must come before the signed test: is_number_integer is also true for unsigned values, and
    // one above the int64 range would not survive the conversion there. 4294967295 passes,
    // 4294967296 fails as an invalid value, and 5.0 is a float and ends in the type error at the
    // bottom.
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > max) return std::unexpected(invalid_args(command, key, invalid_value(value, "u32")));
        return static_cast<std::uint32_t>(n);
    }
    // The JSON parser stores negative numbers as signed, so -1 arrives here. Testing n < 0 first
    // means only non-negative values are compared as unsigned.
    if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        if (n < 0 || static_cast<std::uint64_t>(n) > max)
            return std::unexpected(invalid_args(command, key, invalid_value(value, "u32")));
        return static_cast<std::uint32_t>(n);
    }
    return std::unexpected(invalid_args(command, key, invalid_type(value, "u32")));
}

// Nothing is converted: the number 1 and the text "true" both give the type error.
std::expected<bool, ArgError> arg_bool(const platform::Payload& payload, std::string_view command,
                                       std::string_view key) {
    auto member = find_member(payload, command, key);
    if (!member) return std::unexpected(std::move(member.error()));
    if (!(*member)->is_boolean()) return std::unexpected(invalid_args(command, key, invalid_type(**member, "a boolean")));
    return (*member)->get<bool>();
}

std::expected<const json*, ArgError> arg_json(const platform::Payload& payload, std::string_view command,
                                              std::string_view key) {
    // There is no type check, so a member that is JSON null succeeds and gives a pointer to that
    // null value.
    return find_member(payload, command, key);
}

std::optional<std::uint64_t> parse_channel_reference(std::string_view text) {
    if (!text.starts_with(CHANNEL_PREFIX)) return std::nullopt;
    std::string_view digits = text.substr(CHANNEL_PREFIX.size());
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t id = 0;
    // The digits can still exceed 64 bits: 18446744073709551616 makes from_chars report out of
    // range and gives nullopt. Leading zeros are accepted, so 007 reads as 7.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return id;
}

std::expected<std::shared_ptr<platform::Channel>, ArgError> arg_channel(const platform::Payload& payload,
                                                                        std::string_view command,
                                                                        std::string_view key,
                                                                        platform::Page& page) {
    auto text = arg_string(payload, command, key);
    if (!text) return std::unexpected(std::move(text.error()));
    auto id = parse_channel_reference(*text);
    if (!id)
        return std::unexpected("invalid channel value `" + *text +
                               "`, expected a string in the `__CHANNEL__:ID` format");
    // The form is right by now, but open_channel may still give no channel; the page then gets the
    // same text as for a malformed reference.
    auto channel = page.open_channel(*id);
    if (!channel)
        return std::unexpected("invalid channel value `" + *text +
                               "`, expected a string in the `__CHANNEL__:ID` format");
    return channel;
}

}  // namespace orvela::core
