// A 100 MB body from the loopback HTTPS fixture: fetched by libcurl directly,
// and through aws_fetch to a page channel (base64 chunks, JSON messages).
// Prints the throughput ratio (through aws_fetch / direct) and the time that
// aws_fetch adds before the head reaches the page, as a ratio and in ms. The
// page's own view of the same body is in bench/page_io.mjs.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/app_state.hpp"
#include "gateway/aws_fetch.hpp"
#include "platform/fake/fake_engine.hpp"

// POSIX leaves this declaration to the program; Fixture::start copies the array so that the child
// inherits the parent's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using orvela::core::HttpClient;
namespace fs = std::filesystem;

// A multiple of 256: the plugin repeats its run of 256 byte values 409,600 times and so produces
// exactly this size, which fetch_direct checks against its own count.
constexpr std::size_t BODY_BYTES = 100u * 1024 * 1024;
// Odd, so the median is the value of a real round: v[7 / 2] is the fourth of seven sorted values.
constexpr int ROUNDS = 7;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fixture as a child process; ended by its PID.
struct Fixture {
    // -1 stands for no child. The destructor signals only a positive pid, because kill(-1, ...)
    // would address every process the user may signal.
    pid_t pid = -1;
    fs::path folder;
    nlohmann::json info;

    // Writes a plugin that serves the body under /big, spawns the Python server with it and waits
    // for the port file before reading the info file. False means that the spawn failed or the
    // port file did not appear in time.
    bool start() {
        // The PID in the name keeps the folders of simultaneous runs apart.
        folder = fs::temp_directory_path() / ("orvela-bench-" + std::to_string(getpid()));
        fs::create_directories(folder);
        // The temporary stream is destroyed at the end of this statement, so the plugin is flushed
        // and closed before the child can read it.
        std::ofstream(folder / "plugin.py") << "from https_fixture import Answer\n"
                                               "BODY = bytes(range(256)) * (" << BODY_BYTES / 256 << ")\n"
                                               "def install(fx):\n"
                                               "    fx.route('/big', Answer(200, headers=[('Content-Type', "
                                               "'application/octet-stream')], body=BODY))\n";
        std::string script = std::string(ORVELA_SOURCE_DIR) + "/tests/py/https_fixture.py";
        std::string port_file = (folder / "port").string(), info_file = (folder / "info.json").string();
        std::string plugin = (folder / "plugin.py").string();
        std::string pythonpath = "PYTHONPATH=" + std::string(ORVELA_SOURCE_DIR) + "/tests/py";
        const char* argv[] = {"/usr/bin/python3", script.c_str(), "--port-file", port_file.c_str(), "--info-file",
                              info_file.c_str(), "--plugin", plugin.c_str(), nullptr};
        // Holds bare pointers into environ and pythonpath, so those strings must stay alive and
        // unchanged until posix_spawn returns; the final null ends the array.
        std::vector<char*> env;
        for (char** e = environ; *e; ++e) env.push_back(*e);
        env.push_back(pythonpath.data());
        env.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Sends the child's standard output to /dev/null, so it does not mix with the printed
        // results; its standard error stays visible.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), env.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return false;
        // Gives up after 300 waits of 50 ms, about 15 seconds.
        for (int i = 0; i < 300 && !fs::exists(port_file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!fs::exists(port_file)) return false;
        info = nlohmann::json::parse(read_file(info_file));
        return true;
    }

    ~Fixture() {
        if (pid > 0) {
            // The child is ended and reaped before its folder is removed, so it no longer uses the
            // files there.
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        // The overload with an error code reports failures without a filesystem exception, which
        // would end the program if it left a destructor.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

// Empty text gives an empty list, "a,,b" keeps an empty middle item, and a trailing comma adds
// nothing.
std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) out.push_back(item);
    return out;
}

struct Run {
    double seconds = 0;       // the whole body
    double head_seconds = 0;  // until the head
};

// The baseline: a request from the same client that main passes to AppState, with the body counted
// and dropped.
Run fetch_direct(const HttpClient& client, const std::string& url) {
    CURL* curl = client.new_request();
    std::size_t got = 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Larger than libcurl's default receive buffer of 16 KB, so the write callback can run less
    // often. The option takes a long, hence the suffix.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 64L * 1024);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
    // The unary plus turns the lambda into a plain function pointer, which a variadic function
    // needs. Returning any count other than size * n would make libcurl abort the transfer.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void* user) -> size_t {
        *static_cast<std::size_t*>(user) += size * n;
        return size * n;
    });
    auto start = Clock::now();
    CURLcode rc = curl_easy_perform(curl);
    std::chrono::duration<double> took = Clock::now() - start;
    curl_off_t head_us = 0;
    // Microseconds from the start of the request to the first received byte, hence the division by
    // 1e6 below. It has to be read before the cleanup frees the handle.
    curl_easy_getinfo(curl, CURLINFO_STARTTRANSFER_TIME_T, &head_us);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK || got != BODY_BYTES) std::fprintf(stderr, "direct fetch failed: %d, %zu bytes\n", rc, got);
    return Run{took.count(), double(head_us) / 1e6};
}

