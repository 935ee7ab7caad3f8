/*
 * Drives route_invocation with a fake host and reads back the one answer it produces. A command
 * with the plugin: prefix must first be granted by the capability for this window and page, and is
 * then answered by built-in code or refused as unsupported. Other commands go to the app's
 * handler, and become "not found" if it declines or is missing. Identity, listeners and emitted
 * events all live in the FakeHost, so calls that share a host see each other's effects.
 */
#include "platform/plugin_commands.hpp"

#include <gtest/gtest.h>

#include <map>

#include "app/context.hpp"

namespace orvela::platform {
namespace {

using json = nlohmann::json;

// Keeps the last answer; an empty optional means that none was delivered.
struct Captured : AnswerSink {
    std::optional<Answer> answer;
    void deliver(Answer a) override { answer = std::move(a); }
};

// Answers about the app come from id, so the expected texts below repeat its values. Events are
// stored instead of delivered, in the order they were emitted.
struct FakeHost : PluginHost {
    AppIdentity id{"orvela", "0.2.1", "pl.orvela.desktop", {}, "orvela", "", "orvela-desktop"};
    EventListeners listeners;
    std::vector<std::pair<std::string, std::string>> emitted;
    const AppIdentity& identity() const override { return id; }
    std::string window_label() const override { return "main"; }
    EventListeners& page_listeners() override { return listeners; }
    void emit_event(std::string_view event, std::string payload) override {
        emitted.emplace_back(std::string(event), std::move(payload));
    }
};

// Routes one call and returns its answer as "json:...", "error:..." or "none".
std::string call(FakeHost& host, const Capability& cap, std::string command, json args = json::object(),
                 bool app_origin = true, std::function<bool(Invocation&)> handler = nullptr) {
    // The sink is shared: the Reply inside the invocation holds it too, and it is still here to
    // read once routing has returned.
    auto sink = std::make_shared<Captured>();
    Invocation inv{std::move(command), Payload(std::move(args)), Reply(sink), nullptr};
    route_invocation(host, cap, app_origin, handler, inv);
    if (!sink->answer) return "none";
    if (auto* j = std::get_if<JsonAnswer>(&*sink->answer)) return "json:" + j->text;
    if (auto* e = std::get_if<ErrorAnswer>(&*sink->answer)) return "error:" + e->text;
    return "bytes";
}

const Capability& main_capability() {
    // Built once on first use and shared by the tests. An empty asset bundle is enough, as the
    // capability is all that is taken from the context.
    static const Capability cap = app::build_app_context({}).capability;
    return cap;
}

TEST(GlobMatch, StarAndQuestionMark) {
    // * matches any run of characters, including none, while ? takes exactly one, so m?in fits
    // main but not min. Case counts, and the pattern has to cover the whole text.
    struct Case {
        std::string_view pattern, text;
        bool ok;
    } cases[] = {
        {"main", "main", true},   {"main", "mainx", false}, {"main", "Main", false}, {"*", "", true},
        {"m*", "main", true},     {"*n", "main", true},     {"m?in", "main", true},  {"m?in", "min", false},
        {"*a*i*", "main", true},  {"", "", true},           {"", "main", false},     {"ma*x", "main", false},
    };
    for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.ok) << c.pattern << " / " << c.text;
}

TEST(MainCapability, NinetyTwoCommandsForWindowMainOnAppPagesOnly) {
    const Capability& cap = main_capability();
    ASSERT_EQ(cap.commands.size(), 92u);
    // Needed by the next check as well: adjacent_find compares neighbours, so it finds every
    // duplicate only in a sorted list.
    EXPECT_TRUE(std::is_sorted(cap.commands.begin(), cap.commands.end()));
    EXPECT_EQ(std::adjacent_find(cap.commands.begin(), cap.commands.end()), cap.commands.end());
    std::map<std::string, int> per_plugin;
    for (const auto& c : cap.commands) {
        ASSERT_TRUE(c.starts_with("plugin:")) << c;
        // Cuts out the name between the 7 characters of "plugin:" and the bar: in
        // plugin:app|version the bar is at 10, which leaves 3 characters, "app".
        per_plugin[c.substr(7, c.find('|') - 7)]++;
    }
    EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22},
                                                      {"path", 8}, {"resources", 1}, {"tray", 12},
                                                      {"webview", 4}, {"window", 28}}));
    // A grant needs the command, the window and an app page together; the next lines break one of
    // these at a time. The last one shows that a trailing space already makes it another command.
    EXPECT_TRUE(capability_grants(cap, "plugin:event|listen", "main", true));
    EXPECT_FALSE(capability_grants(cap, "plugin:event|listen", "main", false)) << "remote page";
    EXPECT_FALSE(capability_grants(cap, "plugin:event|listen", "other", true)) << "other window";
    EXPECT_FALSE(capability_grants(cap, "plugin:dialog|message", "main", true));
    EXPECT_FALSE(capability_grants(cap, "plugin:opener|open_url", "main", true));
    EXPECT_FALSE(capability_grants(cap, "plugin:event|listen ", "main", true));
}

