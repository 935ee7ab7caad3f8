#include "platform/engine.hpp"

namespace orvela::platform {

const std::string* RawBody::header(std::string_view name) const {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    for (const auto& h : headers) {
        if (h.name.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) same = lower(h.name[i]) == lower(name[i]);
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

std::string setup_failure_message(std::string_view hook_error) {
    std::string out = "Failed to setup app: the setup hook failed: ";
    out += hook_error;
    return out;
}

}  // namespace orvela::platform
