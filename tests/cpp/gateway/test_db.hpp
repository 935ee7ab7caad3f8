// A migrated orvela.db in a fresh folder, for the tests of the gateway's rows.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/database.hpp"

namespace orvela::gateway::testing {

// Makes a folder under the system's temporary directory and deletes it with its contents when
// destroyed. Declare it before the database opened in it: locals are destroyed in reverse order,
// so the database goes first.
class TestFolder {
public:
    TestFolder() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() / ("orvela-gw-" + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~TestFolder() { std::filesystem::remove_all(path_); }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A failed open is recorded as a test failure, but the caller still gets a default-constructed
// Database and runs on.
inline core::Database open_test_database(const TestFolder& folder) {
    auto db = core::open_database(folder.path());
    EXPECT_TRUE(db) << (db ? "" : db.error().message);
    return db ? std::move(*db) : core::Database{};
}

// The integer of a one-value query.
inline std::int64_t query_int(core::Database& db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    // Stays -1 when the query yields no row; a NULL column reads as 0.
    std::int64_t value = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
}

inline std::string query_text(core::Database& db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    // The two markers tell a missing row from a NULL column.
    std::string value = "<none>";
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        auto text = sqlite3_column_text(stmt, 0);
        // Copied into the string here, since SQLite's pointer is no longer valid after
        // sqlite3_finalize.
        value = text ? reinterpret_cast<const char*>(text) : "<null>";
    }
    sqlite3_finalize(stmt);
    return value;
}

}  // namespace orvela::gateway::testing
