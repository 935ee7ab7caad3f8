// The Content-Security-Policy of one served page: the built-in policy extended
// with the bundle's script hashes and the page's fresh nonces.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/asset_bundle.hpp"

namespace orvela::app {

// A policy as directive name -> sources, in the order the text gives them.
using PolicyDirectives = std::vector<std::pair<std::string, std::vector<std::string>>>;

PolicyDirectives parse_policy(std::string_view policy);

// Replaces every occurrence of placeholder in text by a nonce of its own, in
// page order; returns the nonces used.
std::vector<std::uint64_t> fill_nonces(std::string& text, std::string_view placeholder,
                                       const std::function<std::uint64_t()>& next_nonce);

struct PageNonces {
    std::vector<std::uint64_t> script;
    std::vector<std::uint64_t> style;
};

// The header value: for scripts, then styles, when the kind has nonces or
// hashes, its directive (created when missing) gets 'self' unless present, then
// 'nonce-N' for each nonce, then the kind's hashes.
std::string build_page_policy(std::string_view policy, std::span<const PolicyHash> hashes,
                              const PageNonces& nonces);

// The same policy cut where the nonces go, so that a page served again only
// fills them in: text[0], the nonces of slots[0], text[1], ... The cut depends
// on which kinds have nonces, not on how many.
struct PolicyTemplate {
    std::vector<std::string> text;        // one more than slots
    std::vector<PolicyHash::Kind> slots;  // whose nonces follow text[i]
};
PolicyTemplate page_policy_template(std::string_view policy, std::span<const PolicyHash> hashes, bool script_nonces,
                                    bool style_nonces);
std::string render_page_policy(const PolicyTemplate& policy, const PageNonces& nonces);

// 8 bytes of the system's random source as one number; a failing source ends the
// program.
std::uint64_t random_nonce();

}  // namespace orvela::app
