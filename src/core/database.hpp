// The one SQLite connection of the application.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace orvela::core {

// An SQLite failure: the extended result code and SQLite's message.
struct DbError {
    int code = 0;
    std::string message;
};

// Owns one open connection; closes it when destroyed.
class Database {
public:
    Database() = default;
    explicit Database(sqlite3* handle) : handle_(handle) {}
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    [[nodiscard]] sqlite3* handle() const { return handle_; }

private:
    sqlite3* handle_ = nullptr;
};

// The connection's last error (extended code and message).
DbError last_db_error(sqlite3* db);

// One prepared statement, finalised when destroyed. Parameters are numbered from
// 1 (?1, ?2, ...); columns from 0.
class Statement {
public:
    static std::expected<Statement, DbError> prepare(sqlite3* db, std::string_view sql);

    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Absent values bind NULL.
    std::expected<void, DbError> bind_text(int index, std::optional<std::string_view> value);
    std::expected<void, DbError> bind_int64(int index, std::optional<std::int64_t> value);
    std::expected<void, DbError> bind_blob(int index, std::span<const std::uint8_t> value);

    // One step: true when a row is ready, false when the statement is done.
    std::expected<bool, DbError> step();

    // Column readers for the current row.
    [[nodiscard]] bool column_is_null(int column) const;
    [[nodiscard]] bool column_is_integer(int column) const;
    [[nodiscard]] std::int64_t column_int64(int column) const;
    [[nodiscard]] std::string column_text(int column) const;

    [[nodiscard]] sqlite3_stmt* handle() const { return stmt_; }

private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// Runs a single statement that returns no rows worth reading.
std::expected<void, DbError> execute(sqlite3* db, std::string_view sql);

// The first column of the single row of a query as an optional integer: nullopt
// for NULL or when there is no row. A value of another type is an error.
std::expected<std::optional<std::int64_t>, DbError> query_optional_int64(sqlite3* db, std::string_view sql);

// The schema steps, as stored in the file's schema records.
extern const std::string_view SCHEMA_STEP_1;
extern const std::string_view SCHEMA_STEP_2;

// Opens (creating when missing) and migrates orvela.db in the data folder, then
// writes the app_version row.
std::expected<Database, DbError> open_database(const std::filesystem::path& data_folder);

}  // namespace orvela::core
