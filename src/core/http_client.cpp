/*
 * Sets up one libcurl share object with its locks, and hands out easy handles wired to it and to
 * the client's settings. A client is returned only after build has initialised libcurl, the share
 * and the CONNECT_TO list; new_request then points each handle at those objects, which the client
 * keeps owning. Handles must therefore be cleaned up before the client goes.
 */
#include "core/http_client.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>

namespace orvela::core {

// The caches that every request of the client shares, with the locks libcurl
// asks for.
struct HttpClient::Impl {
    CURLSH* share = nullptr;
    curl_slist* connect_to = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    // Runs after a partly failed build too, hence the null tests. The mutexes are members and
    // still exist here, which matters because curl_share_cleanup calls the lock functions.
    ~Impl() {
        if (share) curl_share_cleanup(share);
        if (connect_to) curl_slist_free_all(connect_to);
    }

    // The kind of shared data picks the mutex, so work on the DNS cache does not hold up TLS
    // sessions.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->locks[data].unlock();
    }
};

HttpClient::HttpClient(HttpClientConfig config)
    : config_(std::move(config)), impl_(std::make_unique<Impl>()) {}

HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<const HttpClient>, std::string> HttpClient::build(HttpClientConfig config) {
    // A function-local static is initialised once per process; later builds reuse its result, a
    // failure included.
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(global)));

    std::shared_ptr<HttpClient> client(new HttpClient(std::move(config)));
    Impl& impl = *client->impl_;
    impl.share = curl_share_init();
    if (!impl.share) return std::unexpected(std::string("curl_share_init failed"));
    auto set = [&](CURLSHoption option, auto value) -> bool {
        return curl_share_setopt(impl.share, option, value) == CURLSHE_OK;
    };
    bool ok = set(CURLSHOPT_LOCKFUNC, &Impl::lock) && set(CURLSHOPT_UNLOCKFUNC, &Impl::unlock) &&
              set(CURLSHOPT_USERDATA, static_cast<void*>(&impl)) &&
              set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) && set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) &&
              set(CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    if (!ok) return std::unexpected(std::string("curl_share_setopt failed"));
    for (const auto& entry : client->config_.connect_to) {
        // A null result leaves the old list intact, so connect_to keeps it for the destructor to
        // free.
        curl_slist* next = curl_slist_append(impl.connect_to, entry.c_str());
        if (!next) return std::unexpected(std::string("out of memory"));
        impl.connect_to = next;
    }
    return std::shared_ptr<const HttpClient>(std::move(client));
}

CURL* HttpClient::new_request() const {
    CURL* curl = curl_easy_init();
    if (!curl) return nullptr;
    curl_easy_setopt(curl, CURLOPT_SHARE, impl_->share);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, config_.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (config_.ca_file) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, config_.ca_file->c_str());
        // Clears the default certificate directory, so that ca_file replaces the system's
        // certificates instead of adding to them.
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    if (impl_->connect_to) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, impl_->connect_to);
    return curl;
}

}  // namespace orvela::core
