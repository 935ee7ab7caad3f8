/*
 * Lets a test script the folder picker and the link opener. Control lines store the next pick or
 * an opener failure under the mutex, and the later picker or opener call reads it. A pick is used
 * up by one call, while an opener failure stays until it is replaced or cleared. The report
 * callbacks run outside the lock.
 */
#include "platform/test_seams.hpp"

#include <thread>
#include <utility>

namespace orvela::platform {
namespace {

using json = nlohmann::json;
using answer_json = nlohmann::ordered_json;

// Takes the answer begun by the caller, so an id already set stays in it and comes first in the
// ordered output.
answer_json failure(answer_json answer, std::string text) {
    answer["ok"] = false;
    answer["error"] = std::move(text);
    return answer;
}

}  // namespace

answer_json TestSeams::handle_control(const json& line) {
    answer_json answer = answer_json::object();
    // The id is copied before anything is checked, so that failures carry it too.
    if (line.is_object() && line.contains("id")) answer["id"] = line["id"];
    if (!line.is_object()) return failure(std::move(answer), "a control line must be a JSON object");
    auto ctl = line.find("ctl");
    // A missing or non-text ctl becomes an empty name and ends as an unknown control line.
    const std::string what = ctl != line.end() && ctl->is_string() ? ctl->get<std::string>() : "";
    if (what == "pick") {
        NextPick pick;
        auto flag = [&](const char* key) {
            auto it = line.find(key);
            return it != line.end() && it->is_boolean() && it->get<bool>();
        };
        // Cancel wins over abort, and abort over a path. A flag counts only as boolean true, so
        // "cancel":false with a path picks the path.
        if (flag("cancel")) {
            pick.kind = NextPick::Kind::cancel;
        } else if (flag("abort")) {
            pick.kind = NextPick::Kind::gone;
        } else if (auto p = line.find("path"); p != line.end() && p->is_string()) {
            pick.kind = NextPick::Kind::path;
            pick.path = p->get<std::string>();
        } else {
            return failure(std::move(answer), "pick needs \"path\", \"cancel\":true or \"abort\":true");
        }
        set_next_pick(std::move(pick));
    } else if (what == "fail_channel") {
        auto c = line.find("channel");
        // Negative and fractional numbers are refused here.
        if (c == line.end() || !c->is_number_unsigned())
            return failure(std::move(answer), "fail_channel needs a channel number");
        if (reports_.fail_channel) reports_.fail_channel(c->get<std::uint64_t>());
    } else if (what == "opener") {
        auto f = line.find("fail");
        if (f == line.end() || f->is_null())
            set_opener_failure(std::nullopt);
        else if (f->is_string())
            set_opener_failure(f->get<std::string>());
        else
            return failure(std::move(answer), "opener needs \"fail\": a text or null");
    } else {
        return failure(std::move(answer), "unknown control line");
    }
    answer["ok"] = true;
    return answer;
}

void TestSeams::set_next_pick(NextPick pick) {
    std::lock_guard lock(mutex_);
    next_pick_ = std::move(pick);
}

void TestSeams::set_opener_failure(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    opener_failure_ = std::move(text);
}

void TestSeams::pick_folder(const std::string& title, PickCallback done) {
    if (reports_.picker_shown) reports_.picker_shown(title);
    NextPick pick;
    {
        std::lock_guard lock(mutex_);
        // Leaves the default pick behind, whose kind is gone: a second call without a new pick
        // drops its callback.
        pick = std::exchange(next_pick_, NextPick{});
    }
    // The thread owns the pick and the callback and does not capture this, so it may outlive the
    // object.
    std::thread([pick = std::move(pick), done = std::move(done)]() mutable {
        switch (pick.kind) {
        case NextPick::Kind::path: done(PickResult(pick.path)); break;
        case NextPick::Kind::cancel: done(PickResult(std::nullopt)); break;
        case NextPick::Kind::gone: break;  // dropped without an answer
        }
    }).detach();
}

std::expected<void, std::string> TestSeams::open_url(const std::string& url) {
    std::optional<std::string> failure;
    {
        std::lock_guard lock(mutex_);
        failure = opener_failure_;
    }
    // A failing call is not reported as opened.
    if (failure) return std::unexpected(*failure);
    if (reports_.opened) reports_.opened(url);
    return {};
}

}  // namespace orvela::platform
