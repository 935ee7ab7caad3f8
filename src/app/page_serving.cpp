#include "app/page_serving.hpp"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "app/content_type.hpp"
#include "app/page_paths.hpp"
#include "app/page_policy.hpp"
#include "deployment.hpp"
#include "platform/ipc_rules.hpp"

namespace orvela::app {

namespace {

std::vector<std::uint8_t> to_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A plain-text answer readable by the app's own pages.
platform::SchemeResponse plain_text(int status, std::string_view text) {
    platform::SchemeResponse r;
    r.status = status;
    r.headers = {{"Access-Control-Allow-Origin", std::string(deployment::APP_ORIGIN)},
                 {"Content-Type", "text/plain"}};
    r.body = to_bytes(text);
    return r;
}

platform::SchemeResponse not_found(std::string_view path) {
    return plain_text(500, "asset not found: " + std::string(path));
}

// Pages' policies cut where their nonces go, made once per page: between two
// loads a page's policy differs only in its nonces. Bounded by the bundle's pages.
class PolicyTemplates {
public:
    std::shared_ptr<const PolicyTemplate> get(std::string_view policy, const std::string& page,
                                              std::span<const PolicyHash> hashes, bool script_nonces,
                                              bool style_nonces) {
        std::string key = page;
        key += script_nonces ? '1' : '0';
        key += style_nonces ? '1' : '0';
        std::lock_guard lock(mutex_);
        if (policy_ != policy) {
            policy_ = policy;
            by_page_.clear();
        }
        auto& slot = by_page_[key];
        if (!slot)
            slot = std::make_shared<const PolicyTemplate>(
                page_policy_template(policy, hashes, script_nonces, style_nonces));
        return slot;
    }

private:
    std::mutex mutex_;
    std::string policy_;
    std::unordered_map<std::string, std::shared_ptr<const PolicyTemplate>> by_page_;
};

PolicyTemplates& policy_templates() {
    static PolicyTemplates templates;
    return templates;
}

// Only the origin itself is served: the engine's injection of the page
// interface also matches other spellings of it (a port, upper case), and those
// must get no app page to inject into.
platform::SchemeResponse other_origin(std::string_view url) {
    return plain_text(404, "not a page of the app: " + std::string(url));
}

}  // namespace

platform::SchemeResponse serve_page(const AssetBundle& bundle, std::string_view security_policy,
                                    std::string_view url) {
    if (!platform::is_origin_url(url, deployment::APP_ORIGIN)) return other_origin(url);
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
        PageNonces nonces;
        nonces.script = fill_nonces(text, bundle.script_nonce_placeholder(), random_nonce);
        nonces.style = fill_nonces(text, bundle.style_nonce_placeholder(), random_nonce);
        auto cut = policy_templates().get(security_policy, resolved, bundle.policy_hashes(resolved),
                                          !nonces.script.empty(), !nonces.style.empty());
        policy = render_page_policy(*cut, nonces);
        body.resize(text.size());
        std::memcpy(body.data(), text.data(), text.size());
    }
    r.headers.push_back({"Content-Type", std::string(content_type_for(path, body))});
    if (html) r.headers.push_back({"Content-Security-Policy", std::move(policy)});
    r.body = std::move(body);
    return r;
}

}  // namespace orvela::app
