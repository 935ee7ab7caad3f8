#include "platform/test_seams.hpp"

#include <gtest/gtest.h>

#include <future>

namespace orvela::platform {
namespace {

using nlohmann::json;

TEST(TestSeams, ControlLinesAndTheirAnswers) {
    std::vector<std::uint64_t> failed;
    TestSeams seams({nullptr, nullptr, [&](std::uint64_t id) { failed.push_back(id); }});
    struct Case {
        std::string line, answer;
    };
    const std::vector<Case> cases = {
        {R"({"id":1,"ctl":"pick","path":"/x"})", R"({"id":1,"ok":true})"},
        {R"({"id":"a","ctl":"pick","cancel":true})", R"({"id":"a","ok":true})"},
        {R"({"id":2,"ctl":"pick","abort":true})", R"({"id":2,"ok":true})"},
        {R"({"id":3,"ctl":"pick","cancel":"yes"})",
         R"({"id":3,"ok":false,"error":"pick needs \"path\", \"cancel\":true or \"abort\":true"})"},
        {R"({"id":4,"ctl":"pick"})",
         R"({"id":4,"ok":false,"error":"pick needs \"path\", \"cancel\":true or \"abort\":true"})"},
        {R"({"id":5,"ctl":"fail_channel","channel":9})", R"({"id":5,"ok":true})"},
        {R"({"id":6,"ctl":"fail_channel","channel":-1})",
         R"({"id":6,"ok":false,"error":"fail_channel needs a channel number"})"},
        {R"({"id":7,"ctl":"opener","fail":"nie"})", R"({"id":7,"ok":true})"},
        {R"({"id":8,"ctl":"opener","fail":5})", R"({"id":8,"ok":false,"error":"opener needs \"fail\": a text or null"})"},
        {R"({"id":9,"ctl":"other"})", R"({"id":9,"ok":false,"error":"unknown control line"})"},
        {R"([1])", R"({"ok":false,"error":"a control line must be a JSON object"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(seams.handle_control(json::parse(c.line)).dump(), c.answer);
    }
    EXPECT_EQ(failed, std::vector<std::uint64_t>{9});
}

std::optional<PickResult> pick_once(TestSeams& seams) {
    std::promise<std::optional<PickResult>> answered;
    seams.pick_folder("t", PickCallback([&](std::optional<PickResult> r) { answered.set_value(std::move(r)); }));
    return answered.get_future().get();
}

TEST(TestSeams, PickerAnswersOnceThenGoesAwayAndOpenerFailsUntilCleared) {
    std::vector<std::string> opened;
    TestSeams seams({nullptr, [&](const std::string& url) { opened.push_back(url); }, nullptr});
    seams.set_next_pick({NextPick::Kind::path, "/dom/folder"});
    EXPECT_EQ(pick_once(seams), std::optional<PickResult>(PickResult(std::filesystem::path("/dom/folder"))));
    EXPECT_EQ(pick_once(seams), std::nullopt);  // nothing set: the picker goes away
    seams.set_next_pick({NextPick::Kind::cancel, {}});
    EXPECT_EQ(pick_once(seams), std::optional<PickResult>(PickResult(std::nullopt)));

    seams.set_opener_failure("Operation not supported");
    EXPECT_EQ(seams.open_url("https://a/"), std::unexpected(std::string("Operation not supported")));
    seams.set_opener_failure(std::nullopt);
    EXPECT_TRUE(seams.open_url("https://b/").has_value());
    EXPECT_EQ(opened, std::vector<std::string>{"https://b/"});
}

}  // namespace
}  // namespace orvela::platform
