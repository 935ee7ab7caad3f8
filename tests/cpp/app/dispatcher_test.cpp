/*
 * Tests how dispatch_command recognises names, on which thread it answers and which error comes
 * first. The fixture joins a fake engine, an app and a temporary folder; each call gets a Recorder
 * that stores the answer and its thread. Tests call register_state first, except the one about
 * missing state. Commands that answer at once are checked without waiting, the others through
 * wait().
 */
#include "app/dispatcher.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "test_folder.hpp"
#include "core/args.hpp"
#include "platform/fake/fake_engine.hpp"

namespace orvela::app {
namespace {

namespace fs = std::filesystem;

// Records the one answer of a call and the thread that gave it.
struct Recorder final : platform::AnswerSink {
    // Stores under the lock because the answer may come from a runtime thread while the test
    // waits.
    void deliver(platform::Answer a) override {
        std::lock_guard lock(mutex);
        answers.push_back(std::move(a));
        thread = std::this_thread::get_id();
        cv.notify_all();
    }
    // False means that no answer came in time. The predicate also covers an answer given before
    // the wait began.
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [this] { return !answers.empty(); });
    }
    // Both readers throw when there is no answer or it is of the other kind, which fails the test.
    // They take no lock, so call them once the answer is in.
    std::string error() const { return std::get<platform::ErrorAnswer>(answers.at(0)).text; }
    std::string json() const { return std::get<platform::JsonAnswer>(answers.at(0)).text; }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<platform::Answer> answers;
    std::thread::id thread;
};

class Dispatcher : public ::testing::Test {
protected:
    // Gives the app a database in the test folder and an HTTP client. It is separate from the
    // fixture's setup so that a test can leave the state out.
    void register_state() {
        auto db = core::open_database(folder_.path());
        ASSERT_TRUE(db.has_value()) << db.error().message;
        auto client = core::HttpClient::build({"orvela-desktop/0.2.1", {"::127.0.0.1:9"}, std::nullopt});
        ASSERT_TRUE(client.has_value());
        app_.manage(std::make_unique<core::AppState>(std::move(*db), std::move(*client)));
    }

    // Dispatches one call; returns whether it was handled.
    bool dispatch(const std::string& command, nlohmann::json args, std::shared_ptr<Recorder> recorder) {
        platform::Invocation call{command, std::move(args), platform::Reply(recorder), engine_.page()};
        bool handled = dispatch_command(app_, call);
        // An unhandled call must stay open so that the caller can still answer it, as
        // route_invocation does with command_not_found.
        if (!handled) {
            EXPECT_FALSE(call.reply.answered()) << command << ": an unhandled call must not be answered";
        }
        return handled;
    }

    // The order counts: app_ is built from engine_, so it must come after it and is destroyed
    // before it.
    testing::TestFolder folder_;
    platform::fake::FakeEngine engine_{{}, 2};
    core::App app_{engine_};
};

