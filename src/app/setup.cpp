#include "app/setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/database.hpp"
#include "core/system_error.hpp"
#include "deployment.hpp"
#include "gateway/connectivity.hpp"
#include "platform/fatal.hpp"

namespace orvela::app {
namespace {

std::string io_error(const std::filesystem::path& path, int err) {
    return "cannot create folder " + path.string() + ": " + core::system_error_text(err);
}

// mkdir of one level; an existing folder (or a link to one) is fine.
std::expected<void, std::string> make_folder(const std::filesystem::path& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0) return {};
    const int err = errno;
    struct stat st{};
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(io_error(path, err == EEXIST ? ENOTDIR : err));
}

}  // namespace

std::expected<void, std::string> create_app_data_folder(const std::filesystem::path& folder) {
    // Missing parents are made as usual; the folder itself holds the signed-in
    // user's e-mail and cached answers, so only its owner may enter it.
    std::filesystem::path partial;
    const std::filesystem::path parent = folder.parent_path();
    for (const auto& part : parent) {
        partial /= part;
        if (partial == partial.root_path()) continue;
        if (auto r = make_folder(partial, 0777); !r) return r;
    }
    if (::mkdir(folder.c_str(), 0700) == 0) return {};
    const int err = errno;
    struct stat st{};
    if (err != EEXIST || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(io_error(folder, err == EEXIST ? ENOTDIR : err));
    // A folder made earlier by another program (the web view's storage, an older
    // run) is made private too, when it is ours to change.
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::chmod(folder.c_str(), st.st_mode & 0700);
    return {};
}

std::expected<void, std::string> setup_app(core::App& app, const SetupOptions& options) {
    auto folder = app.engine().app_data_dir();
    if (!folder) return std::unexpected(folder.error());
    if (auto made = create_app_data_folder(*folder); !made) return std::unexpected(made.error());

    auto db = core::open_database(*folder);
    if (!db) return std::unexpected(db.error().message);

    core::HttpClientConfig http = options.http;
    if (http.user_agent.empty()) http.user_agent = "orvela-desktop/" + std::string(deployment::APP_VERSION);
    auto client = core::HttpClient::build(std::move(http));
    if (!client) platform::fatal("klient HTTP: " + client.error());

    app.manage(std::make_unique<core::AppState>(std::move(*db), std::move(*client)));
    // The monitor runs for the whole run, on a thread of the blocking pool.
    app.engine().runtime().spawn_blocking([&app] { gateway::connectivity_monitor(app); });
    return {};
}

}  // namespace orvela::app
