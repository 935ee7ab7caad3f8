/*
 * Builds a page's policy in two stages: a template pass merges hashes into the policy text and
 * splits it where nonces belong, and a render pass joins the pieces with the numbers in between.
 * fill_nonces puts those numbers into the page text and has to run first, because the list it
 * returns is what the policy must name. random_nonce supplies the numbers from a per-thread pool.
 * parse_policy is a separate reading of the same syntax into owned strings, with the same rule
 * that the first of a repeated directive counts.
 */
#include "app/page_policy.hpp"

#include <sys/random.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/fatal.hpp"

namespace orvela::app {

namespace {

// Returns a view into the caller's text, so it is valid only as long as that text; a piece of
// blanks alone comes back empty.
std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

PolicyDirectives parse_policy(std::string_view policy) {
    PolicyDirectives out;
    while (!policy.empty()) {
        auto semi = policy.find(';');
        // Without a further ";" the position is npos, and substr(0, npos) takes all that is left;
        // policy is then emptied, which ends the loop.
        auto piece = trim(policy.substr(0, semi));
        policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
        std::vector<std::string> tokens;
        while (!piece.empty()) {
            auto blank = piece.find(' ');
            auto token = piece.substr(0, blank);
            // Two spaces in a row yield an empty token between them, which is dropped.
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
    // An empty placeholder would be found at the same position again and again, and the loop below
    // would not end.
    if (placeholder.empty()) return nonces;
    std::string out;
    std::size_t from = 0;
    // The search resumes behind the placeholder in the original text, so an inserted number is not
    // scanned itself. For "aXbX" with placeholder "X", out grows by "a", a nonce, "b", a nonce.
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, from)) {
        if (nonces.empty()) out.reserve(text.size());
        out.append(text, from, at - from);
        nonces.push_back(next_nonce());
        out += std::to_string(nonces.back());
        from = at + placeholder.size();
    }
    // A text without the placeholder is left untouched; otherwise the tail after the last match
    // still has to be copied.
    if (!nonces.empty()) {
        out.append(text, from);
        text = std::move(out);
    }
    return nonces;
}

namespace {

// Calls f(name, sources) for each directive of the policy text in order, the
// first of a repeated name only; sources is the rest of the trimmed piece.
template <class F>
void for_each_directive(std::string_view policy, F&& f) {
    // Views into the policy text, so remembering a name copies nothing.
    std::string_view seen[32];
    std::size_t seen_count = 0;
    while (!policy.empty()) {
        auto semi = policy.find(';');
        auto piece = trim(policy.substr(0, semi));
        policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
        if (piece.empty()) continue;
        auto blank = piece.find(' ');
        auto name = piece.substr(0, blank);
        auto sources = blank == std::string_view::npos ? std::string_view{} : piece.substr(blank + 1);
        bool repeated = false;
        for (std::size_t i = 0; i < seen_count; ++i) repeated = repeated || seen[i] == name;
        if (repeated) continue;
        if (seen_count < std::size(seen)) seen[seen_count++] = name;
        f(name, sources);
    }
}

// Appends the blank-separated tokens of sources; answers whether 'self' was one.
bool append_sources(std::string& out, std::string_view sources) {
    bool self = false;
    while (!sources.empty()) {
        auto blank = sources.find(' ');
        auto token = sources.substr(0, blank);
        sources = blank == std::string_view::npos ? std::string_view{} : sources.substr(blank + 1);
        if (token.empty()) continue;
        out += ' ';
        out += token;
        // The quotes belong to the keyword: in a policy, self without them would be read as a host
        // name.
        self = self || token == "'self'";
    }
    return self;
}

// Appends 'self' when missing, marks where the nonces go, then the kind's hashes.
void append_extension(PolicyTemplate& out, bool has_self, PolicyHash::Kind kind, std::span<const PolicyHash> hashes,
                      bool nonces) {
    // This reference is invalid once emplace_back below grows the vector, which is why the hashes
    // go through out.text.back() again.
    std::string& text = out.text.back();
    if (!has_self) text += " 'self'";
    // Slot and new piece are added as a pair, which keeps text one longer than slots. The hashes
    // then land in the piece that follows the nonces.
    if (nonces) {
        out.slots.push_back(kind);
        out.text.emplace_back();
    }
    for (const auto& h : hashes) {
        if (h.kind != kind) continue;
        out.text.back() += ' ';
        out.text.back() += h.text;
    }
}

}  // namespace

// One pass over the policy text, with no per-token allocation.
PolicyTemplate page_policy_template(std::string_view policy, std::span<const PolicyHash> hashes, bool script_nonces,
                                    bool style_nonces) {
    // A kind with neither nonces nor hashes keeps its directive as given, without an added 'self',
    // and gets none created.
    auto wanted = [&](PolicyHash::Kind kind, bool nonces) {
        return nonces || std::ranges::any_of(hashes, [&](const PolicyHash& h) { return h.kind == kind; });
    };
    bool want_script = wanted(PolicyHash::Kind::script, script_nonces);
    bool want_style = wanted(PolicyHash::Kind::style, style_nonces);
    std::size_t size = policy.size() + 64;
    for (const auto& h : hashes) size += h.text.size() + 1;
    PolicyTemplate out;
    out.text.emplace_back().reserve(size);
    bool saw_script = false, saw_style = false;
    // Written before each directive but the first: a single, still empty piece means that nothing
    // has been output yet. After a cut the "; " goes into the new piece, behind the nonces.
    auto separate = [&] {
        if (out.text.size() > 1 || !out.text.front().empty()) out.text.back() += "; ";
    };
    // With script nonces and one script hash H, "script-src 'self'; img-src data:" becomes text[0]
    // "script-src 'self'", slots[0] script, text[1] " H; img-src data:".
    for_each_directive(policy, [&](std::string_view name, std::string_view sources) {
        separate();
        out.text.back() += name;
        bool self = append_sources(out.text.back(), sources);
        if (name == "script-src") {
            saw_script = true;
            if (want_script) append_extension(out, self, PolicyHash::Kind::script, hashes, script_nonces);
        } else if (name == "style-src") {
            saw_style = true;
            if (want_style) append_extension(out, self, PolicyHash::Kind::style, hashes, style_nonces);
        }
    });
    // Browsers fall back to default-src for a kind without its own directive. Creating one ends
    // that fallback, and the sources of default-src are not copied into it.
    auto create = [&](std::string_view name, PolicyHash::Kind kind, bool nonces) {
        separate();
        out.text.back() += name;
        append_extension(out, false, kind, hashes, nonces);
    };
    if (want_script && !saw_script) create("script-src", PolicyHash::Kind::script, script_nonces);
    if (want_style && !saw_style) create("style-src", PolicyHash::Kind::style, style_nonces);
    return out;
}

// The template must have been cut for the same kinds as the nonces given: those of a kind without
// a slot are left out silently.
std::string render_page_policy(const PolicyTemplate& policy, const PageNonces& nonces) {
    // An estimate only: each nonce takes 9 characters plus up to 20 digits, and the string grows
    // when that is not enough.
    std::size_t size = 24 * (nonces.script.size() + nonces.style.size());
    for (const auto& t : policy.text) size += t.size();
    std::string out;
    out.reserve(size);
    // A 64-bit number has at most 20 digits, so to_chars cannot run out of room and its error code
    // needs no check.
    char digits[24];
    for (std::size_t i = 0; i < policy.text.size(); ++i) {
        out += policy.text[i];
        // The last piece has no slot after it; going on would read past the end of slots.
        if (i == policy.slots.size()) break;
        const auto& values = policy.slots[i] == PolicyHash::Kind::script ? nonces.script : nonces.style;
        for (auto n : values) {
            auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
            out += " 'nonce-";
            out.append(digits, end);
            out += '\'';
        }
    }
    return out;
}

// Whether a kind is cut is read off the nonces themselves, so template and nonces agree.
std::string build_page_policy(std::string_view policy, std::span<const PolicyHash> hashes,
                              const PageNonces& nonces) {
    return render_page_policy(
        page_policy_template(policy, hashes, !nonces.script.empty(), !nonces.style.empty()), nonces);
}

std::uint64_t random_nonce() {
    // The system's random source, read a few hundred bytes at a time: one read per
    // nonce would cost a system call for every script of every served page.
    thread_local std::uint8_t pool[256];
    // Unread bytes at the end of this thread's pool; being per thread, neither variable needs a
    // lock. It falls from 256 in steps of 8 to exactly 0, so no bytes are left over at a refill.
    thread_local std::size_t left = 0;
    if (left < 8) {
        std::size_t got = 0;
        while (got < sizeof pool) {
            auto n = getrandom(pool + got, sizeof pool - got, 0);
            if (n < 0) {
                // A signal may interrupt the read before it delivers anything; that is retried,
                // not treated as a failure.
                if (errno == EINTR) continue;
                platform::fatal(std::string("failed to read the system random source for a nonce: ") +
                                std::strerror(errno));
            }
            got += static_cast<std::size_t>(n);
        }
        left = sizeof pool;
    }
    std::uint64_t value = 0;
    // With left at 256 this reads offset 0, with 248 offset 8. The copy avoids any alignment
    // demand on the byte array.
    std::memcpy(&value, pool + sizeof pool - left, sizeof value);
    // Used bytes are wiped so that the pool keeps no copy of a nonce already handed out.
    std::memset(pool + sizeof pool - left, 0, sizeof value);
    left -= sizeof value;
    return value;
}

}  // namespace orvela::app
