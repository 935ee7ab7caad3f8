/*
 * Looks up request headers of a raw-bytes call and builds the fixed error texts of the engine
 * interface.
 */
#include "platform/engine.hpp"

namespace orvela::platform {

const std::string* RawBody::header(std::string_view name) const {
    // Folds only A to Z, independent of the locale, so other bytes must match exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    for (const auto& h : headers) {
        if (h.name.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) same = lower(h.name[i]) == lower(name[i]);
        // The pointer leads into headers and is valid only while that vector is left unchanged.
        if (same) return &h.value;
    }
    return nullptr;
}

std::string command_not_found(std::string_view name) {
    std::string out = "Command ";
    out += name;
    out += " not found";
    return out;
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
    std::string out = "invalid args `";
    out += key;
    out += "` for command `";
    out += command;
    out += "`: ";
    out += reason;
    return out;
}

// Gives only the reason part; pass it to invalid_args as reason to get the full message.
std::string missing_key_reason(std::string_view command, std::string_view key) {
    std::string out = "command ";
    out += command;
    out += " missing required key ";
    out += key;
    return out;
}

std::string setup_failure_message(std::string_view hook_error) {
    std::string out = "Failed to setup app: the setup hook failed: ";
    out += hook_error;
    return out;
}

}  // namespace orvela::platform
