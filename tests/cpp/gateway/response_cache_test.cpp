#include "gateway/response_cache.hpp"

#include <gtest/gtest.h>

#include "test_db.hpp"

namespace orvela::gateway {
namespace {

using testing::query_int;
using testing::query_text;

TEST(CacheKey, DropsTheFragmentAndASensitiveQuery) {
    struct Case {
        const char* url;
        const char* key;
    };
    const Case cases[] = {
        {"https://api.orvela.pl/a?x=1&y=2#frag", "https://api.orvela.pl/a?x=1&y=2"},
        {"https://api.orvela.pl/a#", "https://api.orvela.pl/a"},
        {"https://api.orvela.pl/a?Token=1", "https://api.orvela.pl/a"},
        {"https://api.orvela.pl/a?x=1&my%4Bey=2", "https://api.orvela.pl/a"},  // myKey
        {"https://api.orvela.pl/a?x+auth=1", "https://api.orvela.pl/a"},       // "x auth"
        {"https://api.orvela.pl/a?monkey=1", "https://api.orvela.pl/a"},
        {"https://api.orvela.pl/a?design", "https://api.orvela.pl/a"},
        {"https://api.orvela.pl/a?zipcode=1#f", "https://api.orvela.pl/a"},
        {"https://api.orvela.pl/a?X-Amz-Signature=1", "https://api.orvela.pl/a"},
        {"https://api.orvela.pl/a?a=token", "https://api.orvela.pl/a?a=token"},  // only a value
        {"https://api.orvela.pl/a?&&a=1", "https://api.orvela.pl/a?&&a=1"},
        {"https://api.orvela.pl/a?", "https://api.orvela.pl/a?"},
        {"https://api.orvela.pl/a?%4", "https://api.orvela.pl/a?%4"},
        // A full-width capital K is not lower-cased, so "\uFF2Bey" holds no "key".
        {"https://api.orvela.pl/a?%EF%BC%ABey=1", "https://api.orvela.pl/a?%EF%BC%ABey=1"},
        {"https://api.orvela.pl/a?%FFkey=1", "https://api.orvela.pl/a"},
    };
    for (const auto& c : cases) {
        auto url = core::parse_url(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(cache_key(*url), c.key) << c.url;
    }
}

class CacheStore : public ::testing::Test {
protected:
    testing::TestFolder folder;
    core::Database db = testing::open_test_database(folder);

    void store(const std::string& key, std::int64_t at, std::size_t size = 1, std::uint16_t status = 200) {
        std::vector<std::uint8_t> body(size, 'x');
        auto done = store_cached_response(db, key, status, std::string("text/plain"), body, at);
        ASSERT_TRUE(done) << done.error().message;
    }
    std::int64_t rows() { return query_int(db, "SELECT COUNT(*) FROM cache"); }
};

TEST_F(CacheStore, StoresUpToExactlyTheLimit) {
    std::vector<std::uint8_t> limit(MAX_CACHED_BODY, 'a');
    EXPECT_EQ(store_cached_response(db, "k1", 200, std::nullopt, limit, 10), CacheWrite::stored);
    EXPECT_EQ(query_int(db, "SELECT length(body) FROM cache WHERE url = 'k1'"), 1'000'000);
    EXPECT_EQ(query_text(db, "SELECT content_type FROM cache WHERE url = 'k1'"), "<null>");

    limit.push_back('a');
    EXPECT_EQ(store_cached_response(db, "k2", 200, std::nullopt, limit, 11), CacheWrite::skipped);
    EXPECT_EQ(rows(), 1);
}

TEST_F(CacheStore, SameKeyUpdatesTheRowInPlace) {
    store("k", 10, 3, 200);
    store("other", 11);
    const auto rowid = query_int(db, "SELECT rowid FROM cache WHERE url = 'k'");
    store("k", 12, 5, 203);
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(query_int(db, "SELECT rowid FROM cache WHERE url = 'k'"), rowid);
    EXPECT_EQ(query_int(db, "SELECT status FROM cache WHERE url = 'k'"), 203);
    EXPECT_EQ(query_int(db, "SELECT length(body) FROM cache WHERE url = 'k'"), 5);
    EXPECT_EQ(query_int(db, "SELECT fetched_at FROM cache WHERE url = 'k'"), 12);
}

TEST_F(CacheStore, KeepsTheNewest200RowsAndBreaksTiesByRowid) {
    // Two rows share the oldest second; the one written first goes first.
    store("old-a", 100);
    store("old-b", 100);
    for (int i = 0; i < 198; ++i) store("k" + std::to_string(i), 200 + i);
    EXPECT_EQ(rows(), 200);
    store("new-1", 1000);
    EXPECT_EQ(rows(), 200);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM cache WHERE url = 'old-a'"), 0);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM cache WHERE url = 'old-b'"), 1);
    store("new-2", 1001);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM cache WHERE url = 'old-b'"), 0);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM cache WHERE url = 'new-1'"), 1);
}

TEST_F(CacheStore, DatabaseErrorsAreReturned) {
    ASSERT_EQ(sqlite3_exec(db.handle(), "DROP TABLE cache", nullptr, nullptr, nullptr), SQLITE_OK);
    std::vector<std::uint8_t> body{1};
    EXPECT_FALSE(store_cached_response(db, "k", 200, std::nullopt, body, 1));
}

}  // namespace
}  // namespace orvela::gateway
