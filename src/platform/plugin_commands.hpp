// The engine's own page commands ("plugin:<plugin>|<command>"): the permission
// check against the one capability, and the granted commands this platform
// carries out. Shared by every engine.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/app_context.hpp"
#include "platform/engine.hpp"

namespace orvela::platform {

inline constexpr std::string_view PLUGIN_PREFIX = "plugin:";

bool is_plugin_command(std::string_view command);

// Glob match with "*" (any run of characters) and "?" (one character).
bool glob_match(std::string_view pattern, std::string_view text);

// True when the capability grants the command (full name) to a page of that
// window; pages of other origins never get a grant when the capability is for
// app pages only.
bool capability_grants(const Capability& capability, std::string_view command,
                       std::string_view window_label, bool app_origin_page);

// The refusal of a plugin command that the capability does not grant.
std::string command_not_allowed(std::string_view command, std::string_view window_label);
// The answer of a granted command that this platform does not carry out.
std::string command_not_supported(std::string_view command);

// The event listeners of one page: event name -> handler numbers.
class EventListeners {
public:
    void add(const std::string& event, std::uint64_t handler);
    void remove(const std::string& event, std::uint64_t handler);
    [[nodiscard]] bool has(const std::string& event) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
};

// What the granted commands need of the engine, for the page that called.
class PluginHost {
public:
    virtual ~PluginHost() = default;
    [[nodiscard]] virtual const AppIdentity& identity() const = 0;
    [[nodiscard]] virtual std::string window_label() const = 0;
    virtual EventListeners& page_listeners() = 0;
    // Sends an event to every page that listens to it.
    virtual void emit_event(std::string_view event, std::string json_payload) = 0;
};

// Answers one page message whose key and origin were checked: plugin commands
// through the capability, every other command through the command handler;
// a command nobody handles gets command_not_found.
void route_invocation(PluginHost& host, const Capability& capability, bool app_origin_page,
                      const std::function<bool(Invocation&)>& handler, Invocation& call);

}  // namespace orvela::platform
