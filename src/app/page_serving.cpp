#include "app/page_serving.hpp"

#include <cstring>
#include <string>

#include "app/content_type.hpp"
#include "app/page_paths.hpp"
#include "app/page_policy.hpp"
#include "deployment.hpp"

namespace orvela::app {

namespace {

std::vector<std::uint8_t> to_bytes(std::string_view text) { return {text.begin(), text.end()}; }

platform::SchemeResponse not_found(std::string_view path) {
    platform::SchemeResponse r;
    r.status = 500;
    r.headers = {{"Access-Control-Allow-Origin", std::string(deployment::APP_ORIGIN)},
                 {"Content-Type", "text/plain"}};
    r.body = to_bytes("asset not found: " + std::string(path));
    return r;
}

}  // namespace

platform::SchemeResponse serve_page(const AssetBundle& bundle, std::string_view security_policy,
                                    std::string_view url) {
    auto path = page_path_of(url, deployment::APP_ORIGIN);
    std::string resolved;
    std::vector<std::uint8_t> body;
    for (auto& key : asset_key_candidates(path)) {
        if (auto bytes = bundle.get(key)) {
            resolved = std::move(key);
            body = std::move(*bytes);
            break;
        }
    }
    if (resolved.empty()) return not_found(path);

    platform::SchemeResponse r;
    r.headers.push_back({"Access-Control-Allow-Origin", std::string(deployment::APP_ORIGIN)});
    std::string policy;
    bool html = resolved.ends_with(".html");
    if (html) {
        // The bundle holds pages as valid UTF-8 (checked when it is built).
        std::string text(reinterpret_cast<const char*>(body.data()), body.size());
        policy = apply_page_policy(text, security_policy, bundle.policy_hashes(resolved),
                                   bundle.script_nonce_placeholder(), bundle.style_nonce_placeholder(),
                                   random_nonce);
        body.resize(text.size());
        std::memcpy(body.data(), text.data(), text.size());
    }
    r.headers.push_back({"Content-Type", std::string(content_type_for(path, body))});
    if (html) r.headers.push_back({"Content-Security-Policy", std::move(policy)});
    r.body = std::move(body);
    return r;
}

}  // namespace orvela::app
