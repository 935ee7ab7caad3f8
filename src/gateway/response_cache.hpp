// The bounded local copy of successful answers proxied for signed-in users.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/database.hpp"
#include "core/url.hpp"

namespace orvela::gateway {

inline constexpr std::size_t MAX_CACHED_BODY = 1'000'000;
inline constexpr std::int64_t CACHE_KEEP_ROWS = 200;
inline constexpr std::array<std::string_view, 7> SENSITIVE_QUERY_WORDS{"token", "key",    "code",    "auth",
                                                                        "sig",   "secret", "password"};

// The URL's text without its fragment and, when a query parameter's name holds a
// sensitive word, without its query.
std::string cache_key(const core::Url& url);

// True when some parameter name of the query (form-decoded, ASCII lower-cased)
// holds one of SENSITIVE_QUERY_WORDS.
bool has_sensitive_query(std::string_view query);

enum class CacheWrite { stored, skipped };

// Writes (or replaces) the row of the key and trims the table to its newest
// CACHE_KEEP_ROWS rows. The caller holds the database lock.
std::expected<CacheWrite, core::DbError> store_cached_response(core::Database& db, std::string_view key,
                                                               std::uint16_t status,
                                                               const std::optional<std::string>& content_type,
                                                               std::span<const std::uint8_t> body,
                                                               std::int64_t fetched_at);

}  // namespace orvela::gateway
