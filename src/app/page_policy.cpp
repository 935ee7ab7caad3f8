#include "app/page_policy.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/fatal.hpp"

namespace orvela::app {

namespace {

std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::string>& directive(PolicyDirectives& policy, std::string_view name) {
    for (auto& [n, sources] : policy) {
        if (n == name) return sources;
    }
    return policy.emplace_back(std::string(name), std::vector<std::string>{}).second;
}

void extend(PolicyDirectives& policy, std::string_view name, PolicyHash::Kind kind,
            std::span<const PolicyHash> hashes, std::span<const std::uint64_t> nonces) {
    bool any_hash = std::ranges::any_of(hashes, [&](const PolicyHash& h) { return h.kind == kind; });
    if (nonces.empty() && !any_hash) return;
    auto& sources = directive(policy, name);
    if (std::ranges::find(sources, "'self'") == sources.end()) sources.emplace_back("'self'");
    for (auto n : nonces) sources.push_back("'nonce-" + std::to_string(n) + "'");
    for (const auto& h : hashes) {
        if (h.kind == kind) sources.emplace_back(h.text);
    }
}

}  // namespace

PolicyDirectives parse_policy(std::string_view policy) {
    PolicyDirectives out;
    while (!policy.empty()) {
        auto semi = policy.find(';');
        auto piece = trim(policy.substr(0, semi));
        policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
        std::vector<std::string> tokens;
        while (!piece.empty()) {
            auto blank = piece.find(' ');
            auto token = piece.substr(0, blank);
            if (!token.empty()) tokens.emplace_back(token);
            piece = blank == std::string_view::npos ? std::string_view{} : piece.substr(blank + 1);
        }
        if (tokens.empty()) continue;
        // A repeated directive: the first one is the one browsers enforce.
        if (std::ranges::any_of(out, [&](const auto& d) { return d.first == tokens.front(); })) continue;
        out.emplace_back(tokens.front(), std::vector<std::string>(tokens.begin() + 1, tokens.end()));
    }
    return out;
}

std::vector<std::uint64_t> fill_nonces(std::string& text, std::string_view placeholder,
                                       const std::function<std::uint64_t()>& next_nonce) {
    std::vector<std::uint64_t> nonces;
    if (placeholder.empty()) return nonces;
    std::string out;
    std::size_t from = 0;
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, from)) {
        if (nonces.empty()) out.reserve(text.size());
        out.append(text, from, at - from);
        nonces.push_back(next_nonce());
        out += std::to_string(nonces.back());
        from = at + placeholder.size();
    }
    if (!nonces.empty()) {
        out.append(text, from);
        text = std::move(out);
    }
    return nonces;
}

std::string build_page_policy(std::string_view policy, std::span<const PolicyHash> hashes,
                              const PageNonces& nonces) {
    auto directives = parse_policy(policy);
    extend(directives, "script-src", PolicyHash::Kind::script, hashes, nonces.script);
    extend(directives, "style-src", PolicyHash::Kind::style, hashes, nonces.style);
    std::string out;
    for (const auto& [name, sources] : directives) {
        if (!out.empty()) out += "; ";
        out += name;
        for (const auto& s : sources) {
            out += ' ';
            out += s;
        }
    }
    return out;
}

std::string apply_page_policy(std::string& page_text, std::string_view policy,
                              std::span<const PolicyHash> hashes, std::string_view script_placeholder,
                              std::string_view style_placeholder,
                              const std::function<std::uint64_t()>& next_nonce) {
    PageNonces nonces;
    nonces.script = fill_nonces(page_text, script_placeholder, next_nonce);
    nonces.style = fill_nonces(page_text, style_placeholder, next_nonce);
    return build_page_policy(policy, hashes, nonces);
}

std::uint64_t random_nonce() {
    std::uint8_t bytes[8];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        auto n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            platform::fatal(std::string("failed to read the system random source for a nonce: ") +
                            std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    std::uint64_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace orvela::app
