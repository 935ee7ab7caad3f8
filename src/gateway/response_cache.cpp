/*
 * Derives the key of a cached answer and keeps the cache table within its row limit. cache_key
 * asks has_sensitive_query whether the query may stay in the key; store_cached_response then
 * upserts the row and trims the table. The store takes its key as given, so callers have to pass
 * one made by cache_key to keep sensitive queries out of the table.
 */
#include "gateway/response_cache.hpp"

#include "core/text.hpp"
#include "gateway/sql.hpp"

namespace orvela::gateway {
namespace {

constexpr std::string_view UPSERT_SQL =
    "INSERT INTO cache(url, status, content_type, body, fetched_at) VALUES(?1, ?2, ?3, ?4, ?5)\n"
    "             ON CONFLICT(url) DO UPDATE SET status = excluded.status, content_type = excluded.content_type,\n"
    "               body = excluded.body, fetched_at = excluded.fetched_at";

// Among rows with equal fetched_at the higher rowid counts as newer. With 201 rows and a limit of
// 200, one row goes.
constexpr std::string_view TRIM_SQL =
    "DELETE FROM cache WHERE url NOT IN (SELECT url FROM cache ORDER BY fetched_at DESC, rowid DESC LIMIT ?1)";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A form-encoded name: "+" is a blank, "%XX" a byte, then ASCII lower-cased.
// Bytes that are not UTF-8 would become U+FFFD, which holds no ASCII letter and
// so can neither make nor break a match: they are left as they are.
std::string decode_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < name.size() && is_hex(name[i + 1]) && is_hex(name[i + 2])) {
            out.push_back(char(core::hex_digit_value(name[i + 1]) * 16 + core::hex_digit_value(name[i + 2])));
            // Together with the loop's own step this passes the whole escape: "%6Bey" gives 6 * 16
            // + 11 = 107, "k", and so "key". A "%" without two hex digits after it is kept as it
            // stands.
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    // Folding after decoding also catches capitals that were written as escapes, such as "%4B".
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return out;
}

}  // namespace

// Only names are searched, and for a word anywhere in them: "monkey=1" is sensitive because of
// "key", "q=token" is not. A piece without "=" counts as a name in full.
bool has_sensitive_query(std::string_view query) {
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!piece.empty()) {
            std::string name = decode_name(piece.substr(0, piece.find('=')));
            for (auto word : SENSITIVE_QUERY_WORDS)
                if (name.find(word) != std::string::npos) return true;
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return false;
}

std::string cache_key(const core::Url& url) {
    core::Url copy = url;
    copy.fragment.reset();
    if (copy.query && has_sensitive_query(*copy.query)) copy.query.reset();
    return copy.href();
}

std::expected<CacheWrite, core::DbError> store_cached_response(core::Database& db, std::string_view key,
                                                               std::uint16_t status,
                                                               const std::optional<std::string>& content_type,
                                                               std::span<const std::uint8_t> body,
                                                               std::int64_t fetched_at) {
    // A body of exactly 1,000,000 bytes is stored. A larger one is skipped before the database is
    // touched, so an older row of the same key stays.
    if (body.size() > MAX_CACHED_BODY) return CacheWrite::skipped;
    SqlParam type = content_type ? SqlParam(std::string_view(*content_type)) : SqlParam(std::nullopt);
    const SqlParam upsert[] = {key, std::int64_t(status), type, Blob{body}, fetched_at};
    if (auto done = run_statement(db, UPSERT_SQL, upsert); !done) return std::unexpected(done.error());
    const SqlParam trim[] = {CACHE_KEEP_ROWS};
    // An error from here is returned after the upsert has already run.
    if (auto done = run_statement(db, TRIM_SQL, trim); !done) return std::unexpected(done.error());
    return CacheWrite::stored;
}

}  // namespace orvela::gateway
