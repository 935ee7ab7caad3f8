// The seams of the test builds (the headless harness and the test app): the
// folder picker answers what it was told to answer next, the link opener reports
// URLs instead of launching anything (or fails with a given text), and channels
// can be made to fail. Both engines of the test builds drive them with the same
// control lines:
//   {"id":N,"ctl":"pick","path":P} | {"id":N,"ctl":"pick","cancel":true} |
//   {"id":N,"ctl":"pick","abort":true} | {"id":N,"ctl":"fail_channel","channel":C} |
//   {"id":N,"ctl":"opener","fail":TEXT|null}
// each answered {"id":N,"ok":true} or {"id":N,"ok":false,"error":TEXT}.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/engine.hpp"

namespace orvela::platform {

// The next answer of the folder picker.
struct NextPick {
    enum class Kind { path, cancel, gone } kind = Kind::gone;
    std::filesystem::path path;
};

class TestSeams {
public:
    struct Reports {
        std::function<void(const std::string&)> picker_shown;  // title of a picker shown
        std::function<void(const std::string&)> opened;        // URL handed to the opener
        std::function<void(std::uint64_t)> fail_channel;       // channel to fail from now on
    };

    explicit TestSeams(Reports reports) : reports_(std::move(reports)) {}

    // One control line in, its answer out.
    nlohmann::ordered_json handle_control(const nlohmann::json& line);

    void set_next_pick(NextPick pick);
    void set_opener_failure(std::optional<std::string> text);

    // The picker: answers the next pick on a thread of its own, as the real
    // dialog does; "gone" drops the callback without an answer.
    void pick_folder(const std::string& title, PickCallback done);
    // The opener: reports the URL, or fails with the text set.
    std::expected<void, std::string> open_url(const std::string& url);

private:
    Reports reports_;
    std::mutex mutex_;
    NextPick next_pick_;
    std::optional<std::string> opener_failure_;
};

}  // namespace orvela::platform