TEST_F(Dispatcher, OnlyTheSixteenExactNamesAreHandled) {
    register_state();
    // Near misses in case, blanks and length, an empty name, and a plugin command, which belongs
    // to the other route.
    for (std::string name : {"AWS_FETCH", "aws_fetch ", " aws_fetch", "aws_fetc", "aws_fetchx", "", "Folder_list",
                             "plugin:app|version"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(dispatch(name, nlohmann::json::object(), std::make_shared<Recorder>()));
    }
}

TEST_F(Dispatcher, MainThreadCommandsAnswerBeforeDispatchReturns) {
    register_state();
    struct Case {
        std::string command;
        nlohmann::json args;
        std::string json;  // "" when an error is expected
    };
    // The cases share one app and run in order. The app_status text relies on this: the earlier
    // cases leave the session logged out, and checked_at is still 0 after net_recheck. The stream
    // number is the largest 32-bit value.
    const std::vector<Case> cases = {
        {"aws_cancel", {{"streamId", 4294967295u}}, "null"},
        {"net_recheck", nlohmann::json::object(), "null"},
        {"session_update", nlohmann::json::object(), R"({"logged_in":false,"email":null})"},
        {"session_update", {{"token", nullptr}}, R"({"logged_in":false,"email":null})"},
        {"app_status", nlohmann::json::object(),
         R"({"online":true,"checked_at":0,"logged_in":false,"email":null,"cache_entries":0,"last_fetch":null})"},
        {"open_external", {{"url", "ftp://x"}}, ""},
        {"save_download", {{"name", "a.txt"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        auto recorder = std::make_shared<Recorder>();
        ASSERT_TRUE(dispatch(c.command, c.args, recorder));
        ASSERT_EQ(recorder->answers.size(), 1u);  // already answered, on this thread
        EXPECT_EQ(recorder->thread, std::this_thread::get_id());
        // For the two error cases just the count and the thread are checked, not the text.
        if (!c.json.empty()) {
            EXPECT_EQ(recorder->json(), c.json);
        }
    }
}

TEST_F(Dispatcher, TaskCommandsAnswerFromTheRuntime) {
    register_state();
    auto recorder = std::make_shared<Recorder>();
    // The test does not look at whether the answer is a result or an error, just that a single one
    // comes from another thread.
    ASSERT_TRUE(dispatch("folder_root", {{"root", "x"}}, recorder));
    ASSERT_TRUE(recorder->wait());
    EXPECT_NE(recorder->thread, std::this_thread::get_id());
    EXPECT_EQ(recorder->answers.size(), 1u);
}

TEST_F(Dispatcher, WithoutStateEveryCommandButTwoAnswersTheMissingStateError) {
    // These fourteen plus open_external and save_download make up the sixteen names; a new command
    // that needs state belongs here too.
    const std::vector<std::string> with_state = {
        "aws_fetch",   "aws_cancel",  "app_status",  "net_recheck",        "session_update", "folder_pick",
        "folder_root", "folder_list", "folder_stat", "folder_read",        "folder_write",   "folder_create_file",
        "folder_mkdir", "folder_remove"};
    for (const auto& name : with_state) {
        SCOPED_TRACE(name);
        auto recorder = std::make_shared<Recorder>();
        // The arguments are empty on purpose: the missing state must be reported before any
        // missing argument.
        ASSERT_TRUE(dispatch(name, nlohmann::json::object(), recorder));
        ASSERT_TRUE(recorder->wait());
        EXPECT_EQ(recorder->error(), core::missing_state(name));
    }
    // open_external needs no state: its own argument error comes first.
    auto recorder = std::make_shared<Recorder>();
    // Read without waiting, so this also requires the answer to be there when dispatch returns.
    ASSERT_TRUE(dispatch("open_external", nlohmann::json::object(), recorder));
    EXPECT_EQ(recorder->error(),
              "invalid args `url` for command `open_external`: command open_external missing required key url");
}

TEST_F(Dispatcher, CancelAndRecheckTouchOnlyTheirState) {
    register_state();
    // The repeated 7 must be accepted and stored once, which leaves 7 and 9.
    for (std::uint32_t id : {7u, 7u, 9u}) dispatch("aws_cancel", {{"streamId", id}}, std::make_shared<Recorder>());
    auto bad = std::make_shared<Recorder>();
    dispatch("aws_cancel", {{"streamId", -1}}, bad);
    EXPECT_EQ(bad->error(),
              "invalid args `streamId` for command `aws_cancel`: invalid value: integer `-1`, expected u32");
    // Compared after the refused -1, so it also shows that a bad number leaves the set unchanged.
    EXPECT_EQ(*app_.state()->cancelled_streams.lock(), (std::set<std::uint32_t>{7, 9}));

    // Two rechecks before the monitor waits store one wake-up.
    dispatch("net_recheck", nlohmann::json::object(), std::make_shared<Recorder>());
    dispatch("net_recheck", nlohmann::json::object(), std::make_shared<Recorder>());
    // A zero timeout only polls. The first call takes the stored wake-up, so the second must find
    // none.
    EXPECT_TRUE(app_.state()->recheck.wait_for(std::chrono::milliseconds(0)));
    EXPECT_FALSE(app_.state()->recheck.wait_for(std::chrono::milliseconds(0)));
}

TEST_F(Dispatcher, BytesPayloadWhereAValueIsExpected) {
    register_state();
    auto recorder = std::make_shared<Recorder>();
    // Built by hand because the dispatch helper takes JSON arguments only. The error must name the
    // first key the command asks for and say that the payload was bytes, which differs from the
    // text for a missing key.
    platform::Invocation call{"save_download", platform::RawBody{{1, 2}, {}}, platform::Reply(recorder),
                              engine_.page()};
    ASSERT_TRUE(dispatch_command(app_, call));
    EXPECT_EQ(recorder->error(),
              "invalid args `name` for command `save_download`: command save_download expected a value for key name "
              "but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace orvela::app
