// The test build of the program. On top of the normal start-up it accepts
//   --automation       let WebKitWebDriver drive the window;
//   --control PATH     a control socket for the folder picker, the channels and
//                      the link opener (see platform/gtk/control_socket.hpp);
//   --exit-after-load  end at the first finished page load (start-up benchmark);
// takes its HTTP client settings from the test environment (see
// core/http_test_config.hpp), and serves the fixture pages under /__test/.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/run_app.hpp"
#include "core/http_test_config.hpp"
#include "deployment.hpp"
#include "e2e_fixtures.hpp"
#include "platform/fatal.hpp"
#include "platform/gtk/control_socket.hpp"

namespace {

using orvela::platform::Header;
using orvela::platform::PageServer;
using orvela::platform::SchemeResponse;

constexpr std::string_view FIXTURE_PREFIX = "/__test/";

std::string_view content_type_of(std::string_view path) {
    auto dot = path.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
    if (ext == "html") return "text/html";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "json") return "application/json";
    if (ext == "css") return "text/css";
    return "application/octet-stream";
}

// Fixture pages of the end-to-end tests, served under the app's security policy.
PageServer with_fixtures(PageServer serve) {
    return [serve = std::move(serve)](std::string_view url) -> SchemeResponse {
        std::string_view path = url;
        if (path.starts_with(orvela::deployment::APP_ORIGIN)) path.remove_prefix(orvela::deployment::APP_ORIGIN.size());
        path = path.substr(0, path.find_first_of("?#"));
        if (path.starts_with(FIXTURE_PREFIX)) {
            for (const auto& file : orvela::e2e::FIXTURES) {
                if (file.path != path) continue;
                SchemeResponse response;
                std::string type(content_type_of(path));
                response.headers.push_back({"Access-Control-Allow-Origin", std::string(orvela::deployment::APP_ORIGIN)});
                response.headers.push_back({"Content-Type", type});
                if (type == "text/html")
                    response.headers.push_back(
                        {"Content-Security-Policy", std::string(orvela::deployment::SECURITY_POLICY)});
                response.body.assign(file.content.begin(), file.content.end());
                return response;
            }
        }
        return serve(url);
    };
}

[[noreturn]] void usage(std::string_view problem) {
    std::fprintf(stderr, "orvela-test: %.*s\nusage: orvela-test [--automation] [--control PATH] [--exit-after-load]\n",
                 static_cast<int>(problem.size()), problem.data());
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    orvela::app::RunOptions options;
    std::string control_path;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--automation") options.automation = true;
        else if (arg == "--exit-after-load") options.quit_after_first_load = true;
        else if (arg == "--control" && i + 1 < argc) control_path = argv[++i];
        else usage("unknown argument " + std::string(arg));
    }

    options.http = orvela::core::http_config_from_test_env();

    options.wrap_pages = with_fixtures;
    if (!control_path.empty()) {
        options.install_seams = [control_path](orvela::platform::gtk::GtkEngine& engine) {
            if (auto started = orvela::platform::gtk::start_control_socket(engine, control_path); !started)
                orvela::platform::fatal(started.error());
        };
    }
    orvela::app::run_app(std::move(options));
}
