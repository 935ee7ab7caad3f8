#include "gateway/connectivity.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "platform/fake/fake_engine.hpp"
#include "test_db.hpp"

namespace orvela::gateway {
namespace {

using testing::query_int;

// An App on the fake engine with a real database; events are recorded.
class Connectivity : public ::testing::Test {
protected:
    std::mutex mutex;
    std::vector<std::string> events;
    platform::fake::FakeEngine engine{platform::fake::FakeSinks{
        .event = [this](const std::string& name, const std::string& payload) {
            std::lock_guard lock(mutex);
            events.push_back(name + " " + payload);
        }}};
    core::App app{engine};
    testing::TestFolder folder;

    void SetUp() override {
        auto client = core::HttpClient::build({.user_agent = "test"});
        ASSERT_TRUE(client);
        app.manage(std::make_unique<core::AppState>(testing::open_test_database(folder), *client));
    }
    core::AppState& state() { return *app.state(); }
    std::int64_t log_rows(const char* where = "1") {
        auto db = state().database.lock();
        return query_int(*db, std::string("SELECT COUNT(*) FROM connection_log WHERE ") + where);
    }
};

TEST_F(Connectivity, LogsAndTellsOnlyChangesUnlessForced) {
    set_online(app, true, "", true);  // the monitor's first cycle
    set_online(app, true, "", false);
    EXPECT_EQ(log_rows(), 1);
    set_online(app, false, "zapytanie do api.orvela.pl: brak połączenia", false);
    set_online(app, false, "HEAD orvela.pl: brak połączenia", false);
    set_online(app, true, "", false);
    EXPECT_EQ(log_rows(), 3);
    EXPECT_EQ(log_rows("state = 'offline' AND detail = 'zapytanie do api.orvela.pl: brak połączenia'"), 1);
    EXPECT_TRUE(state().online.load());
    EXPECT_GT(state().checked_at.load(), 0);

    ASSERT_EQ(events.size(), 3u);
    const auto at = state().checked_at.load();
    EXPECT_EQ(events.back(), "net-status {\"online\":true,\"checked_at\":" + std::to_string(at) + "}");
    // The row and its event carry the same second.
    auto db = state().database.lock();
    EXPECT_EQ(query_int(*db, "SELECT at FROM connection_log ORDER BY id DESC LIMIT 1"), at);
}

TEST_F(Connectivity, ConcurrentCallersKeepRowsAndEventsInOneOrder) {
    // Many tasks flip the state at once. Whatever the interleaving, the log rows
    // and the events must tell the same story, and no change may be told twice.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 200; ++i) set_online(app, (i + t) % 2 == 0, "", false);
        });
    for (auto& thread : threads) thread.join();

    std::vector<std::string> logged;
    {
        auto db = state().database.lock();
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db->handle(), "SELECT state FROM connection_log ORDER BY id", -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) logged.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        sqlite3_finalize(stmt);
    }
    std::vector<std::string> told;
    for (const auto& e : events) {
        auto payload = nlohmann::json::parse(e.substr(e.find(' ') + 1));
        told.push_back(payload["online"].get<bool>() ? "online" : "offline");
    }
    EXPECT_EQ(logged, told);
    for (std::size_t i = 1; i < told.size(); ++i) EXPECT_NE(told[i], told[i - 1]) << i;
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back() == "online", state().online.load());
}

TEST_F(Connectivity, TwoFailuresAtOnceWriteOneRow) {
    std::thread a([this] { set_online(app, false, "a", false); });
    std::thread b([this] { set_online(app, false, "b", false); });
    a.join();
    b.join();
    EXPECT_EQ(log_rows(), 1);
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(Connectivity, LogKeepsRowsWithin5000OfTheNewest) {
    auto db = state().database.lock();
    ASSERT_EQ(sqlite3_exec(db->handle(),
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
                           "INSERT INTO connection_log(at, state, detail) SELECT i, 'online', '' FROM n",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_TRUE(log_connection(*db, "odmowa", "host spoza listy: x", 9));
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM connection_log"), 5000);
    EXPECT_EQ(query_int(*db, "SELECT MIN(id) FROM connection_log"), 2);
    EXPECT_EQ(query_int(*db, "SELECT MAX(id) FROM connection_log"), 5001);
}

TEST(NetStatus, PayloadIsCompact) {
    EXPECT_EQ(net_status_json(false, 1700000000), R"({"online":false,"checked_at":1700000000})");
}

}  // namespace
}  // namespace orvela::gateway
