// Start-up: from process start to the first finished page load of the test build
// of the application, as a ratio to a bare WebKitGTK window loading the same start
// page from memory. Needs a display (DISPLAY). Prints medians and the ratio.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/asset_bundle.hpp"
#include "app/page_serving.hpp"
#include "deployment.hpp"
#include "platform/gtk/bare_window.hpp"

extern char** environ;

namespace {

constexpr int RUNS = 7;

// Runs the program once and returns the wall time in milliseconds, or -1.
double run_once(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env_text(extra_env);
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& x) {
            return entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1);
        });
        if (!replaced) env_text.push_back(entry);
    }
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), env.data()) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::string url = std::string(orvela::deployment::APP_ORIGIN) + "/konto/index.html";
    if (argc > 1 && std::string(argv[1]) == "--bare") {
        auto page = orvela::app::serve_page(orvela::app::make_asset_bundle(), orvela::deployment::SECURITY_POLICY, url);
        orvela::platform::gtk::run_bare_window(std::string(page.body.begin(), page.body.end()), 1280, 860);
    }
    if (!std::getenv("DISPLAY")) {
        std::puts("startup: no DISPLAY; start Xvfb and export DISPLAY to run this benchmark");
        return 0;
    }
    std::filesystem::path home = std::filesystem::path(ORVELA_BINARY_DIR) / "bench-home";
    std::filesystem::create_directories(home);
    std::vector<std::string> env{"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                 "XDG_CACHE_HOME=" + (home / "cache").string(),
                                 "XDG_CONFIG_HOME=" + (home / "config").string()};
    std::string app = std::string(ORVELA_BINARY_DIR) + "/orvela-test";
    std::string self = std::filesystem::canonical("/proc/self/exe").string();

    // One warm-up each: the first start creates the data folders and fills caches.
    run_once({app, "--exit-after-load"}, env);
    run_once({self, "--bare"}, env);
    std::vector<double> app_ms, bare_ms;
    for (int i = 0; i < RUNS; ++i) {  // interleaved, so drifts of a noisy machine hit both
        double a = run_once({app, "--exit-after-load"}, env);
        double b = run_once({self, "--bare"}, env);
        if (a < 0 || b < 0) {
            std::puts("startup: a run failed");
            return 1;
        }
        app_ms.push_back(a);
        bare_ms.push_back(b);
    }
    double a = median(app_ms), b = median(bare_ms);
    std::printf("startup: application %.0f ms, bare WebKitGTK window %.0f ms (medians of %d)\n", a, b, RUNS);
    std::printf("startup: ratio application / bare window = %.2f\n", a / b);
    return 0;
}
