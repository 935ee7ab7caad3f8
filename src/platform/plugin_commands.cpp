/*
 * Routes one page call to its answer. A name without the plugin prefix goes to the command
 * handler; a prefixed one is first tested against the capability under its full name and then
 * split into plugin and command. The app branch reads the host's identity, while the event branch
 * edits the page's listener set or sends an event through the host. The argument helpers send the
 * error reply themselves, so a null result tells the caller to stop.
 */
#include "platform/plugin_commands.hpp"

#include <algorithm>

namespace orvela::platform {
namespace {

using json = nlohmann::json;

// Compact output. Invalid UTF-8 becomes the replacement character, where the default error handler
// would throw.
std::string dump_json(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Null means the key is absent or args is no object. A key holding JSON null is still found, so
// text_arg reports it as a wrong type, not as missing.
const json* member(const json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

// A required text argument, or the error already answered.
const std::string* text_arg(Invocation& call, const json& args, std::string_view key) {
    // The returned pointer refers into args and is valid as long as args is unchanged.
    const json* value = member(args, key);
    if (!value) {
        call.reply.error(invalid_args(call.command, key, missing_key_reason(call.command, key)));
        return nullptr;
    }
    if (!value->is_string()) {
        call.reply.error(invalid_args(call.command, key, "expected a string"));
        return nullptr;
    }
    return &value->get_ref<const std::string&>();
}

const json* handler_arg(Invocation& call, const json& args, std::string_view key) {
    const json* value = member(args, key);
    // The unsigned test comes first because a value above the signed range would turn negative in
    // get<int64_t>: 18446744073709551615 would read as -1 and be refused. Fractions such as 1.0
    // fail the integer test.
    bool whole = value && value->is_number_integer() &&
                 (value->is_number_unsigned() || value->get<std::int64_t>() >= 0);
    if (!whole) {
        call.reply.error(invalid_args(call.command, key, "expected a listener number"));
        return nullptr;
    }
    return value;
}

// emit_to's target: a window label, or {kind, label}; kind "Any" reaches every page.
bool target_matches(const json* target, std::string_view label) {
    if (!target) return false;
    if (target->is_string()) return target->get_ref<const std::string&>() == label;
    if (!target->is_object()) return false;
    auto kind = target->find("kind");
    if (kind != target->end() && kind->is_string() && kind->get_ref<const std::string&>() == "Any") return true;
    auto name = target->find("label");
    return name != target->end() && name->is_string() && name->get_ref<const std::string&>() == label;
}

void run_app_command(PluginHost& host, std::string_view name, Invocation& call) {
    const AppIdentity& id = host.identity();
    if (name == "version") return call.reply.json(dump_json(id.version));
    if (name == "name") return call.reply.json(dump_json(id.product_name));
    if (name == "identifier") return call.reply.json(dump_json(id.bundle_identifier));
    call.reply.error(command_not_supported(call.command));
}

void run_event_command(PluginHost& host, std::string_view name, const json& args, Invocation& call) {
    if (name == "listen") {
        const std::string* event = text_arg(call, args, "event");
        if (!event) return;
        const json* handler = handler_arg(call, args, "handler");
        if (!handler) return;
        host.page_listeners().add(*event, handler->get<std::uint64_t>());
        // The page gets its own handler number back; unlisten expects that number as eventId.
        return call.reply.json(dump_json(*handler));
    }
    if (name == "unlisten") {
        const std::string* event = text_arg(call, args, "event");
        if (!event) return;
        const json* handler = handler_arg(call, args, "eventId");
        if (!handler) return;
        host.page_listeners().remove(*event, handler->get<std::uint64_t>());
        return call.reply.null();
    }
    if (name == "emit" || name == "emit_to") {
        const std::string* event = text_arg(call, args, "event");
        if (!event) return;
        const json* payload = member(args, "payload");
        // An absent payload and an explicit null both send the text "null".
        std::string text = payload ? dump_json(*payload) : "null";
        // A target that does not match sends nothing, yet the call is still answered with null
        // below, so the page cannot tell the difference.
        if (name == "emit" || target_matches(member(args, "target"), host.window_label()))
            host.emit_event(*event, std::move(text));
        return call.reply.null();
    }
    call.reply.error(command_not_supported(call.command));
}

}  // namespace

bool is_plugin_command(std::string_view command) { return command.starts_with(PLUGIN_PREFIX); }

// Greedy match with one point of return. On a mismatch the latest star takes one more character
// and matching resumes behind it. With "a*c" and "abcbc", the star first takes "b" and "c" matches
// at index 2, but the pattern is then used up with text left; the star grows to "bcb" and the last
// "c" completes the match. Earlier stars need no second try.
bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool capability_grants(const Capability& capability, std::string_view command,
                       std::string_view window_label, bool app_origin_page) {
    if (capability.local_pages_only && !app_origin_page) return false;
    if (!glob_match(capability.window_pattern, window_label)) return false;
    // The search requires capability.commands to be sorted by plain string order; in an unsorted
    // list a granted command could be missed. The comparison works on views, so no temporary
    // strings are made.
    return std::binary_search(capability.commands.begin(), capability.commands.end(), command,
                              [](std::string_view a, std::string_view b) { return a < b; });
}

std::string command_not_allowed(std::string_view command, std::string_view window_label) {
    std::string out = "Command ";
    out += command;
    out += " not allowed for window ";
    out += window_label;
    return out;
}

std::string command_not_supported(std::string_view command) {
    std::string out = "Command ";
    out += command;
    out += " is not supported on this platform";
    return out;
}

void EventListeners::add(const std::string& event, std::uint64_t handler) {
    std::lock_guard lock(mutex_);
    listeners_[event].insert(handler);
}

void EventListeners::remove(const std::string& event, std::uint64_t handler) {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(event);
    if (it == listeners_.end()) return;
    it->second.erase(handler);
    // Dropping the emptied set is what lets has() test for the key alone.
    if (it->second.empty()) listeners_.erase(it);
}

bool EventListeners::has(const std::string& event) const {
    std::lock_guard lock(mutex_);
    return listeners_.count(event) != 0;
}

void EventListeners::clear() {
    std::lock_guard lock(mutex_);
    listeners_.clear();
}

void route_invocation(PluginHost& host, const Capability& capability, bool app_origin_page,
                      const std::function<bool(Invocation&)>& handler, Invocation& call) {
    if (!is_plugin_command(call.command)) {
        // An empty handler counts as one that declined. A handler that returns false after
        // answering is left alone, so the call does not get a second answer.
        if (!(handler && handler(call)) && !call.reply.answered())
            call.reply.error(command_not_found(call.command));
        return;
    }
    std::string label = host.window_label();
    // The check precedes the split, so an ungranted name gets the same refusal whether or not it
    // is carried out here.
    if (!capability_grants(capability, call.command, label, app_origin_page))
        return call.reply.error(command_not_allowed(call.command, label));

    std::string_view rest = std::string_view(call.command).substr(PLUGIN_PREFIX.size());
    // "plugin:event|listen" leaves "event|listen", with the bar at 5, giving "event" and "listen".
    // Without a bar the whole rest is the plugin and the name is empty, which ends as not
    // supported.
    auto bar = rest.find('|');
    std::string_view plugin = rest.substr(0, bar);
    std::string_view name = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    static const json empty = json::object();
    const json* args = std::get_if<json>(&call.payload);
    // A payload that is not JSON is treated as an empty object, so required arguments are reported
    // as missing. The object is static because args points to it.
    if (!args) args = &empty;

    if (plugin == "app") return run_app_command(host, name, call);
    if (plugin == "event") return run_event_command(host, name, *args, call);
    call.reply.error(command_not_supported(call.command));
}

}  // namespace orvela::platform