// Counts what reaches the page and tells when the call has been answered.
struct Page {
    // Guards the fields below, which the channel callback and Sink::deliver write while main waits
    // for the answer.
    std::mutex mutex;
    std::condition_variable cv;
    bool answered = false;
    bool head_seen = false;
    Clock::time_point head_at;
    // Text size of the messages after the first one. Base64 alone makes it about 1.33 times the
    // body.
    std::size_t chunk_text_bytes = 0;
    std::size_t messages = 0;
};

struct Sink : orvela::platform::AnswerSink {
    Page& page;
    explicit Sink(Page& p) : page(p) {}
    // The content of the answer is not looked at; its arrival is what ends the wait in
    // through_gateway.
    void deliver(orvela::platform::Answer) override {
        std::lock_guard lock(page.mutex);
        page.answered = true;
        page.cv.notify_all();
    }
};

}  // namespace

int main() {
    using namespace orvela;
    // Declared first and so destroyed last: the server keeps running until the client, the engine
    // and the app are gone.
    Fixture fixture;
    if (!fixture.start()) {
        std::fprintf(stderr, "the fixture did not start\n");
        return 1;
    }
    core::HttpClientConfig config{.user_agent = "orvela-desktop/0.2.1",
                                  .connect_to = split_commas(fixture.info["connect_to"].get<std::string>()),
                                  .ca_file = fixture.info["ca_file"].get<std::string>()};
    auto client = HttpClient::build(config);
    if (!client) return 1;
    const std::string url = "https://" + fixture.info["names"]["public_host"].get<std::string>() + "/big";

    // Must outlive the engine and the app declared below, because the channel callback and each
    // Sink refer to it.
    Page page;
    platform::fake::FakeEngine engine{platform::fake::FakeSinks{
        .channel_message = [&](std::uint64_t, std::uint64_t, const std::string& text) {
            std::lock_guard lock(page.mutex);
            ++page.messages;
            // The first message of a run is taken as the head and only timed; the later ones count
            // as body chunks.
            if (!page.head_seen) {
                page.head_seen = true;
                page.head_at = Clock::now();
            } else {
                page.chunk_text_bytes += text.size();
            }
        }}};
    core::App app{engine};
    fs::path data = fixture.folder / "data";
    fs::create_directories(data);
    auto db = core::open_database(data);
    if (!db) return 1;
    app.manage(std::make_unique<core::AppState>(std::move(*db), *client));

    auto through_gateway = [&](std::uint32_t stream) {
        {
            // The reset has its own scope so that the mutex is free again before aws_fetch runs,
            // since the callbacks take the same one.
            std::lock_guard lock(page.mutex);
            page.answered = page.head_seen = false;
            page.chunk_text_bytes = page.messages = 0;
        }
        nlohmann::json args = {{"req", {{"url", url}, {"method", "GET"}, {"headers", nlohmann::json::array()}}},
                               {"streamId", stream},
                               {"onEvent", "__CHANNEL__:" + std::to_string(stream)}};
        platform::Invocation call{"aws_fetch", args, platform::Reply(std::make_shared<Sink>(page)), engine.page()};
        // Started after the arguments are built, so that making the JSON is not measured.
        auto start = Clock::now();
        gateway::aws_fetch(app, std::move(call));
        std::unique_lock lock(page.mutex);
        // The predicate covers both an answer that came before the wait began and a spurious
        // wake-up.
        page.cv.wait(lock, [&] { return page.answered; });
        std::chrono::duration<double> took = Clock::now() - start;
        std::chrono::duration<double> head = page.head_at - start;
        return Run{took.count(), head.count()};
    };

    // The two sides alternate, so both meet the same machine load; what is
    // compared is each round's pair.
    std::vector<double> throughput, head_ratio, head_added_ms;
    // Overwritten in each round, so the printed counts are those of the last one.
    std::size_t messages = 0, text_bytes = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        // Round 0 fetches directly first and round 1 through aws_fetch first, so an advantage of
        // going second does not always fall to the same side.
        Run d = round % 2 == 0 ? fetch_direct(**client, url) : Run{};
        Run g = through_gateway(std::uint32_t(round + 1));
        if (round % 2 == 1) d = fetch_direct(**client, url);
        {
            std::lock_guard lock(page.mutex);
            messages = page.messages;
            text_bytes = page.chunk_text_bytes;
        }
        // Both sides move the same body, so the throughput ratio is the inverse time ratio: 0.20 s
        // direct and 0.25 s through aws_fetch give 0.80.
        throughput.push_back(d.seconds / g.seconds);
        head_ratio.push_back(g.head_seconds / d.head_seconds);
        head_added_ms.push_back((g.head_seconds - d.head_seconds) * 1e3);
    }
    auto median = [](std::vector<double> v) {
        // Sorts the lambda's own copy, so the caller's vector keeps its order.
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("100 MB body, %d paired rounds (medians of the per-round ratios), %zu messages, "
                "%.2f channel bytes per body byte\n",
                ROUNDS, messages, double(text_bytes) / double(BODY_BYTES));
    std::printf("throughput through aws_fetch / direct libcurl: %.3f (rounds from %.3f to %.3f)\n", median(throughput),
                *std::min_element(throughput.begin(), throughput.end()),
                *std::max_element(throughput.begin(), throughput.end()));
    std::printf("time to head through aws_fetch / direct libcurl: %.2f (%.2f ms added)\n", median(head_ratio),
                median(head_added_ms));
    return 0;
}