TEST(RouteInvocation, AnswersOfTheAppPluginAndTheRefusals) {
    FakeHost host;
    const Capability& cap = main_capability();
    // The grant is checked before support: bundle_type and menu|new are granted but have no
    // implementation, while dialog|message is stopped earlier. Names are case-sensitive, so
    // Version is not version. The last command has no prefix and no handler was passed, so it is
    // not found rather than not allowed.
    struct Case {
        std::string command;
        std::string answer;
    } cases[] = {
        {"plugin:app|version", R"(json:"0.2.1")"},
        {"plugin:app|name", R"(json:"orvela")"},
        {"plugin:app|identifier", R"(json:"pl.orvela.desktop")"},
        {"plugin:app|bundle_type", "error:Command plugin:app|bundle_type is not supported on this platform"},
        {"plugin:menu|new", "error:Command plugin:menu|new is not supported on this platform"},
        {"plugin:dialog|message", "error:Command plugin:dialog|message not allowed for window main"},
        {"plugin:opener|open_url", "error:Command plugin:opener|open_url not allowed for window main"},
        {"plugin:app|Version", "error:Command plugin:app|Version not allowed for window main"},
        {"aws_fetch", "error:Command aws_fetch not found"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(host, cap, c.command), c.answer) << c.command;
    // The same command was answered above; from a page outside the app it is refused, in the same
    // words as an ungranted one.
    EXPECT_EQ(call(host, cap, "plugin:app|version", json::object(), false),
              "error:Command plugin:app|version not allowed for window main");
}

TEST(RouteInvocation, CommandsOfTheCoreGoToTheHandler) {
    FakeHost host;
    const Capability& cap = main_capability();
    std::string seen;
    // Returning true claims the command, and the handler then gives the answer itself. Returning
    // false leaves the reply untouched for the router. seen is set first, so declined commands are
    // recorded too.
    auto handler = [&](Invocation& inv) {
        seen = inv.command;
        if (inv.command != "app_status") return false;
        inv.reply.json("{}");
        return true;
    };
    EXPECT_EQ(call(host, cap, "app_status", json::object(), true, handler), "json:{}");
    EXPECT_EQ(call(host, cap, "APP_STATUS", json::object(), true, handler), "error:Command APP_STATUS not found");
    EXPECT_EQ(seen, "APP_STATUS");
    // Emptied so that a handler call for the plugin command would show up in seen.
    seen.clear();
    EXPECT_EQ(call(host, cap, "plugin:app|version", json::object(), true, handler), R"(json:"0.2.1")");
    EXPECT_EQ(seen, "") << "plugin commands never reach the handler";
}

TEST(RouteInvocation, EventListenEmitAndUnlisten) {
    FakeHost host;
    const Capability& cap = main_capability();
    // The answer is the handler number itself, and the page passes it back as eventId to unlisten.
    EXPECT_EQ(call(host, cap, "plugin:event|listen", {{"event", "net-status"}, {"handler", 4}}), "json:4");
    EXPECT_TRUE(host.listeners.has("net-status"));
    EXPECT_EQ(call(host, cap, "plugin:event|emit", {{"event", "x"}, {"payload", {{"a", "ż"}}}}), "json:null");
    // An event without a payload is emitted with the JSON text null.
    EXPECT_EQ(call(host, cap, "plugin:event|emit", {{"event", "y"}}), "json:null");
    EXPECT_EQ(call(host, cap, "plugin:event|emit_to",
                   {{"target", {{"kind", "AnyLabel"}, {"label", "main"}}}, {"event", "z"}, {"payload", 1}}),
              "json:null");
    // The target names another window, so nothing is emitted, yet the caller still gets a normal
    // null answer. That is why "w" is absent from the list below.
    EXPECT_EQ(call(host, cap, "plugin:event|emit_to", {{"target", "other"}, {"event", "w"}, {"payload", 1}}),
              "json:null");
    EXPECT_EQ(call(host, cap, "plugin:event|emit_to", {{"target", {{"kind", "Any"}}}, {"event", "v"}}), "json:null");
    EXPECT_EQ(host.emitted, (std::vector<std::pair<std::string, std::string>>{
                                {"x", R"({"a":"ż"})"}, {"y", "null"}, {"z", "1"}, {"v", "null"}}));
    EXPECT_EQ(call(host, cap, "plugin:event|unlisten", {{"event", "net-status"}, {"eventId", 4}}), "json:null");
    EXPECT_FALSE(host.listeners.has("net-status"));

    // The refusals name the argument and the command, then the reason: a missing key, a wrong
    // type, or a number out of range.
    EXPECT_EQ(call(host, cap, "plugin:event|listen", {{"handler", 1}}),
              "error:invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing required key event");
    EXPECT_EQ(call(host, cap, "plugin:event|listen", {{"event", 3}, {"handler", 1}}),
              "error:invalid args `event` for command `plugin:event|listen`: expected a string");
    EXPECT_EQ(call(host, cap, "plugin:event|listen", {{"event", "a"}, {"handler", -1}}),
              "error:invalid args `handler` for command `plugin:event|listen`: expected a listener number");
    // The bad handler number was refused before anything was registered for "a".
    EXPECT_FALSE(host.listeners.has("a"));
}

}  // namespace
}  // namespace orvela::platform
