// The one HTTP client of the application (libcurl). libcurl has no client object
// of its own: this record holds the shared connection, DNS and TLS-session caches
// and the settings that every request starts from.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef void CURL;

namespace orvela::core {

struct HttpClientConfig {
    std::string user_agent;              // "orvela-desktop/0.2.1"
    // Test builds only: libcurl CONNECT_TO entries and a CA file trusted in place
    // of the system's. The normal build leaves both empty.
    std::vector<std::string> connect_to;
    std::optional<std::string> ca_file;
};

class HttpClient {
public:
    // Builds the client; the error is libcurl's text.
    static std::expected<std::shared_ptr<const HttpClient>, std::string> build(HttpClientConfig config);

    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // A new easy handle with the client's settings applied (user agent, shared
    // caches, certificate verification, proxy from the environment, test
    // overrides). The caller owns it (curl_easy_cleanup).
    [[nodiscard]] CURL* new_request() const;

    [[nodiscard]] const HttpClientConfig& config() const { return config_; }

    struct Impl;

private:
    explicit HttpClient(HttpClientConfig config);
    HttpClientConfig config_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvela::core
